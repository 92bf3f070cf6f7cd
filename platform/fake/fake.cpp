/*
 * A desktop held in memory, which stands in for the platform operations that the program calls.
 * All its state is in the one global desk: the platform functions read and change it as the
 * program runs, while the functions in fake set it up, script input and changes, and report what
 * came of them. Window and context handles are vector positions plus one, so null never names an
 * entry. Time moves only in Sleep, which advances the clock and then applies the scheduled changes
 * that have come due. Reset must come first, since it makes the primary screen and the desktop
 * window that other functions take for granted.
 */
#include "platform/fake/fake.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

namespace peephole {
namespace {

// Half-open: left and top belong to it, right and bottom lie just outside, so the width is right -
// left.
struct Rect {
    int left, top, right, bottom;
};

struct Window {
    int x, y;          // client origin: screen coordinates, or the parent's client coordinates
    int width, height; // client size
    HWND parent;
    bool visible;
    bool framed;
    bool topmost;
    std::optional<Rect> invalid;       // client coordinates
    // Otherwise width * height values, row by row: (x, y) is at y * width + x. A change of size
    // must therefore drop or rebuild them.
    std::vector<std::uint32_t> pixels; // empty: the pattern
};

// A closed entry stays in the vector, so that later handles keep their numbers, and GetDC reuses
// it.
struct Context {
    HWND window; // null: the whole screen
    bool open;
};

struct Key {
    DWORD at;
    int code;
};

enum class Change { Move, Show, Fill, Invalidate };

// One scheduled change. Show reads visible, Fill reads area and value, Invalidate reads area
// alone; the fields a change does not read are filled with placeholders.
struct Event {
    DWORD at;
    Change change;
    HWND window;
    Rect area; // Move: left and top only
    std::uint32_t value;
    bool visible;
};

// A pass is 3 ms, so this is far more than any test runs; past it a loop never ended.
constexpr DWORD CLOCK_LIMIT_MS = 10 * 1000;
// Frames have no stored pixels; ScreenPixel gives this one value for any point on a frame.
constexpr std::uint32_t FRAME_PIXEL = 0x00404040;

struct Model {
    std::vector<Rect> screens; // the primary first
    std::vector<Window> windows;
    std::vector<Context> contexts;
    std::deque<Key> keys;
    std::vector<Event> events;
    std::vector<std::optional<POINT>> cursorPath;
    // Index of the entry that the next GetCursorPos uses up; at the end of the path it stays
    // there.
    std::size_t cursorNext = 0;
    DWORD now = 0;
    bool refuseNext = false;
    const char* openFailure = nullptr;
    std::optional<fake::CreateCall> lastCreate;
    std::vector<std::string> calls;
    // Bare operation names, without arguments, as Log compares them.
    std::vector<std::string> shown;
};

Model desk;

// Handle 1 is index 0, the desktop window. Windows are never removed singly, so a handle stays
// good until Reset replaces the model.
int IndexOf(HWND w)
{
    auto i = reinterpret_cast<std::uintptr_t>(w);
    if (i == 0 || i > desk.windows.size()) {
        return -1;
    }
    return static_cast<int>(i - 1);
}

// The pointer leads into desk.windows, so adding a window may leave it dangling: look the handle
// up again after AddWindow or CreateWindowExA.
Window* Find(HWND w)
{
    int i = IndexOf(w);
    return i < 0 ? nullptr : &desk.windows[static_cast<std::size_t>(i)];
}

HWND HandleOf(std::size_t index)
{
    return reinterpret_cast<HWND>(index + 1);
}

std::string Name(HWND w)
{
    return w ? "w" + std::to_string(reinterpret_cast<std::uintptr_t>(w)) : "null";
}

std::string Name(HDC dc)
{
    return dc ? "dc" + std::to_string(reinterpret_cast<std::uintptr_t>(dc)) : "null";
}

void Log(std::string call)
{
    // The name ends at the first parenthesis. A call logged without one, such as "GetCursorPos",
    // makes find return npos, and substr then takes the whole text.
    std::string name = call.substr(0, call.find('('));
    if (std::find(desk.shown.begin(), desk.shown.end(), name) != desk.shown.end()) {
        std::printf("[%s]", call.c_str());
    }
    desk.calls.push_back(std::move(call));
}

// Two rectangles that share an edge never both hold a point: with left 0 and right 10, x = 9 is
// inside and x = 10 is not.
bool Inside(const Rect& r, POINT p)
{
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// Adds up the offsets of all ancestors: a child at (10, 20) in a parent at (100, 200) starts at
// (110, 220). The walk ends at a null parent, for which Find gives null.
POINT ClientOrigin(const Window& w)
{
    POINT p = {w.x, w.y};
    for (const Window* up = Find(w.parent); up; up = Find(up->parent)) {
        p.x += up->x;
        p.y += up->y;
    }
    return p;
}

// A window counts as seen only if it and each of its ancestors are visible, so hiding a parent
// hides its children without touching their own flags.
bool Viewable(const Window& w)
{
    for (const Window* up = &w; up; up = Find(up->parent)) {
        if (!up->visible) {
            return false;
        }
    }
    return true;
}

// Outer rectangle in screen coordinates: the client plus the frame, if any.
Rect Outer(const Window& w)
{
    POINT o = ClientOrigin(w);
    Rect r = {o.x, o.y, o.x + w.width, o.y + w.height};
    if (w.framed) {
        r.left -= fake::FRAME_BORDER;
        r.right += fake::FRAME_BORDER;
        r.top -= fake::FRAME_CAPTION + fake::FRAME_BORDER;
        r.bottom += fake::FRAME_BORDER;
    }
    return r;
}

// Topmost windows above all others; among equals the later one is above.
HWND TopmostAt(POINT p, HWND parent)
{
    // The first pass looks at topmost windows only, the second at the rest. Each runs from the
    // newest window down and stops before index 0, so the desktop window is never a match here;
    // WindowAt falls back to it.
    for (int pass = 0; pass < 2; ++pass) {
        bool wantTopmost = pass == 0;
        for (std::size_t i = desk.windows.size(); i-- > 1;) {
            const Window& w = desk.windows[i];
            if (w.parent == parent && w.topmost == wantTopmost && Viewable(w) &&
                Inside(Outer(w), p)) {
                return HandleOf(i);
            }
        }
    }
    return nullptr;
}

HWND WindowAt(POINT p)
{
    // Checked against each monitor rather than the desktop window, whose rectangle is the bounding
    // box of all monitors and may include gaps that no monitor shows.
    bool onScreen = false;
    for (const Rect& s : desk.screens) {
        onScreen = onScreen || Inside(s, p);
    }
    if (!onScreen) {
        return nullptr;
    }
    HWND deepest = TopmostAt(p, nullptr);
    if (!deepest) {
        return fake::Desktop();
    }
    // The deepest child under the point, as the platform reports it.
    for (HWND child = TopmostAt(p, deepest); child; child = TopmostAt(p, deepest)) {
        // Each turn goes one level down. Children are sought only under a parent already hit, so
        // the part of a child that sticks out of its parent is not found.
        deepest = child;
    }
    return deepest;
}

// The handle comes along because the pattern of an unpainted window is computed from it.
std::uint32_t ClientPixel(const Window& w, HWND handle, int x, int y)
{
    if (x < 0 || y < 0 || x >= w.width || y >= w.height) {
        return 0;
    }
    if (w.pixels.empty()) {
        return fake::PatternPixel(handle, x, y);
    }
    return w.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w.width) +
                    static_cast<std::size_t>(x)];
}

// What the screen shows at a point: the pixel of the window on top there.
std::uint32_t ScreenPixel(POINT p)
{
    HWND top = WindowAt(p);
    const Window* w = Find(top);
    if (!w) {
        return 0;
    }
    POINT o = ClientOrigin(*w);
    int x = p.x - o.x, y = p.y - o.y;
    // The window was hit by its outer rectangle, so a point outside its client area lies on the
    // frame.
    if (x < 0 || y < 0 || x >= w->width || y >= w->height) {
        return FRAME_PIXEL;
    }
    return ClientPixel(*w, top, x, y);
}

// A released context is treated like an unknown one, so a BitBlt through it fails.
Context* FindContext(HDC dc)
{
    auto i = reinterpret_cast<std::uintptr_t>(dc);
    if (i == 0 || i > desk.contexts.size() || !desk.contexts[i - 1].open) {
        return nullptr;
    }
    return &desk.contexts[i - 1];
}

// Goes through SetPixel, which drops whatever falls outside the client area, so the area needs no
// clipping beforehand.
void Paint(HWND window, const Rect& area, std::uint32_t value)
{
    for (int y = area.top; y < area.bottom; ++y) {
        for (int x = area.left; x < area.right; ++x) {
            fake::SetPixel(window, x, y, value);
        }
    }
}

void Apply(const Event& e)
{
    // Looked up when the change comes due, not when it was scheduled; a handle that names no
    // window is ignored.
    Window* w = Find(e.window);
    if (!w) {
        return;
    }
    switch (e.change) {
    case Change::Move:
        w->x = e.area.left;
        w->y = e.area.top;
        break;
    case Change::Show:
        w->visible = e.visible;
        break;
    case Change::Fill:
        Paint(e.window, e.area, e.value);
        break;
    case Change::Invalidate:
        if (w->invalid) {
            // Grows to the bounding box of both areas, which may take in pixels of neither: (0, 0,
            // 10, 10) and (50, 50, 60, 60) become (0, 0, 60, 60), and UpdateWindow repaints all of
            // it.
            Rect& r = *w->invalid;
            r = {std::min(r.left, e.area.left), std::min(r.top, e.area.top),
                 std::max(r.right, e.area.right), std::max(r.bottom, e.area.bottom)};
        } else {
            w->invalid = e.area;
        }
        break;
    }
}

void Schedule(Event e)
{
    if (e.at <= desk.now) {
        Apply(e);
    } else {
        desk.events.push_back(e);
    }
}

// Changes come due in the order they were scheduled.
void ApplyDue()
{
    // Only the order of scheduling counts among those due together: if changes for 5 ms and then 4
    // ms are scheduled, a Sleep from 3 to 6 applies the one for 5 first.
    std::vector<Event> later;
    for (const Event& e : desk.events) {
        if (e.at <= desk.now) {
            Apply(e);
        } else {
            later.push_back(e);
        }
    }
    desk.events = std::move(later);
}

} // namespace

int GetSystemMetrics(int nIndex)
{
    Log("GetSystemMetrics(" + std::to_string(nIndex) + ")");
    const Rect& primary = desk.screens.front();
    switch (nIndex) {
    case SM_CXSCREEN:
        return primary.right - primary.left;
    case SM_CYSCREEN:
        return primary.bottom - primary.top;
    default:
        return 0;
    }
}

BOOL GetCursorPos(POINT* lpPoint)
{
    Log("GetCursorPos");
    if (desk.cursorNext >= desk.cursorPath.size()) {
        // Past the script the cursor rests where the last good read left it.
        for (std::size_t i = desk.cursorPath.size(); i-- > 0;) {
            if (const auto& point = desk.cursorPath[i]) {
                *lpPoint = *point;
                return TRUE;
            }
        }
        // No entry was ever good, or the path is empty: the caller's point is left as it was.
        return FALSE;
    }
    const std::optional<POINT>& next = desk.cursorPath[desk.cursorNext++];
    // A failed read uses up its entry and leaves the caller's point alone.
    if (!next) {
        return FALSE;
    }
    *lpPoint = *next;
    return TRUE;
}

HWND WindowFromPoint(POINT Point)
{
    Log("WindowFromPoint(" + std::to_string(Point.x) + "," + std::to_string(Point.y) + ")");
    return WindowAt(Point);
}

HINSTANCE GetModuleHandleA(const char* lpModuleName)
{
    Log(std::string("GetModuleHandleA(") + (lpModuleName ? lpModuleName : "null") + ")");
    return lpModuleName ? nullptr : reinterpret_cast<HINSTANCE>(0x400000);
}

HWND CreateWindowExA(DWORD dwExStyle, const char* lpClassName, const char* lpWindowName,
                     DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                     HMENU hMenu, HINSTANCE hInstance, void* lpParam)
{
    Log("CreateWindowExA");
    std::string className = lpClassName ? lpClassName : "";
    // Recorded before the refusal below, so the parameters of a refused call can be checked too;
    // made stays null in that case.
    desk.lastCreate = fake::CreateCall{dwExStyle, className, lpWindowName ? lpWindowName : "",
                                       dwStyle,   X,         Y,
                                       nWidth,    nHeight,   hWndParent,
                                       hMenu,     hInstance, lpParam,
                                       nullptr};
    if (desk.refuseNext || className != "STATIC") {
        desk.refuseNext = false;
        return nullptr;
    }
    // Every bit of the combined style must be set; some of them alone give no frame.
    bool framed = (dwStyle & WS_OVERLAPPEDWINDOW) == WS_OVERLAPPEDWINDOW;
    int border = framed ? fake::FRAME_BORDER : 0;
    int caption = framed ? fake::FRAME_CAPTION : 0;
    Window w = {};
    // The size passed in is the outer one, so the frame is taken off here and Outer adds it back.
    // A framed 640 x 360 window at (0, 400) gets its client at (8, 431), 624 x 321 in size.
    w.x = X + border;
    w.y = Y + border + caption;
    w.width = std::max(0, nWidth - 2 * border);
    w.height = std::max(0, nHeight - 2 * border - caption);
    w.parent = hWndParent;
    w.visible = (dwStyle & WS_VISIBLE) != 0;
    w.framed = framed;
    w.topmost = (dwExStyle & WS_EX_TOPMOST) != 0;
    // Filled from the start, so the window shows a plain background until something is copied in,
    // not the pattern that AddWindow windows have.
    w.pixels.assign(static_cast<std::size_t>(w.width) * static_cast<std::size_t>(w.height),
                    fake::STATIC_BACKGROUND);
    desk.windows.push_back(std::move(w));
    desk.lastCreate->made = HandleOf(desk.windows.size() - 1);
    return desk.lastCreate->made;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    Log("ShowWindow(" + Name(hWnd) + "," + std::to_string(nCmdShow) + ")");
    Window* w = Find(hWnd);
    if (!w) {
        return FALSE;
    }
    // The result is the visibility before the call, not success.
    bool was = w->visible;
    w->visible = nCmdShow != 0;
    return was ? TRUE : FALSE;
}

HDC GetDC(HWND hWnd)
{
    Log("GetDC(" + Name(hWnd) + ")");
    if (hWnd && !Find(hWnd)) {
        return nullptr;
    }
    // Takes the lowest free slot. While dc1 is held, a context taken and released on each pass is
    // dc2 every time, which keeps the logged calls predictable.
    std::size_t slot = 0;
    while (slot < desk.contexts.size() && desk.contexts[slot].open) {
        ++slot;
    }
    if (slot == desk.contexts.size()) {
        desk.contexts.push_back({});
    }
    desk.contexts[slot] = {hWnd, true};
    return reinterpret_cast<HDC>(slot + 1);
}

int ReleaseDC(HWND hWnd, HDC hDC)
{
    Log("ReleaseDC(" + Name(hWnd) + "," + Name(hDC) + ")");
    Context* c = FindContext(hDC);
    // A context must be given back with the window it was taken for; otherwise it stays open and
    // still counts in OpenContexts.
    if (!c || c->window != hWnd) {
        return 0;
    }
    c->open = false;
    return 1;
}

BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop)
{
    char rops[16];
    std::snprintf(rops, sizeof rops, "%X", static_cast<unsigned>(rop));
    Log("BitBlt(" + Name(hdc) + "," + std::to_string(x) + "," + std::to_string(y) + "," +
        std::to_string(cx) + "," + std::to_string(cy) + "," + Name(hdcSrc) + "," +
        std::to_string(x1) + "," + std::to_string(y1) + "," + rops + ")");
    Context* dst = FindContext(hdc);
    Context* src = FindContext(hdcSrc);
    // A whole-screen context has no window, so it can be a source but not a destination.
    Window* to = dst ? Find(dst->window) : nullptr;
    if (!to || !src || rop != SRCCOPY || cx <= 0 || cy <= 0) {
        return FALSE;
    }
    // A window's context yields its own client pixels wherever it lies and whatever covers it;
    // the screen's yields what is on top.
    const Window* from = Find(src->window);
    // Read the whole source first, so that a copy from the screen onto itself stays a copy.
    std::vector<std::uint32_t> block(static_cast<std::size_t>(cx) * static_cast<std::size_t>(cy));
    // Source pixels outside the client area are read as 0 and copied like any others.
    std::size_t n = 0;
    for (int j = 0; j < cy; ++j) {
        for (int i = 0; i < cx; ++i) {
            block[n++] = from ? ClientPixel(*from, src->window, x1 + i, y1 + j)
                              : ScreenPixel({x1 + i, y1 + j});
        }
    }
    // Written in the order they were read. SetPixel drops what does not fit: of 640 x 360 pixels
    // copied to the origin of a 624 x 321 client, the last 16 columns and 39 rows are lost.
    n = 0;
    for (int j = 0; j < cy; ++j) {
        for (int i = 0; i < cx; ++i) {
            fake::SetPixel(dst->window, x + i, y + j, block[n++]);
        }
    }
    return TRUE;
}

BOOL UpdateWindow(HWND hWnd)
{
    Log("UpdateWindow(" + Name(hWnd) + ")");
    Window* w = Find(hWnd);
    if (!w) {
        return FALSE;
    }
    // The background goes over whatever was copied there before, and stays until the next copy.
    // With nothing invalid, no pixel changes.
    if (w->invalid) {
        Rect area = *w->invalid;
        w->invalid.reset();
        Paint(hWnd, area, fake::STATIC_BACKGROUND);
    }
    return TRUE;
}

void Sleep(DWORD dwMilliseconds)
{
    Log("Sleep(" + std::to_string(dwMilliseconds) + ")");
    // The clock moves first, so that a change set for exactly the new time is applied in this
    // call. At 3 ms a pass, the 3334th Sleep reaches 10002 and aborts.
    desk.now += dwMilliseconds;
    if (desk.now > CLOCK_LIMIT_MS) {
        std::fprintf(stderr, "fake desktop: the clock passed %u ms; the loop never ended\n",
                     static_cast<unsigned>(CLOCK_LIMIT_MS));
        std::abort();
    }
    ApplyDue();
}

int _kbhit()
{
    Log("_kbhit");
    return !desk.keys.empty() && desk.keys.front().at <= desk.now ? 1 : 0;
}

int _getch()
{
    Log("_getch");
    // Answers -1 instead of waiting: only Sleep moves the clock, so a wait here could never end.
    if (desk.keys.empty() || desk.keys.front().at > desk.now) {
        return -1;
    }
    int code = desk.keys.front().code;
    desk.keys.pop_front();
    return code;
}

bool OpenDesktop(const char** cause)
{
    if (desk.openFailure) {
        *cause = desk.openFailure;
        return false;
    }
    return true;
}

namespace fake {

void Reset(int screenWidth, int screenHeight)
{
    // Clears the call log, the scripts and the list of shown operations as well, so set those up
    // after this call. Handles from before no longer mean anything.
    desk = Model{};
    desk.screens.push_back({0, 0, screenWidth, screenHeight});
    Window root = {};
    root.width = screenWidth;
    root.height = screenHeight;
    root.visible = true;
    desk.windows.push_back(root);
}

void AddScreen(int x, int y, int width, int height)
{
    desk.screens.push_back({x, y, x + width, y + height});
    Window& root = desk.windows.front();
    // Widens the desktop window to the bounding box. With a 1920 x 1080 primary, a 1280 x 1024
    // monitor at (-1280, 0) makes it start at x = -1280 and be 3200 x 1080.
    int left = std::min(root.x, x), top = std::min(root.y, y);
    int right = std::max(root.x + root.width, x + width);
    int bottom = std::max(root.y + root.height, y + height);
    root.x = left;
    root.y = top;
    root.width = right - left;
    root.height = bottom - top;
    // The old rows have the wrong length for the new width. Anything painted on the desktop is
    // lost and it shows its pattern again.
    root.pixels.clear();
}

HWND Desktop()
{
    return HandleOf(0);
}

// Made without a frame and not topmost, so a WS_EX_TOPMOST window stays above it even when that
// one is older.
HWND AddWindow(int x, int y, int width, int height, HWND parent)
{
    Window w = {};
    w.x = x;
    w.y = y;
    w.width = width;
    w.height = height;
    w.parent = parent;
    w.visible = true;
    desk.windows.push_back(w);
    return HandleOf(desk.windows.size() - 1);
}

std::uint32_t PatternPixel(HWND window, int x, int y)
{
    // 8 bits of handle, 12 of x, 12 of y: window 2 at (100, 150) gives 0x02064096. Values repeat
    // for coordinates 4096 apart and for handles 256 apart.
    auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
    return (id & 0xFFu) << 24 | (static_cast<std::uint32_t>(x) & 0xFFFu) << 12 |
           (static_cast<std::uint32_t>(y) & 0xFFFu);
}

// Sets the client origin, not the corner of the frame, and relative to the parent for a child.
void MoveWindowTo(HWND window, int x, int y, DWORD atMs)
{
    Schedule({atMs, Change::Move, window, {x, y, x, y}, 0, false});
}

void SetVisible(HWND window, bool visible, DWORD atMs)
{
    Schedule({atMs, Change::Show, window, {}, 0, visible});
}

void FillRect(HWND window, int x, int y, int width, int height, std::uint32_t value, DWORD atMs)
{
    Schedule({atMs, Change::Fill, window, {x, y, x + width, y + height}, value, false});
}

void Invalidate(HWND window, int x, int y, int width, int height, DWORD atMs)
{
    Schedule({atMs, Change::Invalidate, window, {x, y, x + width, y + height}, 0, false});
}

// Reads the window's own pixels, whether or not it is visible or covered.
std::uint32_t Pixel(HWND window, int x, int y)
{
    const Window* w = Find(window);
    return w ? ClientPixel(*w, window, x, y) : 0;
}

void SetPixel(HWND window, int x, int y, std::uint32_t value)
{
    Window* w = Find(window);
    if (!w || x < 0 || y < 0 || x >= w->width || y >= w->height) {
        return;
    }
    // The first write turns the computed pattern into stored pixels, so that all the others keep
    // their pattern values once the vector is no longer empty.
    if (w->pixels.empty()) {
        std::size_t n = static_cast<std::size_t>(w->width) * static_cast<std::size_t>(w->height);
        w->pixels.resize(n);
        std::size_t at = 0;
        for (int j = 0; j < w->height; ++j) {
            for (int i = 0; i < w->width; ++i) {
                w->pixels[at++] = PatternPixel(window, i, j);
            }
        }
    }
    w->pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w->width) +
              static_cast<std::size_t>(x)] = value;
}

int ClientWidth(HWND window)
{
    const Window* w = Find(window);
    return w ? w->width : 0;
}

int ClientHeight(HWND window)
{
    const Window* w = Find(window);
    return w ? w->height : 0;
}

void ScriptCursor(std::vector<std::optional<POINT>> path)
{
    desk.cursorPath = std::move(path);
    desk.cursorNext = 0;
}

// atMs is a clock reading, not a delay: at clock 30, keys typed for 3 are due at once.
void TypeKeys(const std::vector<int>& codes, DWORD atMs)
{
    for (int code : codes) {
        desk.keys.push_back({atMs, code});
    }
}

DWORD Now()
{
    return desk.now;
}

void RefuseNextWindow()
{
    desk.refuseNext = true;
}

void FailOpen(const char* cause)
{
    // Only the pointer is kept, so the text must outlive its use by OpenDesktop.
    desk.openFailure = cause;
}

// The reference is to the live record, which the next CreateWindowExA or Reset overwrites; copy it
// to compare two calls.
const std::optional<CreateCall>& LastCreate()
{
    return desk.lastCreate;
}

// Looks at the window's own flag alone: a visible child of a hidden parent still counts as shown,
// unlike in Viewable.
bool IsShown(HWND window)
{
    const Window* w = Find(window);
    return w && w->visible;
}

int OpenContexts()
{
    int n = 0;
    for (const Context& c : desk.contexts) {
        n += c.open ? 1 : 0;
    }
    return n;
}

// Refers to the live log, which grows with each further operation and is emptied by Reset.
const std::vector<std::string>& Calls()
{
    return desk.calls;
}

void ShowInOutput(std::vector<std::string> operations)
{
    // Replaces the earlier list rather than adding to it; an empty list stops the printing.
    desk.shown = std::move(operations);
}

} // namespace fake
} // namespace peephole
