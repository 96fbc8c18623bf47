#include "internal/cvmfs/memory.h"

namespace cvmfs {

// Large pages on Windows need a privilege users seldom hold: small pages.
void adviseLargeBuffer(void*, size_t) {}

}  // namespace cvmfs
