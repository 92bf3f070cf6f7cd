// An X client that watches the program from outside, so that no figure relies on its own report.
//   probe updates WINDOW SECONDS [COUNT]  counts displayed updates of WINDOW (DAMAGE events)
//   probe xres WINDOW                     X resources held by the client that owns WINDOW
//   probe target X Y W H                  a target window; reads "latency MIRROR SAMPLES",
//                                         "changes PER_SECOND" (0 stops them), "quit"
//   probe watch WINDOW SECONDS            "change T RRGGBB" whenever an update of WINDOW changes
//                                         its pixel at (20, 20)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A window that goes away while it is watched ends the watch, not the probe.
int IgnoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

Window ParseWindow(const char* text)
{
    return static_cast<Window>(std::strtoul(text, nullptr, 0));
}

// Events read within this gap of the previous one belong to the same update: a client that
// draws a frame in several requests (clear, then image) still shows it once.
constexpr double BURST_GAP = 0.0005;

struct Watch {
    Display* display;
    int damage_event;
    Damage damage;
};

Watch StartWatch(Display* display, Window window)
{
    Watch watch = {display, 0, 0};
    int error_base = 0;
    if (!XDamageQueryExtension(display, &watch.damage_event, &error_base)) {
        std::fprintf(stderr, "probe: the X server has no DAMAGE extension\n");
        std::exit(2);
    }
    watch.damage = XDamageCreate(display, window, XDamageReportRawRectangles);
    XSync(display, False);
    return watch;
}

// Waits for the next DAMAGE event until the deadline; returns its arrival time, or 0 at the
// deadline. Other events are handed to on_other.
template <typename F> double NextUpdate(const Watch& watch, double deadline, F on_other)
{
    int fd = ConnectionNumber(watch.display);
    for (;;) {
        while (XPending(watch.display)) {
            XEvent event;
            XNextEvent(watch.display, &event);
            if (event.type == watch.damage_event + XDamageNotify) {
                return Now();
            }
            on_other(event);
        }
        double left = deadline - Now();
        if (left <= 0) {
            return 0;
        }
        pollfd pfd = {fd, POLLIN, 0};
        int ms = static_cast<int>(left * 1000.0) + 1;
        if (poll(&pfd, 1, ms) < 0 && errno != EINTR) {
            return 0;
        }
    }
}

int CountUpdates(Display* display, Window window, double seconds, long limit)
{
    Watch watch = StartWatch(display, window);
    std::printf("ready\n");
    std::fflush(stdout);
    double start = Now();
    double deadline = start + seconds;
    double last = 0;
    long updates = 0;
    long events = 0;
    for (;;) {
        double at = NextUpdate(watch, deadline, [](const XEvent&) {});
        if (at == 0) {
            break;
        }
        ++events;
        if (at - last > BURST_GAP) {
            ++updates;
        }
        last = at;
        if (limit > 0 && updates >= limit) {
            break;
        }
    }
    double elapsed = Now() - start;
    std::printf("updates %ld events %ld seconds %.6f\n", updates, events, elapsed);
    return 0;
}

int CountResources(Display* display, Window window)
{
    int count = 0;
    XResClient* clients = nullptr;
    if (!XResQueryClients(display, &count, &clients)) {
        std::fprintf(stderr, "probe: the X server has no X-Resource extension\n");
        return 2;
    }
    long total = -1;
    for (int i = 0; i < count; ++i) {
        if ((window & ~clients[i].resource_mask) == clients[i].resource_base) {
            int types = 0;
            XResType* kinds = nullptr;
            XResQueryClientResources(display, clients[i].resource_base, &types, &kinds);
            total = 0;
            for (int k = 0; k < types; ++k) {
                total += kinds[k].count;
            }
            XFree(kinds);
        }
    }
    XFree(clients);
    std::printf("resources %ld\n", total);
    return total < 0 ? 1 : 0;
}

// The target: a plain window filled with one colour, which "latency" changes and then waits
// for the mirror to show. Each sample's time runs from the server having drawn the new colour
// (the round trip of XSync) to the arrival of the mirror's update that shows it.
struct Target {
    Display* display;
    Window window;
    GC gc;
    unsigned long color;
    unsigned width;
    unsigned height;
    double period; // of the steady changes, seconds; 0 for none
    double next;   // when the next one is due
};

void Fill(Target& t)
{
    XSetForeground(t.display, t.gc, t.color);
    XFillRectangle(t.display, t.window, t.gc, 0, 0, t.width, t.height);
}

void OnTargetEvent(Target& t, const XEvent& event)
{
    if (event.type == Expose && event.xexpose.count == 0) {
        Fill(t);
    }
}

unsigned long MirrorPixel(Display* display, Window mirror)
{
    XImage* image = XGetImage(display, mirror, 20, 20, 1, 1, AllPlanes, ZPixmap);
    if (!image) {
        return ~0ul;
    }
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
}

void MeasureLatency(Target& t, Window mirror, int samples)
{
    static const unsigned long colors[] = {0xd02020, 0x20d020, 0x2020d0, 0xd0d020, 0x20d0d0};
    Watch watch = StartWatch(t.display, mirror);
    auto other = [&t](const XEvent& event) { OnTargetEvent(t, event); };
    std::printf("latency");
    unsigned seed = 12345;
    for (int i = 0; i < samples; ++i) {
        t.color = colors[static_cast<unsigned>(i) % (sizeof colors / sizeof colors[0])];
        Fill(t);
        XSync(t.display, False);
        double start = Now();
        double deadline = start + 1.0;
        double seen = 0;
        while (double at = NextUpdate(watch, deadline, other)) {
            if (MirrorPixel(t.display, mirror) == t.color) {
                seen = at;
                break;
            }
        }
        std::printf(" %.1f", seen > 0 ? (seen - start) * 1e6 : -1.0);
        // A pause of random length puts the next change at another point of the mirror's pass.
        seed = seed * 1103515245u + 12345u;
        timespec pause = {0, static_cast<long>((seed >> 8) % 4000u) * 1000};
        nanosleep(&pause, nullptr);
    }
    std::printf("\n");
    std::fflush(stdout);
    XDamageDestroy(t.display, watch.damage);
    XSync(t.display, False);
}

// For a target that another program draws (a native Wayland window): the driver notes when it
// drew each change, and this when the mirror showed it.
int WatchPixel(Display* display, Window window, double seconds)
{
    Watch watch = StartWatch(display, window);
    std::printf("ready\n");
    double deadline = Now() + seconds;
    unsigned long last = MirrorPixel(display, window);
    while (double at = NextUpdate(watch, deadline, [](const XEvent&) {})) {
        unsigned long pixel = MirrorPixel(display, window);
        if (pixel != last) {
            last = pixel;
            std::printf("change %.6f %06lx\n", at, pixel);
        }
    }
    return 0;
}

// One steady change: the whole window in the other of two greys, drawn when it is due. The
// deadlines are absolute, so the rate holds however late a wake-up comes.
void ChangeIfDue(Target& t)
{
    if (t.period <= 0 || Now() < t.next) {
        return;
    }
    t.color = t.color == 0x808080 ? 0x707070 : 0x808080;
    Fill(t);
    XFlush(t.display);
    t.next += t.period;
    if (t.next < Now()) {
        t.next = Now() + t.period;
    }
}

int RunTarget(Display* display, int x, int y, unsigned width, unsigned height)
{
    int screen = DefaultScreen(display);
    Target t = {display, 0, nullptr, 0x808080, width, height, 0, 0};
    t.window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, width, height, 0, 0,
                                   t.color);
    XStoreName(display, t.window, "bench target");
    XSizeHints hints = {};
    hints.flags = USPosition | PPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(display, t.window, &hints);
    XSelectInput(display, t.window, ExposureMask | StructureNotifyMask);
    t.gc = XCreateGC(display, t.window, 0, nullptr);
    // openbox can drop a map request that comes while it is still starting: ask again.
    bool mapped = false;
    while (!mapped) {
        XMapWindow(display, t.window);
        XFlush(display);
        double deadline = Now() + 0.5;
        while (!mapped && Now() < deadline) {
            while (!mapped && XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                OnTargetEvent(t, event);
                mapped = event.type == MapNotify;
            }
            pollfd pfd = {ConnectionNumber(display), POLLIN, 0};
            poll(&pfd, 1, 50);
        }
    }
    Fill(t);
    XSync(display, False);
    std::printf("window %lu\n", t.window);
    std::fflush(stdout);

    char line[256];
    for (;;) {
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            OnTargetEvent(t, event);
        }
        XFlush(display);
        int wait = -1;
        if (t.period > 0) {
            wait = std::max(0, static_cast<int>((t.next - Now()) * 1e6));
        }
        // ppoll for the sub-millisecond wait that a change every 3 ms needs.
        timespec timeout = {wait / 1000000, (wait % 1000000) * 1000L};
        if (ppoll(fds, 2, wait < 0 ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) {
            return 1;
        }
        ChangeIfDue(t);
        if (!(fds[1].revents & (POLLIN | POLLHUP))) {
            continue;
        }
        if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "quit", 4) == 0) {
            return 0;
        }
        char mirror[64] = {};
        int samples = 0;
        double rate = 0;
        if (std::sscanf(line, "latency %63s %d", mirror, &samples) == 2) {
            MeasureLatency(t, ParseWindow(mirror), samples);
        } else if (std::sscanf(line, "changes %lf", &rate) == 1) {
            t.period = rate > 0 ? 1.0 / rate : 0;
            t.next = Now();
            std::printf("changing %g\n", rate);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // stdout is a pipe to the driver script; lines must reach it as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "probe: cannot open the X display\n");
        return 2;
    }
    XSetErrorHandler(IgnoreErrors);
    if (argc >= 4 && std::strcmp(argv[1], "updates") == 0) {
        long limit = argc >= 5 ? std::atol(argv[4]) : 0;
        return CountUpdates(display, ParseWindow(argv[2]), std::atof(argv[3]), limit);
    }
    if (argc == 4 && std::strcmp(argv[1], "watch") == 0) {
        return WatchPixel(display, ParseWindow(argv[2]), std::atof(argv[3]));
    }
    if (argc == 3 && std::strcmp(argv[1], "xres") == 0) {
        return CountResources(display, ParseWindow(argv[2]));
    }
    if (argc == 6 && std::strcmp(argv[1], "target") == 0) {
        return RunTarget(display, std::atoi(argv[2]), std::atoi(argv[3]),
                         static_cast<unsigned>(std::atoi(argv[4])),
                         static_cast<unsigned>(std::atoi(argv[5])));
    }
    std::fprintf(stderr, "usage: probe updates WINDOW SECONDS [COUNT] | xres WINDOW | "
                         "target X Y W H | watch WINDOW SECONDS\n");
    return 2;
}
