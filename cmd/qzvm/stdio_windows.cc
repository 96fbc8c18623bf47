#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "cmd/qzvm/daemon.h"

namespace qzvm {

// Text mode would turn every "\n" into "\r\n": the banner is one JSON line
// ending in a line feed, whatever the platform.
void setBinaryStdio() {
  (void)_setmode(_fileno(stdout), _O_BINARY);  // a closed stream stays as it is
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace qzvm
