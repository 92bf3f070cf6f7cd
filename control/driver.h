#pragma once

namespace peephole {

void ReportScreenSize();

// The whole run, in order; returns the exit status.
int RunProgram();

} // namespace peephole
