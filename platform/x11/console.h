// The terminal side of the POSIX backend: keys from the controlling terminal, and stdout.
#pragma once

namespace peephole {

// Keys without echo or Enter from /dev/tty, the terminal put back on every way out (normal end,
// fatal signals, stop and continue); stdout unbuffered on a terminal, SIGPIPE ignored.
void OpenConsole();

// Puts the terminal back as it was found. Safe to call more than once and from a signal handler.
void RestoreConsole();

} // namespace peephole
