// Frame extents that other clients write on a window: the window manager's _NET_FRAME_EXTENTS on
// ours, a toolkit's _GTK_FRAME_EXTENTS (the margin it draws its own frame and shadow in) and
// _NET_WM_OPAQUE_REGION (the part of its pixels it paints opaque) on a target. Any client may
// write any property of any window, so nothing of it is taken on trust.
#include "platform/x11/x11.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstdint>

namespace peephole {

namespace {

// Rectangles read of an opaque region: toolkits write a handful; what lies past these is left
// out, which can only count less of a margin as seen.
constexpr long MAX_OPAQUE_RECTANGLES = 1024;
constexpr long long MAX_SPAN = 32767;

} // namespace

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

bool ReadOpaqueBounds(Window window, Atom property, Area* bounds)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(desktop.display, window, property, 0, MAX_OPAQUE_RECTANGLES * 4, False,
                       XA_CARDINAL, &type, &format, &items, &after, &data);
    bool ok = type == XA_CARDINAL && format == 32 && items % 4 == 0;
    if (ok) {
        long long left = MAX_SPAN, top = MAX_SPAN, right = 0, bottom = 0;
        const long* item = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i + 3 < items; i += 4) {
            // Unsigned on the wire; clipped to what an X window can span, so that no sum
            // overflows.
            long long v[4];
            for (int k = 0; k < 4; k++) {
                v[k] = static_cast<std::uint32_t>(item[i + static_cast<unsigned long>(k)]);
            }
            long long x1 = std::min(v[0], MAX_SPAN);
            long long y1 = std::min(v[1], MAX_SPAN);
            long long x2 = std::min(v[0] + v[2], MAX_SPAN);
            long long y2 = std::min(v[1] + v[3], MAX_SPAN);
            if (x2 > x1 && y2 > y1) {
                left = std::min(left, x1);
                top = std::min(top, y1);
                right = std::max(right, x2);
                bottom = std::max(bottom, y2);
            }
        }
        *bounds = {};
        if (right > left && bottom > top) {
            *bounds = {static_cast<int>(left), static_cast<int>(top),
                       static_cast<int>(right - left), static_cast<int>(bottom - top)};
        }
    }
    if (data) {
        XFree(data);
    }
    return ok;
}

bool ExtentsLeaveRoom(const long sides[4], long width, long height)
{
    // Each side may be as large as a 32-bit item allows: two of them overflow a 32-bit long.
    return static_cast<long long>(sides[LEFT]) + sides[RIGHT] < width &&
           static_cast<long long>(sides[TOP]) + sides[BOTTOM] < height;
}

} // namespace peephole
