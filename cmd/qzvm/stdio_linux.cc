#include "cmd/qzvm/daemon.h"

namespace qzvm {

// Linux streams never translate line ends.
void setBinaryStdio() {}

}  // namespace qzvm
