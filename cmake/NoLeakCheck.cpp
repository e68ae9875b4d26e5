// Linked into the set-group-ID mount program of AddressSanitizer builds. Such a process is
// not dumpable: run by a user who is not root it cannot read its own environment (so no
// ASAN_OPTIONS reach it) and the leak checker cannot stop its threads, which only ended
// every run with a fatal error of the checker's own.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
