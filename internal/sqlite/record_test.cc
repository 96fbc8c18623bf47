/*
 * Feeds hand-built payloads to decodeRecord and compares the row and the error text with what each
 * case expects. A well-formed payload starts with the header length, which counts its own byte,
 * followed by the serial types and then the values. An empty err marks a case that must succeed,
 * and the row is compared only then.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/sqlite/btree.h"

namespace sqlite {
namespace {

TEST(RecordTest, Decode) {
  using Bytes = std::vector<uint8_t>;
  const Bytes ff8(8, 0xff);
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Bytes payload;
    Row want;
    std::string err;
  };
  // For the huge text, nine 0xff bytes form one varint of 2^64 - 1, an odd type, so its length
  // comes to 2^63 - 7 and has to fail the bounds check without wrapping. The integer past the
  // payload is reported as value 1 because the constant 0 before it is already in the row.
  const Case cases[] = {
      {"null", {0x02, 0x00}, {std::monostate{}}, ""},
      {"int8 sign-extends", {0x02, 0x01, 0xff}, {int64_t{-1}}, ""},
      {"int16 sign-extends", {0x02, 0x02, 0xff, 0xfe}, {int64_t{-2}}, ""},
      {"int24", {0x02, 0x03, 0x80, 0x00, 0x00}, {int64_t{-8388608}}, ""},
      {"int32", {0x02, 0x04, 0x7f, 0xff, 0xff, 0xff}, {int64_t{2147483647}}, ""},
      {"int48", {0x02, 0x05, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, {int64_t{-2}}, ""},
      {"int64 all ones", cat({0x02, 0x06}, ff8), {int64_t{-1}}, ""},
      {"int64 max", {0x02, 0x06, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {INT64_MAX}, ""},
      {"0 and 1 take no bytes", {0x04, 0x08, 0x09, 0x01, 0x05},
       {int64_t{0}, int64_t{1}, int64_t{5}}, ""},
      {"empty blob and text", {0x03, 0x0c, 0x0d}, {Blob{}, std::string()}, ""},
      {"text then blob", {0x03, 0x13, 0x10, 'a', 'b', 'c', 0xde, 0xad},
       {std::string("abc"), Blob{0xde, 0xad}}, ""},
      {"text is the stored bytes", {0x02, 0x11, 0xff, 0x00}, {std::string("\xff\0", 2)}, ""},
      {"no columns", {0x01}, {}, ""},
      {"real refused after a good value", cat({0x03, 0x01, 0x07, 0x05}, ff8), {},
       "unknown value type: 7"},
      {"serial type 10", {0x02, 0x0a}, {}, "unknown value type: 10"},
      {"serial type 11", {0x02, 0x0b}, {}, "unknown value type: 11"},
      {"empty payload", {}, {}, "[outer] overflow reading page"},
      {"header length cut off", {0x80}, {}, "[outer] overflow reading page"},
      {"header longer than payload", {0x05, 0x01}, {}, "hdrLen is longer than the payload 5 > 2"},
      {"serial type cut off", {0x03, 0x01, 0x81}, {}, "[inner] overflow reading page"},
      {"integer past the payload", {0x03, 0x08, 0x04, 0x00, 0x01}, {},
       "value 1 runs past the payload"},
      {"text past the payload", {0x02, 0x17, 'a'}, {}, "value 0 runs past the payload"},
      {"huge text length", cat({0x0a}, cat(ff8, {0xff})), {}, "value 0 runs past the payload"},
  };
  for (const Case& c : cases) {
    // The leftover value shows that decodeRecord clears the row; without that it would stay in
    // front of the decoded values.
    Row row = {std::string("left over")};
    base::Error err = detail::decodeRecord(c.payload, row);
    EXPECT_EQ(err.message(), c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(row, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace sqlite
