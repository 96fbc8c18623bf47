// The mirror's package index and the name checks applied to what it says.
#include <gtest/gtest.h>

#include "internal/archive/errors.h"
#include "internal/kernel/alpine/index.h"
#include "internal/kernel/alpine/test_util.h"
#include "internal/kernel/alpine/text.h"

namespace alpine {
namespace {

// Parses an index given as text. The reader works over b, so b has to stay in scope until
// parseAPKIndex returns; the entries come back in a map of their own strings.
base::Result<apkIndex> parseText(std::string_view text) {
  Bytes b = bytesOf(text);
  archive::MemoryReader r(b);
  return parseAPKIndex(r);
}

TEST(APKIndexTest, ParsesRecords) {
  // Checksum and size are kept, description lines ignored; a later record
  // of a name replaces the earlier one; the last record needs no blank line.
  base::Result<apkIndex> idx = parseText(
      "C:Q1abc=\nP:linux-virt\nV:6.1.1-r0\nA:x86_64\nS:123\nT:Linux kernel\n\n"
      "P:busybox\r\nV:1.36-r0\r\n  A:x86_64  \r\nC:Q1abc=\nS:77\n\r\n\n\n"
      "P:linux-virt\nV:6.1.2-r0\nV:6.1.3-r0\nA:x86_64\n\n"
      "V:9-r0\nA:x86_64\n\n"
      "P:last\nV:1-r0\nA:aarch64");
  ASSERT_TRUE(idx) << idx.error().message();
  // Five records go in and three come out: linux-virt appears twice and counts once, and the
  // record holding just V and A has no name to be filed under.
  ASSERT_EQ(idx->size(), 3u);
  // Two V lines in one record do not clash; the later one, 6.1.3-r0, overwrites 6.1.2-r0.
  EXPECT_EQ(idx->at("linux-virt").Version, "6.1.3-r0");
  // A repeated name replaces the whole record and does not merge fields, so the Q1abc= of the
  // first linux-virt must not show up beside the version of the second.
  EXPECT_EQ(idx->at("linux-virt").Checksum, "");
  EXPECT_EQ(idx->at("busybox").Arch, "x86_64");
  EXPECT_EQ(idx->at("last").Arch, "aarch64");
  EXPECT_EQ(idx->at("last").Name, "last");
  EXPECT_EQ(idx->at("busybox").Checksum, "Q1abc=");
  EXPECT_EQ(idx->at("busybox").Size, "77");
}

TEST(APKIndexTest, RefusesMalformedLines) {
  // A line needs a key byte, a colon right after it and at least one value byte. "X" and "P:" are
  // too short; the other three have no colon in second place.
  for (std::string_view line : {"X", "P:", "PX", "Px value", "P;linux"}) {
    base::Result<apkIndex> idx = parseText("P:linux-virt\n" + std::string(line) + "\nV:1\n");
    ASSERT_FALSE(idx) << line;
    EXPECT_EQ(idx.error().message(), "invalid APKINDEX line " + base::Quote(line));
  }
}

TEST(APKIndexTest, LineLimit) {
  // Up to 1 MiB a line is read; one byte more fails the scan.
  std::string ok = "T:" + std::string(1024 * 1024 - 2, 'x');
  // The T line is 2 + 1048574 = 1048576 bytes, its newline not counted. The V line behind it must
  // still be parsed, which shows that the scan goes on after a line of full length.
  base::Result<apkIndex> idx = parseText("P:a\n" + ok + "\nV:1\n");
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->at("a").Version, "1");
  idx = parseText("P:a\n" + ok + "x\nV:1\n");
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().message(), "scan APKINDEX: token too long");
  EXPECT_TRUE(base::Is(idx.error(), ErrLineTooLong));
}

TEST(APKIndexTest, ReadsTheIndexArchive) {
  // As mirrors publish it: a signature member whose tar has no end blocks,
  // then the member holding the index after another entry.
  Bytes sig = gzipBytes(TarWriter().file(".SIGN.RSA.key.rsa.pub", Bytes(256, 7)).open());
  Bytes index = gzipBytes(TarWriter()
                              .file("DESCRIPTION", bytesOf("v3.19\n"))
                              .file("APKINDEX", bytesOf("P:linux-virt\nV:6.1.1-r0\nA:x86_64\n\n"))
                              .end());
  Bytes whole = concat({sig, index});
  archive::MemoryReader r(whole);
  // The signature is 256 filler bytes and the read still succeeds: readAPKIndex parses and does
  // not verify.
  base::Result<apkIndex> idx = readAPKIndex(r);
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->at("linux-virt").Version, "6.1.1-r0");
}

TEST(APKIndexTest, ArchiveFailures) {
  Bytes noIndex = gzipBytes(TarWriter().file("DESCRIPTION", bytesOf("x")).end());
  Bytes corrupt = gzipBytes(TarWriter().file("APKINDEX", bytesOf("P:a\n")).end());
  // The flipped bits lie in the middle of the gzip data, so the read has to fail and not hand back
  // entries.
  corrupt[corrupt.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    Bytes data;
    std::string prefix;
  } cases[] = {
      {"empty", {}, "open APKINDEX gzip: "},
      {"not gzip", bytesOf("plain text, not compressed"), "open APKINDEX gzip: "},
      {"no APKINDEX entry", noIndex, "APKINDEX entry not found"},
      {"not a tar", gzipBytes(Bytes(700, 'z')), "read APKINDEX tar: "},
      {"corrupt", corrupt, ""},
  };
  for (const Case& c : cases) {
    archive::MemoryReader r(c.data);
    base::Result<apkIndex> idx = readAPKIndex(r);
    ASSERT_FALSE(idx) << c.name;
    EXPECT_TRUE(idx.error().message().starts_with(c.prefix)) << c.name << ": " << idx.error().message();
  }
}

TEST(FileNamePartTest, Table) {
  struct Case {
    std::string_view s;
    bool safe;
  } cases[] = {
      {"linux-virt", true},      {"6.1.94-r0", true},     {"1.2_rc3+git~1", true},
      {"", false},               {"..", false},           {"1..2", false},
      {"../etc", false},         {"a/b", false},          {"a\\b", false},
      {"a b", false},            {"6.1%2f", false},       {std::string_view("a\0b", 3), false},
      {"v\xc3\xa9", false},
  };
  // The dots of "1..2" are allowed singly but not as a pair. The NUL case passes its length, 3,
  // since a plain literal would end at "a".
  for (const Case& c : cases) EXPECT_EQ(safeFileNamePart(c.s), c.safe) << base::Quote(c.s);
}

TEST(FileNamePartTest, EscapesOutsideTheUnreservedSet) {
  EXPECT_EQ(escapePathSegment("linux-virt-6.1.94-r0.apk"), "linux-virt-6.1.94-r0.apk");
  // A plus may stand in a file name but is outside the unreserved set, so it turns into %2B, while
  // "-", "." and "~" stay.
  EXPECT_EQ(escapePathSegment("libstdc++-1~2.apk"), "libstdc%2B%2B-1~2.apk");
  EXPECT_EQ(escapePathSegment("a b/%"), "a%20b%2F%25");
}

}  // namespace
}  // namespace alpine
