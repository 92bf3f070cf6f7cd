// How the cost of one mirror copy grows with its size, through our X11 layer: the same calls as a
// mirror pass, between two windows of the layer's own, each timed to the end of the server's work.
#include "platform/platform.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace peephole {

void DesktopLost(const char* cause)
{
    std::fprintf(stderr, "copy_bench: %s\n", cause);
    std::exit(1);
}

} // namespace peephole

namespace {

using namespace peephole;

// Large enough for the biggest copy inside the client area, frame or not; the X server's
// screen is made wide enough to hold both side by side.
constexpr int WINDOW_WIDTH = 3900;
constexpr int WINDOW_HEIGHT = 2250;

HWND source_window;
HWND mirror_window;
HDC source;

// The layer's copies are asynchronous; a cursor read is a round trip on the same connection,
// so when it returns the server has carried out the copy before it.
void WaitForServer()
{
    POINT point;
    GetCursorPos(&point);
}

void RoundTrip(benchmark::State& state)
{
    for (auto _ : state) {
        WaitForServer();
    }
}

void Copy(benchmark::State& state)
{
    int width = static_cast<int>(state.range(0));
    int height = static_cast<int>(state.range(1));
    for (auto _ : state) {
        HDC dest = GetDC(mirror_window);
        BitBlt(dest, 0, 0, width, height, source, 0, 0, SRCCOPY);
        ReleaseDC(mirror_window, dest);
        UpdateWindow(mirror_window);
        WaitForServer();
    }
    state.SetBytesProcessed(state.iterations() * width * height * 4);
    state.counters["pixels"] = static_cast<double>(width) * height;
}

BENCHMARK(RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Copy)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Args({320, 180})
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Args({3840, 2160});

HWND OpenWindow(const char* title, int x)
{
    return CreateWindowExA(0, "STATIC", title, WS_VISIBLE | WS_OVERLAPPEDWINDOW | SS_BITMAP, x, 0,
                           WINDOW_WIDTH, WINDOW_HEIGHT, nullptr, nullptr, GetModuleHandleA(nullptr),
                           nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const char* cause = nullptr;
    if (!OpenDesktop(&cause)) {
        std::fprintf(stderr, "copy_bench: %s\n", cause);
        return 1;
    }
    source_window = OpenWindow("copy source", 0);
    mirror_window = OpenWindow("copy mirror", WINDOW_WIDTH + 50);
    if (!source_window || !mirror_window) {
        std::fprintf(stderr, "copy_bench: the layer refused a window\n");
        return 1;
    }
    ShowWindow(source_window, SW_SHOW);
    ShowWindow(mirror_window, SW_SHOW);
    source = GetDC(source_window);
    WaitForServer();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
