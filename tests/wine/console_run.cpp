// Runs a program in this process's console and returns its exit status, after one zero-byte
// read of the console: Wine starts reading keys from its terminal only once a blocking console
// read has been made, which a program polling with _kbhit never makes.
//
// With PEEPHOLE_CONSOLE_MODES=FILE it first gives the console the input mode a new Windows
// console has (QuickEdit and insert mode on), then appends the console's input mode to FILE as
// "mode 0xHEX" whenever it changes while the program runs, and once more as "end 0xHEX" after
// it ended. This process outlives a Ctrl+C or Ctrl+Break to the console, so it sees the mode
// that the program left behind.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// ENABLE_PROCESSED_INPUT, LINE_INPUT, ECHO_INPUT, MOUSE_INPUT, INSERT_MODE, QUICK_EDIT_MODE,
// EXTENDED_FLAGS and AUTO_POSITION: a new console's mode on Windows 10.
constexpr DWORD NEW_CONSOLE_MODE = 0x1F7;
constexpr DWORD WATCH_INTERVAL_MS = 10;

HANDLE input = INVALID_HANDLE_VALUE;
const char* modes = nullptr;

void Record(const char* what, DWORD mode)
{
    FILE* file = std::fopen(modes, "a");
    if (file) {
        std::fprintf(file, "%s 0x%lx\n", what, static_cast<unsigned long>(mode));
        std::fclose(file);
    }
}

DWORD WINAPI Watch(void*)
{
    DWORD last = 0xFFFFFFFF;
    for (;;) {
        DWORD mode = 0;
        if (GetConsoleMode(input, &mode) && mode != last) {
            Record("mode", mode);
            last = mode;
        }
        Sleep(WATCH_INTERVAL_MS);
    }
}

BOOL WINAPI Outlive(DWORD)
{
    return TRUE;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_run PROGRAM [ARG...]\n");
        return 2;
    }
    input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    char unused = 0;
    DWORD count = 0;
    ReadFile(input, &unused, 0, &count, nullptr);
    modes = std::getenv("PEEPHOLE_CONSOLE_MODES");
    if (modes) {
        SetConsoleMode(input, NEW_CONSOLE_MODE);
        SetConsoleCtrlHandler(Outlive, TRUE);
        CreateThread(nullptr, 0, Watch, nullptr, 0, nullptr);
    }

    std::string command;
    for (int i = 1; i < argc; ++i) {
        command += std::string(i > 1 ? " \"" : "\"") + argv[i] + "\"";
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        std::fprintf(stderr, "console_run: CreateProcessA failed (%lu)\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 2;
    GetExitCodeProcess(child.hProcess, &status);
    if (modes) {
        DWORD mode = 0;
        GetConsoleMode(input, &mode);
        Record("end", mode);
    }
    return static_cast<int>(status);
}
