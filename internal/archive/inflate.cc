/*
 * Turns gzip and zlib streams into plain bytes on top of an inflateCore, which serves both single
 * bytes for headers and trailers and inflated data from one buffered input. A gzip reader goes
 * from header to deflate data to trailer and, in multistream mode, on to the next header within
 * the same Read; a zlib reader makes that trip once. Checksums run over the bytes as they are
 * inflated, and the trailer is compared before the last of them are returned. The first failure of
 * a Read is kept and returned by later ones.
 */
#include "internal/archive/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "internal/archive/inflate_core.h"
#include "internal/base/format.h"

namespace archive {

base::Result<int> inflateCore::need() {
  base::Result<int> b = byte();
  if (b && *b < 0) return truncated();
  return b;
}

base::Error inflateCore::truncated() const { return base::Errorf("%s: %w", name_, base::ErrUnexpectedEOF); }

size_t inflateCore::room(size_t n) const {
  // produced_ stays at or below max_ until count has failed, so the subtraction does not wrap.
  // With max_ 100 and produced_ 90, a request for 64 becomes 11: ten bytes fit, and an eleventh
  // proves the stream too long.
  if (max_ != 0 && max_ - produced_ < n) return static_cast<size_t>(max_ - produced_ + 1);
  return n;
}

base::Error inflateCore::count(size_t n) {
  produced_ += n;
  if (max_ != 0 && produced_ > max_) return base::Errorf("%s: %w of %d bytes", name_, ErrTooLarge, max_);
  return {};
}

base::Error inflateCore::corrupt(const char* why) const {
  return base::Errorf("%s: %w: %s", name_, ErrCorrupt, why);
}

namespace {

// zlib's raw deflate. It counts the input bytes it has used, so a caller
// learns where a stream ended although the source was read ahead in large
// blocks.
class zlibCore final : public inflateCore {
 public:
  zlibCore(Reader& src, const char* name, uint64_t max_size)
      : inflateCore(name, max_size),
        src_(src),
        // Left unfilled: a reader is made per stored block, and every byte
        // is written by the source before it is read.
        buf_(std::make_unique_for_overwrite<uint8_t[]>(kBufSize)) {}
  ~zlibCore() override {
    if (ready_) inflateEnd(&zs_);
  }

  bool init() {
    // Negative window bits select deflate without a wrapper, which leaves header and trailer bytes
    // to byte().
    ready_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK;
    return ready_;
  }
  // Unread input survives the reset: it lies in buf_ from pos_ on, and inflate sets next_in anew
  // on each round.
  void reset() override { inflateReset(&zs_); }

  base::Result<int> byte() override {
    base::Result<bool> more = fill();
    if (!more) return more.error();
    if (!*more) return -1;
    consumed_++;
    return buf_[pos_++];
  }

  base::Result<size_t> inflate(std::span<uint8_t> out, bool* end) override {
    *end = false;
    size_t want = room(std::min<size_t>(out.size(), UINT_MAX));
    size_t total = 0;
    // zlib may use input without giving output, on a block header for instance. Returning 0 then,
    // with *end unset, would look like the end of the data to a caller.
    while (total == 0) {
      base::Result<bool> more = fill();
      if (!more) return more.error();
      // A trailer has to follow the deflate data, so input that runs out before Z_STREAM_END means
      // a cut stream.
      if (!*more) return truncated();
      size_t avail = len_ - pos_;
      zs_.next_in = buf_.get() + pos_;
      zs_.avail_in = static_cast<uInt>(avail);
      zs_.next_out = out.data();
      zs_.avail_out = static_cast<uInt>(want);
      int rc = ::inflate(&zs_, Z_NO_FLUSH);
      size_t used = avail - zs_.avail_in;
      // zlib hands back what it did not use, so at the stream's end pos_ is the first byte of the
      // trailer.
      pos_ += used;
      consumed_ += used;
      total = want - zs_.avail_out;
      // Comes before the look at rc, so that a stream ending on the very byte past the bound fails
      // too.
      if (base::Error err = count(total)) return err;
      if (rc == Z_STREAM_END) {
        *end = true;
        break;
      }
      if (rc == Z_MEM_ERROR) return base::Errorf("%s: out of memory", name());
      if (rc == Z_DATA_ERROR || (rc == Z_BUF_ERROR && used == 0 && total == 0)) {
        return corrupt(zs_.msg ? zs_.msg : "bad data");
      }
    }
    return total;
  }

  uint64_t consumed() const override { return consumed_; }

 private:
  // Makes an unread byte available; false once the source has ended.
  base::Result<bool> fill() {
    // Refilling only when the block is used up keeps unread bytes from being overwritten.
    if (pos_ < len_) return true;
    if (src_end_) return false;
    base::Result<size_t> n = src_.Read(std::span<uint8_t>(buf_.get(), kBufSize));
    if (!n) return n.error();
    pos_ = 0;
    len_ = *n;
    if (*n == 0) src_end_ = true;
    return *n != 0;
  }

  Reader& src_;
  z_stream zs_{};
  bool ready_ = false;
  static constexpr size_t kBufSize = 64 * 1024;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool src_end_ = false;
  uint64_t consumed_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<inflateCore>> newZlibCore(Reader& src, const char* name, uint64_t max_size) {
  auto core = std::make_unique<zlibCore>(src, name, max_size);
  if (!core->init()) return base::Errorf("%s: out of memory", name);
  return std::unique_ptr<inflateCore>(std::move(core));
}

namespace {

constexpr int kFlagHCRC = 0x02;
constexpr int kFlagExtra = 0x04;
constexpr int kFlagName = 0x08;
constexpr int kFlagComment = 0x10;

// Reads a little- or big-endian number of n bytes.
base::Result<uint32_t> readNumber(inflateCore& core, int n, bool big_endian) {
  // n is at most 4, what v can hold. The bytes 0x12 0x34 give 0x1234 big-endian and 0x3412
  // little-endian.
  uint32_t v = 0;
  for (int i = 0; i < n; i++) {
    base::Result<int> b = core.need();
    if (!b) return b.error();
    if (big_endian) {
      v = v << 8 | static_cast<uint32_t>(*b);
    } else {
      v |= static_cast<uint32_t>(*b) << (8 * i);
    }
  }
  return v;
}

}  // namespace

// ---- gzip ----

GzipReader::GzipReader(std::unique_ptr<inflateCore> core, GzipOptions options)
    : core_(std::move(core)), options_(options) {}
GzipReader::GzipReader(GzipReader&&) noexcept = default;
GzipReader& GzipReader::operator=(GzipReader&&) noexcept = default;
GzipReader::~GzipReader() = default;

base::Result<GzipReader> NewGzipReader(Reader& src, GzipOptions options) {
  // The core keeps a reference to src, so src must outlive the reader.
  base::Result<std::unique_ptr<inflateCore>> core = newGzipCore(src, options.max_size);
  if (!core) return core.error();
  GzipReader r(std::move(*core), options);
  if (base::Error err = r.readHeader(true)) return err;
  return r;
}

// Parses one member's header and readies the core for its data. Only the first byte may be
// missing: between members that is the regular end, before the first one it is ErrEOF. Input that
// stops later in the header is an unexpected EOF.
base::Error GzipReader::readHeader(bool first) {
  inflateCore& c = *core_;
  base::Result<int> id1 = c.byte();
  if (!id1) return id1.error();
  if (*id1 < 0) {
    if (first) return base::Errorf("gzip: %w", base::ErrEOF);
    state_ = State::kEnd;
    return {};
  }
  uint8_t fixed[10] = {static_cast<uint8_t>(*id1)};
  for (int i = 1; i < 10; i++) {
    base::Result<int> b = c.need();
    if (!b) return b.error();
    fixed[i] = static_cast<uint8_t>(*b);
  }
  // The two magic bytes, method 8 for deflate, and the three top flag bits, which the format
  // reserves as zero.
  if (fixed[0] != 0x1f || fixed[1] != 0x8b || fixed[2] != 8 || (fixed[3] & 0xe0) != 0) {
    return base::Errorf("gzip: %w", ErrInvalidHeader);
  }
  const int flags = fixed[3];
  uint32_t hcrc = gzipCrc(0, fixed);
  // Like need(), but also feeds the header checksum, which covers every header byte before itself.
  auto take = [&]() -> base::Result<int> {
    base::Result<int> b = c.need();
    if (b) {
      uint8_t v = static_cast<uint8_t>(*b);
      hcrc = gzipCrc(hcrc, std::span<const uint8_t>(&v, 1));
    }
    return b;
  };
  if (flags & kFlagExtra) {
    base::Result<int> lo = take();
    if (!lo) return lo.error();
    base::Result<int> hi = take();
    if (!hi) return hi.error();
    // The length comes low byte first: 5, 0 skips 5 bytes and 0, 1 skips 256.
    for (int n = *lo | *hi << 8; n > 0; n--) {
      if (base::Result<int> b = take(); !b) return b.error();
    }
  }
  // The name lies before the comment, and each runs up to a zero byte.
  for (int flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    for (;;) {
      base::Result<int> b = take();
      if (!b) return b.error();
      if (*b == 0) break;
    }
  }
  if (flags & kFlagHCRC) {
    // Read without take(), since the stored checksum is not part of its own sum. It is the low
    // half of the CRC-32.
    base::Result<uint32_t> stored = readNumber(c, 2, false);
    if (!stored) return stored.error();
    if (*stored != (hcrc & 0xffff)) return base::Errorf("gzip: %w", ErrInvalidHeader);
  }
  // Must wait until the whole header is used, as the deflate data starts at the next byte. The
  // sums restart for each member, while the core's produced count goes on.
  c.reset();
  crc_ = 0;
  size_ = 0;
  state_ = State::kMember;
  return {};
}

base::Error GzipReader::readTrailer() {
  base::Result<uint32_t> crc = readNumber(*core_, 4, false);
  if (!crc) return crc.error();
  base::Result<uint32_t> size = readNumber(*core_, 4, false);
  if (!size) return size.error();
  if (*crc != crc_ || *size != size_) return base::Errorf("gzip: %w", ErrChecksum);
  state_ = State::kMemberEnd;
  return {};
}

base::Error GzipReader::fail(base::Error err) {
  err_ = std::move(err);
  return err_;
}

base::Result<size_t> GzipReader::Read(std::span<uint8_t> buf) {
  if (err_) return err_;
  if (buf.empty()) return size_t{0};
  // Goes round again after an empty member, since a 0 would tell the caller that the whole stream
  // had ended.
  while (state_ == State::kMember) {
    bool end = false;
    base::Result<size_t> n = core_->inflate(buf, &end);
    if (!n) return fail(n.error());
    crc_ = gzipCrc(crc_, buf.first(*n));
    // Wraps at 32 bits as the trailer's size does: a member of 4 GiB and 5 bytes counts as 5.
    size_ += static_cast<uint32_t>(*n);
    if (end) {
      // buf already holds the member's last bytes here, but a failure is returned in their place.
      if (base::Error err = readTrailer()) return fail(err);
      if (options_.multistream) {
        if (base::Error err = readHeader(false)) return fail(err);
      }
    }
    if (*n > 0) return *n;
  }
  return size_t{0};
}

base::Result<bool> GzipReader::NextMember() {
  if (err_) return err_;
  // Not kept in err_, so the caller can still read the member to its end.
  if (state_ == State::kMember) return base::Errorf("gzip: member not read to its end");
  if (state_ == State::kMemberEnd) {
    if (base::Error err = readHeader(false)) return fail(err);
  }
  return state_ == State::kMember;
}

uint64_t GzipReader::InputOffset() const { return core_->consumed(); }
uint64_t GzipReader::OutputOffset() const { return core_->produced(); }

// ---- zlib ----

ZlibReader::ZlibReader(std::unique_ptr<inflateCore> core) : core_(std::move(core)) {}
ZlibReader::ZlibReader(ZlibReader&&) noexcept = default;
ZlibReader& ZlibReader::operator=(ZlibReader&&) noexcept = default;
ZlibReader::~ZlibReader() = default;

base::Result<ZlibReader> NewZlibReader(Reader& src, uint64_t max_size) {
  base::Result<std::unique_ptr<inflateCore>> made = newZlibCore(src, "zlib", max_size);
  if (!made) return made.error();
  std::unique_ptr<inflateCore> core = std::move(*made);
  base::Result<uint32_t> head = readNumber(*core, 2, true);
  if (!head) return head.error();
  const uint32_t cmf = *head >> 8;
  // Taken as one number, the header must divide by 31: 0x789c is 30876, or 31 * 996. The low half
  // of cmf is the method, the high half the window size, 7 standing for 32 KiB.
  if (*head % 31 != 0 || (cmf & 0x0f) != 8 || (cmf >> 4) > 7) {
    return base::Errorf("zlib: %w", ErrInvalidHeader);
  }
  if (*head & 0x20) return base::Errorf("zlib: %w: preset dictionary", ErrInvalidHeader);
  return ZlibReader(std::move(core));
}

base::Error ZlibReader::fail(base::Error err) {
  err_ = std::move(err);
  return err_;
}

base::Result<size_t> ZlibReader::Read(std::span<uint8_t> buf) {
  if (err_) return err_;
  // Without done_, another call would inflate whatever follows the trailer.
  if (done_ || buf.empty()) return size_t{0};
  bool end = false;
  base::Result<size_t> n = core_->inflate(buf, &end);
  if (!n) return fail(n.error());
  adler_ = static_cast<uint32_t>(adler32(adler_, buf.data(), static_cast<uInt>(*n)));
  if (end) {
    base::Result<uint32_t> stored = readNumber(*core_, 4, true);
    // Big-endian, unlike the numbers in a gzip trailer.
    if (!stored) return fail(stored.error());
    if (*stored != adler_) return fail(base::Errorf("zlib: %w", ErrChecksum));
    done_ = true;
  }
  return *n;
}

}  // namespace archive
