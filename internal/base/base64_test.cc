/*
 * Runs the encoder and the decoder against fixed pairs of bytes and text, then gives the decoder
 * malformed text and text with line breaks. Error messages are compared whole, so the reported
 * position is part of what is tested.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, RoundTripsEveryTailLength) {
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    Result<std::vector<uint8_t>> d = Base64Decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded << ": " << d.error().message();
    EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
  }
}

TEST(Base64Test, RefusesMalformedText) {
  // Text that just stops is reported at the start of its last quantum, so "Zg=" gives 0. A
  // character out of place is reported where it stands, so "Z===" gives 1.
  const struct {
    std::string text, message;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"Zm9v_A==", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    Result<std::vector<uint8_t>> d = Base64Decode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.message) << c.text;
  }
}

TEST(Base64Test, SkipsLineBreaks) {
  // Breaks between quanta and at the end add nothing to the output.
  Result<std::vector<uint8_t>> d = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), "foobar");
}

}  // namespace
}  // namespace base
