#include <sys/mman.h>

#include <cstdint>

#include "internal/cvmfs/memory.h"

namespace cvmfs {

void adviseLargeBuffer(void* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  constexpr uintptr_t kPage = 4096;
  // A small buffer lies mostly in heap pages mapped already, where the calls
  // would cost more than they save; every small file read comes here.
  constexpr size_t kWorthAdvising = 64 << 10;
  if (n < kWorthAdvising) return;
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (at + n) & ~(kHuge - 1);
  // A refusal (no transparent huge pages here) leaves small pages.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  // Mapped in one call rather than a fault per page as the buffer fills: a
  // fault costs a machine under a hypervisor an exit to it each. A refusal
  // (a kernel without it) leaves the faults.
  const uintptr_t first = at & ~(kPage - 1);
  const uintptr_t last = (at + n + kPage - 1) & ~(kPage - 1);
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

}  // namespace cvmfs
