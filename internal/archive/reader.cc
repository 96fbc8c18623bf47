/*
 * Builds whole-buffer and whole-stream reads on Reader::Read, which may return fewer bytes than
 * asked, and serves reads from memory. Both helpers loop until a read returns 0.
 */
#include "internal/archive/reader.h"

#include <algorithm>
#include <cstring>

namespace archive {

base::Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    base::Result<size_t> n = r.Read(buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
    got += *n;
  }
  return {};
}

base::Result<std::vector<uint8_t>> ReadAll(Reader& r) {
  std::vector<uint8_t> out;
  size_t used = 0;
  for (;;) {
    // Keeps at least 16 KiB free, so the span is never empty and a 0 can only mean the end.
    if (out.size() - used < 16 * 1024) out.resize(std::max<size_t>(64 * 1024, out.size() * 2));
    base::Result<size_t> n = r.Read(std::span<uint8_t>(out).subspan(used));
    if (!n) return n.error();
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

base::Result<size_t> MemoryReader::Read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace archive
