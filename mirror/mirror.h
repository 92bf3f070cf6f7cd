// The window mirror: pick a window by pointing at it, open the mirror window, copy frames.
#pragma once

#include "platform/platform.h"

namespace peephole {

// Shows the cursor position until the space bar is read; returns the window under the last
// position shown (possibly null, possibly the console or the desktop itself).
HWND PickWindow();

// The always-on-top "Hello, there!" window, or null if the desktop refuses it.
HWND CreateMirrorWindow();

// Copies the target's region into the mirror every pass until q is read.
void RunMirror(HWND target, HWND mirror);

// One copy of the source region into the mirror's client area.
void CopyFrame(HWND mirror, HDC source);

} // namespace peephole
