/*
 * Builds a real folder on disk with awkward entries, puts the in-memory view over it, and checks
 * both sides of the boundary. One test looks at how host files, a FIFO, a symlink and an odd name
 * appear through the view. The other changes things through the view, then reads the host folder
 * directly to see that it stayed as it was. Each test gets its own folder and backend from SetUp,
 * and node 1 is the root in every call.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/test_tempdir.h"
#include "internal/virtio/image_fs.h"
#include "internal/virtio/fuse_wire.h"

namespace virtio {
namespace {

using base::testing::WriteFile;
using base::testing::ReadFile;
namespace fs = std::filesystem;

// A read-only share as the VM platform builds it: the image backend over the
// host-folder tree of <tmp>/share, whose changes stay in memory.
class ImageOverHostTest : public ::testing::Test {
 protected:
  // First, so that it goes last, after everything that holds files in it.
  base::testing::TempDir tmp_;

  void SetUp() override {
    base_ = tmp_.path();
    share_ = base_ / "share";
    fs::create_directories(share_ / "bin");
    fs::create_directories(base_ / "outside");
    WriteFile(base_ / "outside" / "secret", "secret");
    WriteFile(share_ / "bin" / "sh", "#!/bin/sh");
    // chmod ignores the umask, so the setuid bit and 0755 are exact on disk.
    ASSERT_EQ(chmod((share_ / "bin" / "sh").c_str(), 04755), 0);
    ASSERT_EQ(mkfifo((share_ / "fifo").c_str(), 0644), 0);
    WriteFile(share_ / "a\\b", "x");
    fs::create_symlink("../outside", share_ / "out");
    be_ = NewImageFS(imagefs::NewHostFS(share_.string(), nullptr), share_.string());
  }
  fs::path base_, share_;
  std::shared_ptr<FSBackend> be_;
};

TEST_F(ImageOverHostTest, HostKindsAndLinks) {
  uint64_t bin = be_->Lookup(1, "bin").NodeID;
  EntryReply sh = be_->Lookup(bin, "sh");
  ASSERT_EQ(sh.Code, 0);
  // 0100000 marks a regular file and 04755 is the mode set on the host, so setuid survives.
  EXPECT_EQ(sh.Attr.Mode, 0104755u);

  EntryReply fifo = be_->Lookup(1, "fifo");
  // The FIFO is presented as a regular file: type 0100000 instead of 0010000, permissions kept.
  EXPECT_EQ(fifo.Attr.Mode, 0100644u);
  OpenReply fh = be_->Open(fifo.NodeID, 0);
  ASSERT_EQ(fh.Code, 0);  // never waits for a writer
  EXPECT_EQ(be_->Read(fifo.NodeID, fh.Handle, 0, 4096).Data.size(), 0u);

  EntryReply out = be_->Lookup(1, "out");
  EXPECT_EQ(out.Attr.Mode, 0120777u);
  EXPECT_EQ(be_->Readlink(out.NodeID).Target, "../outside");
  // The link is a node of its own, never a way into its target, although secret does exist in the
  // host folder it points to.
  EXPECT_EQ(be_->Lookup(out.NodeID, "secret").Code, -kLinuxENOENT);
  EXPECT_EQ(be_->OpenDir(out.NodeID, 0).Code, -kLinuxENOTDIR);

  // The name holds one real backslash; it is hidden from lookup and from the listing below alike.
  EXPECT_EQ(be_->Lookup(1, "a\\b").Code, -kLinuxENOENT);
  OpenReply root = be_->OpenDir(1, 0);
  std::vector<std::string> names;
  for (auto& e : decodeDirEntries(be_->ReadDir(1, root.Handle, 0, 4096).Data)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "bin", "fifo", "out"}));
  EXPECT_EQ(be_->StatFS(1).Code, 0);
}

TEST_F(ImageOverHostTest, ChangesNeverReachTheHost) {
  uint64_t bin = be_->Lookup(1, "bin").NodeID;
  uint64_t sh = be_->Lookup(bin, "sh").NodeID;
  // Truncation matters here: seven bytes written over the nine of "#!/bin/sh" would otherwise read
  // back as "changedsh".
  OpenReply h = be_->Open(sh, kLinuxORdwr | linuxOTRUNC);
  ASSERT_EQ(h.Code, 0);
  std::string_view data = "changed";
  auto* w = be_.get();
  ASSERT_EQ(w->Write(sh, h.Handle, 0, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, 0).Code, 0);
  DataReply r = be_->Read(sh, h.Handle, 0, 100);
  EXPECT_EQ(std::string(r.Data.begin(), r.Data.end()), "changed");
  ASSERT_EQ(be_->Lookup(1, "out").Code, 0);
  ASSERT_EQ(be_->Unlink(1, "out"), 0);
  ASSERT_EQ(be_->Mkdir(1, "new", 0755).Code, 0);
  // These checks go to the disk while the backend is still alive and holding the changes.
  EXPECT_EQ(ReadFile(share_ / "bin" / "sh"), "#!/bin/sh");
  EXPECT_TRUE(fs::is_symlink(share_ / "out"));
  EXPECT_FALSE(fs::exists(share_ / "new"));
  EXPECT_EQ(ReadFile(base_ / "outside" / "secret"), "secret");
}

}  // namespace
}  // namespace virtio
