/*
 * Builds small SIF and bare SquashFS images byte by byte, writes them to a temporary directory and
 * checks what Open reports about them. The image tests start from makeSIF or a plain buffer, then
 * overwrite chosen bytes before the fixture stores the file, so each one differs from a good image
 * in a known place. The other tests hand crafted bytes or files straight to the parsing, scanning
 * and reading helpers. Expected offsets are absolute file positions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "internal/simg/sif.h"
#include "internal/simg/test_util.h"

namespace simg {
namespace {

// Stores v little-endian, low byte first. Nothing checks the range or grows b, so the caller must
// leave 8 bytes from at.
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Copies the characters without a terminating zero; the byte after them keeps its old value.
void putText(std::vector<uint8_t>& b, size_t at, std::string_view s) { std::memcpy(b.data() + at, s.data(), s.size()); }

struct Object {
  uint32_t type;
  uint64_t offset, size;
};

// A SIF file laid out as the published format has it: header, slots from
// 4096, data from dataOffset.
std::vector<uint8_t> makeSIF(const std::vector<Object>& objects, uint64_t total, std::string_view arch = "02",
                             uint64_t slots = 48, uint64_t dataOffset = 32176) {
  // total must be at least 128 for the header writes below and no less than dataOffset, or the
  // length stored at 120 wraps.
  std::vector<uint8_t> b(total);
  putText(b, 0, "#!/usr/bin/env run-singularity\n");
  putText(b, 32, "SIF_MAGIC");
  putText(b, 42, "01");
  putText(b, 45, arch);
  put64(b, 64, 1700000000);
  put64(b, 72, 1700000001);
  put64(b, 80, slots - objects.size());
  put64(b, 88, slots);
  put64(b, 96, 4096);
  put64(b, 104, slots * sifDescriptorSize);
  put64(b, 112, dataOffset);
  put64(b, 120, total - dataOffset);
  for (size_t i = 0; i < objects.size(); ++i) {
    size_t at = 4096 + i * sifDescriptorSize;
    // A slot that does not fit is dropped while the header still claims it, which lets a test
    // describe a truncated table.
    if (at + sifDescriptorSize > b.size()) break;
    put32(b, at, objects[i].type);
    b[at + 4] = 1;
    // Indexes start at 1, so objects[0] is reported with Index 1.
    put32(b, at + 5, static_cast<uint32_t>(i + 1));
    put64(b, at + 17, objects[i].offset);
    put64(b, at + 25, objects[i].size);
    // Kept different from the size so that mixing up the two fields shows: a size of 13 gives 113
    // here.
    put64(b, at + 33, objects[i].size + 100);
    put64(b, at + 41, 1700000000);  // times and ids are noise to the scan
    put64(b, at + 49, 1700000000);
  }
  return b;
}

class SIFOpen : public ::testing::Test {
 protected:
  std::string write(const std::vector<uint8_t>& b) {
    // The counter gives each image its own name, so a test can write several without replacing an
    // earlier one.
    std::string p = dir_.Path("f" + std::to_string(n_++));
    testutil::WriteFile(p, b);
    return p;
  }
  testutil::TempDir dir_;
  int n_ = 0;
};

TEST_F(SIFOpen, FindsTheSquashFSObjectByItsDescriptor) {
  auto b = makeSIF({{0x4001, 32176, 13}, {0x4004, 36864, 4096}}, 40960);
  putText(b, 36864, "hsqs");
  // A stray magic in an earlier object must not win over the descriptor.
  putText(b, 32180, "hsqs");
  auto f = Open(write(b));
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(f->SIF);
  EXPECT_EQ(f->SIF->VersionMajor, "01");
  EXPECT_EQ(f->SIF->CreatedAt, 1700000000);
  EXPECT_EQ(f->SIF->DataOffset, 32176u);
  EXPECT_EQ(f->SIFArch(), "amd64");
  ASSERT_EQ(f->Descriptors.size(), 2u);
  EXPECT_EQ(f->Descriptors[0], (SIFDescriptor{1, 0x4001, 32176, 13, 113}));
  EXPECT_EQ(f->SquashFSOffset, 36864);
  ASSERT_TRUE(f->SquashFSDescriptor);
  EXPECT_EQ(f->SquashFSDescriptor->Index, 2);
  EXPECT_EQ(f->Size, 40960u);
  // An error tests false when there is none, so both the first and the repeated Close must
  // succeed.
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->Close());
}

TEST_F(SIFOpen, ScansWhenNoDescriptorLeadsToTheMagic) {
  auto b = makeSIF({{0x4004, 36864, 4096}}, 40960);
  // Wipes the only descriptor but leaves the header valid, so Open still sees a SIF and has to
  // search for the magic.
  std::fill(b.begin() + 4096, b.begin() + 4096 + sifDescriptorSize, 0);
  // Away from the wiped descriptor's 36864, so this offset can only come from the scan.
  putText(b, 37000, "hsqs");
  auto f = Open(write(b));
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_TRUE(f->Descriptors.empty());
  EXPECT_EQ(f->SquashFSOffset, 37000);
  EXPECT_FALSE(f->SquashFSDescriptor);
}

TEST_F(SIFOpen, BareSquashFS) {
  std::vector<uint8_t> b(8192);
  putText(b, 0, "hsqs");
  auto f = Open(write(b));
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_FALSE(f->SIF);
  EXPECT_TRUE(f->Descriptors.empty());
  EXPECT_EQ(f->SquashFSOffset, 0);
  EXPECT_EQ(f->SIFArch(), "");
}

TEST_F(SIFOpen, Failures) {
  // One byte short of 4096: the open fails even though the magic is at offset 0.
  std::vector<uint8_t> small(4095);
  putText(small, 0, "hsqs");
  auto f = Open(write(small));
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(base::Is(f.error(), base::ErrUnexpectedEOF)) << f.error().message();

  EXPECT_TRUE(base::Is(Open(write({})).error(), base::ErrEOF));
  EXPECT_TRUE(base::Is(Open(dir_.Path("missing")).error(), base::ErrNotExist));

  // Every byte matches the first letter of the magic, but the whole magic never occurs.
  std::vector<uint8_t> none(8192, 'h');
  EXPECT_EQ(Open(write(none)).error().message(), "could not locate embedded squashfs");

  auto badMagic = makeSIF({}, 40960);
  // Byte 41 lies between the nine-letter magic at 32 and the version at 42, and must be zero.
  badMagic[41] = 'X';
  EXPECT_EQ(Open(write(badMagic)).error().message(), "invalid SIF magic \"SIF_MAGICX\"");

  // A descriptor whose object starts within the last three bytes: the probe
  // cannot read the magic, and that fails the open.
  auto tail = makeSIF({{0x4004, 40958, 2}}, 40960);
  EXPECT_TRUE(base::Is(Open(write(tail)).error(), base::ErrUnexpectedEOF));
}

TEST_F(SIFOpen, ReadsOnlyTheSlotsInsideTheFile) {
  // 8 slots claimed, room for 2 whole ones.
  auto b = makeSIF({{0x4004, 5300, 100}, {0x4001, 5200, 50}}, 4096 + 2 * sifDescriptorSize + 300, "04", 8, 5200);
  putText(b, 5300, "hsqs");
  auto f = Open(write(b));
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_EQ(f->Descriptors.size(), 2u);
  EXPECT_EQ(f->Descriptors[0].Offset, 5200u);  // sorted by offset
  // Sorting moves the object at 5300 to second place, but it keeps the Index of its slot.
  EXPECT_EQ(f->Descriptors[1].Index, 1);
  EXPECT_EQ(f->SquashFSOffset, 5300);
  EXPECT_EQ(f->SIFArch(), "arm64");
}

TEST(SIFArch, Codes) {
  struct Case {
    std::string code, want;
  } cases[] = {{"01", "386"},     {"02", "amd64"},   {"04\x01", "arm64"}, {"06", "ppc64le"}, {"10", "mips64le"},
               {"12", "riscv64"}, {"00", ""},        {"13", ""},          {"2", ""},         {"ab", ""}};
  for (const Case& c : cases) {
    std::vector<uint8_t> code(c.code.begin(), c.code.end());
    // Pads short codes with zeros to three bytes. "04\x01" already has three, and its nonzero last
    // byte must not change the result.
    code.resize(3, 0);
    EXPECT_EQ(decodeSIFArch(code), c.want) << c.code;
  }
}

// The slot is filled step by step, so each call also sees the candidates written before it.
TEST(InferDescriptor, TakesTheSmallestPlausibleOffset) {
  std::vector<uint8_t> slot(sifDescriptorSize);
  EXPECT_FALSE(inferDescriptor(1, slot, 1 << 20, 4096));  // empty slot
  put32(slot, 0, 0x4004);
  EXPECT_FALSE(inferDescriptor(1, slot, 1 << 20, 4096));  // nothing plausible
  // A candidate is three consecutive 64-bit words: offset, size and padded size.
  put64(slot, 100, 9000);  // (9000, 500, 600)
  put64(slot, 108, 500);
  put64(slot, 116, 600);
  put64(slot, 200, 5000);  // (5000, 500, 400): padded below size
  put64(slot, 208, 500);
  put64(slot, 216, 400);
  put64(slot, 300, 1000);  // below the data offset
  put64(slot, 308, 10);
  put64(slot, 316, 10);
  put64(slot, 400, 6000);  // (6000, 1 << 20, ...): past the end
  put64(slot, 408, 1 << 20);
  put64(slot, 416, 1 << 20);
  auto d = inferDescriptor(3, slot, 1 << 20, 4096);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (SIFDescriptor{3, 0x4004, 9000, 500, 600}));
  // An overflowing offset plus size is not plausible.
  put64(slot, 500, 8000);
  // 8000 plus this size wraps to 3999, which would pass a plain comparison with the file size and
  // let 8000 beat 9000.
  put64(slot, 508, ~uint64_t{0} - 4000);
  put64(slot, 516, ~uint64_t{0});
  EXPECT_EQ(inferDescriptor(3, slot, 1 << 20, 4096)->Offset, 9000u);
}

TEST_F(SIFOpen, ScanFindsAMagicAcrossChunks) {
  // The magic straddles the 1 MiB mark, ends on it, starts on it, and lies 7 bytes past 2 MiB.
  for (int64_t at : {int64_t{(1 << 20) - 2}, int64_t{(1 << 20) - 4}, int64_t{1 << 20}, int64_t{(2 << 20) + 7}}) {
    std::vector<uint8_t> b((3 << 20), 'x');
    putText(b, static_cast<size_t>(at), "hsqs");
    auto img = OpenImageFile(write(b));
    ASSERT_TRUE(img.ok());
    auto got = scanForMagic(**img, 0, "hsqs");
    ASSERT_TRUE(got.ok()) << at;
    EXPECT_EQ(*got, at);
    // Starting one byte later skips the only match, so the scan runs to the end and reports
    // ErrEOF.
    got = scanForMagic(**img, at + 1, "hsqs");
    EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
  }
}

TEST(ReadHelpers, LengthsAndText) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("f"), std::vector<uint8_t>(10, 'a'));
  auto img = OpenImageFile(dir.Path("f"));
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(readAtMost(**img, 0, -1).error().message(), "negative read length");
  // Bytes 2 to 9 end exactly at the end of the file. One more byte is an unexpected end, while
  // starting at 10 is a plain EOF.
  EXPECT_EQ(readAtMost(**img, 2, 8)->size(), 8u);
  EXPECT_TRUE(base::Is(readAtMost(**img, 2, 9).error(), base::ErrUnexpectedEOF));
  EXPECT_TRUE(base::Is(readAtMost(**img, 10, 1).error(), base::ErrEOF));
  // A length far past the file is refused without being allocated.
  EXPECT_TRUE(base::Is(readExact(**img, 5, uint64_t{1} << 62).error(), base::ErrUnexpectedEOF));

  // The text stops at the zero byte, so x is ignored, and the spaces on both sides are trimmed.
  const uint8_t text[] = {' ', 'S', 'I', 'F', ' ', 0, 'x'};
  EXPECT_EQ(trimCString(text), "SIF");
}

}  // namespace
}  // namespace simg
