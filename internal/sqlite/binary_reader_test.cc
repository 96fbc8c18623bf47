/*
 * Checks where BinaryReader stops at the end of its bytes. A table of byte strings drives
 * varint(), which gives the number and the offset after it, or a negative offset when the bytes
 * run out. Direct calls then check that the fixed-width readers and sub() give an empty result
 * once the range asked for leaves the data.
 */
#include "internal/sqlite/binary_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace sqlite {
namespace {

TEST(BinaryReaderTest, Varint) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t off;
    uint64_t value;
    int64_t next;
  };
  const std::vector<uint8_t> nineFF(9, 0xff);
  std::vector<uint8_t> tenFF(10, 0xff);
  const Case cases[] = {
      {"zero", {0x00}, 0, 0, 1},
      {"one byte max", {0x7f}, 0, 127, 1},
      {"two bytes", {0x81, 0x00}, 0, 128, 2},
      {"at an offset", {0xff, 0x81, 0x7f, 0x05}, 1, 255, 3},
      {"eight bytes", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, 0, (1ull << 56) - 1, 8},
      {"ninth byte gives all its bits", nineFF, 0, UINT64_MAX, 9},
      {"ninth byte high bit is data", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}, 0,
       0x81, 9},
      {"tenth byte never read", tenFF, 0, UINT64_MAX, 9},
      {"empty", {}, 0, 0, -1},
      {"offset at end", {0x01}, 1, 0, -1},
      {"offset past end", {0x01}, 5, 0, -1},
      {"ends while continuing", {0x81}, 0, 0, -1},
      {"ends before ninth byte", std::vector<uint8_t>(8, 0xff), 0, 0, -1},
  };
  for (const Case& c : cases) {
    BinaryReader r(c.bytes);
    BinaryReader::Varint v = r.varint(c.off);
    EXPECT_EQ(v.next, c.next) << c.name;
    // On a failed read only next is compared; the value in those rows is a filler.
    if (c.next >= 0) {
      EXPECT_EQ(v.value, c.value) << c.name;
    }
  }
}

TEST(BinaryReaderTest, BigEndianIntegersStayInside) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  BinaryReader r(bytes);
  // Each offset plus its width is 9, the last fit in nine bytes; the first six calls that must
  // fail start one byte later.
  EXPECT_EQ(r.uint8(8), 0x09u);
  EXPECT_EQ(r.uint16(7), 0x0809u);
  EXPECT_EQ(r.uint24(6), 0x070809u);
  EXPECT_EQ(r.uint32(5), 0x06070809u);
  EXPECT_EQ(r.uint48(3), 0x040506070809u);
  EXPECT_EQ(r.uint64(1), 0x0203040506070809u);

  EXPECT_FALSE(r.uint8(9));
  EXPECT_FALSE(r.uint16(8));
  EXPECT_FALSE(r.uint24(7));
  EXPECT_FALSE(r.uint32(6));
  EXPECT_FALSE(r.uint48(4));
  EXPECT_FALSE(r.uint64(2));
  // SIZE_MAX - 2 plus 8 wraps to 5, so a plain sum compared with the size would let this through.
  EXPECT_FALSE(r.uint64(SIZE_MAX - 2));

  ASSERT_TRUE(r.sub(9, 0));
  EXPECT_EQ(r.sub(2, 3)->size(), 3u);
  EXPECT_EQ((*r.sub(2, 3))[0], 0x03);
  EXPECT_FALSE(r.sub(7, 3));
  EXPECT_FALSE(r.sub(10, 0));
  EXPECT_FALSE(r.sub(1, SIZE_MAX));
}

}  // namespace
}  // namespace sqlite
