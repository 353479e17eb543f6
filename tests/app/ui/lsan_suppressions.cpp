// Leaks of the libraries below the toolkit, not ours, which LeakSanitizer is told to pass over
// in every widget test program.
//
// The application object lives to the end of the process, so fontconfig's records of the
// registered fonts are never released. On a real X server the toolkit's session bus
// connection keeps a buffer of libdbus after the application is gone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
