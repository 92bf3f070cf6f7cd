// Where in a stream's frame the window's visible part lies. The crop region holds the window with
// the shadow that a toolkit draws around its frame (GNOME), but the window's own coordinates
// start at its visible frame: that is where the user measures from, and where its content stays
// when the shadow changes with the focus. Neither the region nor any other metadata tells the
// frame, but the fourth byte does: GNOME leaves each pixel's alpha there, opaque over the frame,
// translucent over the shadow, 0 outside.
#include "platform/screencast/screencast.h"

#include <cstddef>
#include <cstdint>

namespace peephole {

namespace {

bool Opaque(const Frame& f, int x, int y)
{
    std::ptrdiff_t at =
        static_cast<std::ptrdiff_t>(y) * f.stride + static_cast<std::ptrdiff_t>(x) * 4;
    return f.pixels[at + 3] == 0xff;
}

// Whether any pixel of row y from x for count pixels is opaque.
bool OpaqueIn(const Frame& f, int y, int x, int count)
{
    const std::uint8_t* alpha = f.pixels + static_cast<std::ptrdiff_t>(y) * f.stride +
                                static_cast<std::ptrdiff_t>(x) * 4 + 3;
    for (int i = 0; i < count; i++) {
        if (alpha[static_cast<std::ptrdiff_t>(i) * 4] == 0xff) {
            return true;
        }
    }
    return false;
}

} // namespace

// The box of the opaque pixels, searched from the crop region's edges inwards: each edge's scan
// stops at the first opaque pixel, so a frame costs about its shadow's area, whatever its width
// on each side. The window's middle must be opaque; where it is not (no alpha in that byte, or a
// translucent window) the whole region counts. Searched in every frame, as the shadow may change
// from one frame to the next without the region (a window in transition to or from maximized).
Area VisiblePart(const Frame& f, const Area& crop)
{
    int midX = crop.x + crop.width / 2;
    int midY = crop.y + crop.height / 2;
    if (crop.width <= 0 || crop.height <= 0 || !Opaque(f, midX, midY)) {
        return crop;
    }
    int top = crop.y;
    while (!OpaqueIn(f, top, crop.x, crop.width)) {
        top++;
    }
    int bottom = crop.y + crop.height;
    while (!OpaqueIn(f, bottom - 1, crop.x, crop.width)) {
        bottom--;
    }
    int left = midX;
    int right = midX + 1;
    for (int y = top; y < bottom; y++) {
        for (int x = crop.x; x < left; x++) {
            if (Opaque(f, x, y)) {
                left = x;
                break;
            }
        }
        for (int x = crop.x + crop.width - 1; x >= right; x--) {
            if (Opaque(f, x, y)) {
                right = x + 1;
                break;
            }
        }
    }
    return {left, top, right - left, bottom - top};
}

} // namespace peephole
