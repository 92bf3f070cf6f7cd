// Frame extents that other clients write on a window: the window manager's _NET_FRAME_EXTENTS on
// ours, a toolkit's _GTK_FRAME_EXTENTS (its invisible shadow margin) on a target. Any client may
// write any property of any window, so nothing of it is taken on trust.
#include "platform/x11/x11.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstdint>

namespace peephole {

bool ReadExtents(Window window, Atom property, long sides[4])
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(desktop.display, window, property, 0, 4, False, XA_CARDINAL, &type, &format,
                       &items, &after, &data);
    bool ok = type == XA_CARDINAL && format == 32 && items == 4;
    if (ok) {
        // Format 32 items come as longs whatever their size on the wire, sign-extended on some
        // systems and not on others: the low 32 bits, as a signed value, are the item.
        const long* item = reinterpret_cast<const long*>(data);
        long side[4];
        for (int i = 0; i < 4; i++) {
            side[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(item[i]));
            ok = ok && side[i] >= 0;
        }
        if (ok) {
            std::copy(side, side + 4, sides);
        }
    }
    if (data) {
        XFree(data);
    }
    return ok;
}

bool ExtentsLeaveRoom(const long sides[4], long width, long height)
{
    return sides[LEFT] + sides[RIGHT] < width && sides[TOP] + sides[BOTTOM] < height;
}

} // namespace peephole
