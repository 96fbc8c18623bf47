/*
 * Answers on Windows with one shared error text for each profile, an empty symbol name, and no
 * action for releasing memory.
 */
#include "cmd/qzvm/pprof.h"

namespace qzvm {

namespace {
const char kNone[] = "profiling is not available on windows";
}

base::Result<std::string> collectCPUProfile(const base::Context&, base::Duration) {
  return base::Error::New(kNone);
}
std::string symbolName(uint64_t) { return ""; }
base::Result<std::string> threadStacks() { return base::Error::New(kNone); }
base::Result<std::string> heapProfile() { return base::Error::New(kNone); }
void releaseFreeMemory() {}

}  // namespace qzvm
