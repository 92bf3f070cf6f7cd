// The terminal side of the POSIX backend: keys from the controlling terminal, and stdout.
#pragma once

namespace peephole {

// Before any output: keys without echo or Enter from /dev/tty, the terminal put back on every way
// out (normal end, SIGINT, SIGTERM, SIGHUP, SIGQUIT, and a crash: SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) and for the length of a stop (Ctrl+Z, SIGTTIN, SIGTTOU: served by the next
// pass, in _kbhit); stdout unbuffered on a terminal; SIGPIPE ignored. Without a controlling
// terminal, no key ever, and a notice says so. Started in the background, it stops here until
// fg.
void OpenConsole();

// Whether this program runs in the foreground of its terminal (or has no terminal to follow).
bool InForeground();

// Puts the terminal back as it was found, for good: a later SIGCONT does not take it again.
// Safe to call more than once and from a signal handler.
void RestoreConsole();

} // namespace peephole
