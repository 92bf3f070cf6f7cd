#include "control/driver.h"
#include "control/options.h"

// Help, the version and a mistyped argument are answered before the desktop or the terminal
// is touched; a run takes no arguments.
int main(int argc, char** argv)
{
    int status = 0;
    if (peephole::AnswerCommandLine(argc, argv, &status)) {
        return status;
    }
    return peephole::RunProgram();
}
