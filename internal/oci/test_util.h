// What the image store's tests share.
#pragma once

#include <string>

#include "internal/imagefs/imagefs.h"

namespace oci::testing {

// The whole content of a tree's file.
inline std::string readAll(const imagefs::File& f) {
  std::string out;
  for (uint64_t off = 0;;) {
    base::Result<std::vector<uint8_t>> b = f.ReadAt(off, 1 << 20);
    if (!b || b->empty()) return out;
    out.append(b->begin(), b->end());
    off += b->size();
  }
}

}  // namespace oci::testing
