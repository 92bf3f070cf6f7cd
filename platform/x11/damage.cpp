// Damage tracking: whether a copy must be sent at all. Each source copied into a destination is
// watched with DAMAGE, and a pass copies only when something the destination shows may have
// changed since the last copy: damage inside the copied area, an expose, move or resize of the
// destination, a structural change of the source or its ancestors (drawing.cpp reports those),
// a change of the screen, and for a source not kept off-screen any window that comes, goes or
// moves on the screen. Without DAMAGE (or XFixes, whose regions it takes) every pass copies.
//
// The damage is reported as delta rectangles and emptied right ahead of each copy, so that a
// busy window reports each part once between two copies, and a copy takes only the part of the
// area that was damaged. While the area changes pass after pass the watch stops emptying it and
// copies plainly, which costs no event and no request beyond the copy, and empties it once in
// a while to learn whether the changes have stopped.
#include "platform/platform.h"
#include "platform/x11/target.h"
#include "platform/x11/x11.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>

namespace peephole {

namespace {

// Passes in a row with fresh damage after which the watch copies plainly.
constexpr int STREAM_AFTER = 4;
// While copying plainly: passes between two looks at whether the damage has stopped.
constexpr int PROBE_EVERY = 32;
// Bound on the copies that our own copy into a destination inside the copied area of the
// screen may need before the nested images in it settle.
constexpr int MAX_NESTED = 360;

// The target's, target.damage: of the one copy made each pass, the target into the mirror.
DamageWatch& watch = target.damage;
int damageEvent = -1; // the extension's first event, -1 without DAMAGE

bool Intersects(const Area& a, const Area& b)
{
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

bool Inside(const Area& a, const Area& outer)
{
    return outer.x <= a.x && outer.y <= a.y && a.x + a.width <= outer.x + outer.width &&
           a.y + a.height <= outer.y + outer.height;
}

void Add(Area* into, const Area& a)
{
    if (into->width == 0) {
        *into = a;
        return;
    }
    int right = std::max(into->x + into->width, a.x + a.width);
    int bottom = std::max(into->y + into->height, a.y + a.height);
    into->x = std::min(into->x, a.x);
    into->y = std::min(into->y, a.y);
    into->width = right - into->x;
    into->height = bottom - into->y;
}

void SetRegion(XserverRegion region, const Area& a)
{
    XRectangle r = {static_cast<short>(a.x), static_cast<short>(a.y),
                    static_cast<unsigned short>(a.width), static_cast<unsigned short>(a.height)};
    XFixesSetRegion(desktop.display, region, &r, 1);
}

// How many copies a copy into a destination lying in its own source area needs before its
// nested images stop changing: one more for each step of the shift from the area to the
// destination that still overlaps the destination.
int NestedCopies(const DamageWatch& w)
{
    int dx = w.destOnScreen.x - w.area.x;
    int dy = w.destOnScreen.y - w.area.y;
    if (!Intersects(w.destOnScreen, w.area) || (dx == 0 && dy == 0)) {
        return 0; // nothing of it in the area, or each copy lands on itself
    }
    int steps = MAX_NESTED;
    if (dx != 0) {
        steps = std::min(steps, (w.destOnScreen.width - 1) / std::abs(dx));
    }
    if (dy != 0) {
        steps = std::min(steps, (w.destOnScreen.height - 1) / std::abs(dy));
    }
    return steps;
}

// Where copies into the destination land on the screen. A round trip, made only after the
// destination was mapped, moved or resized.
void LocateDest(DamageWatch* w)
{
    Window child = None;
    int x = 0, y = 0;
    w->destLocated = true;
    if (!XTranslateCoordinates(desktop.display, w->dest, desktop.root, w->destX, w->destY, &x, &y,
                               &child)) {
        w->destOnScreen = {};
        return;
    }
    w->destOnScreen = {x, y, w->area.width, w->area.height};
    SetRegion(w->destRegion, w->destOnScreen);
}

DamageWatch* Find(Window dest)
{
    return watch.source != None && watch.dest == dest ? &watch : nullptr;
}

// Of the copies into dest; the server stops watching for those into another before.
DamageWatch* Start(Window dest)
{
    Window source = target.context.window;
    bool screen = target.context.screen;
    // Only what the screen shows of a window not kept off it.
    bool clipped = !screen && !target.context.redirected;
    Display* display = desktop.display;
    if (watch.source != None) {
        XDamageDestroy(display, watch.damage);
        if (watch.destRegion != None) {
            XFixesDestroyRegion(display, watch.destRegion);
        }
    }
    DamageWatch& w = watch;
    w = {};
    w.source = source;
    w.dest = dest;
    w.screen = screen;
    w.clipped = clipped;
    if (clipped) {
        // What other windows do to the parts of the source on the screen shows only in their
        // own events. The root's own are wanted too, as desktop.cpp selects them.
        XSelectInput(display, desktop.root, StructureNotifyMask | SubstructureNotifyMask);
    }
    w.damage = XDamageCreate(display, source, XDamageReportDeltaRectangles);
    w.destRegion = screen ? XFixesCreateRegion(display, nullptr, 0) : None;
    w.full = true;
    return &w;
}

void Arm(DamageWatch* w)
{
    // Before the copy: whatever the server draws after this is either in the copy or reported.
    // All of it, not only the copied area: the server reports what is left after a subtract
    // all over again, which would be every rectangle drawn outside the area since the last one.
    XDamageSubtract(desktop.display, w->damage, None, None);
    w->damagedSinceArm = false;
    w->armed = true;
}

void DamageReported(const XDamageNotifyEvent& event)
{
    DamageWatch& w = watch;
    if (w.source == None || w.damage != event.damage) {
        return;
    }
    Area a = {event.area.x, event.area.y, event.area.width, event.area.height};
    Area part = Clip(a, w.area);
    if (part.width == 0 || part.height == 0) {
        return;
    }
    // Our own copy into a destination inside the area: reported while the server carried out
    // that very request. It counts only while the nested images still change.
    bool ownCopy = std::find(w.copySerials, w.copySerials + RECENT_COPIES, event.serial) !=
                   w.copySerials + RECENT_COPIES;
    if (w.screen && ownCopy && w.destLocated && Inside(a, w.destOnScreen)) {
        if (w.nested == 0) {
            return;
        }
        w.nested--;
    } else {
        w.foreign = true;
    }
    w.damagedSinceArm = true;
    Add(&w.dirty, part);
}

void DestinationChanged(Window dest, bool moved)
{
    if (watch.source != None && watch.dest == dest) {
        watch.full = true;
        watch.destLocated = watch.destLocated && !moved;
    }
}

// A window on the screen was mapped, unmapped, moved, resized, restacked or destroyed: the
// parts that the screen shows of a source may have changed.
void ShownPartsChanged()
{
    watch.full = watch.full || watch.clipped;
}

void ScreenChanged()
{
    watch.full = true;
    watch.destLocated = false;
}

} // namespace

void OpenDamage()
{
    Display* display = desktop.display;
    int damageError = 0, fixesEvent = 0, fixesError = 0, major = 0, minor = 0;
    if (!XFixesQueryExtension(display, &fixesEvent, &fixesError) ||
        !XFixesQueryVersion(display, &major, &minor) || major < 2 ||
        !XDamageQueryExtension(display, &damageEvent, &damageError) ||
        !XDamageQueryVersion(display, &major, &minor)) {
        damageEvent = -1;
    }
}

bool HandleDamageEvent(const XEvent& event)
{
    if (damageEvent < 0 || event.type != damageEvent + XDamageNotify) {
        return false;
    }
    DamageReported(reinterpret_cast<const XDamageNotifyEvent&>(event));
    return true;
}

void HandleRootEvent(const XEvent& event)
{
    if (damageEvent < 0) {
        return;
    }
    switch (event.type) {
    case Expose:
        DestinationChanged(desktop.root, false);
        break;
    case MapNotify:
    case UnmapNotify:
    case DestroyNotify:
    case ReparentNotify:
    case CirculateNotify:
    case GravityNotify:
        ShownPartsChanged();
        break;
    case ConfigureNotify:
        if (event.xconfigure.window == desktop.root) {
            ScreenChanged();
        } else {
            ShownPartsChanged();
        }
        break;
    default:
        if (desktop.randrEventBase >= 0 &&
            event.type == desktop.randrEventBase + RRScreenChangeNotify) {
            ScreenChanged();
        }
        break;
    }
}

void HandleDestinationEvent(const XEvent& event)
{
    if (damageEvent < 0) {
        return;
    }
    switch (event.type) {
    case Expose:
        DestinationChanged(event.xexpose.window, false);
        break;
    case ConfigureNotify:
        DestinationChanged(event.xconfigure.window, true);
        break;
    case MapNotify:
    case ReparentNotify:
        DestinationChanged(event.xany.window, true);
        break;
    default:
        break;
    }
}

void SourceChanged()
{
    watch.full = true;
}

bool CopyNeeded(Area* area, Window dest, int x, int y)
{
    if (damageEvent < 0) {
        return true;
    }
    DamageWatch* w = Find(dest);
    if (!w) {
        w = Start(dest);
    }
    if (w->plain && --w->countdown > 0) {
        // Copying plainly: the queue is read after the copy, as ever. Each copy is one step of
        // the nesting.
        w->nested = std::max(0, w->nested - 1);
        return true;
    }
    DispatchEvents();
    if (area->x != w->area.x || area->y != w->area.y || area->width != w->area.width ||
        area->height != w->area.height || x != w->destX || y != w->destY) {
        w->area = *area;
        w->destX = x;
        w->destY = y;
        w->full = true;
        w->destLocated = false;
    }
    if (w->plain) {
        // A look: if nothing was reported since the last re-arm, the copies since then were all
        // of the same pixels, and watching can take over from here.
        if (!w->damagedSinceArm) {
            w->plain = false;
            w->busy = 0;
            w->dirty = {};
            if (!w->full) {
                return false;
            }
        } else {
            w->countdown = PROBE_EVERY;
            w->dirty = {};
            Arm(w);
            return true;
        }
    }
    bool damaged = w->dirty.width > 0;
    if (!w->full && !damaged) {
        w->busy = 0;
        return false;
    }
    w->busy = damaged ? w->busy + 1 : 0;
    bool whole = w->full;
    if (!w->full) {
        *area = w->dirty; // only what changed: the rest of the destination is still right
    }
    w->full = false;
    w->dirty = {};
    if (w->screen && !w->destLocated) {
        LocateDest(w);
    }
    if (w->foreign || whole) {
        // New content: its images nested in our destination settle only after further copies.
        w->nested = w->screen ? NestedCopies(*w) : 0;
    }
    w->foreign = false;
    Arm(w);
    if (w->busy >= STREAM_AFTER) {
        w->plain = true;
        w->countdown = PROBE_EVERY;
    }
    return true;
}

void CopySent(Window dest, unsigned long serial)
{
    DamageWatch* w = damageEvent < 0 ? nullptr : Find(dest);
    if (!w) {
        return;
    }
    w->copySerials[w->copyNext] = serial;
    w->copyNext = (w->copyNext + 1) % RECENT_COPIES;
    if (w->armed && w->screen && w->destLocated && Intersects(w->destOnScreen, w->area)) {
        // Right behind the copy, in the same write, so that the server mostly carries out both
        // before it turns to another client: re-arms what the copy drew into our destination.
        XDamageSubtract(desktop.display, w->damage, w->destRegion, None);
    }
    w->armed = false;
}

} // namespace peephole
