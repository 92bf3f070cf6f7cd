// How the cost of one mirror copy grows with its size, through our X11 layer: the same calls as a
// mirror pass, from another client's window into one of the layer's own, each timed until the
// server reports the copy done.
#include "platform/platform.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace peephole {

void DesktopLost(const char* cause)
{
    std::fprintf(stderr, "copy_bench: %s\n", cause);
    std::exit(1);
}

void DesktopNotice(const char* text)
{
    std::fprintf(stderr, "copy_bench: %s\n", text);
}

} // namespace peephole

namespace {

using namespace peephole;

// Large enough for the biggest copy inside the client area, frame or not; the X server's
// screen is made wide enough to hold both side by side.
constexpr int WINDOW_WIDTH = 3900;
constexpr int WINDOW_HEIGHT = 2250;
constexpr char MIRROR_TITLE[] = "copy mirror";

HWND mirror_window;
HDC source;
// Our own connection: it owns the target and watches the mirror for the server's damage report,
// which comes once the server has carried out the copy.
Display* watcher;
int damage_event;

void WaitForCopy()
{
    XEvent event;
    do {
        XNextEvent(watcher, &event);
    } while (event.type != damage_event + XDamageNotify);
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
        WaitForCopy();
    }
    state.SetBytesProcessed(state.iterations() * width * height * 4);
}

// 1x1 is the fixed cost of a pass and of the report; the larger sizes add the pixels.
BENCHMARK(Copy)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Args({1, 1})
    ->Args({320, 180})
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Args({3840, 2160});

// The target belongs to another client, as in a real run, so that the layer treats it as one
// (its content kept off-screen).
bool OpenTarget()
{
    int screen = DefaultScreen(watcher);
    Window window = XCreateSimpleWindow(watcher, RootWindow(watcher, screen), 0, 0, WINDOW_WIDTH,
                                        WINDOW_HEIGHT, 0, 0, 0x3060a0);
    XMapWindow(watcher, window);
    XSync(watcher, False);
    return true;
}

Window FindMirror()
{
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = None;
    XQueryTree(watcher, DefaultRootWindow(watcher), &root, &parent, &children, &count);
    for (unsigned int i = 0; i < count && found == None; i++) {
        char* name = nullptr;
        if (XFetchName(watcher, children[i], &name) && name) {
            if (std::strcmp(name, MIRROR_TITLE) == 0) {
                found = children[i];
            }
            XFree(name);
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const char* cause = nullptr;
    watcher = XOpenDisplay(nullptr);
    int error_base = 0;
    if (!watcher || !XDamageQueryExtension(watcher, &damage_event, &error_base)) {
        std::fprintf(stderr, "copy_bench: no X display with the DAMAGE extension\n");
        return 1;
    }
    if (!OpenDesktop(&cause)) {
        std::fprintf(stderr, "copy_bench: %s\n", cause);
        return 1;
    }
    OpenTarget();
    mirror_window = CreateWindowExA(
        0, "STATIC", MIRROR_TITLE, WS_VISIBLE | WS_OVERLAPPEDWINDOW | SS_BITMAP, WINDOW_WIDTH + 50,
        0, WINDOW_WIDTH, WINDOW_HEIGHT, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    HWND target = WindowFromPoint(POINT{100, 100});
    if (!mirror_window || !target) {
        std::fprintf(stderr, "copy_bench: no mirror window, or no target under (100, 100)\n");
        return 1;
    }
    ShowWindow(mirror_window, SW_SHOW);
    source = GetDC(target);
    UpdateWindow(mirror_window);
    Window mirror = FindMirror();
    if (mirror == None) {
        std::fprintf(stderr, "copy_bench: the mirror window is not on the screen\n");
        return 1;
    }
    XDamageCreate(watcher, mirror, XDamageReportRawRectangles);
    XSync(watcher, False);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    XCloseDisplay(watcher);
    return 0;
}
