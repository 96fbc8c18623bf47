// libFuzzer target: arbitrary bytes read as a tar archive, through the gzip
// or zlib reader when they start like one. Besides crashes, it stops on a
// broken promise of the reader: a data offset other than the bytes taken
// from the source, or more data than the entry's size.
#include <cstdint>
#include <optional>

#include "internal/archive/inflate.h"
#include "internal/archive/name.h"
#include "internal/archive/tar.h"

namespace {

class CountingReader final : public archive::Reader {
 public:
  explicit CountingReader(archive::Reader& r) : r_(r) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::Result<size_t> n = r_.Read(buf);
    if (n) count += static_cast<int64_t>(*n);
    return n;
  }
  int64_t count = 0;

 private:
  archive::Reader& r_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  archive::MemoryReader mem(std::span<const uint8_t>(data, size));
  constexpr uint64_t kMaxInflated = 16 << 20;
  std::optional<archive::GzipReader> gz;
  std::optional<archive::ZlibReader> zl;
  archive::Reader* in = &mem;
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    base::Result<archive::GzipReader> r = archive::NewGzipReader(mem, {.max_size = kMaxInflated});
    if (!r) return 0;
    in = &gz.emplace(std::move(*r));
  } else if (size >= 2 && data[0] == 0x78) {
    base::Result<archive::ZlibReader> r = archive::NewZlibReader(mem, kMaxInflated);
    if (!r) return 0;
    in = &zl.emplace(std::move(*r));
  }
  CountingReader counted(*in);
  archive::TarReader tr(counted);
  uint8_t buf[4096];
  for (int i = 0;; i++) {
    base::Result<bool> next = tr.Next();
    if (!next || !*next) break;
    const archive::TarHeader& h = tr.header();
    if (h.DataOffset != counted.count || h.DataOffset != tr.offset() || h.Size < 0) __builtin_trap();
    (void)archive::CleanName(h.Name);
    (void)archive::CleanName(h.Linkname);
    if (i % 2 == 1) continue;  // left for Next to skip
    int64_t got = 0;
    for (;;) {
      base::Result<size_t> n = tr.Read(buf);
      if (!n || *n == 0) break;
      got += static_cast<int64_t>(*n);
    }
    if (got > h.Size) __builtin_trap();
  }
  return 0;
}
