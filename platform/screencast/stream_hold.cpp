// The program's own build: the stream's thread is never held up.
#include "platform/screencast/screencast.h"

namespace peephole {

void HoldLoopAtStart() {}

} // namespace peephole
