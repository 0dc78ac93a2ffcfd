// What the leak checker is told about: caches of the system's libraries that live until the process ends.
// fontconfig keeps its configuration (GTK's text and the raster's measuring load it); WebKit's UI process keeps a
// shared JavaScript context for the values of script messages, which JavaScriptCore frees on a timer that a test
// process does not wait for; libx265 keeps a few small parameter copies of every encoder it opened (the platform
// asks whether the machine encodes HEVC by opening one).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libx265.so\n";
}
