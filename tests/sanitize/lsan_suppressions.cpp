// LeakSanitizer's suppressions for the sanitizer build of the program, which it asks for at exit,
// and its options: it lists the suppressions that matched on standard error only when asked
// (LSAN_OPTIONS=print_suppressions=1), as the tests compare that stream.
//
// libpipewire-module-client-node: PipeWire 1.4 never frees what it allocates to export a stream's
// node once the stream's core connection has broken (pw_stream_connect on a remote that is no
// PipeWire, then pw_stream_destroy, pw_core_disconnect, pw_context_destroy, pw_deinit): 1,688
// bytes, once per failed link. PipeWire 0.3 frees it. The module is named only while it stays
// loaded: the tests run with PIPEWIRE_DLCLOSE=false.

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_options();

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpipewire-module-client-node.so\n";
}

extern "C" const char* __lsan_default_options()
{
    return "print_suppressions=0";
}
