#include "control/driver.h"

// Options and environment are ignored: the program has none.
int main(int /*argc*/, char** /*argv*/, char** /*envp*/)
{
    return peephole::RunProgram();
}
