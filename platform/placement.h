// Where a copy of the region goes, for every backend's copy into the mirror: the region 1:1 from
// the picked window, cut to the window's client area and to the mirror's, the mirror's
// background where the region reaches past the window, black once the window has no pixels to
// give. Pure arithmetic: the backends ask the desktop for its inputs and carry out its answer.
#pragma once

#include "platform/area.h"

namespace peephole {

struct RegionLayout {
    Area from; // the part of the region copied, in the window's coordinates; may be empty
    Area to;   // where that part lands in the mirror, of the same size
    // The rest of the region's place in the mirror, to be painted: the mirror's background, or
    // black where black is set (then fill[0] is the whole place and the rest empty). Strips of
    // width or height 0 are none.
    Area fill[4];
    bool black;
};

inline bool IsEmpty(const Area& a)
{
    return a.width <= 0 || a.height <= 0;
}

// region: in the window's coordinates, the same as client's (the client area as far as it can
// be seen: already cut to whatever encloses it). (x, y): where the region's top-left lands in
// the mirror, whose client area is mirror. present: the window still has pixels to give (not
// closed, nor minimized).
inline RegionLayout LayOutRegion(const Area& region, const Area& client, const Area& mirror, int x,
                                 int y, bool present)
{
    RegionLayout layout = {};
    Area place = Clip({x, y, region.width, region.height}, mirror);
    if (!present) {
        layout.black = true;
        layout.fill[0] = place;
        return layout;
    }
    int dx = x - region.x;
    int dy = y - region.y;
    Area inside = Clip(region, client);
    Area to = Clip({inside.x + dx, inside.y + dy, inside.width, inside.height}, place);
    if (IsEmpty(to)) {
        layout.fill[0] = place;
        return layout;
    }
    layout.to = to;
    layout.from = {to.x - dx, to.y - dy, to.width, to.height};
    int right = to.x + to.width;
    int bottom = to.y + to.height;
    // Above and below across the whole place, left and right beside the copied part.
    layout.fill[0] = {place.x, place.y, place.width, to.y - place.y};
    layout.fill[1] = {place.x, bottom, place.width, place.y + place.height - bottom};
    layout.fill[2] = {place.x, to.y, to.x - place.x, to.height};
    layout.fill[3] = {right, to.y, place.x + place.width - right, to.height};
    return layout;
}

} // namespace peephole
