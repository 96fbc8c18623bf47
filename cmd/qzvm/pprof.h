// What the profiling routes take from the platform's profiling facility.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace qzvm {

// A CPU profile over the duration, or until ctx ends, in pprof's format.
base::Result<std::string> collectCPUProfile(const base::Context& ctx, base::Duration duration);
// The name of the function holding addr, "" when unknown.
std::string symbolName(uint64_t addr);
// The stacks of every thread of the process, as text.
base::Result<std::string> threadStacks();
// A sample of the live heap in pprof's heap format.
base::Result<std::string> heapProfile();
// Gives memory the allocator keeps free back to the system.
void releaseFreeMemory();

}  // namespace qzvm
