// How the cost of one mirror copy grows with its size, through our X11 layer: the same calls as a
// mirror pass, from another client's window into one of the layer's own, each timed to the end
// of the server's work.
#include "platform/platform.h"

#include <X11/Xlib.h>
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

HWND mirror_window;
Display* target_display;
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

// The target belongs to another client, as in a real run, so that the layer treats it as one
// (its content kept off-screen). Its connection stays open to the end.
bool OpenTarget()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    target_display = display;
    int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, WINDOW_WIDTH,
                                        WINDOW_HEIGHT, 0, 0, 0x3060a0);
    XMapWindow(display, window);
    XSync(display, False);
    return true;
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
    if (!OpenTarget()) {
        std::fprintf(stderr, "copy_bench: cannot open the X display\n");
        return 1;
    }
    mirror_window = CreateWindowExA(
        0, "STATIC", "copy mirror", WS_VISIBLE | WS_OVERLAPPEDWINDOW | SS_BITMAP, WINDOW_WIDTH + 50,
        0, WINDOW_WIDTH, WINDOW_HEIGHT, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    HWND target = WindowFromPoint(POINT{100, 100});
    if (!mirror_window || !target) {
        std::fprintf(stderr, "copy_bench: no mirror window, or no target under (100, 100)\n");
        return 1;
    }
    ShowWindow(mirror_window, SW_SHOW);
    source = GetDC(target);
    WaitForServer();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    XCloseDisplay(target_display);
    return 0;
}
