/*
 * Runs the mounted file system over real folders in a temporary directory, so that what the guest
 * does can be checked on the host. Each test starts from the layout SetUp makes, walks down from
 * node 1 with at, and passes the node IDs it gets to be_. Results are then read back through
 * base_, past the file system under test. The tests cover renames under nodes still in use, links
 * that lead outside, refused changes on the read-only share and the writeback setting.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/test_tempdir.h"
#include "internal/imagefs/testtree.h"
#include "internal/virtio/bytes_test.h"
#include "internal/virtio/image_fs.h"
#include "internal/virtio/mounted_fs.h"
#include "internal/virtio/passthrough.h"

namespace virtio {
namespace {

using base::testing::WriteFile;
using base::testing::ReadFile;
using testing::bytes;
namespace fs = std::filesystem;

// An image root with /work and /data mounted as the VM platform mounts host
// folders: <tmp>/rw writable through the passthrough, <tmp>/ro read-only
// through the image backend. Both hold links that point outside.
class SharesTest : public ::testing::Test {
 protected:
  // First, so that it goes last, after everything that holds files in it.
  base::testing::TempDir tmp_;

  void SetUp() override {
    base_ = tmp_.path();
    fs::create_directories(base_ / "rw" / "d" / "sub");
    fs::create_directories(base_ / "ro");
    fs::create_directories(base_ / "outside");
    WriteFile(base_ / "outside" / "secret", "secret");
    WriteFile(base_ / "rw" / "d" / "sub" / "f", "rw file");
    WriteFile(base_ / "ro" / "r", "ro file");
    ASSERT_EQ(mkfifo((base_ / "ro" / "fifo").c_str(), 0600), 0);
    fs::create_symlink("../outside", base_ / "rw" / "out");
    fs::create_symlink("../outside", base_ / "ro" / "out");
    auto tree = std::make_shared<imagefs::testtree::MemDir>();
    tree->Dir("etc");
    rw_ = NewPassthroughFS((base_ / "rw").string(), nullptr);
    be_ = NewMountedFS(NewImageFS(tree, ""),
                       {{"/work", rw_, true},
                        {"/data", NewImageFS(imagefs::NewHostFS((base_ / "ro").string(), nullptr),
                                             (base_ / "ro").string()),
                         false}});
  }
  EntryReply at(uint64_t parent, std::string_view name) { return be_->Lookup(parent, name); }

  fs::path base_;
  std::shared_ptr<FSBackend> rw_;
  std::shared_ptr<MountedFS> be_;
};

TEST_F(SharesTest, WritableShareReachesTheHostAndKeepsRenamedChildren) {
  uint64_t work = at(1, "work").NodeID;
  uint64_t d = at(work, "d").NodeID;
  uint64_t sub = at(d, "sub").NodeID;
  uint64_t f = at(sub, "f").NodeID;
  OpenReply h = be_->Open(f, kLinuxORdwr);
  ASSERT_EQ(h.Code, 0);
  // Two bytes written at offset 0 leave the other five of "rw file" in place, so the size stays 7.
  ASSERT_EQ(be_->Write(f, h.Handle, 0, bytes("RW"), 0).Code, 0);
  EXPECT_EQ(ReadFile(base_ / "rw" / "d" / "sub" / "f"), "RW file");

  ASSERT_EQ(be_->Rename(work, "d", work, "e", 0), 0);
  EXPECT_TRUE(fs::exists(base_ / "rw" / "e" / "sub" / "f"));
  AttrReply a = be_->GetAttr(f);
  ASSERT_EQ(a.Code, 0);
  EXPECT_EQ(a.Attr.Size, 7u);
  // The new path must lead to the ID handed out before the rename, as f and sub are still in use.
  EXPECT_EQ(at(at(at(work, "e").NodeID, "sub").NodeID, "f").NodeID, f);
  ASSERT_EQ(be_->Mkdir(sub, "made", 0755).Code, 0);
  EXPECT_TRUE(fs::is_directory(base_ / "rw" / "e" / "sub" / "made"));

  // Looking up out gives the link's own node; going on through it fails with ELOOP.
  EXPECT_EQ(at(at(work, "out").NodeID, "secret").Code, -kLinuxELOOP);
  EXPECT_EQ(be_->Create(work, "x\\y", 1, 0644).Code, -kLinuxEINVAL);
  // Node 1 belongs to the root image, so this rename would cross backends.
  EXPECT_EQ(be_->Rename(work, "e", 1, "e", 0), -kLinuxEXDEV);
  EXPECT_EQ(ReadFile(base_ / "outside" / "secret"), "secret");
}

TEST_F(SharesTest, ReadOnlyShareRefusesChanges) {
  uint64_t data = at(1, "data").NodeID;
  uint64_t r = at(data, "r").NodeID;
  EXPECT_EQ(be_->Open(r, kLinuxOWronly).Code, -kLinuxEROFS);
  EXPECT_EQ(be_->Create(data, "n", 1, 0644).Code, -kLinuxEROFS);
  EXPECT_EQ(be_->Unlink(data, "r"), -kLinuxEROFS);
  OpenReply h = be_->Open(r, 0);
  DataReply got = be_->Read(r, h.Handle, 0, 100);
  EXPECT_EQ(std::string(got.Data.begin(), got.Data.end()), "ro file");
  // The image backend answers ENOENT here where the passthrough answers ELOOP.
  EXPECT_EQ(at(at(data, "out").NodeID, "secret").Code, -kLinuxENOENT);
  // 0100600 is the regular file type with mode 0600, so the fifo is not shown as a fifo.
  EXPECT_EQ(at(data, "fifo").Attr.Mode, 0100600u);
  EXPECT_EQ(be_->StatFS(data).Code, 0);
  EXPECT_EQ(ReadFile(base_ / "ro" / "r"), "ro file");
}

TEST_F(SharesTest, WritebackSettingReachesShares) {
  be_->SetWritebackCache(true);
  uint64_t f = at(at(at(at(1, "work").NodeID, "d").NodeID, "sub").NodeID, "f").NodeID;
  // With the writeback cache a write-only open reads too.
  OpenReply wo = be_->Open(f, kLinuxOWronly);
  ASSERT_EQ(wo.Code, 0);
  EXPECT_EQ(be_->Read(f, wo.Handle, 0, 2).Code, 0);

  // A share added later gets the setting before it is visible.
  fs::create_directories(base_ / "late");
  WriteFile(base_ / "late" / "l", "late");
  auto late = NewPassthroughFS((base_ / "late").string(), nullptr);
  // AddShare returns an error that tests true on failure, so false means the share is mounted.
  ASSERT_FALSE(be_->AddShare({"/late", late, true}));
  uint64_t l = at(at(1, "late").NodeID, "l").NodeID;
  OpenReply lo = be_->Open(l, kLinuxOWronly | kLinuxOAPPEND);
  ASSERT_EQ(lo.Code, 0);
  EXPECT_EQ(be_->Read(l, lo.Handle, 0, 4).Code, 0);
  // O_APPEND was asked for, but under the writeback cache the given offset counts: five bytes at 0
  // turn "late" into "late!". An appending handle would leave "latelate!".
  ASSERT_EQ(be_->Write(l, lo.Handle, 0, bytes("late!"), 0).Code, 0);
  EXPECT_EQ(ReadFile(base_ / "late" / "l"), "late!");
}

}  // namespace
}  // namespace virtio
