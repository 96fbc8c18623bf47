// ISA-L inflates these objects more than twice as fast as zlib and, unlike
// libdeflate, streams, so an object still inflates while it arrives.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "internal/archive/errors.h"
#include "internal/archive/isal_text.h"
#include "internal/base/format.h"
#include "internal/cvmfs/inflate.h"

namespace cvmfs {

namespace {

constexpr size_t kInSize = 128 * 1024;

struct inflaterBlock {
  inflate_state st;
  uint8_t in[kInSize];
};

// A block is well over 100 KiB: freeing it after every small object hands the
// heap's top back to the system, and the next object pays page faults for it
// again. A few stay on each thread for reuse; nested readers take their own.
class blockPool {
 public:
  std::unique_ptr<inflaterBlock> take() {
    if (spare_.empty()) return std::make_unique_for_overwrite<inflaterBlock>();
    std::unique_ptr<inflaterBlock> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void give(std::unique_ptr<inflaterBlock> b) {
    if (spare_.size() < 4) spare_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<inflaterBlock>> spare_;
};

thread_local blockPool pool;

class isalReader final : public archive::Reader {
 public:
  explicit isalReader(archive::Reader& src)
      : src_(src), block_(pool.take()), st_(block_->st), in_(block_->in) {
    isal_inflate_init(&st_);
    // The header is read here; ISA-L checks the Adler-32 trailer.
    st_.crc_flag = ISAL_ZLIB_NO_HDR_VER;
  }
  ~isalReader() override { pool.give(std::move(block_)); }
  isalReader(const isalReader&) = delete;
  isalReader& operator=(const isalReader&) = delete;

  base::Error readHeader() {
    uint8_t head[2];
    for (uint8_t& b : head) {
      if (st_.avail_in == 0) {
        if (base::Error err = fill()) return err;
        if (st_.avail_in == 0) return base::Errorf("zlib: %w", base::ErrUnexpectedEOF);
      }
      b = *st_.next_in++;
      st_.avail_in--;
    }
    const unsigned word = unsigned{head[0]} << 8 | head[1];
    if (word % 31 != 0 || (head[0] & 0x0f) != 8 || (head[0] >> 4) > 7) {
      return base::Errorf("zlib: %w", archive::ErrInvalidHeader);
    }
    if (head[1] & 0x20) return base::Errorf("zlib: %w: preset dictionary", archive::ErrInvalidHeader);
    return base::Error();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (err_) return err_;
    if (done_ || buf.empty()) return size_t{0};
    const size_t want = std::min<size_t>(buf.size(), UINT32_MAX);
    st_.next_out = buf.data();
    st_.avail_out = static_cast<uint32_t>(want);
    for (;;) {
      if (st_.avail_in == 0 && !srcEnd_) {
        if (base::Error err = fill()) return fail(std::move(err));
      }
      const int rc = isal_inflate(&st_);
      const size_t produced = want - st_.avail_out;
      if (rc == ISAL_INCORRECT_CHECKSUM) return fail(base::Errorf("zlib: %w", archive::ErrChecksum));
      if (rc < 0) return fail(base::Errorf("zlib: %w: %s", archive::ErrCorrupt, archive::IsalFailureText(rc)));
      if (st_.block_state == ISAL_BLOCK_FINISH) {
        done_ = true;
        return produced;
      }
      if (produced > 0) return produced;
      if (st_.avail_in == 0 && srcEnd_) {
        return fail(base::Errorf("zlib: %w", base::ErrUnexpectedEOF));
      }
    }
  }

 private:
  base::Error fill() {
    base::Result<size_t> n = src_.Read(std::span<uint8_t>(in_, kInSize));
    if (!n) return n.error();
    if (*n == 0) srcEnd_ = true;
    st_.next_in = in_;
    st_.avail_in = static_cast<uint32_t>(*n);
    return base::Error();
  }
  base::Error fail(base::Error err) {
    err_ = std::move(err);
    return err_;
  }

  archive::Reader& src_;
  std::unique_ptr<inflaterBlock> block_;
  inflate_state& st_;
  uint8_t* in_;
  bool srcEnd_ = false;
  bool done_ = false;
  base::Error err_;
};

}  // namespace

base::Result<std::unique_ptr<archive::Reader>> newObjectInflater(archive::Reader& src) {
  auto r = std::make_unique<isalReader>(src);
  if (base::Error err = r->readHeader()) return err;
  return std::unique_ptr<archive::Reader>(std::move(r));
}

}  // namespace cvmfs
