// ThreadSanitizer's suppressions for the thread sanitizer build of the program. GLib and GIO
// are not built with it: their worker thread (GDBus's) and the main thread hand memory to each
// other through GLib's own atomics, which ThreadSanitizer cannot see, so every such hand-over
// reads as a race. What is ours, and libpipewire's thread loop with its lock (pthread mutexes,
// which it does see), is checked.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "race:libglib-2.0.so.0\n"
           "race:libgio-2.0.so.0\n";
}
