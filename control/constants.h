// Every value the program runs with: it reads no settings, environment or files.
#pragma once

#include "platform/platform.h"

namespace peephole {

constexpr int PICK_KEY = 32;  // space bar
constexpr int QUIT_KEY = 113; // lower-case q only; Q (81) does not quit
constexpr DWORD POLL_INTERVAL_MS = 3;

constexpr int MIRROR_X = 0;
constexpr int MIRROR_Y = 400;
constexpr int MIRROR_WIDTH = 640;
constexpr int MIRROR_HEIGHT = 360;

constexpr int SOURCE_X = 100;
constexpr int SOURCE_Y = 150;

} // namespace peephole
