#include "control/console.h"
#include "control/constants.h"
#include "mirror/mirror.h"

#include <cstdio>

namespace peephole {

void CopyFrame(HWND mirror, HDC source)
{
    HDC dest = GetDC(mirror);
    BitBlt(dest, 0, 0, MIRROR_WIDTH, MIRROR_HEIGHT, source, SOURCE_X, SOURCE_Y, SRCCOPY);
    ReleaseDC(mirror, dest);
}

void RunMirror(HWND target, HWND mirror)
{
    // Held to the end of the process, as the window it belongs to is another program's.
    HDC source = GetDC(target);
    std::printf(MSG_QUIT_HINT);
    SetReadoutOnLine(false);

    for (;;) {
        // The key comes first, so a q already waiting ends mirroring before another copy.
        if (PollKey() == QUIT_KEY) {
            return;
        }
        CopyFrame(mirror, source);
        // After the copy: a repaint the static control does now is covered by the next copy.
        UpdateWindow(mirror);
        Sleep(POLL_INTERVAL_MS);
    }
}

} // namespace peephole
