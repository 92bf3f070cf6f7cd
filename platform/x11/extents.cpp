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

Region ReadOpaqueRegion(Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(desktop.display, window, property, 0, MAX_OPAQUE_RECTANGLES * 4, False,
                       XA_CARDINAL, &type, &format, &items, &after, &data);
    Region region = nullptr;
    if (type == XA_CARDINAL && format == 32 && items % 4 == 0) {
        region = XCreateRegion();
        const long* item = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i + 3 < items; i += 4) {
            // Unsigned on the wire; clipped to what an X window can span, so that no sum
            // overflows and every rectangle fits an XRectangle.
            long long v[4];
            for (int k = 0; k < 4; k++) {
                v[k] = static_cast<std::uint32_t>(item[i + static_cast<unsigned long>(k)]);
            }
            long long left = std::min(v[0], MAX_SPAN);
            long long top = std::min(v[1], MAX_SPAN);
            long long right = std::min(v[0] + v[2], MAX_SPAN);
            long long bottom = std::min(v[1] + v[3], MAX_SPAN);
            if (right > left && bottom > top) {
                XRectangle r = {static_cast<short>(left), static_cast<short>(top),
                                static_cast<unsigned short>(right - left),
                                static_cast<unsigned short>(bottom - top)};
                XUnionRectWithRegion(&r, region, region);
            }
        }
    }
    if (data) {
        XFree(data);
    }
    return region;
}

bool ExtentsLeaveRoom(const long sides[4], long width, long height)
{
    return sides[LEFT] + sides[RIGHT] < width && sides[TOP] + sides[BOTTOM] < height;
}

} // namespace peephole
