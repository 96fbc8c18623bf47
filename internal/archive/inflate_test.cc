/*
 * Checks the gzip and zlib readers on streams made with zlib or by hand, and on gzip fixtures
 * whose member ends and checksums are listed in a table. Valid streams are read with various
 * source and buffer sizes, because the result must not depend on how the bytes arrive. Other
 * streams are cut short, damaged in one place or made to inflate past a bound, and the kind of
 * error is compared, in several tests its text too. The helpers at the top make the data, drain a
 * reader and load the tables.
 */
#include "internal/archive/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "internal/archive/test_util.h"

namespace archive {
namespace {

// window_bits picks the wrapper: 31 writes gzip, 15 writes zlib and -15 writes bare deflate data.
std::vector<uint8_t> deflateWith(std::span<const uint8_t> data, int window_bits, int level = 6) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
  zs.next_in = const_cast<uint8_t*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole result, so a single Z_FINISH call must complete the
  // stream.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::vector<uint8_t> sample(size_t n) {
  std::vector<uint8_t> v(n);
  // The squares repeat every 251 bytes and the second term shifts them every 1000, so the data
  // compresses without being uniform. For i = 1016 the square leaves 144 and the shift adds 1,
  // giving 145. The largest sum, 252, still fits a byte.
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * i) % 251 + (i / 1000) % 3);
  return v;
}

// Stops at the first 0, so without multistream it collects just one member. buf_size must not be
// 0: an empty buffer makes Read return 0, which would pass for the end.
base::Result<std::vector<uint8_t>> drain(Reader& r, size_t buf_size) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(buf_size);
  for (;;) {
    base::Result<size_t> n = r.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

uint32_t crcOf(std::span<const uint8_t> d) {
  return static_cast<uint32_t>(crc32(0, d.data(), static_cast<uInt>(d.size())));
}

// Both ends are offsets from the start of the file or of the whole plain text, not lengths of the
// member; crc covers that member's plain bytes alone.
struct Member {
  uint64_t compressed_end;
  uint64_t plain_end;
  uint32_t crc;
};

std::vector<Member> members(const std::string& fixture) {
  std::vector<Member> out;
  for (const auto& row : readTable(fixture + ".members")) {
    // The two ends are decimal, the checksum is hexadecimal.
    out.push_back({std::stoull(row[0]), std::stoull(row[1]),
                   static_cast<uint32_t>(std::stoul(row[2], nullptr, 16))});
  }
  return out;
}

// Files written by GNU gzip: a package of three members and two text members,
// the second with the original file name in its header.
const char* const kGzipFixtures[] = {"apk.gz", "multi.gz"};

TEST(GzipReaderTest, ReadsConcatenatedMembersAsOneStream) {
  for (const char* fixture : kGzipFixtures) {
    std::vector<uint8_t> gz = readFixture(fixture);
    std::vector<Member> ms = members(fixture);
    ASSERT_FALSE(gz.empty()) << fixture;
    for (size_t chunk : {size_t{1}, size_t{7}, gz.size()}) {
      // With a one-byte buf the inflater has to hold its pending output from call to call; a
      // buffer of 1 MiB leaves it ample room.
      for (size_t buf : {size_t{1}, size_t{1000}, size_t{1} << 20}) {
        ChunkReader src(gz, chunk);
        base::Result<GzipReader> r = NewGzipReader(src);
        ASSERT_TRUE(r) << r.error().message();
        base::Result<std::vector<uint8_t>> all = drain(*r, buf);
        ASSERT_TRUE(all) << fixture << ": " << all.error().message();
        ASSERT_EQ(all->size(), ms.back().plain_end) << fixture;
        uint64_t start = 0;
        // Checking each member's slice by its own checksum shows which member went wrong, where
        // one sum over everything would not.
        for (const Member& m : ms) {
          EXPECT_EQ(crcOf(std::span(*all).subspan(start, m.plain_end - start)), m.crc) << fixture;
          start = m.plain_end;
        }
        // The last trailer counts as used input.
        EXPECT_EQ(r->InputOffset(), gz.size());
        EXPECT_EQ(r->OutputOffset(), all->size());
        // At the end of a multistream read, asking for another member is answered with false and
        // is no error.
        base::Result<bool> more = r->NextMember();
        ASSERT_TRUE(more);
        EXPECT_FALSE(*more);
      }
    }
  }
}

TEST(GzipReaderTest, StopsAtEachMemberAndTellsWhereItEnded) {
  for (const char* fixture : kGzipFixtures) {
    std::vector<uint8_t> gz = readFixture(fixture);
    std::vector<Member> ms = members(fixture);
    ChunkReader src(gz, 5000);
    base::Result<GzipReader> r = NewGzipReader(src, {.multistream = false});
    ASSERT_TRUE(r) << r.error().message();
    uint64_t plain = 0;
    for (size_t i = 0; i < ms.size(); i++) {
      // NewGzipReader has already read the first header, so NextMember is called from the second
      // member on.
      if (i > 0) {
        base::Result<bool> more = r->NextMember();
        ASSERT_TRUE(more) << more.error().message();
        ASSERT_TRUE(*more) << fixture << " member " << i;
      }
      base::Result<std::vector<uint8_t>> data = drain(*r, 333);
      ASSERT_TRUE(data) << data.error().message();
      // drain returns this member's bytes only, while plain_end counts from the start of the
      // first, hence the subtraction.
      EXPECT_EQ(data->size(), ms[i].plain_end - plain) << fixture << " member " << i;
      EXPECT_EQ(crcOf(*data), ms[i].crc) << fixture << " member " << i;
      // Must be the exact end of this member's trailer, even when the core has read ahead into the
      // next member.
      EXPECT_EQ(r->InputOffset(), ms[i].compressed_end) << fixture << " member " << i;
      EXPECT_EQ(r->OutputOffset(), ms[i].plain_end) << fixture << " member " << i;
      plain = ms[i].plain_end;
    }
    base::Result<bool> more = r->NextMember();
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
  }
}

// Every cut of the stream is an error, except one exactly at a member's end,
// which is a shorter valid stream.
TEST(GzipReaderTest, EveryCutIsUnexpectedEOFExceptAtAMemberEnd) {
  std::vector<uint8_t> gz = readFixture("multi.gz");
  std::vector<Member> ms = members("multi.gz");
  for (size_t cut = 0; cut < gz.size(); cut++) {
    MemoryReader src(std::span<const uint8_t>(gz).first(cut));
    base::Result<GzipReader> r = NewGzipReader(src);
    base::Error err;
    std::vector<uint8_t> got;
    // A cut inside the first header fails in NewGzipReader and a later one in ReadAll; both lead
    // to err.
    if (!r) {
      err = r.error();
    } else {
      base::Result<std::vector<uint8_t>> all = ReadAll(*r);
      if (all) got = *all; else err = all.error();
    }
    // The file has two members, so the first one's end is the only cut that leaves a complete
    // stream.
    if (cut == ms[0].compressed_end) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(got.size(), ms[0].plain_end);
    } else if (cut == 0) {
      // With no input at all the error is ErrEOF, which lets a caller tell an empty source from a
      // cut one.
      EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.message();
    } else {
      ASSERT_TRUE(base::Is(err, base::ErrUnexpectedEOF)) << "cut at " << cut << ": " << err.message();
      EXPECT_EQ(err.message(), "gzip: unexpected EOF");
    }
  }
}

TEST(GzipReaderTest, RefusesDamagedStreams) {
  std::vector<uint8_t> gz = readFixture("multi.gz");
  // The trailer is the member's last 8 bytes, the checksum and then the size, both low byte first.
  // So first_end - 8 is the lowest byte of the checksum and first_end - 1 the highest byte of the
  // size.
  const size_t first_end = members("multi.gz")[0].compressed_end;
  struct Case {
    const char* what;
    // The zeros appended after the last member are taken for another header and fail on its magic.
    // The first header has no optional fields, so byte 10 starts the deflate data, and setting
    // 0x06 there gives block type 3, which deflate does not define.
    std::function<void(std::vector<uint8_t>&)> damage;
    const base::Error* err;
  } cases[] = {
      {"bad magic", [](auto& b) { b[1] = 0x8c; }, &ErrInvalidHeader},
      {"not deflate", [](auto& b) { b[2] = 7; }, &ErrInvalidHeader},
      {"reserved flag", [](auto& b) { b[3] |= 0x80; }, &ErrInvalidHeader},
      {"crc", [&](auto& b) { b[first_end - 8] ^= 1; }, &ErrChecksum},
      {"size", [&](auto& b) { b[first_end - 1] ^= 1; }, &ErrChecksum},
      {"last member's crc", [](auto& b) { b[b.size() - 5] ^= 0x80; }, &ErrChecksum},
      {"last member's size", [](auto& b) { b[b.size() - 4] ^= 1; }, &ErrChecksum},
      {"garbage after the last member", [](auto& b) { b.insert(b.end(), 20, 0); }, &ErrInvalidHeader},
      {"second member's magic", [&](auto& b) { b[first_end] = 0; }, &ErrInvalidHeader},
      {"deflate block type", [](auto& b) { b[10] |= 0x06; }, &ErrCorrupt},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one damage from adding to the next.
    std::vector<uint8_t> b = gz;
    c.damage(b);
    MemoryReader src(b);
    base::Result<GzipReader> r = NewGzipReader(src);
    base::Error err = r ? ReadAll(*r).error() : r.error();
    EXPECT_TRUE(base::Is(err, *c.err)) << c.what << ": " << err.message();
    // Searching backwards from position 0 can match only at the front, so this tests for a prefix.
    EXPECT_EQ(err.message().rfind("gzip: ", 0), 0u) << err.message();
    if (r) {
      // b serves merely as a buffer that is not empty: Read returns the kept error before it looks
      // at it.
      EXPECT_TRUE(r->Read(std::span<uint8_t>(b)).error() == err) << c.what << ": failure is final";
    }
  }
}

// Hands out its bytes in two reads, the first ending at cut, as a source
// that read ahead in blocks does around a member's end.
class CutReader final : public Reader {
 public:
  // cut must not exceed the data's size, or the first read would run past its end. A cut of 0 or
  // of the full size gives a single block.
  CutReader(std::span<const uint8_t> data, size_t cut) : data_(data), cut_(cut) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // With 100 bytes, a cut of 60 and a large buf, the reads return 60, 40 and then 0. A smaller
    // buf takes more reads, but none of them crosses the cut.
    size_t stop = pos_ < cut_ ? cut_ : data_.size();
    size_t n = std::min(buf.size(), stop - pos_);
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t cut_;
  size_t pos_ = 0;
};

// Members of every deflate shape, each longer than the window
// or empty, with a read of the source ending at each byte around the end of
// every member: where a member ends, where its trailer lies and where the
// next header starts must not depend on how the input was read.
TEST(GzipReaderTest, FindsEachMemberEndWhereverAReadEnds) {
  const std::vector<uint8_t> big = sample(70000);
  const std::vector<uint8_t> none;
  struct Part {
    const std::vector<uint8_t>* data;
    // Level 0 writes stored blocks, which hold at most 65535 bytes each, so the big part needs
    // more than one of them. The other levels compress.
    int level;
  } parts[] = {{&big, 6}, {&none, 6}, {&big, 0}, {&big, 1}, {&none, 0}, {&big, 9}};
  std::vector<uint8_t> gz;
  std::vector<Member> ms;
  std::vector<uint8_t> plain;
  for (const Part& p : parts) {
    std::vector<uint8_t> m = deflateWith(*p.data, 31, p.level);
    gz.insert(gz.end(), m.begin(), m.end());
    plain.insert(plain.end(), p.data->begin(), p.data->end());
    // gz and plain have already grown by this member, so their sizes are its end offsets.
    ms.push_back({gz.size(), plain.size(), crcOf(*p.data)});
  }
  for (const Member& end : ms) {
    // Twenty bytes to each side take in the 8-byte trailer before the end and the 10-byte header
    // after it. The inner min keeps the unsigned subtraction from wrapping when a member ends
    // before offset 20.
    for (size_t cut = end.compressed_end - std::min<size_t>(end.compressed_end, 20);
         cut <= std::min(gz.size(), end.compressed_end + 20); cut++) {
      CutReader all_src(gz, cut);
      base::Result<GzipReader> all = NewGzipReader(all_src);
      ASSERT_TRUE(all) << all.error().message();
      base::Result<std::vector<uint8_t>> got = drain(*all, 100000);
      ASSERT_TRUE(got) << "cut at " << cut << ": " << got.error().message();
      ASSERT_TRUE(*got == plain) << "cut at " << cut;

      // The first pass has used up its source, so the pass member by member gets a new one with
      // the same cut.
      CutReader src(gz, cut);
      base::Result<GzipReader> r = NewGzipReader(src, {.multistream = false});
      ASSERT_TRUE(r) << r.error().message();
      for (size_t i = 0; i < ms.size(); i++) {
        if (i > 0) {
          base::Result<bool> more = r->NextMember();
          ASSERT_TRUE(more) << "cut at " << cut << ": " << more.error().message();
          ASSERT_TRUE(*more) << "cut at " << cut << ", member " << i;
        }
        base::Result<std::vector<uint8_t>> data = drain(*r, 65536);
        ASSERT_TRUE(data) << "cut at " << cut << ": " << data.error().message();
        EXPECT_EQ(crcOf(*data), ms[i].crc) << "cut at " << cut << ", member " << i;
        // A wrong offset here would mean that bytes read ahead were not given back correctly at
        // the member's end.
        ASSERT_EQ(r->InputOffset(), ms[i].compressed_end) << "cut at " << cut << ", member " << i;
      }
      base::Result<bool> more = r->NextMember();
      ASSERT_TRUE(more);
      EXPECT_FALSE(*more);

      // The stream cut there ends early unless the cut is a member's end.
      MemoryReader short_src(std::span<const uint8_t>(gz).first(cut));
      base::Result<GzipReader> s = NewGzipReader(short_src);
      // The first member is long enough that no cut falls inside its header, so opening has to
      // succeed and any failure must come from ReadAll.
      ASSERT_TRUE(s) << s.error().message();
      base::Result<std::vector<uint8_t>> part = ReadAll(*s);
      bool at_end = false;
      // All ends are compared, not just the one this loop is about: an empty member takes only
      // about 20 bytes, so cuts around one end can reach the next one.
      for (const Member& m : ms) at_end = at_end || m.compressed_end == cut;
      if (at_end) {
        EXPECT_TRUE(part) << "cut at " << cut << ": " << part.error().message();
      } else {
        ASSERT_FALSE(part) << "cut at " << cut;
        EXPECT_EQ(part.error().message(), "gzip: unexpected EOF") << "cut at " << cut;
      }
    }
  }
}

// gzip writes none of the optional header fields but a name; built by hand here.
TEST(GzipReaderTest, SkipsOptionalHeaderFields) {
  std::vector<uint8_t> payload = sample(5000);
  // Bare deflate data, so that the header and trailer around it can be put together by hand.
  std::vector<uint8_t> raw = deflateWith(payload, -15);
  // The flags ask for all four optional parts: header checksum, extra field, name and comment. The
  // six bytes after them are the time, the extra flags and the system, which the reader uses only
  // for the checksum.
  std::vector<uint8_t> head = {0x1f, 0x8b, 8, 0x02 | 0x04 | 0x08 | 0x10, 1, 2, 3, 4, 0, 3};
  // The extra field's length, 5 with its low byte first, and then its five bytes.
  head.insert(head.end(), {5, 0, 'e', 'x', 't', 'r', 'a'});
  // The + 1 takes in the terminating zero, by which the reader finds the end of the text.
  for (const char* s : {"name.txt", "a comment"}) head.insert(head.end(), s, s + strlen(s) + 1);
  // Must be taken once head is complete, as it covers everything before the stored checksum.
  uint32_t hcrc = crcOf(head);
  auto build = [&](uint32_t stored_hcrc) {
    std::vector<uint8_t> gz = head;
    gz.push_back(stored_hcrc & 0xff);
    gz.push_back((stored_hcrc >> 8) & 0xff);
    gz.insert(gz.end(), raw.begin(), raw.end());
    uint32_t crc = crcOf(payload);
    uint32_t size = static_cast<uint32_t>(payload.size());
    for (uint32_t v : {crc, size}) {
      // Low byte first: the size 5000 is 0x1388 and is written as 0x88, 0x13, 0, 0.
      for (int i = 0; i < 4; i++) gz.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return gz;
  };
  std::vector<uint8_t> good = build(hcrc);
  MemoryReader src(good);
  base::Result<GzipReader> r = NewGzipReader(src);
  ASSERT_TRUE(r) << r.error().message();
  base::Result<std::vector<uint8_t>> all = ReadAll(*r);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, payload);

  // Flips a bit in the stored low half. The mismatch shows while the header is read, so opening
  // fails before any data is inflated.
  std::vector<uint8_t> bad = build(hcrc ^ 1);
  MemoryReader bad_src(bad);
  base::Result<GzipReader> b = NewGzipReader(bad_src);
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), ErrInvalidHeader)) << b.error().message();
}

TEST(GzipReaderTest, BoundsTheInflatedSize) {
  // 64 MiB of zeros pack into about 64 KiB.
  std::vector<uint8_t> zeros(64 << 20);
  std::vector<uint8_t> bomb = deflateWith(zeros, 31, 9);
  // Makes sure the input is as dense as the test needs: under 100 KiB for 64 MiB is a ratio above
  // 650.
  ASSERT_LT(bomb.size(), 100u * 1024);
  // 1048576, the number in the message expected below.
  const uint64_t limit = 1 << 20;
  MemoryReader src(bomb);
  base::Result<GzipReader> r = NewGzipReader(src, {.max_size = limit});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t handed_out = 0;
  base::Error err;
  for (;;) {
    base::Result<size_t> n = r->Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    // A 0 would mean a regular end, and the loop would then never leave with an error.
    ASSERT_NE(*n, 0u) << "ended without reaching the bound";
    handed_out += *n;
  }
  EXPECT_TRUE(base::Is(err, ErrTooLarge)) << err.message();
  EXPECT_EQ(err.message(), "gzip: inflated size exceeds limit of 1048576 bytes");
  // The reader asks for one byte past the bound to notice the excess, but the call that gets this
  // byte fails, so its bytes are not handed out.
  EXPECT_LE(handed_out, limit);

  // The bound covers all members together, and a stream exactly at it passes.
  std::vector<uint8_t> multi = readFixture("multi.gz");
  const uint64_t total = members("multi.gz").back().plain_end;
  for (uint64_t max : {total, total - 1}) {
    MemoryReader m(multi);
    base::Result<GzipReader> g = NewGzipReader(m, {.max_size = max});
    // Opening works under both bounds, since a header inflates nothing. With total - 1 the failure
    // comes with the last byte of the last member.
    ASSERT_TRUE(g);
    base::Result<std::vector<uint8_t>> all = ReadAll(*g);
    if (max == total) {
      ASSERT_TRUE(all) << all.error().message();
      EXPECT_EQ(all->size(), total);
    } else {
      EXPECT_TRUE(base::Is(all.error(), ErrTooLarge)) << all.error().message();
    }
  }
}

TEST(ZlibReaderTest, ReadsAStreamAndChecksItsSum) {
  std::vector<uint8_t> payload = sample(200000);
  std::vector<uint8_t> z = deflateWith(payload, 15);
  for (size_t chunk : {size_t{1}, size_t{4096}, z.size()}) {
    std::vector<uint8_t> with_tail = z;
    // The reader must stop at the stream's end and leave these bytes out of both the data and the
    // checksum.
    with_tail.insert(with_tail.end(), {'t', 'a', 'i', 'l'});
    ChunkReader src(with_tail, chunk);
    base::Result<ZlibReader> r = NewZlibReader(src);
    ASSERT_TRUE(r) << r.error().message();
    base::Result<std::vector<uint8_t>> all = drain(*r, 777);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, payload);
  }

  struct Case {
    const char* what;
    // The method and dictionary cases keep the header divisible by 31, so that the intended check
    // is the one that fails: 0x7918 is 31 * 1000 with method 9, and 0x78bb is 31 * 997 with bit
    // 0x20 set. Byte 2 is the first of the deflate data, where 0x06 again gives block type 3.
    std::function<void(std::vector<uint8_t>&)> damage;
    const base::Error* err;
  } cases[] = {
      {"header check", [](auto& b) { b[1] ^= 1; }, &ErrInvalidHeader},
      {"method", [](auto& b) { b[0] = 0x79; b[1] = 0x18; }, &ErrInvalidHeader},
      {"preset dictionary", [](auto& b) { b[0] = 0x78; b[1] = 0xbb; }, &ErrInvalidHeader},
      {"adler", [](auto& b) { b.back() ^= 1; }, &ErrChecksum},
      {"data", [](auto& b) { b[2] |= 0x06; }, &ErrCorrupt},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = z;
    c.damage(b);
    MemoryReader src(b);
    base::Result<ZlibReader> r = NewZlibReader(src);
    base::Error err = r ? ReadAll(*r).error() : r.error();
    EXPECT_TRUE(base::Is(err, *c.err)) << c.what << ": " << err.message();
    EXPECT_EQ(err.message().rfind("zlib: ", 0), 0u) << err.message();
  }
}

TEST(ZlibReaderTest, EveryCutIsUnexpectedEOF) {
  std::vector<uint8_t> z = deflateWith(sample(3000), 15);
  // Starts at 0 without an exception: the zlib header has no optional first byte, so even an empty
  // source is an unexpected EOF, unlike with gzip.
  for (size_t cut = 0; cut < z.size(); cut++) {
    MemoryReader src(std::span<const uint8_t>(z).first(cut));
    base::Result<ZlibReader> r = NewZlibReader(src);
    base::Error err = r ? ReadAll(*r).error() : r.error();
    ASSERT_TRUE(base::Is(err, base::ErrUnexpectedEOF)) << "cut at " << cut << ": " << err.message();
  }
}

TEST(ZlibReaderTest, BoundsTheInflatedSize) {
  std::vector<uint8_t> zeros(16 << 20);
  std::vector<uint8_t> bomb = deflateWith(zeros, 15, 9);
  // The three bounds fail early, fail on the very last byte, and pass because the stream ends
  // exactly there.
  for (uint64_t max : {uint64_t{4096}, uint64_t{zeros.size() - 1}, uint64_t{zeros.size()}}) {
    MemoryReader src(bomb);
    base::Result<ZlibReader> r = NewZlibReader(src, max);
    ASSERT_TRUE(r);
    base::Result<std::vector<uint8_t>> all = ReadAll(*r);
    if (max == zeros.size()) {
      ASSERT_TRUE(all) << all.error().message();
      EXPECT_EQ(all->size(), zeros.size());
    } else {
      EXPECT_TRUE(base::Is(all.error(), ErrTooLarge)) << max << ": " << all.error().message();
    }
  }
}

}  // namespace
}  // namespace archive
