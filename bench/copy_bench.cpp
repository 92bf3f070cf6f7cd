// How the cost of one mirror copy grows with its size, through our X11 layer: the same calls as a
// mirror pass, from another client's window into one of the layer's own, each timed until the
// server reports the copy done. The layer copies only what changed, so the target is drawn
// anew ahead of each copy, outside the time.
#include "platform/platform.h"
#include "platform/x11/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <poll.h>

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

bool ReadoutOnLine()
{
    return false; // prints no readout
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
Window target_window;
GC target_gc;
unsigned long target_colour = 0x3060a0;

// A change of the whole copied area, and the layer told of it before the pass begins.
void ChangeTarget(int width, int height)
{
    target_colour ^= 0x0f0f0f;
    XSetForeground(watcher, target_gc, target_colour);
    XFillRectangle(watcher, target_window, target_gc, 0, 0, static_cast<unsigned int>(width),
                   static_cast<unsigned int>(height));
    XSync(watcher, False);
    // The server sends the layer its report of the change ahead of the answer to this.
    XSync(desktop.display, False);
}

// One pass, and the wait for the server's report of its copy; false when none came.
bool Pass(int width, int height)
{
    HDC dest = GetDC(mirror_window);
    BitBlt(dest, 0, 0, width, height, source, 0, 0, SRCCOPY);
    ReleaseDC(mirror_window, dest);
    UpdateWindow(mirror_window);
    for (;;) {
        while (XPending(watcher)) {
            XEvent event;
            XNextEvent(watcher, &event);
            if (event.type == damage_event + XDamageNotify) {
                return true;
            }
        }
        pollfd fd = {XConnectionNumber(watcher), POLLIN, 0};
        if (poll(&fd, 1, 1000) == 0) {
            return false;
        }
    }
}

void Copy(benchmark::State& state)
{
    int width = static_cast<int>(state.range(0));
    int height = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        ChangeTarget(width, height);
        state.ResumeTiming();
        while (!Pass(width, height)) {
            // No report: the change has gone unseen; another one for the same pass.
            state.PauseTiming();
            ChangeTarget(width, height);
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * width * height * 4);
}

// 1x1 is the fixed cost of a pass and of the report; the larger sizes add the pixels. A fixed
// count: the change drawn ahead of each copy takes the server far longer than the copy, and
// the count that the timed part alone would ask for would take minutes.
BENCHMARK(Copy)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(200)
    ->Args({1, 1})
    ->Args({320, 180})
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Args({3840, 2160});

// The same copy after a quiet spell, as a mirror makes it once damage says the region changed:
// the time of the copy alone, the spell of about two mirror passes' worth ten times over left
// out of the figure.
constexpr long QUIET_SPELL_NS = 33000000;

void CopyAfterQuiet(benchmark::State& state)
{
    int width = static_cast<int>(state.range(0));
    int height = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        timespec spell = {0, QUIET_SPELL_NS};
        nanosleep(&spell, nullptr);
        ChangeTarget(width, height);
        state.ResumeTiming();
        while (!Pass(width, height)) {
            // No report: the change has gone unseen; another one for the same pass.
            state.PauseTiming();
            ChangeTarget(width, height);
            state.ResumeTiming();
        }
    }
}

BENCHMARK(CopyAfterQuiet)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(60)
    ->Args({640, 360});

// The target belongs to another client, as in a real run, so that the layer treats it as one
// (its content kept off-screen).
bool OpenTarget()
{
    int screen = DefaultScreen(watcher);
    Window window = XCreateSimpleWindow(watcher, RootWindow(watcher, screen), 0, 0, WINDOW_WIDTH,
                                        WINDOW_HEIGHT, 0, 0, target_colour);
    target_window = window;
    target_gc = XCreateGC(watcher, window, 0, nullptr);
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
    // The first pass starts the layer's watch of the target; the report of the watch just made
    // goes with it.
    Pass(1, 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    XCloseDisplay(watcher);
    return 0;
}
