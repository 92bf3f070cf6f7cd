// The drawing context of a chosen stream. The region that BitBlt asks for lives in a pixmap of
// the X server: a frame that came is uploaded into it once (MIT-SHM where the server has it), and
// the window copied into gets it by a plain server-side copy, only after an upload or where it
// was exposed. A pass without a new frame so sends nothing at all: a mirror repainted every pass
// would make the compositor composite it every pass too, and that slows the very stream it
// shows (measured on GNOME: a sparse change took 32 ms instead of 14 to reach a second client).
#include "platform/placement.h"
#include "platform/screencast/screencast.h"
#include "platform/x11/x11.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace peephole {

namespace {

// What the mirror shows where the region leaves the window, as for an X11 target.
constexpr std::uint32_t OUTSIDE = 0xF0F0F0;

struct StreamContext {
    bool ready;
    int x1, y1, width, height; // the region, in the window's visible part
    Pixmap pixmap;
    GC pixmapGc;
    Window to; // the window copied into, and its GC
    GC toGc;
    bool repaint; // to needs the pixmap again: a new frame, or an exposure
    XImage* image;
    XShmSegmentInfo shm;
    bool useShm;
    char* plain; // the image's memory without MIT-SHM
    int completionType;
    bool uploading; // the server has not yet read the shared memory
    bool black;     // painted black once the stream ended
};

StreamContext sc;
bool attachFailed;

int NoteAttachError(Display*, XErrorEvent*)
{
    attachFailed = true;
    return 0;
}

// A shared segment the server reads the upload from; false leaves the plain XPutImage to it.
bool AttachShm(Visual* visual, int depth)
{
    Display* display = desktop.display;
    if (!XShmQueryExtension(display)) {
        return false;
    }
    sc.image = XShmCreateImage(display, visual, static_cast<unsigned int>(depth), ZPixmap, nullptr,
                               &sc.shm, static_cast<unsigned int>(sc.width),
                               static_cast<unsigned int>(sc.height));
    if (!sc.image) {
        return false;
    }
    std::size_t size =
        static_cast<std::size_t>(sc.image->bytes_per_line) * static_cast<std::size_t>(sc.height);
    sc.shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    void* address = sc.shm.shmid >= 0 ? shmat(sc.shm.shmid, nullptr, 0) : nullptr;
    if (!address || address == reinterpret_cast<void*>(-1)) {
        XDestroyImage(sc.image);
        sc.image = nullptr;
        return false;
    }
    sc.shm.shmaddr = sc.image->data = static_cast<char*>(address);
    sc.shm.readOnly = True;
    // Once, when mirroring starts: the only way to know that the server could attach it.
    attachFailed = false;
    XErrorHandler previous = XSetErrorHandler(NoteAttachError);
    XShmAttach(display, &sc.shm);
    XSync(display, False);
    XSetErrorHandler(previous);
    // Marked for removal now, the segment goes with the last of the two who attached it.
    shmctl(sc.shm.shmid, IPC_RMID, nullptr);
    if (attachFailed) {
        shmdt(address);
        sc.image->data = nullptr;
        XDestroyImage(sc.image);
        sc.image = nullptr;
        return false;
    }
    sc.completionType = XShmGetEventBase(display) + ShmCompletion;
    return true;
}

// Frames are packed as 32-bit pixels, blue in the lowest byte: the image made for the mirror's
// visual must take them as they are.
bool TakesPackedPixels(Visual* visual, int depth)
{
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(desktop.display, &count);
    int bits = 0;
    for (int i = 0; i < count; i++) {
        if (formats[i].depth == depth) {
            bits = formats[i].bits_per_pixel;
        }
    }
    if (formats) {
        XFree(formats);
    }
    return bits == 32 && visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
           visual->blue_mask == 0xFF;
}

void Setup(int depth, Visual* visual, int width, int height, int x1, int y1)
{
    Display* display = desktop.display;
    sc.x1 = x1;
    sc.y1 = y1;
    sc.width = width;
    sc.height = height;
    sc.pixmap = XCreatePixmap(display, desktop.root, static_cast<unsigned int>(width),
                              static_cast<unsigned int>(height), static_cast<unsigned int>(depth));
    XGCValues values = {};
    values.graphics_exposures = False;
    values.foreground = XBlackPixel(display, desktop.screen);
    sc.pixmapGc = XCreateGC(display, sc.pixmap, GCGraphicsExposures | GCForeground, &values);
    // Black until the first frame.
    XFillRectangle(display, sc.pixmap, sc.pixmapGc, 0, 0, static_cast<unsigned int>(width),
                   static_cast<unsigned int>(height));
    sc.ready = true;
    // Without an image no frame is uploaded: the mirror stays black.
    if (!TakesPackedPixels(visual, depth)) {
        DesktopNotice("the mirror's visual does not take 32-bit pixels: the chosen window's "
                      "frames cannot be shown");
        return;
    }
    sc.useShm = AttachShm(visual, depth);
    if (!sc.useShm) {
        sc.plain = static_cast<char*>(
            std::calloc(static_cast<std::size_t>(width) * 4, static_cast<std::size_t>(height)));
        if (!sc.plain) {
            DesktopNotice("out of memory for the chosen window's frames: they cannot be shown");
            return;
        }
        sc.image = XCreateImage(display, visual, static_cast<unsigned int>(depth), ZPixmap, 0,
                                sc.plain, static_cast<unsigned int>(width),
                                static_cast<unsigned int>(height), 32, width * 4);
        if (!sc.image) {
            std::free(sc.plain);
            sc.plain = nullptr;
        }
    }
}

// The region of the frame's visible part into the image, OUTSIDE where the region leaves it
// (the layout's fill strips), row by row so that each row is written in one pass.
void Pack(const Frame& f)
{
    XImage* image = sc.image;
    RegionLayout layout =
        LayOutRegion({sc.x1, sc.y1, sc.width, sc.height}, {0, 0, f.visibleWidth, f.visibleHeight},
                     {0, 0, sc.width, sc.height}, 0, 0, true);
    const Area& span = layout.to;
    int right = span.x + span.width;
    for (int row = 0; row < sc.height; row++) {
        std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * image->bytes_per_line;
        auto* out = reinterpret_cast<std::uint32_t*>(image->data + at);
        if (IsEmpty(span) || row < span.y || row >= span.y + span.height) {
            std::fill(out, out + sc.width, OUTSIDE);
            continue;
        }
        std::ptrdiff_t from =
            static_cast<std::ptrdiff_t>(f.visibleY + layout.from.y + row - span.y) * f.stride +
            static_cast<std::ptrdiff_t>(f.visibleX + layout.from.x) * 4;
        const std::uint8_t* in = f.pixels + from;
        std::fill(out, out + span.x, OUTSIDE);
        std::memcpy(out + span.x, in, static_cast<std::size_t>(span.width) * 4);
        std::fill(out + right, out + sc.width, OUTSIDE);
    }
}

void Upload()
{
    Display* display = desktop.display;
    auto width = static_cast<unsigned int>(sc.width);
    auto height = static_cast<unsigned int>(sc.height);
    if (sc.useShm) {
        XShmPutImage(display, sc.pixmap, sc.pixmapGc, sc.image, 0, 0, 0, 0, width, height, True);
        sc.uploading = true;
    } else {
        XPutImage(display, sc.pixmap, sc.pixmapGc, sc.image, 0, 0, 0, 0, width, height);
    }
}

} // namespace

HDC GetStreamDC()
{
    return reinterpret_cast<HDC>(&sc);
}

bool IsStreamDC(HDC hdc)
{
    return hdc == reinterpret_cast<HDC>(&sc);
}

BOOL CopyFromStream(Window to, int depth, Visual* visual, int x, int y, int width, int height,
                    int x1, int y1)
{
    Display* display = desktop.display;
    if (!sc.ready) {
        Setup(depth, visual, width, height, x1, y1);
    }
    if (to != sc.to) {
        if (sc.toGc) {
            XFreeGC(display, sc.toGc);
        }
        XGCValues values = {};
        values.graphics_exposures = False;
        sc.to = to;
        sc.toGc = XCreateGC(display, to, GCGraphicsExposures, &values);
        // Added to what the window's own code asks of it: uncovered or enlarged, it is painted
        // again from the pixmap.
        XWindowAttributes a;
        if (XGetWindowAttributes(display, to, &a)) {
            XSelectInput(display, to, a.your_event_mask | ExposureMask);
        }
        sc.repaint = true;
    }
    Frame frame = {};
    XEvent done;
    // The server mostly has read the last upload by now; its word may not have been read yet.
    if (sc.uploading && XCheckTypedEvent(display, sc.completionType, &done)) {
        sc.uploading = false;
    }
    PumpStream();
    if (StreamEnded()) {
        ReleaseFrame();
        if (!sc.black) {
            XFillRectangle(display, sc.pixmap, sc.pixmapGc, 0, 0,
                           static_cast<unsigned int>(sc.width),
                           static_cast<unsigned int>(sc.height));
            sc.black = true;
            sc.repaint = true;
        }
    } else if (sc.image && !sc.uploading && TakeFrame(&frame)) {
        // While the server still reads the last upload, the newest frame waits in the stream.
        Pack(frame);
        ReleaseFrame();
        Upload();
        sc.repaint = true;
    }
    if (!sc.repaint) {
        return TRUE;
    }
    sc.repaint = false;
    // The region is fixed from the first copy; a copy of another region or size gets as much of
    // this one as fits.
    XCopyArea(display, sc.pixmap, to, sc.toGc, 0, 0,
              static_cast<unsigned int>(std::min(width, sc.width)),
              static_cast<unsigned int>(std::min(height, sc.height)), x, y);
    return TRUE;
}

bool HandleUploadEvent(const XEvent& event)
{
    if (!sc.useShm || event.type != sc.completionType) {
        return false;
    }
    sc.uploading = false;
    return true;
}

void HandleStreamEvent(const XEvent& event)
{
    if (event.type == Expose && event.xexpose.window == sc.to && sc.to != None) {
        sc.repaint = true;
    }
}

} // namespace peephole
