#include "control/console.h"
#include "control/constants.h"
#include "mirror/mirror.h"

#include <cstdio>

namespace peephole {

HWND PickWindow()
{
    std::printf(MSG_PICK_PROMPT);

    POINT sample = {0, 0};
    bool sampled = false;
    for (;;) {
        if (PollKey() == PICK_KEY) {
            // A space read before any cursor reading succeeded (already waiting at the first
            // poll, or every read failed) has no sample yet: read the cursor now instead.
            if (!sampled) {
                GetCursorPos(&sample);
            }
            return WindowFromPoint(sample);
        }
        if (GetCursorPos(&sample)) {
            sampled = true;
        }
        std::printf(MSG_CURSOR_READOUT, static_cast<int>(sample.x), static_cast<int>(sample.y));
        SetReadoutOnLine(true);
        Sleep(POLL_INTERVAL_MS);
    }
}

} // namespace peephole
