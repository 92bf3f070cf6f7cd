// The drawing context of a chosen stream. The region that BitBlt asks for lives in a pixmap of
// the X server: a frame that came is uploaded into it once (MIT-SHM where the server has it), and
// the window copied into gets it by a plain server-side copy, only after an upload or where it
// was exposed. A pass without a new frame so sends nothing at all: a mirror repainted every pass
// would make the compositor composite it every pass too, and that slows the very stream it
// shows (measured on GNOME: a sparse change took 32 ms instead of 14 to reach a second client).
#include "platform/placement.h"
#include "platform/screencast/screencast.h"
#include "platform/x11/target.h"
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

// The target's, target.upload.
StreamUpload& upload = target.upload;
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
    upload.image = XShmCreateImage(display, visual, static_cast<unsigned int>(depth), ZPixmap,
                                   nullptr, &upload.shm, static_cast<unsigned int>(upload.width),
                                   static_cast<unsigned int>(upload.height));
    if (!upload.image) {
        return false;
    }
    std::size_t size = static_cast<std::size_t>(upload.image->bytes_per_line) *
                       static_cast<std::size_t>(upload.height);
    upload.shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    void* address = upload.shm.shmid >= 0 ? shmat(upload.shm.shmid, nullptr, 0) : nullptr;
    if (!address || address == reinterpret_cast<void*>(-1)) {
        XDestroyImage(upload.image);
        upload.image = nullptr;
        return false;
    }
    upload.shm.shmaddr = upload.image->data = static_cast<char*>(address);
    upload.shm.readOnly = True;
    // Once, when mirroring starts: the only way to know that the server could attach it.
    attachFailed = false;
    XErrorHandler previous = XSetErrorHandler(NoteAttachError);
    XShmAttach(display, &upload.shm);
    XSync(display, False);
    XSetErrorHandler(previous);
    // Marked for removal now, the segment goes with the last of the two who attached it.
    shmctl(upload.shm.shmid, IPC_RMID, nullptr);
    if (attachFailed) {
        shmdt(address);
        upload.image->data = nullptr;
        XDestroyImage(upload.image);
        upload.image = nullptr;
        return false;
    }
    upload.completionType = XShmGetEventBase(display) + ShmCompletion;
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
    upload.x1 = x1;
    upload.y1 = y1;
    upload.width = width;
    upload.height = height;
    upload.pixmap =
        XCreatePixmap(display, desktop.root, static_cast<unsigned int>(width),
                      static_cast<unsigned int>(height), static_cast<unsigned int>(depth));
    XGCValues values = {};
    values.graphics_exposures = False;
    values.foreground = XBlackPixel(display, desktop.screen);
    upload.pixmapGc =
        XCreateGC(display, upload.pixmap, GCGraphicsExposures | GCForeground, &values);
    // Black until the first frame.
    XFillRectangle(display, upload.pixmap, upload.pixmapGc, 0, 0, static_cast<unsigned int>(width),
                   static_cast<unsigned int>(height));
    upload.ready = true;
    // Without an image no frame is uploaded: the mirror stays black.
    if (!TakesPackedPixels(visual, depth)) {
        DesktopNotice("the mirror's visual does not take 32-bit pixels: the chosen window's "
                      "frames cannot be shown");
        return;
    }
    upload.useShm = AttachShm(visual, depth);
    if (!upload.useShm) {
        upload.plain = static_cast<char*>(
            std::calloc(static_cast<std::size_t>(width) * 4, static_cast<std::size_t>(height)));
        if (!upload.plain) {
            DesktopNotice("out of memory for the chosen window's frames: they cannot be shown");
            return;
        }
        upload.image = XCreateImage(display, visual, static_cast<unsigned int>(depth), ZPixmap, 0,
                                    upload.plain, static_cast<unsigned int>(width),
                                    static_cast<unsigned int>(height), 32, width * 4);
        if (!upload.image) {
            std::free(upload.plain);
            upload.plain = nullptr;
        }
    }
}

// The region of the frame's visible part into the image, OUTSIDE where the region leaves it
// (the layout's fill strips), row by row so that each row is written in one pass.
void Pack(const Frame& f)
{
    XImage* image = upload.image;
    RegionLayout layout = LayOutRegion({upload.x1, upload.y1, upload.width, upload.height},
                                       {0, 0, f.visibleWidth, f.visibleHeight},
                                       {0, 0, upload.width, upload.height}, 0, 0, true);
    const Area& span = layout.to;
    int right = span.x + span.width;
    for (int row = 0; row < upload.height; row++) {
        std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * image->bytes_per_line;
        auto* out = reinterpret_cast<std::uint32_t*>(image->data + at);
        if (IsEmpty(span) || row < span.y || row >= span.y + span.height) {
            std::fill(out, out + upload.width, OUTSIDE);
            continue;
        }
        std::ptrdiff_t from =
            static_cast<std::ptrdiff_t>(f.visibleY + layout.from.y + row - span.y) * f.stride +
            static_cast<std::ptrdiff_t>(f.visibleX + layout.from.x) * 4;
        const std::uint8_t* in = f.pixels + from;
        std::fill(out, out + span.x, OUTSIDE);
        std::memcpy(out + span.x, in, static_cast<std::size_t>(span.width) * 4);
        std::fill(out + right, out + upload.width, OUTSIDE);
    }
}

void Upload()
{
    Display* display = desktop.display;
    auto width = static_cast<unsigned int>(upload.width);
    auto height = static_cast<unsigned int>(upload.height);
    if (upload.useShm) {
        XShmPutImage(display, upload.pixmap, upload.pixmapGc, upload.image, 0, 0, 0, 0, width,
                     height, True);
        upload.uploading = true;
    } else {
        XPutImage(display, upload.pixmap, upload.pixmapGc, upload.image, 0, 0, 0, 0, width, height);
    }
}

} // namespace

BOOL CopyFromStream(Window to, int depth, Visual* visual, int x, int y, int width, int height,
                    int x1, int y1)
{
    Display* display = desktop.display;
    if (!upload.ready) {
        Setup(depth, visual, width, height, x1, y1);
    }
    if (to != upload.to) {
        if (upload.toGc) {
            XFreeGC(display, upload.toGc);
        }
        XGCValues values = {};
        values.graphics_exposures = False;
        upload.to = to;
        upload.toGc = XCreateGC(display, to, GCGraphicsExposures, &values);
        // Added to what the window's own code asks of it: uncovered or enlarged, it is painted
        // again from the pixmap.
        XWindowAttributes a;
        if (XGetWindowAttributes(display, to, &a)) {
            XSelectInput(display, to, a.your_event_mask | ExposureMask);
        }
        upload.repaint = true;
    }
    Frame frame = {};
    XEvent done;
    // The server mostly has read the last upload by now; its word may not have been read yet.
    if (upload.uploading && XCheckTypedEvent(display, upload.completionType, &done)) {
        upload.uploading = false;
    }
    if (StreamEnded()) {
        ReleaseFrame();
        if (!upload.black) {
            XFillRectangle(display, upload.pixmap, upload.pixmapGc, 0, 0,
                           static_cast<unsigned int>(upload.width),
                           static_cast<unsigned int>(upload.height));
            upload.black = true;
            upload.repaint = true;
        }
    } else if (upload.image && !upload.uploading && TakeFrame(&frame)) {
        // While the server still reads the last upload, the newest frame waits in the stream.
        Pack(frame);
        ReleaseFrame();
        Upload();
        upload.repaint = true;
    }
    if (!upload.repaint) {
        return TRUE;
    }
    upload.repaint = false;
    // The region is fixed from the first copy; a copy of another region or size gets as much of
    // this one as fits.
    XCopyArea(display, upload.pixmap, to, upload.toGc, 0, 0,
              static_cast<unsigned int>(std::min(width, upload.width)),
              static_cast<unsigned int>(std::min(height, upload.height)), x, y);
    return TRUE;
}

bool HandleUploadEvent(const XEvent& event)
{
    if (!upload.useShm || event.type != upload.completionType) {
        return false;
    }
    upload.uploading = false;
    return true;
}

void HandleStreamEvent(const XEvent& event)
{
    if (event.type == Expose && event.xexpose.window == upload.to && upload.to != None) {
        upload.repaint = true;
    }
}

} // namespace peephole
