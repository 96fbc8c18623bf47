/*
 * Keeps one process-wide callback in an atomic pointer and runs it on request.
 */
#include "internal/base/free_memory.h"

#include <atomic>

namespace base {
namespace {

std::atomic<void (*)()> installed{nullptr};

}  // namespace

void SetFreeMemoryRelease(void (*release)()) { installed.store(release); }

void ReleaseFreeMemory() {
  // One load serves both the test and the call.
  if (auto release = installed.load()) release();
}

}  // namespace base
