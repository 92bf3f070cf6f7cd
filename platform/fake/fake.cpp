#include "platform/fake/fake.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

namespace peephole {
namespace {

struct Window {
    int x, y;          // client origin: screen coordinates, or the parent's client coordinates
    int width, height; // client size
    HWND parent;
    bool visible;
    bool framed;
    bool topmost;
    bool invalid;
    std::vector<std::uint32_t> pixels; // empty: the pattern
};

struct Context {
    HWND window; // null: the whole screen
    bool open;
};

struct Key {
    DWORD at;
    int code;
};

// A pass is 3 ms, so this is far more than any test runs; past it a loop never ended.
constexpr DWORD CLOCK_LIMIT_MS = 10 * 60 * 1000;
constexpr std::uint32_t FRAME_PIXEL = 0x00404040;

struct Model {
    int screenWidth = 1920;
    int screenHeight = 1080;
    std::vector<Window> windows;
    std::vector<Context> contexts;
    std::deque<Key> keys;
    std::vector<std::optional<POINT>> cursorPath;
    std::size_t cursorNext = 0;
    DWORD now = 0;
    bool refuseNext = false;
    const char* openFailure = nullptr;
    std::optional<fake::CreateCall> lastCreate;
    std::vector<std::string> calls;
};

Model desk;

int IndexOf(HWND w)
{
    auto i = reinterpret_cast<std::uintptr_t>(w);
    if (i == 0 || i > desk.windows.size()) {
        return -1;
    }
    return static_cast<int>(i - 1);
}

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
    desk.calls.push_back(std::move(call));
}

POINT ClientOrigin(const Window& w)
{
    POINT p = {w.x, w.y};
    for (const Window* up = Find(w.parent); up; up = Find(up->parent)) {
        p.x += up->x;
        p.y += up->y;
    }
    return p;
}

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
bool Contains(const Window& w, POINT p)
{
    POINT o = ClientOrigin(w);
    int left = o.x, top = o.y, right = o.x + w.width, bottom = o.y + w.height;
    if (w.framed) {
        left -= fake::FRAME_BORDER;
        right += fake::FRAME_BORDER;
        top -= fake::FRAME_CAPTION + fake::FRAME_BORDER;
        bottom += fake::FRAME_BORDER;
    }
    return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
}

// Topmost windows above all others; among equals the later one is above.
HWND TopmostAt(POINT p, HWND parent)
{
    for (int pass = 0; pass < 2; ++pass) {
        bool wantTopmost = pass == 0;
        for (std::size_t i = desk.windows.size(); i-- > 1;) {
            const Window& w = desk.windows[i];
            if (w.parent == parent && w.topmost == wantTopmost && Viewable(w) && Contains(w, p)) {
                return HandleOf(i);
            }
        }
    }
    return nullptr;
}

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
    HWND top = WindowFromPoint(p);
    desk.calls.pop_back(); // not the program's own call
    const Window* w = Find(top);
    if (!w) {
        return 0;
    }
    POINT o = ClientOrigin(*w);
    int x = p.x - o.x, y = p.y - o.y;
    if (x < 0 || y < 0 || x >= w->width || y >= w->height) {
        return FRAME_PIXEL;
    }
    return ClientPixel(*w, top, x, y);
}

Context* FindContext(HDC dc)
{
    auto i = reinterpret_cast<std::uintptr_t>(dc);
    if (i == 0 || i > desk.contexts.size() || !desk.contexts[i - 1].open) {
        return nullptr;
    }
    return &desk.contexts[i - 1];
}

} // namespace

int GetSystemMetrics(int nIndex)
{
    Log("GetSystemMetrics(" + std::to_string(nIndex) + ")");
    switch (nIndex) {
    case SM_CXSCREEN:
        return desk.screenWidth;
    case SM_CYSCREEN:
        return desk.screenHeight;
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
            if (desk.cursorPath[i]) {
                *lpPoint = *desk.cursorPath[i];
                return TRUE;
            }
        }
        return FALSE;
    }
    const std::optional<POINT>& next = desk.cursorPath[desk.cursorNext++];
    if (!next) {
        return FALSE;
    }
    *lpPoint = *next;
    return TRUE;
}

HWND WindowFromPoint(POINT Point)
{
    Log("WindowFromPoint(" + std::to_string(Point.x) + "," + std::to_string(Point.y) + ")");
    if (Point.x < 0 || Point.y < 0 || Point.x >= desk.screenWidth ||
        Point.y >= desk.screenHeight) {
        return nullptr;
    }
    HWND found = TopmostAt(Point, nullptr);
    if (!found) {
        return fake::Desktop();
    }
    // The deepest child under the point, as the platform reports it.
    for (HWND child = TopmostAt(Point, found); child; child = TopmostAt(Point, found)) {
        found = child;
    }
    return found;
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
    desk.lastCreate = fake::CreateCall{dwExStyle, lpClassName,   lpWindowName, dwStyle,
                                       X,         Y,             nWidth,       nHeight,
                                       hWndParent, hMenu,        hInstance,    lpParam};
    if (desk.refuseNext || std::string(lpClassName) != "STATIC") {
        desk.refuseNext = false;
        return nullptr;
    }
    bool framed = (dwStyle & WS_OVERLAPPEDWINDOW) == WS_OVERLAPPEDWINDOW;
    int border = framed ? fake::FRAME_BORDER : 0;
    int caption = framed ? fake::FRAME_CAPTION : 0;
    Window w = {};
    w.x = X + border;
    w.y = Y + border + caption;
    w.width = nWidth - 2 * border;
    w.height = nHeight - 2 * border - caption;
    w.parent = hWndParent;
    w.visible = (dwStyle & WS_VISIBLE) != 0;
    w.framed = framed;
    w.topmost = (dwExStyle & WS_EX_TOPMOST) != 0;
    w.pixels.assign(static_cast<std::size_t>(w.width) * static_cast<std::size_t>(w.height),
                    fake::STATIC_BACKGROUND);
    desk.windows.push_back(std::move(w));
    return HandleOf(desk.windows.size() - 1);
}

BOOL ShowWindow(HWND hWnd, int nCmdShow)
{
    Log("ShowWindow(" + Name(hWnd) + "," + std::to_string(nCmdShow) + ")");
    Window* w = Find(hWnd);
    if (!w) {
        return FALSE;
    }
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
    Window* to = dst ? Find(dst->window) : nullptr;
    if (!to || !src || rop != SRCCOPY) {
        return FALSE;
    }
    const Window* from = Find(src->window);
    POINT origin = from ? ClientOrigin(*from) : POINT{0, 0};
    // Read the whole source first, so that a copy from the screen onto itself stays a copy.
    std::vector<std::uint32_t> block(static_cast<std::size_t>(cx) * static_cast<std::size_t>(cy));
    for (int j = 0; j < cy; ++j) {
        for (int i = 0; i < cx; ++i) {
            std::uint32_t v = from ? ClientPixel(*from, src->window, x1 + i, y1 + j)
                                   : ScreenPixel({origin.x + x1 + i, origin.y + y1 + j});
            block[static_cast<std::size_t>(j * cx + i)] = v;
        }
    }
    for (int j = 0; j < cy; ++j) {
        for (int i = 0; i < cx; ++i) {
            fake::SetPixel(dst->window, x + i, y + j, block[static_cast<std::size_t>(j * cx + i)]);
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
    if (w->invalid) {
        w->invalid = false;
        for (int y = 0; y < w->height; ++y) {
            for (int x = 0; x < w->width; ++x) {
                fake::SetPixel(hWnd, x, y, fake::STATIC_BACKGROUND);
            }
        }
    }
    return TRUE;
}

void Sleep(DWORD dwMilliseconds)
{
    Log("Sleep(" + std::to_string(dwMilliseconds) + ")");
    desk.now += dwMilliseconds;
    if (desk.now > CLOCK_LIMIT_MS) {
        std::fprintf(stderr, "fake desktop: the clock passed %u ms; the loop never ended\n",
                     static_cast<unsigned>(CLOCK_LIMIT_MS));
        std::abort();
    }
}

int _kbhit()
{
    Log("_kbhit");
    return !desk.keys.empty() && desk.keys.front().at <= desk.now ? 1 : 0;
}

int _getch()
{
    Log("_getch");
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
    desk = Model{};
    desk.screenWidth = screenWidth;
    desk.screenHeight = screenHeight;
    Window root = {};
    root.width = screenWidth;
    root.height = screenHeight;
    root.visible = true;
    desk.windows.push_back(root);
}

HWND Desktop()
{
    return HandleOf(0);
}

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

void MoveWindowTo(HWND window, int x, int y)
{
    if (Window* w = Find(window)) {
        w->x = x;
        w->y = y;
    }
}

void SetVisible(HWND window, bool visible)
{
    if (Window* w = Find(window)) {
        w->visible = visible;
    }
}

std::uint32_t PatternPixel(HWND window, int x, int y)
{
    auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
    return (id & 0xFFu) << 24 | (static_cast<std::uint32_t>(x) & 0xFFFu) << 12 |
           (static_cast<std::uint32_t>(y) & 0xFFFu);
}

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
    if (w->pixels.empty()) {
        std::size_t n = static_cast<std::size_t>(w->width) * static_cast<std::size_t>(w->height);
        w->pixels.resize(n);
        for (int j = 0; j < w->height; ++j) {
            for (int i = 0; i < w->width; ++i) {
                w->pixels[static_cast<std::size_t>(j * w->width + i)] = PatternPixel(window, i, j);
            }
        }
    }
    w->pixels[static_cast<std::size_t>(y * w->width + x)] = value;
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

void Invalidate(HWND window)
{
    if (Window* w = Find(window)) {
        w->invalid = true;
    }
}

void ScriptCursor(std::vector<std::optional<POINT>> path)
{
    desk.cursorPath = std::move(path);
    desk.cursorNext = 0;
}

void TypeKeys(std::vector<int> codes, DWORD atMs)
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
    desk.openFailure = cause;
}

const std::optional<CreateCall>& LastCreate()
{
    return desk.lastCreate;
}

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

const std::vector<std::string>& Calls()
{
    return desk.calls;
}

} // namespace fake
} // namespace peephole
