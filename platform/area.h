// A rectangle of pixels, shared by the backends' folders, and the part of one inside another.
#pragma once

#include <algorithm>

namespace peephole {

struct Area {
    int x, y, width, height;
};

// The part of a that lies in to; of width and height 0 where none does.
inline Area Clip(const Area& a, const Area& to)
{
    int left = std::max(a.x, to.x);
    int top = std::max(a.y, to.y);
    int right = std::min(a.x + a.width, to.x + to.width);
    int bottom = std::min(a.y + a.height, to.y + to.height);
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

} // namespace peephole
