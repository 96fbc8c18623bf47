#include "cmd/qzvm/daemon.h"

namespace qzvm {

// Sockets on Windows have no per-process descriptor limit to raise.
void raiseOpenFileLimit() {}

}  // namespace qzvm
