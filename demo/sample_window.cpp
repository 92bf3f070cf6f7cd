// A sample target for the demo and the screenshot: a colourful pattern that never stops moving,
// a running clock and a bouncing ball, with a frame around the region that a mirror copies, so a
// live mirror is plainly live. Not installed; the program itself never needs it.
//
// Usage: sample_window [X Y]   (outer position, asked of the window manager as user-specified)
#include "control/constants.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int WIDTH = 760;
constexpr int HEIGHT = 540;
// What a mirror copies of the client area: the program's own figures.
constexpr int REGION_X = peephole::SOURCE_X;
constexpr int REGION_Y = peephole::SOURCE_Y;
constexpr int REGION_W = peephole::MIRROR_WIDTH;
constexpr int REGION_H = peephole::MIRROR_HEIGHT;
// A 40 ms pause after each frame; drawing time comes on top, so the rate stays at or below 25
// frames a second.
constexpr long FRAME_NS = 40'000'000;
// Must stay a power of two: DrawPattern wraps its index with & (PALETTE_SIZE - 1).
constexpr int PALETTE_SIZE = 256;

constexpr int DIGIT_W = 44;
constexpr int DIGIT_H = 84;
constexpr int SEGMENT = 9;

// Where one colour sits inside a pixel value: a mask of 0xFF00 gives shift 8 and bits 8.
struct Channel {
    unsigned long mask;
    int shift;
    int bits;
};

// Everything a frame needs. The palette and the named colours are pixel values ready for this
// screen's visual, so they hold only after OpenScene has read its masks. Drawing goes to canvas;
// window receives finished frames.
struct Scene {
    Display* display;
    Window window;
    Pixmap canvas;
    GC gc;
    XImage* image;
    XFontStruct* big;
    XFontStruct* small;
    Channel red, green, blue;
    unsigned long palette[PALETTE_SIZE];
    unsigned long white, black, yellow;
    // Sines refilled for each frame by DrawPattern: 760 + 540 + 1300 = 2600 calls instead of three
    // for each of 410,400 pixels.
    double waveX[WIDTH];
    double waveY[HEIGHT];
    // Indexed by x + y, which reaches 759 + 539 = 1298 at most.
    double waveD[WIDTH + HEIGHT];
};

Channel ChannelOf(unsigned long mask)
{
    Channel c = {mask, 0, 0};
    // Testing mask as well ends the loop for an empty mask, which has no low bit to find.
    while (mask && !(mask & 1)) {
        mask >>= 1;
        c.shift++;
    }
    while (mask & 1) {
        mask >>= 1;
        c.bits++;
    }
    return c;
}

unsigned long Component(const Channel& c, double value)
{
    unsigned long top = (1UL << c.bits) - 1;
    auto scaled = static_cast<unsigned long>(std::lround(value * static_cast<double>(top)));
    return (scaled > top ? top : scaled) << c.shift;
}

unsigned long Rgb(const Scene& s, double r, double g, double b)
{
    return Component(s.red, r) | Component(s.green, g) | Component(s.blue, b);
}

// A rainbow around the hue circle, a little short of full saturation so text stays readable.
void MakePalette(Scene& s)
{
    for (int i = 0; i < PALETTE_SIZE; i++) {
        // h runs from 0 to just under 6, and its whole part picks one of six sectors. x climbs and
        // falls between 0 and 1 for the channel that is changing: i = 64 gives h = 1.5 and x =
        // 0.5, so r = 0.5 and g = 1.
        double h = 6.0 * i / PALETTE_SIZE;
        double x = 1.0 - std::fabs(std::fmod(h, 2.0) - 1.0);
        double r = 0, g = 0, b = 0;
        switch (static_cast<int>(h)) {
        case 0:
            r = 1, g = x;
            break;
        case 1:
            r = x, g = 1;
            break;
        case 2:
            g = 1, b = x;
            break;
        case 3:
            g = x, b = 1;
            break;
        case 4:
            r = x, b = 1;
            break;
        default:
            r = 1, b = x;
            break;
        }
        // Lifts each channel from 0..1 to 0.25..1, which is what takes the edge off the
        // saturation.
        s.palette[i] = Rgb(s, 0.25 + 0.75 * r, 0.25 + 0.75 * g, 0.25 + 0.75 * b);
    }
}

// Tries the names in order up to the null that ends the list, then "fixed". The result can still
// be null, which OpenScene checks.
XFontStruct* LoadFont(Display* display, const char* const* names)
{
    for (; *names; names++) {
        if (XFontStruct* font = XLoadQueryFont(display, *names)) {
            return font;
        }
    }
    return XLoadQueryFont(display, "fixed");
}

// Here y is the baseline, not the top. The text takes whatever foreground the graphics context
// holds, so the caller sets it first.
void Text(const Scene& s, XFontStruct* font, int x, int y, const char* text)
{
    XSetFont(s.display, s.gc, font->fid);
    XDrawString(s.display, s.canvas, s.gc, x, y, text, static_cast<int>(std::strlen(text)));
}

// Text on a dark band, readable over any part of the pattern.
void Label(const Scene& s, XFontStruct* font, int x, int y, const char* text)
{
    int width = XTextWidth(font, text, static_cast<int>(std::strlen(text)));
    int height = font->ascent + font->descent;
    XSetForeground(s.display, s.gc, s.black);
    // The band reaches 6 pixels past the text on each side and 4 above and below it. It is filled
    // before the text, which would otherwise be covered.
    XFillRectangle(s.display, s.canvas, s.gc, x - 6, y - font->ascent - 4,
                   static_cast<unsigned>(width + 12), static_cast<unsigned>(height + 8));
    XSetForeground(s.display, s.gc, s.white);
    Text(s, font, x, y, text);
}

void Segment(const Scene& s, int x, int y, int w, int h)
{
    XFillRectangle(s.display, s.canvas, s.gc, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
}

// One seven-segment digit (or a dot for any non-digit) with its top-left at (x, y).
void Digit(const Scene& s, int x, int y, char c)
{
    static const unsigned char SEGMENTS[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66,
                                               0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    if (c < '0' || c > '9') {
        // The dot is one stroke square, centred on the bottom edge: 18 pixels in and 75 down.
        Segment(s, x + DIGIT_W / 2 - SEGMENT / 2, y + DIGIT_H - SEGMENT, SEGMENT, SEGMENT);
        return;
    }
    unsigned bits = SEGMENTS[c - '0'];
    const int t = SEGMENT, w = DIGIT_W, h = DIGIT_H, half = DIGIT_H / 2;
    // The upright bars meet at half the height: the upper ones cover y + 9 to y + 42, the lower
    // ones y + 42 to y + 75, where the bottom bar starts.
    const int rects[7][4] = {{x + t, y, w - 2 * t, t},                 // top
                             {x + w - t, y + t, t, half - t},          // upper right
                             {x + w - t, y + half, t, half - t},       // lower right
                             {x + t, y + h - t, w - 2 * t, t},         // bottom
                             {x, y + half, t, half - t},               // lower left
                             {x, y + t, t, half - t},                  // upper left
                             {x + t, y + half - t / 2, w - 2 * t, t}}; // middle
    for (int i = 0; i < 7; i++) {
        // Bit i of the table entry switches on rects[i], so the order of the rows and the bits in
        // the table must change together.
        if (bits & (1U << i)) {
            Segment(s, rects[i][0], rects[i][1], rects[i][2], rects[i][3]);
        }
    }
}

// Adds three moving sine waves, one across, one down and one along the diagonal, and uses the sum
// to choose a palette colour. The pixels are set in a local image and sent to the canvas in one
// request.
void DrawPattern(Scene& s, double t)
{
    for (int x = 0; x < WIDTH; x++) {
        s.waveX[x] = std::sin(x * 0.019 + t * 1.3);
    }
    for (int y = 0; y < HEIGHT; y++) {
        s.waveY[y] = std::sin(y * 0.023 - t * 0.9);
    }
    for (int d = 0; d < WIDTH + HEIGHT; d++) {
        s.waveD[d] = std::sin(d * 0.011 + t * 0.6);
    }
    // Moves the whole palette on by 40 entries a second, a full turn every 6.4 seconds.
    int drift = static_cast<int>(t * 40.0);
    for (int y = 0; y < HEIGHT; y++) {
        for (int x = 0; x < WIDTH; x++) {
            double v = s.waveX[x] + s.waveY[y] + s.waveD[x + y];
            // v lies between -3 and 3, so the scaled part runs from 0 to 256. The mask below
            // brings 256 and the growing drift back into 0..255.
            int index = static_cast<int>((v + 3.0) * (PALETTE_SIZE / 6.0)) + drift;
            XPutPixel(s.image, x, y, s.palette[index & (PALETTE_SIZE - 1)]);
        }
    }
    XPutImage(s.display, s.canvas, s.gc, s.image, 0, 0, 0, 0, WIDTH, HEIGHT);
}

// Paints from back to front on the off-screen canvas and copies the result to the window once, so
// no half-drawn frame shows there. t is the time in seconds since the start.
void DrawFrame(Scene& s, double t, long frame)
{
    DrawPattern(s, t);

    Label(s, s.big, 16, 32, "Peephole sample window");
    Label(s, s.small, 16, 64, "Point here and press space in the terminal; q there quits.");

    XSetForeground(s.display, s.gc, s.white);
    XSetLineAttributes(s.display, s.gc, 3, LineSolid, CapButt, JoinMiter);
    // The line is 3 pixels wide and centred on its path, so these offsets keep it just outside the
    // region: the left edge covers x 97 to 99 and the right edge 740 to 742, around the region's
    // 100 to 739.
    XDrawRectangle(s.display, s.canvas, s.gc, REGION_X - 2, REGION_Y - 2, REGION_W + 3,
                   REGION_H + 3);
    char region[64];
    std::snprintf(region, sizeof region, "mirrored: %d x %d from (%d, %d)", REGION_W, REGION_H,
                  REGION_X, REGION_Y);
    Label(s, s.small, REGION_X + 4, REGION_Y - 12, region);

    char clock[16];
    // Pads to five characters, so 7.3 shows as 007.3 and the box keeps its width. A value such as
    // 999.96 rounds up to 1000.0, which is six; the box is sized from the real length.
    std::snprintf(clock, sizeof clock, "%05.1f", std::fmod(t, 1000.0));
    int n = static_cast<int>(std::strlen(clock));
    int boxW = n * (DIGIT_W + 12) + 24;
    int boxX = REGION_X + (REGION_W - boxW) / 2;
    int boxY = REGION_Y + (REGION_H - DIGIT_H) / 2 - 12;
    XSetForeground(s.display, s.gc, s.black);
    XFillRectangle(s.display, s.canvas, s.gc, boxX, boxY, static_cast<unsigned>(boxW),
                   DIGIT_H + 24);
    XSetForeground(s.display, s.gc, s.yellow);
    for (int i = 0; i < n; i++) {
        // Each character takes 56 pixels. With five, the box is 304 wide and the last digit ends
        // at 286, leaving 18 on both sides.
        Digit(s, boxX + 18 + i * (DIGIT_W + 12), boxY + 12, clock[i]);
    }

    // A ball bouncing inside the region, over the clock.
    const int r = 28;
    // A triangle wave: the remainder runs from 0 to twice the free span, and the distance from its
    // middle falls to 0 and rises again. The span is 640 - 56 = 584 across and 304 down, so the
    // ball stays inside the region.
    double px = std::fabs(std::fmod(t * 170.0, 2.0 * (REGION_W - 2 * r)) - (REGION_W - 2 * r));
    double py = std::fabs(std::fmod(t * 110.0, 2.0 * (REGION_H - 2 * r)) - (REGION_H - 2 * r));
    XSetForeground(s.display, s.gc, s.white);
    // X measures angles in 64ths of a degree, so 360 * 64 is the full circle.
    XFillArc(s.display, s.canvas, s.gc, REGION_X + static_cast<int>(px),
             REGION_Y + static_cast<int>(py), 2 * r, 2 * r, 0, 360 * 64);

    char counter[48];
    std::snprintf(counter, sizeof counter, "frame %ld", frame);
    Label(s, s.small, REGION_X + 16, REGION_Y + REGION_H - 16, counter);

    XCopyArea(s.display, s.canvas, s.window, s.gc, 0, 0, WIDTH, HEIGHT, 0, 0);
    // Sends the queued requests now; they could otherwise sit in the buffer during the pause.
    XFlush(s.display);
}

// The monotonic clock does not jump when the time of day is set. Only differences between two
// readings mean anything.
double Seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool OpenScene(Scene& s, int argc, char** argv)
{
    s.display = XOpenDisplay(nullptr);
    if (!s.display) {
        std::fprintf(stderr, "sample_window: cannot open display %s\n", XDisplayName(nullptr));
        return false;
    }
    int screen = XDefaultScreen(s.display);
    Visual* visual = XDefaultVisual(s.display, screen);
    int depth = XDefaultDepth(s.display, screen);
    // Pixel values are built straight from the channel masks, which works without a colour map
    // only on a TrueColor visual.
    if (visual->c_class != TrueColor) {
        std::fprintf(stderr, "sample_window: needs a TrueColor visual\n");
        return false;
    }
    s.red = ChannelOf(visual->red_mask);
    s.green = ChannelOf(visual->green_mask);
    s.blue = ChannelOf(visual->blue_mask);
    MakePalette(s);
    s.white = Rgb(s, 1, 1, 1);
    s.black = Rgb(s, 0.05, 0.05, 0.08);
    s.yellow = Rgb(s, 1, 0.85, 0.1);

    Window root = XRootWindow(s.display, screen);
    s.window = XCreateSimpleWindow(s.display, root, 0, 0, WIDTH, HEIGHT, 0, s.black, s.black);
    XStoreName(s.display, s.window, "Peephole sample window");
    XClassHint klass = {const_cast<char*>("sample_window"), const_cast<char*>("PeepholeSample")};
    XSetClassHint(s.display, s.window, &klass);

    XSizeHints* hints = XAllocSizeHints();
    hints->flags = PMinSize | PMaxSize;
    // Equal minimum and maximum sizes ask the window manager not to resize the window, as the
    // canvas and the image have fixed sizes.
    hints->min_width = hints->max_width = WIDTH;
    hints->min_height = hints->max_height = HEIGHT;
    if (argc == 3) {
        // Marks the position as the user's choice, which window managers tend to respect over
        // their own placement.
        hints->flags |= USPosition;
        hints->x = std::atoi(argv[1]);
        hints->y = std::atoi(argv[2]);
        XMoveWindow(s.display, s.window, hints->x, hints->y);
    }
    XSetWMNormalHints(s.display, s.window, hints);
    XFree(hints);

    Atom deleteWindow = XInternAtom(s.display, "WM_DELETE_WINDOW", False);
    // Asks for a message when the window is closed, so that main can leave its loop instead of
    // having the connection cut.
    XSetWMProtocols(s.display, s.window, &deleteWindow, 1);
    XSelectInput(s.display, s.window, StructureNotifyMask);

    s.canvas = XCreatePixmap(s.display, s.window, WIDTH, HEIGHT, static_cast<unsigned>(depth));
    s.gc = XCreateGC(s.display, s.canvas, 0, nullptr);
    s.image = XCreateImage(s.display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                           WIDTH, HEIGHT, 32, 0);
    // The buffer comes second because Xlib works out bytes_per_line, padding included, when it
    // creates the image.
    s.image->data = static_cast<char*>(
        std::malloc(static_cast<size_t>(s.image->bytes_per_line) * static_cast<size_t>(HEIGHT)));
    static const char* const BIG[] = {"-misc-fixed-bold-r-normal--18-*-*-*-*-*-iso8859-1", "10x20",
                                      nullptr};
    static const char* const SMALL[] = {"-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso8859-1",
                                        "7x13", nullptr};
    s.big = LoadFont(s.display, BIG);
    s.small = LoadFont(s.display, SMALL);
    if (!s.image->data || !s.big || !s.small) {
        std::fprintf(stderr, "sample_window: out of memory or fonts\n");
        return false;
    }
    XMapWindow(s.display, s.window);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Static, as the tables alone take over 20 KB.
    static Scene scene;
    if (!OpenScene(scene, argc, argv)) {
        return 1;
    }
    Atom deleteWindow = XInternAtom(scene.display, "WM_DELETE_WINDOW", False);
    double start = Seconds();
    for (long frame = 0;; frame++) {
        // Empties the event queue without waiting, so the animation keeps going. Events other than
        // the close message are dropped; an uncovered area is redrawn by the next frame anyway.
        while (XPending(scene.display)) {
            XEvent event;
            XNextEvent(scene.display, &event);
            if (event.type == ClientMessage &&
                static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) {
                return 0;
            }
        }
        DrawFrame(scene, Seconds() - start, frame);
        timespec pause = {0, FRAME_NS};
        nanosleep(&pause, nullptr);
    }
}
