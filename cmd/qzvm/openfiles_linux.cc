#include <sys/resource.h>

#include "cmd/qzvm/daemon.h"

namespace qzvm {

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);  // the soft limit then stays as it was
}

}  // namespace qzvm
