/*
 * Pins down the exact strings, memory ranges and errors the machine set-up gives, without running
 * a guest. Boot tests use a fake kernel and a plain byte vector as guest RAM, while share tests
 * work on a temporary host folder. Expected addresses and arguments are mostly spelled out as
 * literals, so a changed constant shows up here.
 */
#include "internal/amd64vm/amd64vm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "internal/base/test_tempdir.h"
#include "internal/linux/boot/amd64/fake_kernel_test_util.h"
#include "internal/virtio/mounted_fs.h"

namespace amd64vm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(BootCommandLineTest, Order) {
  const struct {
    bool dmesg;
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {false, {}, "console=ttyS0,115200n8 nokaslr panic=-1 rdinit=/init"},
      {true, {"a"},
       "earlycon=uart8250,io,0x3f8,115200n8 loglevel=8 console=ttyS0,115200n8 "
       "nokaslr panic=-1 rdinit=/init a"},
      // Blank arguments go; inner blanks stay and split the argument.
      {false, {"", "   ", "x=1 y=2", "\t"},
       "console=ttyS0,115200n8 nokaslr panic=-1 rdinit=/init x=1 y=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(BootCommandLine(c.dmesg, c.extra), c.want);
}

// Tests both sides of the limit: exactly 0xC0000000 bytes gives no high entry, and 0x100000 more
// gives one of that size at 4 GiB. Entries are start, size and type, 1 for RAM and 2 for reserved.
// They leave no gap below 3 GiB: 0x9F000 + 0x61000 = 0x100000.
TEST(E820MapTest, HighMemoryOnlyAbove3GiB) {
  using E = amd64::E820Entry;
  EXPECT_THAT(E820Map(0xC0000000),
              ElementsAre(E{0, 0x9F000, 1}, E{0x9F000, 0x61000, 2}, E{0x100000, 0xC0000000 - 0x100000, 1}));
  EXPECT_THAT(E820Map(0xC0100000),
              ElementsAre(E{0, 0x9F000, 1}, E{0x9F000, 0x61000, 2},
                          E{0x100000, 0xC0000000 - 0x100000, 1}, E{0x100000000, 0x100000, 1}));
}

TEST(PrepareBootTest, WritesCommandLineAndMemorySize) {
  std::vector<uint8_t> mem(32 << 20);
  const auto kernel = amd64::FakeKernel{}.bytes();
  const std::vector<uint8_t> initrd(64, 7);
  // MemoryMB matches the 32 MiB vector, and NumCPUs 0 takes the default.
  BootConfig cfg{32, 0, false, {"tsc=reliable", DeviceArg(kVsockBase, kVsockIRQ)}, {}};
  auto plan = PrepareBoot(mem, kernel, initrd, cfg);
  ASSERT_TRUE(plan) << plan.error().message();
  // RAM starts at guest address 0, so the guest address 0x91000 is also the offset into the
  // vector.
  EXPECT_STREQ(reinterpret_cast<const char*>(mem.data() + 0x91000),
               "console=ttyS0,115200n8 nokaslr panic=-1 rdinit=/init tsc=reliable "
               "virtio_mmio.device=4k@0xd0005000:6");
  // The initial RAM disk sits at the top of the 32 MiB given, the stack below it.
  EXPECT_EQ(plan->StackTopGPA + 0x1000, (uint64_t{32} << 20) - 0x1000);

  // A memory size larger than the memory is the boot protocol's error.
  cfg.MemoryMB = 64;
  EXPECT_FALSE(PrepareBoot(mem, kernel, initrd, cfg));
}

class ShareTest : public ::testing::Test {
 protected:
  // The plain file gives the error cases a path that exists but is no directory.
  void SetUp() override {
    std::ofstream(dir.path() + "/file") << "x";
  }
  base::testing::TempDir dir;
};

// Each row passes the checks before the one it is meant to fail, so the rows follow the order in
// BuildShareMount. The index 2 must turn up in every message.
TEST_F(ShareTest, BuildShareMountErrors) {
  const struct {
    DirectoryShare share;
    std::string want;
  } cases[] = {
      {{"  ", "/data", false}, "share 2: source is required"},
      {{dir.path(), "data", false}, "share 2: mount must be an absolute guest path"},
      {{dir.path() + "/missing", "/data", false}, "share 2: stat source: "},
      {{dir.path() + "/file", "/data", true}, "share 2: source must be a directory"},
  };
  for (const auto& c : cases) {
    auto m = BuildShareMount(2, c.share);
    ASSERT_FALSE(m) << c.want;
    // A substring is enough, because the stat error goes on with the cause reported for the host
    // path.
    EXPECT_THAT(m.error().message(), HasSubstr(c.want));
  }
}

TEST_F(ShareTest, BuildShareMountKeepsMountAndFlag) {
  for (bool writable : {false, true}) {
    // The blanks around the source must be trimmed or the folder would not be found; those around
    // the mount must survive.
    auto m = BuildShareMount(0, {" " + dir.path() + " ", " /data/ ", writable});
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->GuestPath, " /data/ ");
    EXPECT_EQ(m->Writable, writable);
    EXPECT_NE(m->Backend, nullptr);
  }
}

TEST_F(ShareTest, BuildFSDevices) {
  // Without a root the shares are not looked at.
  RunRequest req;
  // This share is wrong twice over, so getting the root's error proves that the root is checked
  // first.
  req.Shares = {{"", "relative", false}};
  auto none = BuildFSDevices(nullptr, req);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "image or rootfs backend is required");

  // A mounted file system without a root will do, as no guest request reaches it.
  req.RootFS = virtio::NewMountedFS(nullptr, {});
  // The first share is valid, so the error has to name index 1.
  req.Shares = {{dir.path(), "/a", false}, {dir.path(), "b", false}};
  auto bad = BuildFSDevices(nullptr, req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "share 1: mount must be an absolute guest path");

  req.Shares.pop_back();
  // Declared before ok, and so destroyed after the device whose Log refers to it.
  std::vector<std::string> trace;
  auto ok = BuildFSDevices([&](std::string_view l) { trace.emplace_back(l); }, req);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->Devices.size(), 1u);
  const auto& dev = *ok->Devices[0];
  EXPECT_EQ(dev.Base, kRootFSBase);
  EXPECT_EQ(dev.IRQ, kRootFSIRQ);
  EXPECT_TRUE(dev.Strict);
  // Set because a trace was passed, whatever the environment says.
  EXPECT_TRUE(dev.Log);
  ASSERT_NE(ok->Mounter, nullptr);
  EXPECT_FALSE(ok->Mounter->AddShare({"/a", nullptr, false}));  // ignored, no backend
  EXPECT_THAT(VirtioFSCommandLineArgs(ok->Devices),
              ElementsAre("virtio_mmio.device=4k@0xd0004000:5"));
}

}  // namespace
}  // namespace amd64vm
