/*
 * Checks the tar reader from two sides. Archives stored as fixtures are compared column by column
 * with listings kept beside them, and small archives are put together in memory from 512-byte
 * header blocks for the cases the fixtures do not give. The hand-built ones are made as strings by
 * Block, record, extended and padded, then mostly go through readEntries, which runs Next to the
 * end and keeps the headers and the final error. Data offsets are checked throughout, so a header
 * or padding block miscounted anywhere shows up in the entries after it.
 */
#include "internal/archive/tar.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <limits>
#include <optional>

#include "internal/archive/inflate.h"
#include "internal/base/format.h"
#include "internal/archive/test_util.h"

namespace archive {
namespace {

// Counts what the tar reader takes from its source, as the callers that
// record data offsets do.
class CountingReader final : public Reader {
 public:
  // Keeps only a reference, so the wrapped reader must outlive this one.
  explicit CountingReader(Reader& r) : r_(r) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::Result<size_t> n = r_.Read(buf);
    // A failed read adds nothing, so count is the number of bytes really handed on.
    if (n) count += static_cast<int64_t>(*n);
    return n;
  }
  int64_t count = 0;

 private:
  Reader& r_;
};

// The expected rows of a fixture are in a file of the same name with ".list" added. gzip tells the
// test to put a GzipReader between the file and the tar reader.
struct Fixture {
  const char* file;
  bool gzip;
};

// Made by GNU tar (gnu, ustar, pax, v7) and Python's tarfile; apk.gz is a
// package: a signature tar and a control tar cut before their end blocks and
// a PAX data tar, each its own gzip member.
const Fixture kFixtures[] = {
    {"gnu.tar", false},        {"ustar.tar", false},  {"pax.tar", false},
    {"v7.tar", false},         {"python_pax.tar", false}, {"python_gnu.tar", false},
    {"base256.tar", false},    {"apk.gz", true},
};

// Drops trailing slashes but leaves a lone "/" whole: "d//" becomes "d". The listings hold
// directory names without the slash that the header may carry.
std::string stripSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

TEST(TarReaderTest, ReadsWhatTheProducersWrote) {
  for (const Fixture& fx : kFixtures) {
    std::vector<uint8_t> bytes = readFixture(fx.file);
    std::vector<std::vector<std::string>> rows = readTable(std::string(fx.file) + ".list");
    // An unreadable file comes back as no bytes and no rows, and with no rows the loop below would
    // compare nothing.
    ASSERT_FALSE(bytes.empty()) << fx.file;
    ASSERT_FALSE(rows.empty()) << fx.file;
    // One byte at a time splits each field, 511 is one short of a block so a header takes at least
    // two reads, and 1 MiB lets a read be filled whole.
    for (size_t chunk : {size_t{1}, size_t{511}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(fx.file) + " in pieces of " + std::to_string(chunk));
      ChunkReader src(bytes, chunk);
      // Declared out here because counted keeps a reference to the reader inside it. Being
      // declared before counted and tr, it is also destroyed after them.
      std::optional<GzipReader> gz;
      if (fx.gzip) {
        base::Result<GzipReader> r = NewGzipReader(src);
        ASSERT_TRUE(r) << r.error().message();
        gz.emplace(std::move(*r));
      }
      // The cast gives both arms the type Reader&. For a gzip fixture the count is of decompressed
      // bytes, which is what the offsets in the listing refer to.
      CountingReader counted(gz ? static_cast<Reader&>(*gz) : src);
      TarReader tr(counted);
      for (size_t i = 0; i < rows.size(); i++) {
        // Columns by index: 0 name, 1 link target, 2 type, 3 mode in octal, 4 uid, 5 gid, 6 and 7
        // their names, 8 size, 9 and 10 time in seconds and nanoseconds, 11 and 12 device numbers,
        // 13 data offset, 14 CRC-32 of the data, 15 PAX keys.
        const std::vector<std::string>& row = rows[i];
        base::Result<bool> next = tr.Next();
        ASSERT_TRUE(next) << next.error().message();
        ASSERT_TRUE(*next) << "ended before " << row[0];
        const TarHeader& h = tr.header();
        EXPECT_EQ(h.Typeflag == kTypeDir ? stripSlash(h.Name) : h.Name, row[0]);
        EXPECT_EQ(h.Linkname, row[1]) << row[0];
        EXPECT_EQ(std::string(1, h.Typeflag), row[2]) << row[0];
        EXPECT_EQ(h.Mode, std::stoll(row[3], nullptr, 8)) << row[0];
        EXPECT_EQ(h.Uid, std::stoll(row[4])) << row[0];
        EXPECT_EQ(h.Gid, std::stoll(row[5])) << row[0];
        EXPECT_EQ(h.Uname, row[6]) << row[0];
        EXPECT_EQ(h.Gname, row[7]) << row[0];
        EXPECT_EQ(h.Size, std::stoll(row[8])) << row[0];
        EXPECT_EQ(h.ModTime, std::stoll(row[9])) << row[0];
        EXPECT_EQ(h.ModTimeNsec, std::stoll(row[10])) << row[0];
        EXPECT_EQ(h.Devmajor, std::stoll(row[11])) << row[0];
        EXPECT_EQ(h.Devminor, std::stoll(row[12])) << row[0];
        EXPECT_EQ(h.DataOffset, std::stoll(row[13])) << row[0];
        // Nothing read ahead: the source has given exactly the headers so far.
        EXPECT_EQ(counted.count, h.DataOffset) << row[0];
        EXPECT_EQ(tr.offset(), h.DataOffset) << row[0];
        std::string keys;
        // Keys are joined with commas in the order the container yields them, so the listing has
        // to use that same order.
        for (const auto& [k, v] : h.PAXRecords) keys += (keys.empty() ? "" : ",") + k;
        EXPECT_EQ(keys, row[15]) << row[0];
        // Every other entry is left unread for Next to skip.
        if (i % 2 == 0 || chunk == 1) {
          // With one-byte pieces all entries are read, so each checksum in the listing is compared
          // at least once. In the other runs the entries at odd indexes are skipped.
          base::Result<std::vector<uint8_t>> data = ReadAll(tr);
          ASSERT_TRUE(data) << data.error().message();
          char crc[16];
          // Eight lower-case hex digits with leading zeros, as in the listing. An entry without
          // data gives "00000000".
          std::snprintf(crc, sizeof crc, "%08lx", crc32(0, data->data(), static_cast<uInt>(data->size())));
          EXPECT_EQ(crc, row[14]) << row[0];
          // Only a plain tar can be compared in place: for a gzip fixture bytes holds the
          // compressed file, where DataOffset means nothing.
          if (!fx.gzip) {
            auto at = bytes.begin() + h.DataOffset;
            EXPECT_TRUE(std::equal(data->begin(), data->end(), at)) << row[0];
          }
        }
      }
      // Asked twice because the end has to stay the end: a second call must neither fail nor find
      // another entry.
      for (int again = 0; again < 2; again++) {
        base::Result<bool> next = tr.Next();
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_FALSE(*next) << "entry after the listed ones: " << tr.header().Name;
      }
    }
  }
}

// A header block built by hand, ustar unless changed; its checksum is
// computed when it is written out.
class Block {
 public:
  // Defaults are mode 0644, uid and gid 0 and a fixed time. A name longer than the field's 100
  // bytes is cut. The size is only what the header claims; the caller appends the data.
  explicit Block(std::string_view name, char type = kTypeReg, int64_t size = 0) : b_(512, '\0') {
    put(0, name.substr(0, 100));
    octal(100, 8, 0644).octal(108, 8, 0).octal(116, 8, 0).octal(124, 12, size);
    octal(136, 12, 1700000000);
    b_[156] = type;
    // The literal is split because "\000" would be read as a single octal escape, and the length
    // is given because the text contains a NUL.
    put(257, std::string_view("ustar\0" "00", 8));
  }
  // Overwrites just the bytes of s and adds no terminator, so what stood behind them in the field
  // stays. The range must lie within the 512 bytes, or the block would grow.
  Block& put(size_t off, std::string_view s) {
    b_.replace(off, s.size(), s);
    return *this;
  }
  // Writes width - 1 digits with leading zeros and leaves the field's last byte alone, a NUL in a
  // fresh block: 0644 in 8 bytes becomes "0000644". The value must fit those digits, since the low
  // ones would be cut off; the default time takes exactly 11 of the 12 bytes.
  Block& octal(size_t off, size_t width, int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<long long>(v));
    return put(off, std::string_view(buf, width - 1));
  }
  // Works on a copy, so a block can be changed and written again. With signed_sum the bytes are
  // added as signed chars, which changes the sum only for bytes above 0x7f.
  std::string str(bool signed_sum = false) const {
    std::string b = b_;
    // The checksum is taken with its own field counted as eight blanks.
    b.replace(148, 8, 8, ' ');
    long sum = 0;
    for (char c : b) sum += signed_sum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06lo", sum);
    // Six digits and a NUL replace seven of the blanks; the eighth stays. Six digits are enough,
    // as 512 bytes of 255 add up to 0377000.
    b.replace(148, 7, std::string(buf, 6) + '\0');
    return b;
  }

 private:
  std::string b_;
};

// Rounds up to whole 512-byte blocks: 3 bytes become 512, 600 become 1024, while 0 and 512 stay as
// they are.
std::string padded(std::string d) {
  d.resize((d.size() + 511) / 512 * 512, '\0');
  return d;
}

// Builds "length key=value\n", where the length counts the whole record, its own digits included.
std::string record(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  // Starts from one digit and grows until the number fits itself. For path=x the rest is 8 bytes
  // and 9 holds at once; for path=xy it is 9 bytes, 10 does not hold, and 11 does.
  size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) n++;
  return std::to_string(n) + body;
}

// The header states the unpadded length, so the reader can tell the records from the zeros that
// fill the block.
std::string extended(char type, const std::string& body) {
  return Block("PaxHeaders/x", type, static_cast<int64_t>(body.size())).str() + padded(body);
}

// A 12-byte numeric field in binary: v goes big-endian into bytes 4 to 11, and byte 0 is then
// overwritten with the marker, 0x80 or, for a negative number, 0xff.
std::string base256(uint64_t v, bool negative = false) {
  std::string s(12, '\0');
  for (int i = 11; i >= 0; i--, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  s[0] = static_cast<char>(negative ? 0xff : 0x80);
  return s;
}

// The two zero blocks that end an archive.
const std::string kEnd(1024, '\0');

// The entries found before a failure are kept beside it, so a test can check how far the reader
// got. An empty err means the archive ended cleanly.
struct Outcome {
  std::vector<TarHeader> entries;
  base::Error err;
};

// Reads no data, so each further Next has to skip what the entry before it holds. Headers are
// copied out as they come, and after a failure Next is called once more to see that it gives the
// same error.
Outcome readEntries(const std::string& tar) {
  std::vector<uint8_t> bytes = bytesOf(tar);
  MemoryReader src(bytes);
  TarReader tr(src);
  Outcome out;
  for (;;) {
    base::Result<bool> next = tr.Next();
    if (!next) {
      out.err = next.error();
      EXPECT_TRUE(tr.Next().error() == out.err) << "failure is final";
      return out;
    }
    if (!*next) return out;
    out.entries.push_back(tr.header());
  }
}

TEST(TarReaderTest, EndsCleanlyOrFailsAsTheArchiveSays) {
  // Both 0xe9 bytes count 256 less as signed chars, so the two ways of summing differ by 512 and
  // the header matches only the signed one.
  std::string signed_name = "\xe9t\xe9";
  // A null err means a clean end. With an error, entries still lists what came before it: in "data
  // cut" the header of a is good, and only the following Next finds 600 of its 1000 bytes. The
  // offsets add up by blocks: after a with 10 bytes, b has its header at 1024 and its data at
  // 1536.
  struct Case {
    const char* what;
    std::string tar;
    std::vector<std::pair<std::string, int64_t>> entries;  // name, data offset
    const base::Error* err;
  } cases[] = {
      {"end blocks", Block("a", kTypeReg, 3).str() + padded("abc") + kEnd, {{"a", 512}}, nullptr},
      {"no end blocks (a tar cut for concatenation)",
       Block("a", kTypeReg, 10).str() + padded("0123456789") + Block("b").str(), {{"a", 512}, {"b", 1536}},
       nullptr},
      {"one zero block", Block("a").str() + std::string(512, '\0'), {{"a", 512}}, nullptr},
      {"signed checksum", Block(signed_name).str(true) + kEnd, {{signed_name, 512}}, nullptr},
      {"links and directories have no data whatever their size",
       Block("l", kTypeLink, 1000).put(157, "a").str() + Block("d/", kTypeDir, 700).str() + Block("b").str(),
       {{"l", 512}, {"d/", 1024}, {"b", 1536}}, nullptr},
      {"checksum", [] { std::string b = Block("a").str(); b[0] = 'b'; return b; }(), {}, &ErrInvalidHeader},
      {"a lone zero block between entries",
       Block("a").str() + std::string(512, '\0') + Block("b", kTypeReg, 1).str() + padded("b") + kEnd,
       {{"a", 512}, {"b", 1536}}, nullptr},
      {"header cut", Block("a").str().substr(0, 300), {}, &base::ErrUnexpectedEOF},
      {"data cut", Block("a", kTypeReg, 1000).str() + std::string(600, 'x'), {{"a", 512}}, &base::ErrUnexpectedEOF},
      {"padding cut", Block("a", kTypeReg, 10).str() + "0123456789", {{"a", 512}}, &base::ErrUnexpectedEOF},
      {"extended header at the end", extended(kTypeXHeader, record("path", "x")), {}, &base::ErrUnexpectedEOF},
      {"extended header before the end blocks", extended(kTypeXHeader, record("path", "x")) + kEnd, {},
       &ErrInvalidHeader},
      {"long name at the end", extended(kTypeGNULongName, std::string("name\0", 5)), {}, &base::ErrUnexpectedEOF},
      {"PAX record without =", extended(kTypeXHeader, "9 abcdef\n") + Block("a").str(), {}, &ErrInvalidHeader},
      {"PAX path with NUL", extended(kTypeXHeader, record("path", std::string("a\0b", 3))) + Block("a").str(), {},
       &ErrInvalidHeader},
      {"huge extended header", Block("x", kTypeXHeader, 2 << 20).str(), {}, &ErrInvalidHeader},
      {"size overflows the offset",
       Block("a").put(124, base256(std::numeric_limits<int64_t>::max())).str(), {}, &ErrInvalidHeader},
      {"base-256 past 63 bits", Block("a").put(124, base256(uint64_t{1} << 63)).str(), {}, &ErrInvalidHeader},
      {"base-256 past 64 bits", Block("a").put(124, "\x80\x01" + std::string(10, '\0')).str(), {},
       &ErrInvalidHeader},
      {"negative size", Block("a").put(124, base256(0xffffffffffffffffu, true)).str(), {}, &ErrInvalidHeader},
      {"octal digits", Block("a").put(100, std::string("06x4\0", 5)).str(), {}, &ErrInvalidHeader},
  };
  for (const Case& c : cases) {
    Outcome out = readEntries(c.tar);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const TarHeader& h : out.entries) got.emplace_back(h.Name, h.DataOffset);
    EXPECT_EQ(got, c.entries) << c.what;
    if (c.err) {
      // Compares the kind of error and not its text, which may say more.
      EXPECT_TRUE(base::Is(out.err, *c.err)) << c.what << ": " << out.err.message();
      // rfind with position 0 can match only at the start, so this tests for the prefix.
      EXPECT_EQ(out.err.message().rfind("tar: ", 0), 0u) << out.err.message();
    } else {
      EXPECT_FALSE(out.err) << c.what << ": " << out.err.message();
    }
  }
}

TEST(TarReaderTest, AppliesPAXRecordsToTheNextEntry) {
  // 301 bytes, far more than the 100 of the header's name field, so the name can come only from
  // the record.
  std::string long_name = std::string(200, 'n') + "/" + std::string(100, 'm');
  // The size record says 3 where the header block below says 0. If the record were not used, the
  // block with "xyz" would be taken for the next header.
  std::string body = record("path", long_name) + record("linkpath", "target") + record("size", "3") +
                     record("uid", "5000000") + record("gid", "7") + record("uname", "someone") +
                     record("gname", "") + record("mtime", "-1.5") + record("SCHILY.xattr.user.k", "v");
  std::string tar = extended(kTypeXHeader, body) +
                    Block("short", kTypeReg, 0).put(297, "group").str() + padded("xyz") +
                    Block("plain", kTypeReg, 1).str() + padded("p") + kEnd;
  std::vector<uint8_t> bytes = bytesOf(tar);
  MemoryReader src(bytes);
  TarReader tr(src);
  ASSERT_TRUE(tr.Next().value());
  const TarHeader& h = tr.header();
  EXPECT_EQ(h.Name, long_name);
  EXPECT_EQ(h.Linkname, "target");
  EXPECT_EQ(h.Size, 3);
  EXPECT_EQ(h.Uid, 5000000);
  EXPECT_EQ(h.Gid, 7);
  EXPECT_EQ(h.Uname, "someone");
  EXPECT_EQ(h.Gname, "group") << "an empty record keeps the header's field";
  // Seconds are rounded down so that the nanoseconds stay positive: -1.5 is -2 seconds plus
  // 500000000 nanoseconds.
  EXPECT_EQ(h.ModTime, -2);
  EXPECT_EQ(h.ModTimeNsec, 500000000);
  // All nine stay listed, the empty gname and the key without a header field among them.
  EXPECT_EQ(h.PAXRecords.size(), 9u);
  EXPECT_EQ(h.PAXRecords.at("SCHILY.xattr.user.k"), "v");
  // The extended header, its records and the entry's own header come first. The records take 427
  // bytes, hence one block, and the data starts at 1536.
  EXPECT_EQ(h.DataOffset, static_cast<int64_t>(512 + padded(body).size() + 512));
  uint8_t buf[8];
  // The buffer has room for 8 bytes, but the read must stop at the entry's 3 and not hand out
  // padding.
  EXPECT_EQ(tr.Read(buf).value(), 3u);
  EXPECT_EQ(std::string(buf, buf + 3), "xyz");
  EXPECT_EQ(tr.Read(buf).value(), 0u) << "read past the entry";

  ASSERT_TRUE(tr.Next().value());
  EXPECT_EQ(tr.header().Name, "plain");
  EXPECT_TRUE(tr.header().PAXRecords.empty()) << "records of one header reach one entry";
  EXPECT_EQ(tr.header().Uid, 0);
}

// Every numeric field as GNU tar, bsdtar and Python read it: blanks before
// the digits skipped, a NUL or a blank ending them, a leading NUL making 0.
TEST(TarReaderTest, ReadsNumericFieldsAsTheOtherReadersDo) {
  struct Form {
    std::string bytes;  // the first 8 bytes of the field; the rest NULs
    int64_t want;
  } forms[] = {
      {std::string("\0" "000016\0", 8), 0},
      {std::string("\0\0" "0016 \0", 8), 0},
      {std::string(8, '\0'), 0},
      {std::string(8, ' '), 0},
      {std::string("  16 9\0\0", 8), 14},
      {std::string("000016 7", 8), 14},
      {std::string("16\0" "77777", 8), 14},
      {std::string("0000016\0", 8), 14},
  };
  // The pointer to member lets one loop check all seven fields with the same forms.
  struct Field {
    const char* name;
    size_t off, width;
    int64_t TarHeader::*member;
  } fields[] = {
      {"mode", 100, 8, &TarHeader::Mode},         {"uid", 108, 8, &TarHeader::Uid},
      {"gid", 116, 8, &TarHeader::Gid},           {"size", 124, 12, &TarHeader::Size},
      {"mtime", 136, 12, &TarHeader::ModTime},    {"devmajor", 329, 8, &TarHeader::Devmajor},
      {"devminor", 337, 8, &TarHeader::Devminor},
  };
  for (const Field& f : fields) {
    for (const Form& form : forms) {
      // The forms are 8 bytes long, so size and mtime get four more NULs. Writing the full width
      // leaves none of the default digits behind.
      std::string value = form.bytes + std::string(f.width - form.bytes.size(), '\0');
      bool isSize = f.member == &TarHeader::Size;
      // A size of 14 needs a data block behind the header, or b would be skipped as data. The
      // other fields leave the size at 0 and need none.
      std::string tar = Block("a").put(f.off, value).str() +
                        (isSize ? padded(std::string(static_cast<size_t>(form.want), 'x')) : "") +
                        Block("b").str() + kEnd;
      Outcome out = readEntries(tar);
      SCOPED_TRACE(std::string(f.name) + " " + base::Sprintf("%q", form.bytes));
      ASSERT_FALSE(out.err) << out.err.message();
      ASSERT_EQ(out.entries.size(), 2u);
      EXPECT_EQ(out.entries[0].*f.member, form.want);
      // Reaching b shows that the reader stayed in step with the blocks, which a misread size
      // would break.
      EXPECT_EQ(out.entries[1].Name, "b");
    }
  }
}

// An ACL header ahead of its file and a volume label are no entries: the
// records and long names before them reach the entry after them.
TEST(TarReaderTest, SkipsHeadersOfNoFile) {
  // Its 31 bytes take one block. The second ACL below is 1000 bytes long, so skipping it means
  // passing two.
  const std::string acl = "user::rw-,group::r--,other::---";
  const std::string longName = std::string(150, 'n') + "/f";
  std::string tar = Block("label", kTypeGNUVolumeLabel).put(257, std::string_view("ustar  \0", 8)).str() +
                    extended(kTypeXHeader, record("path", longName) + record("uid", "9")) +
                    Block("f", kTypeSolarisACL, static_cast<int64_t>(acl.size())).str() + padded(acl) +
                    Block("f", kTypeReg, 4).str() + padded("data") +
                    Block("g", kTypeSolarisACL, 1000).str() + padded(std::string(1000, 'a')) +
                    Block("g", kTypeReg, 1).str() + padded("g") + kEnd;
  Outcome out = readEntries(tar);
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.entries.size(), 2u);
  EXPECT_EQ(out.entries[0].Name, longName);
  EXPECT_EQ(out.entries[0].Uid, 9);
  // The label's block, the extended header with its records, the ACL header with its data, and
  // then the file's own header: 3072.
  EXPECT_EQ(out.entries[0].DataOffset, 512 + 1024 + 1024 + 512);
  // Looks at the archive itself, so the offset is proved without reading through the tar reader.
  EXPECT_EQ(tar.substr(static_cast<size_t>(out.entries[0].DataOffset), 4), "data");
  EXPECT_EQ(out.entries[1].Name, "g");
  EXPECT_EQ(out.entries[1].Uid, 0) << "records of one header reach one entry";
  EXPECT_EQ(tar.substr(static_cast<size_t>(out.entries[1].DataOffset), 1), "g");
}

// A record that does not read leaves the header's field, as the other
// readers leave it; one that leaves no telling where the next begins fails,
// naming its key and its entry.
TEST(TarReaderTest, PAXRecordsThatDoNotRead) {
  // The header's own uid 7, size 3 and default time are the values expected back when a record is
  // dropped.
  auto entry = [](const std::string& records) {
    return extended(kTypeXHeader, records) + Block("a", kTypeReg, 3).octal(108, 8, 7).str() + padded("abc") + kEnd;
  };
  // If err is set, the message is compared whole and the other expectations are ignored. "10
  // path=abc\n" is 12 bytes long, so its stated end falls on the b; "40 linkpath=abc\n" has only
  // 16 bytes left. The entry is named as the records so far have it: "p" once a path has been
  // read, otherwise "a".
  struct Case {
    const char* what;
    std::string tar;
    std::string name;
    int64_t uid, size, mtime;
    std::string err = "";
  } cases[] = {
      {"mtime not a number", entry(record("mtime", "1748089464.951928467a")), "a", 7, 3, 1700000000},
      {"mtime fraction not a number", entry(record("mtime", "1748089464.x")), "a", 7, 3, 1700000000},
      {"uid not a number", entry(record("uid", "12a")), "a", 7, 3, 1700000000},
      {"negative uid", entry(record("uid", "-1")), "a", 7, 3, 1700000000},
      {"negative size", entry(record("size", "-5")), "a", 7, 3, 1700000000},
      {"size past 64 bits", entry(record("size", "9223372036854775808")), "a", 7, 3, 1700000000},
      {"last record without its newline", entry(record("path", "p") + "5 x="), "p", 7, 3, 1700000000},
      {"last record without its newline, counted so", entry(record("path", "p") + "4 x="), "p", 7, 3, 1700000000},
      {"a sparse file's own name", entry(record("GNU.sparse.name", "sparse") + record("path", "GNUSparseFile.7/s")),
       "sparse", 7, 3, 1700000000},
      {"length short of its newline", entry("10 path=abc\n"), "", 0, 0, 0,
       R"(tar: invalid header: PAX record "path" of "a" does not end where its length says)"},
      {"length past the header", entry(record("path", "p") + "40 linkpath=abc\n"), "", 0, 0, 0,
       R"(tar: invalid header: PAX record "linkpath" of "p" runs past its header)"},
      {"no length", entry(record("uid", "1") + "x path=q\n"), "", 0, 0, 0,
       R"(tar: invalid header: PAX record "x path" of "a" has no length)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = readEntries(c.tar);
    if (!c.err.empty()) {
      // A missing error turns into an empty text, so the comparison fails with a readable message.
      EXPECT_EQ(out.err ? out.err.message() : "", c.err);
      EXPECT_TRUE(base::Is(out.err, ErrInvalidHeader));
      continue;
    }
    ASSERT_FALSE(out.err) << out.err.message();
    ASSERT_EQ(out.entries.size(), 1u);
    const TarHeader& h = out.entries[0];
    EXPECT_EQ(h.Name, c.name);
    EXPECT_EQ(h.Uid, c.uid);
    EXPECT_EQ(h.Size, c.size);
    EXPECT_EQ(h.ModTime, c.mtime);
    // A rejected mtime must leave no half behind: in "1748089464.951928467a" the seconds alone
    // would read well.
    EXPECT_EQ(h.ModTimeNsec, 0);
    // In the two cases with a cut last record, x must be dropped while the path before it still
    // counts.
    EXPECT_EQ(h.PAXRecords.count("x"), 0u);
  }
}

// A global header comes back as an entry of its own with its records, and its uid 9 must not reach
// the file after it.
TEST(TarReaderTest, ReturnsGlobalHeadersWithoutApplyingThem) {
  std::string tar = extended(kTypeXGlobalHeader, record("comment", "all") + record("uid", "9")) +
                    Block("a", kTypeReg, 1).str() + padded("a") + kEnd;
  Outcome out = readEntries(tar);
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.entries.size(), 2u);
  EXPECT_EQ(out.entries[0].Typeflag, kTypeXGlobalHeader);
  EXPECT_EQ(out.entries[0].PAXRecords.at("comment"), "all");
  // One block for the header and one for the records, which are already behind the reader when the
  // entry is returned. The next header ends at 1536.
  EXPECT_EQ(out.entries[0].DataOffset, 1024);
  EXPECT_EQ(out.entries[1].Name, "a");
  EXPECT_EQ(out.entries[1].Uid, 0);
  EXPECT_EQ(out.entries[1].DataOffset, 1536);
}

TEST(TarReaderTest, PlacesDataAfterOldGNUSparseMapBlocks) {
  Block sparse("sp", kTypeGNUSparse, 10);
  // The nonzero byte at 482 announces one more block of sparse map between the header and the
  // data.
  sparse.put(257, std::string_view("ustar  \0", 8)).put(482, "\x01");
  std::string ext(512, '\0');
  ext[0] = '1';  // a map entry the reader need not understand
  std::string tar = sparse.str() + ext + padded("0123456789") + Block("next").str() + kEnd;
  std::vector<uint8_t> bytes = bytesOf(tar);
  MemoryReader src(bytes);
  TarReader tr(src);
  ASSERT_TRUE(tr.Next().value());
  EXPECT_EQ(tr.header().Typeflag, kTypeGNUSparse);
  // The extra map block counts as part of the header: 512 + 512.
  EXPECT_EQ(tr.header().DataOffset, 1024);
  // The data comes as stored, the 10 bytes the header's size gives, with no holes filled in.
  base::Result<std::vector<uint8_t>> data = ReadAll(tr);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "0123456789");
  ASSERT_TRUE(tr.Next().value());
  EXPECT_EQ(tr.header().Name, "next");
}

TEST(TarReaderTest, JoinsThePrefixOfEachUSTARKind) {
  Block ustar("name");
  // All 155 bytes of the ustar prefix, which leaves no room for a NUL to end it.
  ustar.put(345, std::string(155, 'p'));
  Block star("name");
  // The digits at 476 lie within the range of a ustar prefix, 345 to 499, and must not get into
  // the name. The "tar" at 508 marks this kind of header.
  star.put(345, "short-prefix").put(476, std::string(24, '1')).put(508, std::string_view("tar\0", 4));
  Block gnu("name");
  // The magic with two blanks marks a GNU header, so what stands at 345 is no prefix.
  gnu.put(257, std::string_view("ustar  \0", 8)).put(345, std::string(24, '1'));
  Outcome out = readEntries(ustar.str() + star.str() + gnu.str() + kEnd);
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.entries.size(), 3u);
  EXPECT_EQ(out.entries[0].Name, std::string(155, 'p') + "/name");
  EXPECT_EQ(out.entries[1].Name, "short-prefix/name");
  EXPECT_EQ(out.entries[2].Name, "name") << "GNU headers keep times where ustar has its prefix";
}

TEST(TarReaderTest, PassesTheSourcesErrorOn) {
  const base::Error broken = base::Error::New("disk on fire");
  class Failing final : public Reader {
   public:
    Failing(std::span<const uint8_t> d, base::Error e) : inner_(d), err_(std::move(e)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      base::Result<size_t> n = inner_.Read(buf);
      // Puts the error in place of the end of the data, so the tar reader never sees a plain end.
      if (n && *n == 0) return err_;
      return n;
    }

   private:
    MemoryReader inner_;
    base::Error err_;
  };
  // The header claims 2000 bytes and 700 follow, so the source fails while Next skips the rest of
  // a.
  std::vector<uint8_t> bytes = bytesOf(Block("a", kTypeReg, 2000).str() + std::string(700, 'x'));
  Failing src(bytes, broken);
  TarReader tr(src);
  ASSERT_TRUE(tr.Next().value());
  base::Result<bool> next = tr.Next();
  ASSERT_FALSE(next);
  // The source's own error has to arrive, not the one for an archive cut short.
  EXPECT_TRUE(next.error() == broken) << next.error().message();
}

}  // namespace
}  // namespace archive
