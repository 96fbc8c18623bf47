// Hints about the memory of large whole-file buffers.
#pragma once

#include <cstddef>

namespace cvmfs {

// Asks that the pages of [p, p+n) be mapped in large pages where the system
// offers them, and mapped now where it can: filling a buffer of many
// megabytes then takes no page fault, or a few, instead of one per small
// page. Only speed depends on it.
void adviseLargeBuffer(void* p, size_t n);

}  // namespace cvmfs
