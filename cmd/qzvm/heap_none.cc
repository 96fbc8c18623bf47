#include "cmd/qzvm/pprof.h"

namespace qzvm {

// Sanitizer builds keep their own allocator, which keeps no heap samples.
base::Result<std::string> heapProfile() {
  return base::Error::New("heap profiles need the tcmalloc allocator, which this build does not use");
}

void releaseFreeMemory() {}

}  // namespace qzvm
