// A stand-in for the desktop compositor's thumbnails, for the Wine tests: Wine's own dwmapi
// answers E_NOTIMPL. Wine loads this dwmapi.dll instead of its own when it lies beside the
// executable and WINEDLLOVERRIDES has dwmapi=n,b (a DLL on WINEPATH is not taken).
//
// It keeps the documented rules of the thumbnail calls, logs every call, and from a thread of
// its own draws each visible thumbnail into its destination about every 16 ms, as the
// compositor would compose it: a stretch of the source's client region into rcDestination.
// rcDestination is taken in the destination's client coordinates. Only the client area can be
// drawn under Wine, so a thumbnail without DWM_TNP_SOURCECLIENTAREAONLY is refused at update.
//
// Environment:
//   PEEPHOLE_DWM_LOG=FILE        every call appended to FILE, one line each (see Log below)
//   PEEPHOLE_DWM_COMPOSITION=off a desktop without composition: every register fails with
//                                DWM_E_COMPOSITIONDISABLED, DwmIsCompositionEnabled says FALSE
//   PEEPHOLE_DWM_DRAW=off        thumbnails are kept and logged but never drawn (a control)
//   PEEPHOLE_DWM_CONTROL=FILE    what the test plays while the program runs, read every 16 ms:
//                                words, each on a line of its own,
//     cloak-source               every thumbnail's source reads DWMWA_CLOAKED 2 (another virtual
//                                desktop) and is not drawn, as the shell hides it
//     cloak-destination          every thumbnail's destination reads DWMWA_CLOAKED 2
//     fail-update=N              the Nth update from the start (counted from 1) and each one
//                                named again on further lines fails with E_FAIL
//     restart=N                  the compositor restarts once for each new N: every handle it
//                                gave out is dead, and its thumbnails no longer drawn
//     refuse-register            every register from now on fails with DWM_E_COMPOSITIONDISABLED
//
// DwmGetWindowAttribute knows DWMWA_CLOAKED only; it logs a window's first answer and each
// change, not every call, since the program asks every pass.
#include <windows.h>

#include <dwmapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr HRESULT DWM_E_COMPOSITIONDISABLED = static_cast<HRESULT>(0x80263001);
constexpr HRESULT SOURCE_GONE = HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
constexpr DWORD DRAW_INTERVAL_MS = 16;
constexpr int MAX_THUMBNAILS = 64;
constexpr int MAX_FAILURES = 16;
constexpr int MAX_ANSWERS = 16;
constexpr DWORD KNOWN_FLAGS = DWM_TNP_RECTDESTINATION | DWM_TNP_RECTSOURCE | DWM_TNP_OPACITY |
                              DWM_TNP_VISIBLE | DWM_TNP_SOURCECLIENTAREAONLY;

struct Thumbnail {
    bool used;
    UINT_PTR id; // the handle given out; never reused within a process
    HWND destination;
    HWND source;
    bool updated; // nothing is drawn before the first successful update
    bool drawnSinceUpdate;
    RECT rcDestination;
    RECT rcSource;
    bool sourceSet; // without rcSource, the whole source
    BYTE opacity;
    BOOL visible;
    BOOL clientOnly;
};

// What the control file says, as last read.
struct Control {
    bool cloakSource;
    bool cloakDestination;
    bool refuseRegister;
    int failUpdates[MAX_FAILURES]; // the numbers of the updates that fail
    int failCount;
    long restart; // the last restart asked for
};

// The cloaked state last answered for a window, so that only changes are logged.
struct Answer {
    HWND window;
    DWORD cloaked;
};

CRITICAL_SECTION lock;
Thumbnail thumbnails[MAX_THUMBNAILS];
UINT_PTR nextId = 1;
HANDLE drawer = nullptr;
Control control;
long restarted = 0; // the restarts played so far
int updates = 0;    // every update asked, refused ones included
Answer answers[MAX_ANSWERS];

bool Setting(const char* name, const char* value)
{
    const char* set = std::getenv(name);
    return set && std::strcmp(set, value) == 0;
}

// One line per call, written whole and flushed, so a test reads it while the program runs.
void Log(const char* format, ...)
{
    const char* path = std::getenv("PEEPHOLE_DWM_LOG");
    if (!path || !*path) {
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    WriteFile(file, "\n", 1, &written, nullptr);
    CloseHandle(file);
}

Thumbnail* Find(HTHUMBNAIL handle)
{
    for (Thumbnail& t : thumbnails) {
        if (t.used && t.id == reinterpret_cast<UINT_PTR>(handle)) {
            return &t;
        }
    }
    return nullptr;
}

bool TopLevel(HWND hwnd)
{
    return IsWindow(hwnd) && GetAncestor(hwnd, GA_ROOT) == hwnd;
}

bool Empty(const RECT& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

// Composes one thumbnail: the part of rcSource inside the source's client area, stretched as
// rcSource is onto rcDestination. The destination's own pixels stay where nothing is drawn.
void Draw(Thumbnail* t)
{
    if (!IsWindow(t->source) || !IsWindow(t->destination) || IsIconic(t->source)) {
        return;
    }
    RECT client;
    GetClientRect(t->source, &client);
    RECT source = t->sourceSet ? t->rcSource : client;
    RECT clipped;
    if (Empty(source) || Empty(t->rcDestination) || !IntersectRect(&clipped, &source, &client)) {
        return;
    }
    const RECT& dest = t->rcDestination;
    double sx = double(dest.right - dest.left) / (source.right - source.left);
    double sy = double(dest.bottom - dest.top) / (source.bottom - source.top);
    int left = dest.left + int((clipped.left - source.left) * sx);
    int top = dest.top + int((clipped.top - source.top) * sy);
    int width = int((clipped.right - clipped.left) * sx);
    int height = int((clipped.bottom - clipped.top) * sy);
    HDC from = GetDC(t->source);
    HDC to = GetDC(t->destination);
    if (from && to) {
        SetStretchBltMode(to, COLORONCOLOR);
        StretchBlt(to, left, top, width, height, from, clipped.left, clipped.top,
                   clipped.right - clipped.left, clipped.bottom - clipped.top, SRCCOPY);
    }
    if (to) {
        ReleaseDC(t->destination, to);
    }
    if (from) {
        ReleaseDC(t->source, from);
    }
    if (!t->drawnSinceUpdate) {
        t->drawnSinceUpdate = true;
        Log("draw thumbnail=%llu", static_cast<unsigned long long>(t->id));
    }
}

// The control file's words; an absent or unreadable file says nothing.
Control ReadControl()
{
    Control read = {};
    const char* path = std::getenv("PEEPHOLE_DWM_CONTROL");
    FILE* file = path && *path ? std::fopen(path, "r") : nullptr;
    if (!file) {
        return read;
    }
    char word[64];
    while (std::fscanf(file, "%63s", word) == 1) {
        int n = 0;
        long generation = 0;
        if (std::strcmp(word, "cloak-source") == 0) {
            read.cloakSource = true;
        } else if (std::strcmp(word, "cloak-destination") == 0) {
            read.cloakDestination = true;
        } else if (std::strcmp(word, "refuse-register") == 0) {
            read.refuseRegister = true;
        } else if (std::sscanf(word, "fail-update=%d", &n) == 1 && read.failCount < MAX_FAILURES) {
            read.failUpdates[read.failCount++] = n;
        } else if (std::sscanf(word, "restart=%ld", &generation) == 1) {
            read.restart = generation;
        }
    }
    std::fclose(file);
    return read;
}

// A restarted compositor has forgotten every thumbnail: what they drew goes, as the desktop
// is composed anew.
void Restart()
{
    for (Thumbnail& t : thumbnails) {
        if (t.used) {
            t.used = false;
            InvalidateRect(t.destination, nullptr, TRUE);
        }
    }
    Log("restart");
}

DWORD WINAPI DrawLoop(void*)
{
    for (;;) {
        Sleep(DRAW_INTERVAL_MS);
        Control read = ReadControl();
        EnterCriticalSection(&lock);
        control = read;
        if (control.restart > restarted) {
            restarted = control.restart;
            Restart();
        }
        if (!Setting("PEEPHOLE_DWM_DRAW", "off")) {
            for (Thumbnail& t : thumbnails) {
                if (t.used && t.updated && t.visible && !control.cloakSource) {
                    Draw(&t);
                }
            }
        }
        LeaveCriticalSection(&lock);
    }
}

bool FailsNow()
{
    ++updates;
    for (int i = 0; i < control.failCount; ++i) {
        if (control.failUpdates[i] == updates) {
            return true;
        }
    }
    return false;
}

bool IsSource(HWND hwnd)
{
    for (const Thumbnail& t : thumbnails) {
        if (t.used && t.source == hwnd) {
            return true;
        }
    }
    return false;
}

bool IsDestination(HWND hwnd)
{
    for (const Thumbnail& t : thumbnails) {
        if (t.used && t.destination == hwnd) {
            return true;
        }
    }
    return false;
}

// Whether this answer for the window differs from the last one given it.
bool Changed(HWND hwnd, DWORD cloaked)
{
    for (Answer& a : answers) {
        if (a.window == hwnd) {
            bool changed = a.cloaked != cloaked;
            a.cloaked = cloaked;
            return changed;
        }
    }
    for (Answer& a : answers) {
        if (!a.window) {
            a = Answer{hwnd, cloaked};
            break;
        }
    }
    return true;
}

HRESULT Register(HWND destination, HWND source, PHTHUMBNAIL out)
{
    if (Setting("PEEPHOLE_DWM_COMPOSITION", "off") || control.refuseRegister) {
        return DWM_E_COMPOSITIONDISABLED;
    }
    if (!out || !TopLevel(destination) || !TopLevel(source) || destination == source) {
        return E_INVALIDARG;
    }
    DWORD process = 0;
    GetWindowThreadProcessId(destination, &process);
    if (process != GetCurrentProcessId()) {
        return E_INVALIDARG;
    }
    for (Thumbnail& t : thumbnails) {
        if (!t.used) {
            t = Thumbnail{};
            t.used = true;
            t.id = nextId++;
            t.destination = destination;
            t.source = source;
            t.opacity = 255;
            *out = reinterpret_cast<HTHUMBNAIL>(t.id);
            if (!drawer) {
                drawer = CreateThread(nullptr, 0, DrawLoop, nullptr, 0, nullptr);
            }
            return S_OK;
        }
    }
    return E_OUTOFMEMORY;
}

HRESULT Update(HTHUMBNAIL handle, const DWM_THUMBNAIL_PROPERTIES* p)
{
    if (FailsNow()) {
        return E_FAIL;
    }
    Thumbnail* t = Find(handle);
    if (!t || !p || (p->dwFlags & ~KNOWN_FLAGS)) {
        return E_INVALIDARG;
    }
    if (!IsWindow(t->source)) {
        return SOURCE_GONE;
    }
    bool clientOnly =
        (p->dwFlags & DWM_TNP_SOURCECLIENTAREAONLY) ? p->fSourceClientAreaOnly : t->clientOnly;
    if (!clientOnly) {
        return E_INVALIDARG;
    }
    if (((p->dwFlags & DWM_TNP_RECTDESTINATION) &&
         (p->rcDestination.right < p->rcDestination.left ||
          p->rcDestination.bottom < p->rcDestination.top)) ||
        ((p->dwFlags & DWM_TNP_RECTSOURCE) &&
         (p->rcSource.right < p->rcSource.left || p->rcSource.bottom < p->rcSource.top))) {
        return E_INVALIDARG;
    }
    t->clientOnly = clientOnly;
    if (t->updated) {
        InvalidateRect(t->destination, &t->rcDestination, TRUE);
    }
    if (p->dwFlags & DWM_TNP_RECTDESTINATION) {
        t->rcDestination = p->rcDestination;
    }
    if (p->dwFlags & DWM_TNP_RECTSOURCE) {
        t->rcSource = p->rcSource;
        t->sourceSet = true;
    }
    if (p->dwFlags & DWM_TNP_OPACITY) {
        t->opacity = p->opacity;
    }
    if (p->dwFlags & DWM_TNP_VISIBLE) {
        t->visible = p->fVisible;
    }
    t->updated = true;
    t->drawnSinceUpdate = false;
    return S_OK;
}

HRESULT Unregister(HTHUMBNAIL handle)
{
    Thumbnail* t = Find(handle);
    if (!t) {
        return E_INVALIDARG;
    }
    t->used = false;
    // What it drew goes with it, as a composed thumbnail does: the window paints itself again.
    InvalidateRect(t->destination, nullptr, TRUE);
    return S_OK;
}

unsigned long long Id(HTHUMBNAIL handle)
{
    return reinterpret_cast<UINT_PTR>(handle);
}

unsigned long Hex(HRESULT hr)
{
    return static_cast<unsigned long>(hr);
}

} // namespace

// Log lines: the function's name, its arguments as NAME=VALUE, then "-> 0xHRESULT".
extern "C" {

HRESULT WINAPI DwmRegisterThumbnail(HWND hwndDestination, HWND hwndSource,
                                    PHTHUMBNAIL phThumbnailId)
{
    EnterCriticalSection(&lock);
    HRESULT hr = Register(hwndDestination, hwndSource, phThumbnailId);
    Log("DwmRegisterThumbnail destination=%p source=%p thumbnail=%llu -> 0x%08lx",
        static_cast<void*>(hwndDestination), static_cast<void*>(hwndSource),
        SUCCEEDED(hr) ? Id(*phThumbnailId) : 0ULL, Hex(hr));
    LeaveCriticalSection(&lock);
    return hr;
}

HRESULT WINAPI DwmUpdateThumbnailProperties(HTHUMBNAIL hThumbnailId,
                                            const DWM_THUMBNAIL_PROPERTIES* ptnProperties)
{
    EnterCriticalSection(&lock);
    HRESULT hr = Update(hThumbnailId, ptnProperties);
    DWM_THUMBNAIL_PROPERTIES p = ptnProperties ? *ptnProperties : DWM_THUMBNAIL_PROPERTIES{};
    Log("DwmUpdateThumbnailProperties thumbnail=%llu flags=0x%lx destination=%ld,%ld,%ld,%ld "
        "source=%ld,%ld,%ld,%ld opacity=%u visible=%d clientonly=%d -> 0x%08lx",
        Id(hThumbnailId), static_cast<unsigned long>(p.dwFlags), p.rcDestination.left,
        p.rcDestination.top, p.rcDestination.right, p.rcDestination.bottom, p.rcSource.left,
        p.rcSource.top, p.rcSource.right, p.rcSource.bottom, p.opacity, p.fVisible,
        p.fSourceClientAreaOnly, Hex(hr));
    LeaveCriticalSection(&lock);
    return hr;
}

HRESULT WINAPI DwmUnregisterThumbnail(HTHUMBNAIL hThumbnailId)
{
    EnterCriticalSection(&lock);
    HRESULT hr = Unregister(hThumbnailId);
    Log("DwmUnregisterThumbnail thumbnail=%llu -> 0x%08lx", Id(hThumbnailId), Hex(hr));
    LeaveCriticalSection(&lock);
    return hr;
}

HRESULT WINAPI DwmQueryThumbnailSourceSize(HTHUMBNAIL hThumbnail, PSIZE pSize)
{
    EnterCriticalSection(&lock);
    Thumbnail* t = Find(hThumbnail);
    HRESULT hr = E_INVALIDARG;
    if (t && pSize) {
        hr = SOURCE_GONE;
        RECT client;
        if (GetClientRect(t->source, &client)) {
            pSize->cx = client.right;
            pSize->cy = client.bottom;
            hr = S_OK;
        }
    }
    Log("DwmQueryThumbnailSourceSize thumbnail=%llu -> 0x%08lx", Id(hThumbnail), Hex(hr));
    LeaveCriticalSection(&lock);
    return hr;
}

HRESULT WINAPI DwmGetWindowAttribute(HWND hwnd, DWORD dwAttribute, PVOID pvAttribute,
                                     DWORD cbAttribute)
{
    EnterCriticalSection(&lock);
    HRESULT hr = E_INVALIDARG;
    DWORD cloaked = 0;
    if (!IsWindow(hwnd)) {
        hr = SOURCE_GONE;
    } else if (dwAttribute == DWMWA_CLOAKED && pvAttribute && cbAttribute == sizeof cloaked) {
        if ((control.cloakSource && IsSource(hwnd)) ||
            (control.cloakDestination && IsDestination(hwnd))) {
            cloaked = DWM_CLOAKED_SHELL;
        }
        std::memcpy(pvAttribute, &cloaked, sizeof cloaked);
        hr = S_OK;
    }
    if (Changed(hwnd, FAILED(hr) ? 0xFFFFFFFF : cloaked)) {
        Log("DwmGetWindowAttribute window=%p attribute=%lu cloaked=%lu -> 0x%08lx",
            static_cast<void*>(hwnd), static_cast<unsigned long>(dwAttribute),
            static_cast<unsigned long>(cloaked), Hex(hr));
    }
    LeaveCriticalSection(&lock);
    return hr;
}

HRESULT WINAPI DwmIsCompositionEnabled(BOOL* pfEnabled)
{
    HRESULT hr = E_INVALIDARG;
    if (pfEnabled) {
        *pfEnabled = !Setting("PEEPHOLE_DWM_COMPOSITION", "off");
        hr = S_OK;
    }
    Log("DwmIsCompositionEnabled -> 0x%08lx", Hex(hr));
    return hr;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*)
{
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&lock);
    }
    return TRUE;
}

} // extern "C"
