#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/random.h"
#include "internal/base/sha256.h"

namespace base {
namespace {

TEST(Sha256Test, KnownVectors) {
  struct Case {
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.want) << "input of " << c.input.size() << " bytes";
  }
}

TEST(Sha256Test, IncrementalMatchesOneShot) {
  const std::string data(1000000, 'a');
  const std::vector<uint8_t> bytes(data.begin(), data.end());
  // Pieces that end inside, on and across 64-byte block edges.
  const size_t pieces[] = {1, 63, 64, 65, 127, 1000, 4096, 55, 56, 57};
  Sha256 h;
  size_t at = 0;
  for (int i = 0; at < data.size(); ++i) {
    size_t n = std::min(pieces[i % std::size(pieces)], data.size() - at);
    switch (i % 3) {
      case 0:
        h.Update(std::string_view(data).substr(at, n));
        break;
      case 1:
        h.Update(std::span<const uint8_t>(bytes).subspan(at, n));
        break;
      default:
        h.Update(bytes.data() + at, n);
        break;
    }
    at += n;
  }
  h.Update(std::string_view());
  EXPECT_EQ(HexDigest(h.Finish()), Sha256Hex(data));

  // Finish starts the hasher over.
  h.Update("abc");
  EXPECT_EQ(HexDigest(h.Finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, HexDigestIsLowerCase) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexDigest(bytes), "000fa0ff");
}

TEST(RandomTest, FillsLargeBuffers) {
  // Larger than one getrandom call returns, so short reads must be resumed.
  constexpr size_t kSize = 40 << 20;
  constexpr size_t kBlock = 4096;
  std::vector<uint8_t> a(kSize), b(kSize);
  ASSERT_FALSE(FillRandom(a));
  ASSERT_FALSE(FillRandom(b));
  EXPECT_NE(a, b);
  // A block of zero bytes means a part was never written.
  for (size_t off = 0; off < kSize; off += kBlock) {
    auto block = std::span<const uint8_t>(a).subspan(off, kBlock);
    ASSERT_TRUE(std::any_of(block.begin(), block.end(), [](uint8_t v) { return v != 0; }))
        << "zero block at " << off;
  }
  EXPECT_FALSE(FillRandom({}));
}

}  // namespace
}  // namespace base
