#include "platform/x11/console.h"
#include "platform/platform.h"

// Placeholder until the terminal layer lands: no keys.
namespace peephole {
void OpenConsole() {}
void RestoreConsole() {}
int _kbhit() { return 0; }
int _getch() { return -1; }
void Sleep(DWORD) {}
}
