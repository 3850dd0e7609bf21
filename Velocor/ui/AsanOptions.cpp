// Address-sanitizer defaults of the programs that host the web engine: the engine's own library
// frees objects through a base class without a virtual destructor, which the sanitizer would
// report as a mismatch of sizes on every page. Our code is still checked for everything else.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
