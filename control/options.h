// The command line: help, the version, or a run. A run takes no arguments at all.
#pragma once

namespace peephole {

enum CommandLine { RUN_PROGRAM, SHOW_HELP, SHOW_VERSION, UNKNOWN_ARGUMENT };

// What the arguments ask for, decided by the first one, as most tools do: "--help foo" shows
// the help. For UNKNOWN_ARGUMENT, *unknown is that argument.
CommandLine ParseCommandLine(int argc, char** argv, const char** unknown);

// Prints the help, the version or the error that the arguments ask for and returns true with
// the exit status in *status; returns false when they ask for a run. Touches nothing else, so
// that it can come before the desktop and the terminal.
bool AnswerCommandLine(int argc, char** argv, int* status);

} // namespace peephole
