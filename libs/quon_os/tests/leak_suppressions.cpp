// What the leak checker is told about the libraries the tests use; every other leak is still reported.
//
// Fontconfig keeps its configuration and font cache for the life of the process. libx265 3.5 keeps a few small
// blocks of every encoder it opens (its frame filter's buffers) after the encoder is closed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }
