#include "control/constants.h"
#include "mirror/mirror.h"

namespace peephole {

HWND CreateMirrorWindow()
{
    HINSTANCE instance = GetModuleHandleA(nullptr);
    // A predefined static control serves as the top-level window: no class, window procedure
    // or painting code of our own. SS_BITMAP with no bitmap keeps it from drawing any text.
    HWND mirror = CreateWindowExA(WS_EX_TOPMOST, "STATIC", "Hello, there!",
                                  WS_VISIBLE | WS_OVERLAPPEDWINDOW | SS_BITMAP, MIRROR_X, MIRROR_Y,
                                  MIRROR_WIDTH, MIRROR_HEIGHT, nullptr, nullptr, instance, nullptr);
    if (!mirror) {
        return nullptr;
    }
    ShowWindow(mirror, SW_SHOW);
    return mirror;
}

} // namespace peephole
