#include <gperftools/malloc_extension.h>

#include "cmd/qzvm/pprof.h"

namespace qzvm {

base::Result<std::string> heapProfile() {
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  // tcmalloc samples only when TCMALLOC_SAMPLE_PARAMETER was set at start.
  if (sample.starts_with("%warn")) {
    return base::Error::New("heap sampling is off: start qzvm with TCMALLOC_SAMPLE_PARAMETER=524288");
  }
  return sample;
}

void releaseFreeMemory() { MallocExtension::instance()->ReleaseFreeMemory(); }

}  // namespace qzvm
