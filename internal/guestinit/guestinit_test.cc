/*
 * Checks that both embedded programs are 64-bit little-endian ELF images for their own machine,
 * that callers get independent copies, and that other architecture names fail with the name quoted
 * in the message.
 */
#include "internal/guestinit/guestinit.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace guestinit {
namespace {

// ELF header bytes: class, data and e_machine.
void expectELF(const std::vector<uint8_t>& image, uint16_t machine) {
  // A 64-bit ELF header takes 64 bytes, so the indexing below stays inside the image; a failed
  // ASSERT leaves this helper before it.
  ASSERT_GT(image.size(), 64u);
  EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "\x7f" "ELF");
  EXPECT_EQ(image[4], 2);  // 64-bit
  EXPECT_EQ(image[5], 1);  // little-endian
  // The machine number is stored low byte first: bytes 0xb7 and 0x00 give 0xb7.
  EXPECT_EQ(image[18] | image[19] << 8, machine);
}

TEST(BuildForArch, EmbeddedCopies) {
  base::Context ctx = base::Context::Background();
  base::Result<std::vector<uint8_t>> amd64 = BuildForArch(ctx, "", "amd64");
  base::Result<std::vector<uint8_t>> arm64 = BuildForArch(ctx, "/cache", "arm64");
  ASSERT_TRUE(amd64);
  ASSERT_TRUE(arm64);
  expectELF(*amd64, 0x3e);
  expectELF(*arm64, 0xb7);
  EXPECT_EQ(amd64->size(), guestInitLinuxAMD64().size());

  // Each call hands out a copy of its own.
  (*amd64)[0] = 0;
  base::Result<std::vector<uint8_t>> again = BuildForArch(ctx, "", "amd64");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], 0x7f);
}

// Matching is exact, so other case and common aliases are refused.
TEST(BuildForArch, OtherNamesAreNotEmbedded) {
  for (const char* arch : {"AMD64", "x86_64", "aarch64", "", "arm"}) {
    base::Result<std::vector<uint8_t>> got = BuildForArch(base::Context::Background(), "", arch);
    ASSERT_FALSE(got) << arch;
    EXPECT_EQ(got.error().message(), base::Sprintf("guest init payload for %q is not embedded", arch));
  }
}

}  // namespace
}  // namespace guestinit
