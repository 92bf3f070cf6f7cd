// Runs a program in this process's console and returns its exit status, after one zero-byte
// read of the console: Wine starts reading keys from its terminal only once a blocking console
// read has been made, which a program polling with _kbhit never makes.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_run PROGRAM [ARG...]\n");
        return 2;
    }
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    char unused = 0;
    DWORD count = 0;
    ReadFile(input, &unused, 0, &count, nullptr);
    CloseHandle(input);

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
    return static_cast<int>(status);
}
