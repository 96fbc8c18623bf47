// Debian's cloud and generic kernels, as the boot protocol places them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "internal/base/le.h"
#include "internal/linux/boot/amd64/amd64.h"
#include "internal/linux/boot/amd64/fake_kernel_test_util.h"
#include "internal/linux/test_util.h"

namespace amd64 {
namespace {

// Holds the kernel file of the flavour under test and the guest RAM of the latest ram call.
class KernelTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Fetched and read once per flavour for the whole program.
    static std::map<std::string, std::vector<uint8_t>> files;
    std::vector<uint8_t>& file = files[GetParam()];
    // A failed fetch leaves the entry empty, so the next test tries again. The failed assertion
    // also ends SetUp, and the test body is then skipped.
    if (file.empty()) {
      const std::string path = linuxtest::kernelImage(GetParam());
      ASSERT_FALSE(path.empty());
      file = linuxtest::readFile(path);
    }
    ASSERT_GT(file.size(), 1u << 20);
    // Points into the static map, whose elements stay in place when the other flavour is added.
    file_ = file;
  }
  // Guest RAM left uninitialised: only what the boot writes is touched.
  std::span<uint8_t> ram(uint64_t size) {
    // Frees the buffer of an earlier call, so spans from that call must no longer be used.
    buf_.reset(new uint8_t[size]);
    return {buf_.get(), size};
  }
  std::span<const uint8_t> file_;  // held by the cache in SetUp
  std::unique_ptr<uint8_t[]> buf_;
};

TEST_P(KernelTest, HeaderAsTheFileHasIt) {
  BytesReaderAt r(file_);
  base::Result<KernelImage> k = LoadBzImage(&r, static_cast<int64_t>(file_.size()));
  ASSERT_TRUE(k) << k.error().message();
  const SetupHeader& h = k->Header;
  const std::span<const uint8_t> f(file_);
  EXPECT_EQ(h.ProtocolVersion, base::GetLE<uint16_t>(f, 0x206));
  EXPECT_GE(h.ProtocolVersion, 0x20C);  // 64-bit entry and the extended fields exist from 2.12
  EXPECT_EQ(h.SetupSectors, f[0x1F1]);
  // Holds only for a nonzero sector count, since the loader turns 0 into 4.
  EXPECT_EQ(k->PayloadOffset, (f[0x1F1] + 1u) * 512);
  EXPECT_EQ(h.LoadFlags & 1, 1);
  EXPECT_EQ(h.RelocatableKernel, 1);
  EXPECT_EQ(h.XLoadFlags & 1, 1);
  EXPECT_EQ(h.KernelAlignment, 0x200000u);
  EXPECT_EQ(h.PrefAddress, 0x1000000u);
  EXPECT_EQ(h.InitrdAddrMax, 0x7FFFFFFFu);
  EXPECT_EQ(h.CmdlineSize, 2047u);
  EXPECT_GT(h.InitSize, file_.size() - k->PayloadOffset);  // decompression needs more than the file
  // Seventeen bytes from 0x1F1 up to 0x202, plus the length stored in byte 0x201.
  EXPECT_EQ(k->HeaderBytes.size(), 0x202u + f[0x201] - 0x1F1);
}

TEST_P(KernelTest, PlacedInDefaultGuest) {
  BytesReaderAt r(file_);
  const KernelImage k = *LoadBzImage(&r, static_cast<int64_t>(file_.size()));
  const uint64_t memSize = 512 * MiB;
  std::span<uint8_t> mem = ram(memSize);
  // Not a multiple of the page size, so aligning the address leaves a gap between the initrd and
  // the end of RAM.
  std::vector<uint8_t> initrd(3 * MiB + 123);
  for (size_t i = 0; i < initrd.size(); ++i) initrd[i] = static_cast<uint8_t>(i * 13);
  BootOptions o;
  o.Cmdline = std::string(k.Header.CmdlineSize, 'x');  // exactly the limit
  o.Initrd = initrd;
  base::Result<BootPlan> plan = PrepareBoot(mem, file_, o);
  ASSERT_TRUE(plan) << plan.error().message();

  EXPECT_EQ(plan->LoadAddr, 0x1000000u);
  EXPECT_EQ(plan->EntryGPA, 0x1000200u);
  const size_t payload = file_.size() - k.PayloadOffset;
  EXPECT_EQ(std::memcmp(mem.data() + plan->LoadAddr, file_.data() + k.PayloadOffset, payload), 0);

  const uint32_t initrdAddr = base::GetLE<uint32_t>(mem, kZeroPageGPA + 0x218);
  EXPECT_EQ(base::GetLE<uint32_t>(mem, kZeroPageGPA + 0x21C), initrd.size());
  EXPECT_EQ(initrdAddr % 4096, 0u);
  // InitrdAddrMax is the last permitted address; widening it first keeps the + 1 from wrapping in
  // 32 bits.
  EXPECT_LE(initrdAddr + initrd.size(), uint64_t{k.Header.InitrdAddrMax} + 1);
  EXPECT_LE(initrdAddr + initrd.size(), memSize);
  // Less than a page is left above the initrd, which together with the alignment allows just one
  // address.
  EXPECT_GT(initrdAddr + initrd.size() + 4096, memSize);  // at the top
  // While starting, the kernel takes up the larger of its payload and InitSize, and the initrd has
  // to lie beyond both.
  EXPECT_GE(initrdAddr, plan->LoadAddr + std::max<uint64_t>(payload, k.Header.InitSize));
  EXPECT_EQ(std::memcmp(mem.data() + initrdAddr, initrd.data(), initrd.size()), 0);
  EXPECT_EQ(plan->StackTopGPA, initrdAddr - 0x1000u);

  EXPECT_EQ(base::GetLE<uint32_t>(mem, kZeroPageGPA + 0x228), 0x91000u);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(mem.data() + 0x91000)), k.Header.CmdlineSize);
  EXPECT_EQ(base::GetLE<uint16_t>(mem, kZeroPageGPA + 0x206), k.Header.ProtocolVersion);
  EXPECT_EQ(base::GetLE<uint64_t>(mem, kZeroPageGPA + 0x070), kRSDPGPA);
  EXPECT_EQ(std::memcmp(mem.data() + kRSDPGPA, "RSD PTR ", 8), 0);

  // One character over the limit. The ram call below releases the first guest's memory, so mem is
  // dead after it.
  o.Cmdline.push_back('x');
  plan = PrepareBoot(ram(memSize), file_, o);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "command line length 2048 exceeds kernel limit 2047");
}

TEST_P(KernelTest, RAMTooSmallForKernelAndInitrd) {
  BytesReaderAt r(file_);
  const KernelImage k = *LoadBzImage(&r, static_cast<int64_t>(file_.size()));
  const uint64_t kernelEnd = 0x1000000 + std::max<uint64_t>(file_.size() - k.PayloadOffset, k.Header.InitSize);
  const std::vector<uint8_t> initrd(4 * MiB, 1);
  BootOptions o;
  o.Initrd = initrd;
  // Leaves more than 1 and at most 2 MiB above the kernel, wherever kernelEnd falls within its
  // MiB: too little for the 4 MiB initrd. With 4 MiB added below, more than 5 MiB are free.
  const uint64_t tight = (kernelEnd + 2 * MiB) & ~(MiB - 1);
  base::Result<BootPlan> plan = PrepareBoot(ram(tight), file_, o);
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("guest RAM too small for kernel and initrd"), std::string::npos)
      << plan.error().message();
  EXPECT_TRUE(PrepareBoot(ram(tight + 4 * MiB), file_, o)) << "with 4 MiB more it fits";
}

// The name serves both as the argument to kernelImage and as the key of the file cache.
INSTANTIATE_TEST_SUITE_P(Debian, KernelTest, ::testing::Values("cloud", "generic"));

}  // namespace
}  // namespace amd64
