// The placement rule that every backend's copy into the mirror follows, and the model desktop's
// copy held against it.
#include "platform/fake/fake.h"
#include "platform/placement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace peephole {

bool operator==(const Area& a, const Area& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::ostream& operator<<(std::ostream& out, const Area& a)
{
    return out << "{" << a.x << "," << a.y << " " << a.width << "x" << a.height << "}";
}

namespace {

const Area REGION = {100, 150, 640, 360};
const Area MIRROR = {0, 0, 640, 360};
const Area SMALL = {0, 0, 624, 321}; // a mirror whose client area is smaller than the region
const Area NONE = {};
// Strips of the mirror that the cases paint: below 150 rows copied, above and left of a copy at
// (100, 50).
const Area BELOW = {0, 150, 640, 210};
const Area ABOVE = {0, 0, 640, 50};
const Area LEFT = {0, 50, 100, 310};
const Area PART = {300, 200, 50, 40}; // of the region, as a copy of what changed sends it

struct Case {
    std::string name;
    Area client;
    Area mirror;
    bool present;
    // Expected: where the copied part lands in the mirror, and the painted strips that are not
    // empty, in the order given (black where the window is not present).
    Area to;
    std::vector<Area> fill;
    Area region = REGION; // in the window's coordinates
    int x = 0, y = 0;     // where the region lands in the mirror
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

const Case CASES[] = {
    {"Inside", {0, 0, 1000, 800}, MIRROR, true, MIRROR, {}},
    {"PastTheRightEdge", {0, 0, 500, 800}, MIRROR, true, {0, 0, 400, 360}, {{400, 0, 240, 360}}},
    {"PastTheBottomEdge", {0, 0, 1000, 300}, MIRROR, true, {0, 0, 640, 150}, {BELOW}},
    {"PastTwoEdges", {0, 0, 500, 300}, MIRROR, true, {0, 0, 400, 150}, {BELOW, {400, 0, 240, 150}}},
    // A client area already cut by what encloses it, so that it starts inside the region.
    {"PastLeftAndTop", {200, 200, 800, 600}, MIRROR, true, {100, 50, 540, 310}, {ABOVE, LEFT}},
    {"MirrorSmallerThanTheRegion", {0, 0, 1000, 800}, SMALL, true, SMALL, {}},
    {"SmallMirrorPastEdge", {0, 0, 500, 800}, SMALL, true, {0, 0, 400, 321}, {{400, 0, 224, 321}}},
    {"Dirty",
     {0, 0, 320, 800},
     MIRROR,
     true,
     {200, 50, 20, 40},
     {{220, 50, 30, 40}},
     PART,
     200,
     50},
    {"WindowGone", {0, 0, 1000, 800}, MIRROR, false, NONE, {MIRROR}},
    {"WindowGoneMirrorSmaller", {0, 0, 1000, 800}, SMALL, false, NONE, {SMALL}},
    {"RegionBesideTheWindow", {0, 0, 50, 50}, MIRROR, true, NONE, {MIRROR}},
    {"EmptyClientArea", NONE, MIRROR, true, NONE, {MIRROR}},
    {"EmptyMirror", {0, 0, 1000, 800}, NONE, true, NONE, {}},
};

std::vector<Area> Painted(const RegionLayout& layout)
{
    std::vector<Area> strips;
    for (const Area& s : layout.fill) {
        if (!IsEmpty(s)) {
            strips.push_back(s);
        }
    }
    return strips;
}

class Placement : public testing::TestWithParam<Case> {};

TEST_P(Placement, CopiesAndPaintsWhereTheRuleSays)
{
    const Case& c = GetParam();
    RegionLayout layout = LayOutRegion(c.region, c.client, c.mirror, c.x, c.y, c.present);
    if (IsEmpty(c.to)) {
        EXPECT_TRUE(IsEmpty(layout.to)) << layout.to;
    } else {
        // 1:1: from where the region's top-left lands at (x, y).
        Area from = {c.to.x - c.x + c.region.x, c.to.y - c.y + c.region.y, c.to.width, c.to.height};
        EXPECT_EQ(layout.from, from);
        EXPECT_EQ(layout.to, c.to);
    }
    EXPECT_EQ(Painted(layout), c.fill);
    EXPECT_EQ(layout.black, !c.present);
}

// The model desktop copies the region 1:1 from its window and yields 0 past the client area:
// each mirror pixel is the window's where the rule copies, 0 where it paints, and untouched
// outside the region's place, and the rule paints all of that place that it does not copy. Only
// where the client area and the mirror start at their origin, as the model's do, and the window is
// there.
TEST_P(Placement, AgreesWithTheModelDesktop)
{
    const Case& c = GetParam();
    if (!c.present || c.client.x != 0 || c.client.y != 0 || c.mirror.x != 0 || c.mirror.y != 0 ||
        IsEmpty(c.mirror)) {
        GTEST_SKIP() << "not a desktop the model can hold";
    }
    fake::Reset();
    HWND mirror = fake::AddWindow(0, 400, c.mirror.width, c.mirror.height);
    HWND window = fake::AddWindow(700, 0, c.client.width, c.client.height);
    HDC to = GetDC(mirror);
    HDC from = GetDC(window);
    ASSERT_TRUE(BitBlt(to, c.x, c.y, c.region.width, c.region.height, from, c.region.x, c.region.y,
                       SRCCOPY));
    RegionLayout layout = LayOutRegion(c.region, c.client, c.mirror, c.x, c.y, true);
    Area place = Clip({c.x, c.y, c.region.width, c.region.height}, c.mirror);
    int bad = 0;
    for (int y = 0; y < c.mirror.height; ++y) {
        for (int x = 0; x < c.mirror.width; ++x) {
            Area at = {x, y, 1, 1};
            bool painted = false;
            for (const Area& s : layout.fill) {
                painted = painted || !IsEmpty(Clip(at, s));
            }
            std::uint32_t want = fake::PatternPixel(mirror, x, y);
            if (!IsEmpty(Clip(at, layout.to))) {
                want = fake::PatternPixel(window, x - layout.to.x + layout.from.x,
                                          y - layout.to.y + layout.from.y);
            } else if (!IsEmpty(Clip(at, place))) {
                want = 0;
                bad += painted ? 0 : 1; // left as it was, where the region lies
            }
            bad += fake::Pixel(mirror, x, y) != want ? 1 : 0;
        }
    }
    EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Placement, testing::ValuesIn(CASES), CaseName);

} // namespace
} // namespace peephole
