// The console front: the keyboard poll both loops use, and the program's only output.
#pragma once

#include <optional>

namespace peephole {

// printf format texts, printed as they stand.
constexpr char MSG_SCREEN_SIZE[] = "wx:%d,wy:%d\n";
constexpr char MSG_PICK_PROMPT[] = "Select window and Hit Spacekey.\n\n";
constexpr char MSG_CURSOR_READOUT[] = "%4d:%4d\r";
constexpr char MSG_QUIT_HINT[] = "\n\nq: quit\n";

// One waiting key code (0..255, or -1 for a failed read), or nothing when no key is waiting.
// Never waits.
std::optional<int> PollKey();

// Whether a cursor readout is on the console line: set after each readout, cleared by the quit
// hint, whose line feeds end that line. ReadoutOnLine (platform.h) answers from it.
void SetReadoutOnLine(bool onLine);

} // namespace peephole
