// What finding a native window's visible part costs per frame (VisiblePart, in
// platform/screencast/visible_part.cpp), which the stream does for every new frame: frames drawn as
// GNOME's window streams hold them, the crop region the window with its shadow (alpha 0 outside,
// translucent over the shadow, opaque over the window), for toolkits' shadows and for none (a
// maximized window, or KDE's streams), and a frame without alpha (a producer that leaves the
// fourth byte 0).
#include "platform/screencast/screencast.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace peephole;

struct Shadow {
    const char* name;
    int left, top, right, bottom;
    bool alpha;
};

constexpr Shadow SHADOWS[] = {
    {"no shadow", 0, 0, 0, 0, true},
    {"GTK 3 shadow 26/23/26/29", 26, 23, 26, 29, true},
    {"libadwaita shadow 61/55/61/67", 61, 55, 61, 67, true},
    {"no alpha", 61, 55, 61, 67, false},
};

void VisiblePartCost(benchmark::State& state)
{
    auto width = static_cast<int>(state.range(0));
    auto height = static_cast<int>(state.range(1));
    const Shadow& s = SHADOWS[state.range(2)];
    int fullWidth = width + s.left + s.right;
    int fullHeight = height + s.top + s.bottom;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(fullWidth) *
                                      static_cast<std::size_t>(fullHeight));
    for (int y = 0; y < fullHeight; y++) {
        for (int x = 0; x < fullWidth; x++) {
            bool inside = x >= s.left && y >= s.top && x < s.left + width && y < s.top + height;
            std::uint32_t alpha = !s.alpha ? 0 : inside ? 0xff000000 : 0x40000000;
            pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(fullWidth) +
                   static_cast<std::size_t>(x)] =
                alpha | (inside ? static_cast<std::uint32_t>(x ^ y) & 0xffffff : 0);
        }
    }
    Frame frame = {reinterpret_cast<const std::uint8_t*>(pixels.data()),
                   fullWidth * 4,
                   fullWidth,
                   fullHeight,
                   0,
                   0,
                   0,
                   0};
    Area crop = {0, 0, fullWidth, fullHeight};
    Area want = s.alpha ? Area{s.left, s.top, width, height} : crop;
    Area got = VisiblePart(frame, crop);
    if (got.x != want.x || got.y != want.y || got.width != want.width ||
        got.height != want.height) {
        state.SkipWithError("the visible part found is not the window");
        return;
    }
    for (auto _ : state) {
        got = VisiblePart(frame, crop);
        benchmark::DoNotOptimize(got);
    }
    state.SetLabel(s.name);
}

BENCHMARK(VisiblePartCost)
    ->ArgNames({"width", "height", "shadow"})
    ->ArgsProduct({{800}, {600}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(VisiblePartCost)
    ->ArgNames({"width", "height", "shadow"})
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
