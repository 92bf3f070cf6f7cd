// The record of the one window Peephole copies from, the picked target, with every part that
// copying it needs: its drawing context (drawing.cpp: its redirect, picture, ancestors, extents
// and visible part), its damage watch (damage.cpp), and the upload of its frames where it is a
// chosen stream (stream_context.cpp). It lives from the target's GetDC to the end of the run.
#pragma once

#include "platform/area.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <vector>

namespace peephole {

// A window from the target up to the root's child, and whether it is mapped.
struct Ancestor {
    Window window;
    bool mapped;
};

// A window's drawing context, as its HDC points at it: the target's (see Target) or the mirror's,
// which needs only the first fields.
struct Context {
    Window window;
    Visual* visual;
    GC gc;           // for copies into this window, made on first need
    Picture picture; // for copies that convert pixels, made on first need
    // A target and its ancestors below the root, each with its map state, so that BitBlt knows
    // without a round trip whether the target can be seen at all. Built at GetDC and on each
    // reparent, never in a pass.
    std::vector<Ancestor> chain;
    int width, height; // of the window, followed through its ConfigureNotify
    // _GTK_FRAME_EXTENTS as written, when hasMargin: the margin of a window that draws its own
    // frame, which counts only while it leaves some of the window visible.
    long margin[4];
    // The bounds of _NET_WM_OPAQUE_REGION, when hasOpaque: where the window says it paints
    // opaque.
    Area opaque;
    // What the user sees of the window, in its own coordinates: the whole window, or the part
    // inside the sides of its margin that cannot be seen. The region is measured from its
    // top-left, and only what lies inside it is copied.
    Area visible;
    int depth;
    bool alpha;  // its visual has an alpha channel: a margin may be see-through
    bool screen; // the root: coordinates from the primary monitor's top-left
    bool destroyed;
    bool hasMargin;
    bool hasOpaque;
    // XCompositeRedirectWindow was done for it: copies come from its own pixmap, not the screen.
    bool redirected;
};

// The last copies whose serials are kept, to tell the damage they caused from another client's.
constexpr int RECENT_COPIES = 16;

// Of the copies of the target into one destination: whether a pass must send one at all.
struct DamageWatch {
    Window source; // None: none started yet
    Window dest;
    Damage damage;
    XserverRegion destRegion; // the destination in source coordinates, where screen is set
    // Of the last copies: the report of one may come after the next ones were sent.
    unsigned long copySerials[RECENT_COPIES];
    int copyNext;
    int destX, destY;
    int busy;      // passes in a row that copied fresh damage
    int countdown; // passes until the next look while plain
    int nested;    // copies our own copies still need to settle, counted down
    Area area;
    Area dirty;        // the part damaged since the last copy; empty when width is 0
    Area destOnScreen; // the destination on the screen, root coordinates
    bool screen;       // the source is the root, where copies into the destination land too
    bool clipped;      // only the parts of the source that the screen shows are copied
    bool full;         // the whole area must be copied: first copy, expose, structure, screen
    bool plain;        // copying every pass without emptying the damage
    bool damagedSinceArm;
    bool armed;       // emptied in this pass, ahead of its copy
    bool destLocated; // destOnScreen is up to date
    bool foreign;     // damage of another client's since the last copy
};

// The frames of a chosen stream, uploaded into a pixmap of the region's size.
struct StreamUpload {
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

struct Target {
    Context context; // its HDC points here
    DamageWatch damage;
    StreamUpload upload;
    bool stream; // a chosen stream (StreamWindow()), not an X window
};

extern Target target;

} // namespace peephole
