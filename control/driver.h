// The program driver: the screen size report, and the run's phases in order.
#pragma once

namespace peephole {

void ReportScreenSize();

// The whole run, in order; returns the exit status.
int RunProgram();

} // namespace peephole
