// ISA-L inflates gzip layers about twice as fast as zlib and streams, so a
// layer still inflates while it is read in blocks.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

#include "internal/archive/inflate_core.h"
#include "internal/archive/isal_text.h"

namespace archive {

const char* IsalFailureText(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return "bad data";
  }
}

namespace {

class isalCore final : public inflateCore {
 public:
  isalCore(Reader& src, uint64_t max_size)
      : inflateCore("gzip", max_size),
        src_(src),
        // Left unfilled: every byte is written by the source before it is read.
        buf_(std::make_unique_for_overwrite<uint8_t[]>(kKeep + kBufSize)) {
    isal_inflate_init(&st_);
    st_.next_in = buf_.get() + kKeep;
    st_.avail_in = 0;
  }

  // Raw deflate: the gzip reader reads the header and trailer itself.
  void reset() override {
    uint8_t* next = st_.next_in;
    uint32_t avail = st_.avail_in;
    isal_inflate_reset(&st_);
    st_.next_in = next;
    st_.avail_in = avail;
  }

  base::Result<int> byte() override {
    if (st_.avail_in == 0) {
      if (base::Error err = fill()) return err;
      if (st_.avail_in == 0) return -1;
    }
    st_.avail_in--;
    return *st_.next_in++;
  }

  base::Result<size_t> inflate(std::span<uint8_t> out, bool* end) override {
    *end = false;
    const size_t want = room(std::min<size_t>(out.size(), UINT32_MAX));
    st_.next_out = out.data();
    st_.avail_out = static_cast<uint32_t>(want);
    for (;;) {
      if (st_.avail_in == 0 && !src_end_) {
        if (base::Error err = fill()) return err;
      }
      const uint32_t before = st_.avail_in;
      const int rc = isal_inflate(&st_);
      const size_t got = want - st_.avail_out;
      if (rc < 0) return corrupt(IsalFailureText(rc));
      if (base::Error err = count(got)) return err;
      if (st_.block_state == ISAL_BLOCK_FINISH) {
        giveBack();
        *end = true;
        return got;
      }
      if (got > 0) return got;
      if (st_.avail_in == 0 && src_end_) return truncated();
      if (st_.avail_in == before && before != 0) return corrupt("bad data");
    }
  }

  uint64_t consumed() const override { return fed_ - st_.avail_in; }

 private:
  // At the end of a raw deflate stream the bytes ISA-L read ahead into its
  // bit buffer (at most 8) are the trailer's; they go back to the input.
  void giveBack() {
    const uint32_t whole = static_cast<uint32_t>(st_.read_in_length) / 8;
    st_.next_in -= whole;
    st_.avail_in += whole;
    st_.read_in = 0;
    st_.read_in_length = 0;
  }

  // Reads the next block once every byte before it is used. The last bytes
  // of what came before stay in front of it: the bytes given back at a
  // stream's end may have come with an earlier block.
  base::Error fill() {
    uint8_t* data = buf_.get() + kKeep;
    const size_t kept = std::min<size_t>(kKeep, st_.next_in - (data - kept_));
    std::memmove(data - kept, st_.next_in - kept, kept);
    kept_ = kept;
    st_.next_in = data;
    base::Result<size_t> n = src_.Read(std::span<uint8_t>(data, kBufSize));
    if (!n) return n.error();
    if (*n == 0) src_end_ = true;
    st_.avail_in = static_cast<uint32_t>(*n);
    fed_ += *n;
    return {};
  }

  static constexpr size_t kKeep = 8;
  static constexpr size_t kBufSize = 128 * 1024;
  Reader& src_;
  inflate_state st_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t kept_ = 0;
  bool src_end_ = false;
  uint64_t fed_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<inflateCore>> newGzipCore(Reader& src, uint64_t max_size) {
  return std::unique_ptr<inflateCore>(std::make_unique<isalCore>(src, max_size));
}

uint32_t gzipCrc(uint32_t crc, std::span<const uint8_t> data) {
  return crc32_gzip_refl(crc, data.data(), data.size());
}

}  // namespace archive
