#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// One input through the three rules: each keeps what the others cut.
TEST(TrimTest, EachRuleCutsItsOwnWhiteSpace) {
  const struct {
    const char* in;
    const char* unicode;
    const char* ascii;
    const char* blanks;
  } cases[] = {
      {"  data/x/ \t\n", "data/x/", "data/x/", "data/x/ \t\n"},
      {"\xc2\xa0/a\xe3\x80\x80", "/a", "\xc2\xa0/a\xe3\x80\x80", "\xc2\xa0/a\xe3\x80\x80"},
      {"\xe2\x80\xa8\r\v/a b\xc2\x85", "/a b", "\xe2\x80\xa8\r\v/a b\xc2\x85", "\xe2\x80\xa8\r\v/a b\xc2\x85"},
      {"\r\n\t v \v\f", "v", "v", "\r\n\t v \v\f"},
      {"\t x y \t", "x y", "x y", "x y"},
      {" \t ", "", "", ""},
      {"", "", "", ""},
      // A lone lead byte of a space's encoding is not white space.
      {"\xe2\x80/a", "\xe2\x80/a", "\xe2\x80/a", "\xe2\x80/a"},
      {"/a\xe2\x80", "/a\xe2\x80", "/a\xe2\x80", "/a\xe2\x80"},
      // Nor is a stray continuation byte before a space.
      {"/a\x80\xc2\xa0", "/a\x80", "/a\x80\xc2\xa0", "/a\x80\xc2\xa0"},
      // Every Unicode space, first and last.
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9fz\xe2\x80\x85", "z",
       "\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9fz\xe2\x80\x85",
       "\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9fz\xe2\x80\x85"},
      // U+200B (zero width) is not white space.
      {"\xe2\x80\x8bz", "\xe2\x80\x8bz", "\xe2\x80\x8bz", "\xe2\x80\x8bz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.unicode) << c.in;
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimBlanks(c.in), c.blanks) << c.in;
  }
}

}  // namespace
}  // namespace base
