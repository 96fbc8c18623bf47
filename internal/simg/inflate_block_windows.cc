#include "internal/archive/inflate.h"
#include "internal/simg/inflate_block.h"

namespace simg {

base::Result<size_t> inflateBlock(std::span<const uint8_t> stored, std::span<uint8_t> dst) {
  archive::MemoryReader mem(stored);
  auto z = archive::NewZlibReader(mem, dst.size());
  if (!z) return z.error();
  uint8_t probe[1];
  size_t got = 0;
  for (;;) {
    // Once dst is full, one more byte is asked for: the stream must end there.
    std::span<uint8_t> to = got < dst.size() ? dst.subspan(got) : std::span<uint8_t>(probe);
    auto n = z->Read(to);
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace simg
