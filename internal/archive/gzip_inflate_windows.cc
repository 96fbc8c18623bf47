// zlib inflates gzip members here, as it does zlib streams.
#include <zlib.h>

#include "internal/archive/inflate_core.h"

namespace archive {

base::Result<std::unique_ptr<inflateCore>> newGzipCore(Reader& src, uint64_t max_size) {
  return newZlibCore(src, "gzip", max_size);
}

uint32_t gzipCrc(uint32_t crc, std::span<const uint8_t> data) {
  return static_cast<uint32_t>(crc32_z(crc, data.data(), data.size()));
}

}  // namespace archive
