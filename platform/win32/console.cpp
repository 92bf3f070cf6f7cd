// The console's input mode while Peephole runs. With QuickEdit on, a click into the console
// (which users make to give it the focus back) starts a selection, and the console then holds
// every write until the selection ends: the next readout's printf blocks and the loop stops.
// QuickEdit is turned off for the run and the mode the console had is put back on every way
// out: the normal end, Ctrl+C, Ctrl+Break and the console closed.
#include "platform/win32/win32.h"

#include <cstdlib>

namespace peephole::win32 {

namespace {

HANDLE input = INVALID_HANDLE_VALUE;
DWORD found = 0; // the mode as the console had it

void RestoreConsole()
{
    // With the extended flags, so that QuickEdit and insert mode come back as they were found.
    SetConsoleMode(input, found | ENABLE_EXTENDED_FLAGS);
}

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    // Runs on a thread of the system's, then the next handler, the default one, ends the
    // process without the runtime's exit handlers: the mode is put back here.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        RestoreConsole();
    }
    return FALSE;
}

} // namespace

void TakeConsole()
{
    // The console device itself, as the keyboard is read from it, whatever standard input is.
    input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
        return;
    }
    // The extended flags must be given for QuickEdit to be cleared; every other flag, insert
    // mode included, stays as it was.
    if (!GetConsoleMode(input, &found) ||
        !SetConsoleMode(input, (found | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE})) {
        // No console, or one that refuses the mode: nothing else is changed.
        CloseHandle(input);
        input = INVALID_HANDLE_VALUE;
        return;
    }
    std::atexit(RestoreConsole);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

} // namespace peephole::win32
