// The leak checker's suppressions for the whole test program (the sanitizer reads one such function).
// Fontconfig keeps its configuration and font cache for the life of the process. libx265 3.5 keeps a few small
// blocks of every encoder it opens (its frame filter's buffers) after the encoder is closed. Every other leak is
// still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }
