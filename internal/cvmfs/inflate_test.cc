/*
 * Compresses known text with zlib, sends it through newObjectInflater in pieces of a chosen size,
 * and compares the text or the error that comes out. deflated makes the streams, pieceReader feeds
 * them in, and inflateAll drains the reader until it returns 0 bytes or fails. One test varies
 * piece and read sizes over good streams; the other damages a stream and checks which cause the
 * error wraps.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "internal/archive/errors.h"
#include "internal/cvmfs/inflate.h"

namespace cvmfs {
namespace {

std::vector<uint8_t> deflated(const std::string& text) {
  // n goes in as the worst-case size and comes back as the real one. Without the trim below, the
  // spare bytes would follow the stream as a tail.
  uLongf n = compressBound(static_cast<uLong>(text.size()));
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()),
                      static_cast<uLong>(text.size()), 6),
            Z_OK);
  out.resize(n);
  return out;
}

// Hands out at most step bytes per read, so a stream arrives in pieces as it
// does from the network.
class pieceReader final : public archive::Reader {
 public:
  pieceReader(std::vector<uint8_t> data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Once data_ is used up the smallest of the three is 0, and a read of 0 bytes is how a reader
    // reports its end.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  size_t pos_ = 0;
};

// Every byte through reads of readSize, or the first failure.
base::Result<std::string> inflateAll(std::vector<uint8_t> stream, size_t step, size_t readSize) {
  pieceReader src(std::move(stream), step);
  base::Result<std::unique_ptr<archive::Reader>> r = newObjectInflater(src);
  if (!r) return r.error();
  std::string out;
  std::vector<uint8_t> buf(readSize);
  for (;;) {
    base::Result<size_t> n = (*r)->Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::string sample() {
  std::string s;
  // The numbers wrap at 100003: 0, 7919, 15838 and, at i = 13, 102947 - 100003 = 2944. No line
  // repeats within this length, so the text keeps a sizeable compressed form.
  for (int i = 0; s.size() < 300000; ++i) s += "line " + std::to_string(i * 7919 % 100003) + "\n";
  return s;
}

TEST(ObjectInflaterTest, WholeStreamInAnyPieces) {
  const std::string text = sample();
  std::vector<uint8_t> withTail = deflated(text);
  withTail.insert(withTail.end(), {'j', 'u', 'n', 'k'});
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    size_t step, readSize;
  } cases[] = {
      {"one piece", deflated(text), 1 << 20, 1 << 20},
      {"byte by byte in, small reads out", deflated(text), 1, 7},
      {"bytes after the end", withTail, 4096, 65536},
      {"empty content", deflated(""), 1, 16},
  };
  for (Case& c : cases) {
    base::Result<std::string> got = inflateAll(std::move(c.stream), c.step, c.readSize);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.name == std::string("empty content") ? "" : text) << c.name;
  }
}

TEST(ObjectInflaterTest, DamagedStreams) {
  const std::vector<uint8_t> good = deflated(sample());
  auto changed = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> s = good;
    s[at] = v;
    return s;
  };
  // cut(4) drops just the Adler-32 trailer: all the data is there, yet the stream must still count
  // as unfinished.
  auto cut = [&](size_t drop) {
    return std::vector<uint8_t>(good.begin(), good.end() - static_cast<std::ptrdiff_t>(drop));
  };
  std::vector<uint8_t> dict = {0x78, 0xbb, 0, 0, 0, 0};  // FDICT set, header check valid
  // In "bad block type" the byte 0x07 sets the final-block bit and the reserved block type 3.
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    base::Error cause;
  } cases[] = {
      {"empty", {}, base::ErrUnexpectedEOF},
      {"one header byte", {0x78}, base::ErrUnexpectedEOF},
      {"header check", changed(1, good[1] ^ 1), archive::ErrInvalidHeader},
      {"not deflate", {0x79, 0x9c - 31 + 0, 0, 0}, archive::ErrInvalidHeader},
      {"preset dictionary", dict, archive::ErrInvalidHeader},
      {"adler-32", changed(good.size() - 1, good.back() ^ 0xff), archive::ErrChecksum},
      {"no trailer", cut(4), base::ErrUnexpectedEOF},
      {"cut in the data", cut(good.size() / 2), base::ErrUnexpectedEOF},
      {"bad block type", {0x78, 0x9c, 0x07, 0, 0, 0, 0}, archive::ErrCorrupt},
  };
  for (Case& c : cases) {
    base::Result<std::string> got = inflateAll(std::move(c.stream), 1000, 4096);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), c.cause)) << c.name << ": " << got.error().message();
    // rfind from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(got.error().message().rfind("zlib: ", 0), 0u) << got.error().message();
  }
}

}  // namespace
}  // namespace cvmfs
