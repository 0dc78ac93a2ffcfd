// Fontconfig keeps its configuration for the life of the process; what it still holds at exit is not a leak of
// the text rasteriser.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
