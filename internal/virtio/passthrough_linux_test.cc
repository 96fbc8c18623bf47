/*
 * Drives a passthrough backend the way a guest would and compares its replies with what the host's
 * own file calls show. The fixture builds a new folder tree and backend for each test, so node and
 * handle numbers start over. Node ids come from Lookup, Create or Mkdir and handles from Open,
 * OpenDir or Create; later calls take both. Failures are expected as negative Linux error numbers.
 * The folder outside, beside the share, is the witness that no link was followed. Some tests build
 * a second backend to try owner metadata or another root folder.
 */
#include "internal/base/test_tempdir.h"
#include "internal/virtio/bytes_test.h"
#include "internal/virtio/passthrough.h"
#include "internal/virtio/passthrough_times_test.h"
#include "internal/virtio/fuse_wire.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace virtio {
namespace {

using base::testing::WriteFile;
using base::testing::ReadFile;
using testing::bytes;
namespace fs = std::filesystem;

// Built from the iterator range, so zero bytes in the data are kept and do not end the string
// early.
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// <tmp>/share: file ("hello"), dir/{a,b}, fifo, setuid (04755),
// linkdir -> ../outside, linkfile -> ../outside/secret; <tmp>/outside/secret.
class PassthroughTest : public ::testing::Test {
 protected:
  // First, so that it goes last, after everything that holds files in it.
  base::testing::TempDir tmp_;

  // An ASSERT that fails here makes gtest skip the test body, so the tests can rely on the whole
  // tree being there.
  void SetUp() override {
    base_ = tmp_.path();
    share_ = base_ / "share";
    fs::create_directories(share_ / "dir");
    fs::create_directories(base_ / "outside");
    WriteFile(base_ / "outside" / "secret", "secret");
    WriteFile(share_ / "file", "hello");
    WriteFile(share_ / "dir" / "b", "bb");
    WriteFile(share_ / "dir" / "a", "a");
    // The mode of mkfifo is cut by the process umask. AttributesFromTheHost expects 0644 in full,
    // which holds for the common 022 but not for a stricter mask.
    ASSERT_EQ(mkfifo((share_ / "fifo").c_str(), 0644), 0);
    WriteFile(share_ / "setuid", "#!");
    // Comes after the write, because Linux may drop the set-user-id bit when a file is written.
    // Unlike a creation mode, chmod is not cut by the umask.
    ASSERT_EQ(chmod((share_ / "setuid").c_str(), 04755), 0);
    // Relative targets start at the folder that holds the link, so ../outside names the folder
    // next to the share.
    fs::create_symlink("../outside", share_ / "linkdir");
    fs::create_symlink("../outside/secret", share_ / "linkfile");
    be_ = NewPassthroughFS(share_.string(), nullptr);
  }

  // Looks up a name that must exist and gives its node id. It returns a value, so it cannot use
  // ASSERT: after a failed lookup the test goes on with whatever id the reply holds.
  uint64_t lookup(uint64_t parent, std::string_view name) {
    EntryReply r = be_->Lookup(parent, name);
    EXPECT_EQ(r.Code, 0) << name;
    return r.NodeID;
  }
  // The content check catches a write or truncation through a link. The count of one entry catches
  // a file created in, or removed from, the outside folder.
  void expectOutsideUntouched() {
    EXPECT_EQ(ReadFile(base_ / "outside" / "secret"), "secret");
    EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "outside"), fs::directory_iterator()), 1);
  }

  fs::path base_, share_;
  std::shared_ptr<FSBackend> be_;
};

TEST_F(PassthroughTest, InitAnswer) {
  InitReply init = be_->Init();
  EXPECT_EQ(init.MaxWrite, 131072u);
  // Compared as a whole, so offering any further capability fails here too.
  EXPECT_EQ(init.Flags, fuseCapPosixLocks);
}

TEST_F(PassthroughTest, NodeIdsAndHandles) {
  AttrReply root = be_->GetAttr(1);
  ASSERT_EQ(root.Code, 0);
  EXPECT_EQ(root.Attr.Ino, 1u);
  // The mask 0170000 keeps the file type bits; 040000 is a directory.
  EXPECT_EQ(root.Attr.Mode & 0170000, 040000u);
  // Two links are expected although the share holds the subfolder dir, which many Linux file
  // systems count as a third.
  EXPECT_EQ(root.Attr.NLink, 2u);
  EXPECT_EQ(be_->GetAttr(99).Code, -kLinuxENOENT);

  uint64_t file = lookup(1, "file");
  // Ids are given out at the first lookup: the root is 1, so the first name gets 2, and asking
  // again gives the same id.
  EXPECT_EQ(file, 2u);
  EXPECT_EQ(lookup(1, "file"), 2u);
  // Handles have a counter of their own, shared by files and directories: the file gets 1 and the
  // directory after it 2.
  EXPECT_EQ(be_->Open(file, 0).Handle, 1u);
  EXPECT_EQ(be_->OpenDir(1, 0).Handle, 2u);

  // Names that clean to nothing answer for the parent itself.
  uint64_t dir = lookup(1, "dir");
  for (const char* n : {"..", ".", ""}) {
    EntryReply self = be_->Lookup(dir, n);
    EXPECT_EQ(self.NodeID, dir) << n;
    EXPECT_EQ(self.Attr.Ino, dir) << n;
  }
  // An inner separator addresses a grandchild.
  EXPECT_EQ(lookup(1, "dir/a"), lookup(dir, "a"));
  EXPECT_EQ(be_->DebugPath(lookup(dir, "a")), "/dir/a");
  EXPECT_EQ(be_->DebugPath(12345), "");

  // Removing the name retires its id. The new file of the same name must get a higher one, or a
  // guest still holding the old id would reach the new file.
  ASSERT_EQ(be_->Unlink(1, "file"), 0);
  EXPECT_EQ(be_->GetAttr(file).Code, -kLinuxENOENT);
  CreateReply again = be_->Create(1, "file", 2, 0644);
  ASSERT_EQ(again.Code, 0);
  EXPECT_GT(again.NodeID, file);
  EXPECT_EQ(be_->Lookup(1, "missing").Code, -kLinuxENOENT);
}

TEST_F(PassthroughTest, AttributesFromTheHost) {
  struct Case {
    size_t size;
    uint64_t blocks;
  } cases[] = {{0, 0}, {1, 1}, {512, 1}, {513, 2}};
  // Blocks are the size in units of 512 bytes, rounded up: 512 bytes give 1 and 513 give 2.
  for (const Case& c : cases) {
    WriteFile(share_ / "sized", std::string(c.size, 'x'));
    EntryReply r = be_->Lookup(1, "sized");
    ASSERT_EQ(r.Code, 0);
    EXPECT_EQ(r.Attr.Size, c.size);
    EXPECT_EQ(r.Attr.Blocks, c.blocks) << c.size;
  }
  // Giving a file to another user needs a privileged process. Owner 0 is expected back, which
  // shows that without metadata the host's owner is not passed on.
  ASSERT_EQ(chown((share_ / "file").c_str(), 1000, 1000), 0);
  EntryReply f = be_->Lookup(1, "file");
  EXPECT_EQ(f.Attr.UID, 0u);
  EXPECT_EQ(f.Attr.GID, 0u);
  EXPECT_EQ(f.Attr.Mode, 0100644u);
  EXPECT_EQ(f.Attr.NLink, 1u);
  EXPECT_EQ(f.Attr.BlkSize, 4096u);
  struct stat st;
  ASSERT_EQ(lstat((share_ / "file").c_str(), &st), 0);
  EXPECT_EQ(f.Attr.MTimeSec, static_cast<uint64_t>(st.st_mtim.tv_sec));
  // Access and change time are expected to equal the modification time. The chown above has moved
  // the host's own change time, so the equality does not simply come from the host.
  EXPECT_EQ(f.Attr.ATimeSec, f.Attr.MTimeSec);
  EXPECT_EQ(f.Attr.CTimeNsec, f.Attr.MTimeNsec);
  EXPECT_EQ(be_->Lookup(1, "setuid").Attr.Mode, 0104755u);
  EXPECT_EQ(be_->Lookup(1, "fifo").Attr.Mode, 010644u);
  // Linux gives links the mode 0777; with the link type 0120000 that makes 0120777.
  EXPECT_EQ(be_->Lookup(1, "linkfile").Attr.Mode, 0120777u);
}

TEST_F(PassthroughTest, MetadataOwnersAndModes) {
  // Entries hold user, group, mode and device number, in that order. Mode 0 leaves the host's
  // mode, so file stays 0100644. Mode 0750 replaces the permissions and keeps the host's type,
  // giving 0100750 without the set-user-id bit. Mode 020600 brings its own type, so the host's
  // fifo shows as a character device.
  auto meta = std::make_shared<fsmeta::Metadata>();
  (*meta)["/file"] = {1000, 100, 0, 0};
  (*meta)["/setuid"] = {0, 0, 0750, 0};
  (*meta)["/fifo"] = {0, 0, 020600, 0x0103};
  auto be = NewPassthroughFS(share_.string(), meta);
  EntryReply f = be->Lookup(1, "file");
  EXPECT_EQ(f.Attr.UID, 1000u);
  EXPECT_EQ(f.Attr.GID, 100u);
  EXPECT_EQ(f.Attr.Mode, 0100644u);
  EXPECT_EQ(be->Lookup(1, "setuid").Attr.Mode, 0100750u);
  EntryReply dev = be->Lookup(1, "fifo");
  EXPECT_EQ(dev.Attr.Mode, 020600u);
  EXPECT_EQ(dev.Attr.RDev, 0x0103u);

  auto* mk = be.get();
  EntryReply made = mk->Mkdir(1, "made", 0750);
  ASSERT_EQ(made.Code, 0);
  // The backend shares this map with the test, so its changes show here directly. Mkdir stores the
  // mode with the directory type added: 040000 plus 0750.
  EXPECT_EQ(meta->at("/made"), (fsmeta::Entry{0, 0, 040750, 0}));
  EXPECT_EQ(made.Attr.Mode, 040750u);
  // The entry has to go with the folder, or something made later at the same path would take over
  // its owner and mode.
  ASSERT_EQ(be->RmDir(1, "made"), 0);
  EXPECT_EQ(meta->count("/made"), 0u);
}

TEST_F(PassthroughTest, LinksAreNeverFollowed) {
  // Looking up a link succeeds and gives it a node of its own; the cases below then use that node
  // as a parent or as the object itself.
  uint64_t linkdir = lookup(1, "linkdir");
  uint64_t linkfile = lookup(1, "linkfile");
  EXPECT_EQ(be_->Lookup(1, "linkdir").Attr.Mode & 0170000, 0120000u);
  auto* sa = be_.get();
  struct Case {
    const char* name;
    std::function<int32_t()> op;
    int32_t want;
  } cases[] = {
      {"lookup below link", [&] { return be_->Lookup(linkdir, "secret").Code; }, -kLinuxELOOP},
      {"lookup through link", [&] { return be_->Lookup(1, "linkdir/secret").Code; }, -kLinuxELOOP},
      {"open link", [&] { return be_->Open(linkfile, 0).Code; }, -kLinuxELOOP},
      {"opendir link", [&] { return be_->OpenDir(linkdir, 0).Code; }, -kLinuxELOOP},
      {"create below link",
       [&] { return be_->Create(linkdir, "x", 1, 0644).Code; }, -kLinuxELOOP},
      {"create over link",
       [&] { return be_->Create(1, "linkfile", 1, 0644).Code; }, -kLinuxELOOP},
      {"mkdir below link", [&] { return be_->Mkdir(linkdir, "x", 0755).Code; },
       -kLinuxELOOP},
      {"symlink below link",
       [&] { return be_->Symlink(linkdir, "x", "y").Code; }, -kLinuxELOOP},
      {"unlink below link", [&] { return be_->Unlink(linkdir, "secret"); },
       -kLinuxELOOP},
      {"rename out of link",
       [&] { return be_->Rename(linkdir, "secret", 1, "stolen", 0); },
       -kLinuxELOOP},
      {"truncate link",
       [&] { return sa->SetAttr(linkfile, kFattrSize, 0, 0, 0, 0, 0, {}, {}).Code; }, -kLinuxELOOP},
      {"chmod link",
       [&] { return sa->SetAttr(linkfile, kFattrMode, 0, 0, 0777, 0, 0, {}, {}).Code; },
       -kLinuxELOOP},
  };
  // The cases run here, in table order, on one shared tree.
  for (const Case& c : cases) EXPECT_EQ(c.op(), c.want) << c.name;
  // An error code alone does not prove that nothing was done before the failure, so the outside
  // folder is checked as well.
  expectOutsideUntouched();

  // The last element is the link itself.
  ReadlinkReply target = be_->Readlink(linkfile);
  EXPECT_EQ(target.Target, "../outside/secret");
  // A time change applies to the link itself, unlike the size and mode changes refused above. The
  // target's own time, read below, must not have become 1000.
  AttrReply touched = sa->SetAttr(linkfile, kFattrMTime, 0, 0, 0, 0, 0, {}, {1000, 0});
  ASSERT_EQ(touched.Code, 0);
  EXPECT_EQ(touched.Attr.MTimeSec, 1000u);
  struct stat st;
  ASSERT_EQ(stat((base_ / "outside" / "secret").c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 1000);
  ASSERT_EQ(be_->Rename(1, "linkfile", 1, "moved", 0), 0);
  EXPECT_TRUE(fs::is_symlink(share_ / "moved"));
  ASSERT_EQ(be_->Unlink(1, "moved"), 0);
  // A link to a folder is still not a folder: RmDir refuses it and Unlink removes it.
  ASSERT_EQ(be_->RmDir(1, "linkdir"), -kLinuxENOTDIR);
  ASSERT_EQ(be_->Unlink(1, "linkdir"), 0);
  expectOutsideUntouched();
  EXPECT_EQ(be_->Readlink(lookup(1, "file")).Code, -kLinuxEINVAL);
}

TEST_F(PassthroughTest, NamesRefused) {
  // The file really exists on the host, so the refusals below come from the backslash in the name
  // and not from a missing file.
  WriteFile(share_ / "a\\b", "x");
  uint64_t file = lookup(1, "file");
  struct Case {
    const char* name;
    std::function<int32_t()> op;
  } cases[] = {
      {"lookup", [&] { return be_->Lookup(1, "a\\b").Code; }},
      {"mkdir", [&] { return be_->Mkdir(1, "x\\y", 0755).Code; }},
      {"create", [&] { return be_->Create(1, "x\\y", 1, 0644).Code; }},
      {"symlink", [&] { return be_->Symlink(1, "x\\y", "t").Code; }},
      {"unlink", [&] { return be_->Unlink(1, "a\\b"); }},
      {"rmdir", [&] { return be_->RmDir(1, "a\\b"); }},
      {"rename from", [&] { return be_->Rename(1, "a\\b", 1, "c", 0); }},
      {"rename to", [&] { return be_->Rename(1, "file", 1, "c\\d", 0); }},
      {"unlink slash", [&] { return be_->Unlink(1, "/"); }},
      {"unlink dot", [&] { return be_->Unlink(1, "."); }},
      {"rmdir dotdot", [&] { return be_->RmDir(1, "a/.."); }},
      {"rename dot", [&] { return be_->Rename(1, ".", 1, "x", 0); }},
      {"mkdir dot", [&] { return be_->Mkdir(1, ".", 0755).Code; }},
      {"create empty", [&] { return be_->Create(file, "", 1, 0644).Code; }},
  };
  // Names that clean to nothing are refused here, though Lookup accepts them as the parent itself.
  // The name "a/.." is one, although no entry a exists. The empty name is refused with a regular
  // file as parent too, and the answer is EINVAL, not ENOTDIR.
  for (const Case& c : cases) EXPECT_EQ(c.op(), -kLinuxEINVAL) << c.name;
  EXPECT_TRUE(fs::exists(share_ / "a\\b"));
  EXPECT_TRUE(fs::exists(share_ / "file"));
}

TEST_F(PassthroughTest, ReadWriteAndHandles) {
  uint64_t file = lookup(1, "file");
  uint64_t other = lookup(1, "setuid");
  OpenReply rw = be_->Open(file, 2);
  ASSERT_EQ(rw.Code, 0);
  auto* w = be_.get();
  // The file has 5 bytes and the write starts at 7, so bytes 5 and 6 become zeros and the length
  // 9. The expected strings carry explicit lengths because a plain literal would end at the first
  // zero.
  WriteReply wr = w->Write(file, rw.Handle, 7, bytes("XY"), 0);
  EXPECT_EQ(wr.Code, 0);
  EXPECT_EQ(wr.Written, 2u);
  EXPECT_EQ(ReadFile(share_ / "file"), std::string("hello\0\0XY", 9));
  // A read across the end gives what is there: 9 bytes less the offset 3 leaves 6. Starting beyond
  // the end, as below, is a success with no data.
  DataReply r = be_->Read(file, rw.Handle, 3, 100);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(text(r.Data), std::string("lo\0\0XY", 6));
  EXPECT_EQ(be_->Read(file, rw.Handle, 100, 10).Data.size(), 0u);

  // Handles belong to their node; sizes the guest asks for are bounded.
  EXPECT_EQ(be_->Read(other, rw.Handle, 0, 1).Code, -kLinuxEBADF);
  EXPECT_EQ(w->Write(other, rw.Handle, 0, bytes("x"), 0).Code, -kLinuxEBADF);
  EXPECT_EQ(be_->Read(file, 999, 0, 1).Code, -kLinuxEBADF);
  EXPECT_EQ(be_->Read(file, rw.Handle, 0, 0xffffffffu).Code, -kLinuxENOMEM);
  // The offset is the largest signed 64-bit value, so two more bytes would pass the highest
  // position a host file offset can hold.
  EXPECT_EQ(w->Write(file, rw.Handle, (uint64_t{1} << 63) - 1, bytes("xy"), 0).Code, -kLinuxEFBIG);
  // Flush accepts a handle opened for another node, where Read and Write refuse it; it must still
  // be an open file handle.
  EXPECT_EQ(be_->Flush(other, rw.Handle, 0), 0);
  EXPECT_EQ(be_->Flush(file, 999, 0), -kLinuxEBADF);
  EXPECT_EQ(be_->Fsync(file, rw.Handle, 1), 0);
  EXPECT_EQ(be_->Fsync(file, 999, 0), -kLinuxEBADF);

  OpenReply dir = be_->OpenDir(1, 0);
  EXPECT_EQ(be_->FsyncDir(1, dir.Handle, 0), 0);
  EXPECT_EQ(be_->FsyncDir(1, rw.Handle, 0), -kLinuxEBADF);
  EXPECT_EQ(be_->ReadDir(1, rw.Handle, 0, 4096).Code, -kLinuxEBADF);
  EXPECT_EQ(be_->Flush(1, dir.Handle, 0), -kLinuxEBADF);
  EXPECT_EQ(be_->Fsync(1, dir.Handle, 0), -kLinuxEBADF);
  EXPECT_EQ(be_->Open(1, 0).Code, -kLinuxEISDIR);
  // File and directory handles share their ids: releasing one as the other
  // kind must leave it open.
  be_->Release(1, dir.Handle);
  EXPECT_EQ(be_->FsyncDir(1, dir.Handle, 0), 0);
  be_->ReleaseDir(file, rw.Handle);
  EXPECT_EQ(be_->Read(file, rw.Handle, 0, 1).Code, 0);

  // The second release finds nothing to close and must do no harm.
  be_->Release(file, rw.Handle);
  be_->Release(file, rw.Handle);
  EXPECT_EQ(be_->Read(file, rw.Handle, 0, 1).Code, -kLinuxEBADF);

  OpenReply fifo = be_->Open(lookup(1, "fifo"), 0);
  ASSERT_EQ(fifo.Code, 0);  // never waits for a writer
  // The test leaves the error number open and requires just that the read fails.
  EXPECT_NE(be_->Read(lookup(1, "fifo"), fifo.Handle, 0, 10).Code, 0);
}

TEST_F(PassthroughTest, WriteOnlyOpensAndAppend) {
  uint64_t file = lookup(1, "file");
  // Before the writeback cache is on, write-only stays write-only on the host.
  OpenReply wo = be_->Open(file, 1);
  ASSERT_EQ(wo.Code, 0);
  EXPECT_EQ(be_->Read(file, wo.Handle, 0, 5).Code, -kLinuxEBADF);

  // Append without the writeback cache: at the end, whatever the offset.
  OpenReply ap = be_->Open(file, 1 | kLinuxOAPPEND);
  // The offset 0 is ignored here: the two bytes land after hello.
  ASSERT_EQ(be_->Write(file, ap.Handle, 0, bytes("!!"), 0).Code, 0);
  EXPECT_EQ(ReadFile(share_ / "file"), "hello!!");

  be_->SetWritebackCache(true);
  // With this cache the guest's kernel may have to read a page before it changes part of it, even
  // for a program that opened the file write-only. The host file must therefore be open for
  // reading too.
  OpenReply wb = be_->Open(file, 1);
  DataReply r = be_->Read(file, wb.Handle, 0, 5);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(text(r.Data), "hello");

  // With the writeback cache the guest's kernel places appended data itself
  // and writes whole pages back at their offsets.
  OpenReply wba = be_->Open(file, 1 | kLinuxOAPPEND);
  ASSERT_EQ(wba.Code, 0);
  ASSERT_EQ(be_->Write(file, wba.Handle, 0, bytes("hello!!??"), 0).Code, 0);
  // Writing the same 9 bytes at offset 0 again must leave 9 bytes. A host file still in append
  // mode would grow with each write.
  ASSERT_EQ(be_->Write(file, wba.Handle, 0, bytes("hello!!??"), 0).Code, 0);
  EXPECT_EQ(ReadFile(share_ / "file"), "hello!!??");

  // Create follows the same rule as Open for append: two writes of "one" at offset 0 leave "one",
  // not "oneone".
  CreateReply c = be_->Create(1, "log", 1 | kLinuxOAPPEND, 0600);
  ASSERT_EQ(c.Code, 0);
  ASSERT_EQ(be_->Write(c.NodeID, c.Handle, 0, bytes("one"), 0).Code, 0);
  ASSERT_EQ(be_->Write(c.NodeID, c.Handle, 0, bytes("one"), 0).Code, 0);
  EXPECT_EQ(ReadFile(share_ / "log"), "one");
  EXPECT_EQ(c.Attr.Mode, 0100600u);
}

TEST_F(PassthroughTest, Lseek) {
  WriteFile(share_ / "hundred", std::string(100, 'x'));
  uint64_t n = lookup(1, "hundred");
  OpenReply h = be_->Open(n, 0);
  auto* ls = be_.get();
  struct Case {
    uint64_t off;
    uint32_t whence;
    uint64_t want;
    int32_t code;
  } cases[] = {{0, 3, 0, 0},     {99, 3, 99, 0},  {100, 3, 0, -kLinuxENXIO},
               {0, 4, 100, 0},   {150, 4, 150, 0}, {0, 0, 0, -kLinuxEINVAL},
               {0, 2, 0, -kLinuxEINVAL}};
  // Whence 3 looks for data and 4 for a hole. All 100 bytes are data, so data is found at 99 but
  // not at 100, and the first hole is the end, 100. A hole search from 150 answers 150. The plain
  // seeks 0 and 2 are refused.
  for (const Case& c : cases) {
    LseekReply r = ls->Lseek(n, h.Handle, c.off, c.whence);
    EXPECT_EQ(r.Code, c.code) << c.off << " " << c.whence;
    EXPECT_EQ(r.Offset, c.want) << c.off << " " << c.whence;
  }
  EXPECT_EQ(ls->Lseek(1, h.Handle, 0, 3).Code, -kLinuxEBADF);
}

TEST_F(PassthroughTest, ListingFixedAtOpenDir) {
  uint64_t dir = lookup(1, "dir");
  OpenReply h = be_->OpenDir(dir, 0);
  ASSERT_EQ(h.Code, 0);
  // Removed on the host behind the backend's back, after the listing was taken; a must still be
  // listed.
  fs::remove(share_ / "dir" / "a");
  DataReply r = be_->ReadDir(dir, h.Handle, 0, 4096);
  ASSERT_EQ(r.Code, 0);
  std::vector<dirEntry> got = decodeDirEntries(r.Data);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (dirEntry{".", dirTypeDir, dir}));
  // The parent entry carries the folder's own id, not that of the root above it.
  EXPECT_EQ(got[1], (dirEntry{"..", dirTypeDir, dir}));
  // SetUp writes b before a, yet a is expected first.
  EXPECT_EQ(got[2].name, "a");
  EXPECT_EQ(got[3].name, "b");
  EXPECT_EQ(got[3].typ, kDirTypeFile);
  EXPECT_EQ(got[3].ino, lookup(dir, "b"));
  // The offset counts entries: 4 is past the last one, and 3 leaves just b.
  EXPECT_EQ(be_->ReadDir(dir, h.Handle, 4, 4096).Data.size(), 0u);
  EXPECT_EQ(decodeDirEntries(be_->ReadDir(dir, h.Handle, 3, 4096).Data).size(), 1u);

  OpenReply root = be_->OpenDir(1, 0);
  // Offset 2 skips the "." and ".." entries.
  std::vector<dirEntry> top = decodeDirEntries(be_->ReadDir(1, root.Handle, 2, 4096).Data);
  std::map<std::string, uint32_t> types;
  for (auto& e : top) types[e.name] = e.typ;
  EXPECT_EQ(types["dir"], dirTypeDir);
  EXPECT_EQ(types["fifo"], kDirTypeFIFO);
  EXPECT_EQ(types["linkdir"], kDirTypeSymlink);
  EXPECT_EQ(types["setuid"], kDirTypeFile);

  be_->ReleaseDir(dir, h.Handle);
  EXPECT_EQ(be_->ReadDir(dir, h.Handle, 0, 4096).Code, -kLinuxEBADF);
  EXPECT_EQ(be_->OpenDir(lookup(1, "file"), 0).Code, -kLinuxENOTDIR);
}

TEST_F(PassthroughTest, RenameKeepsChildrenReachable) {
  fs::create_directories(share_ / "d" / "sub");
  WriteFile(share_ / "d" / "sub" / "x", "deep");
  uint64_t d = lookup(1, "d");
  uint64_t sub = lookup(d, "sub");
  uint64_t x = lookup(sub, "x");
  // Ids belong to nodes, not paths. Moving the folder must also change the stored paths of sub and
  // x, known from earlier lookups, or their ids would still point below d.
  ASSERT_EQ(be_->Rename(1, "d", 1, "e", 0), 0);
  EXPECT_EQ(be_->DebugPath(x), "/e/sub/x");
  EXPECT_EQ(be_->GetAttr(x).Code, 0);
  OpenReply h = be_->Open(x, 0);
  ASSERT_EQ(h.Code, 0);
  EXPECT_EQ(text(be_->Read(x, h.Handle, 0, 10).Data), "deep");
  uint64_t e = lookup(1, "e");
  EXPECT_EQ(e, d);
  EXPECT_EQ(lookup(lookup(e, "sub"), "x"), x);
  EXPECT_EQ(be_->Lookup(1, "d").Code, -kLinuxENOENT);

  // Over an existing file: the replaced node is gone, the moved one answers.
  uint64_t file = lookup(1, "file");
  uint64_t setuid = lookup(1, "setuid");
  ASSERT_EQ(be_->Rename(1, "file", 1, "setuid", 0), 0);
  EXPECT_EQ(be_->GetAttr(setuid).Code, -kLinuxENOENT);
  EXPECT_EQ(lookup(1, "setuid"), file);
  // Size 5 is that of hello; the replaced file held 2 bytes.
  EXPECT_EQ(be_->GetAttr(file).Attr.Size, 5u);
}

TEST_F(PassthroughTest, RemovalAnswers) {
  auto* un = be_.get();
  auto* rm = be_.get();
  // The wrong kind of removal must fail and leave the entry alone: RmDir takes no file and Unlink
  // no folder.
  EXPECT_EQ(rm->RmDir(1, "file"), -kLinuxENOTDIR);
  EXPECT_TRUE(fs::exists(share_ / "file"));
  EXPECT_EQ(un->Unlink(1, "dir"), -kLinuxEISDIR);
  EXPECT_EQ(rm->RmDir(1, "dir"), -kLinuxENOTEMPTY);
  EXPECT_EQ(un->Unlink(1, "missing"), -kLinuxENOENT);
  EXPECT_EQ(un->Unlink(77, "file"), -kLinuxENOENT);
  // The folder still holds a and b. Both have to go, one by a path with a separator and one
  // through the folder's node, before RmDir can succeed.
  ASSERT_EQ(un->Unlink(1, "dir/a"), 0);
  ASSERT_EQ(un->Unlink(lookup(1, "dir"), "b"), 0);
  ASSERT_EQ(rm->RmDir(1, "dir"), 0);
  EXPECT_FALSE(fs::exists(share_ / "dir"));
}

TEST_F(PassthroughTest, SetAttrSteps) {
  uint64_t file = lookup(1, "file");
  auto* sa = be_.get();
  // Truncation stays although the owner change fails.
  EXPECT_EQ(sa->SetAttr(file, kFattrSize | kFattrUID, 0, 2, 0, 5, 0, {}, {}).Code, -kLinuxEIO);
  EXPECT_EQ(ReadFile(share_ / "file"), "he");

  AttrReply a = sa->SetAttr(file, kFattrMode, 0, 0, 0100750, 0, 0, {}, {});
  ASSERT_EQ(a.Code, 0);
  EXPECT_EQ(a.Attr.Mode, 0100750u);

  OpenReply h = be_->Open(file, 2);
  // With the handle bit set, the size change goes through the open handle; here the file grows
  // from 2 bytes to 10.
  a = sa->SetAttr(file, kFattrSize | fattrFH, h.Handle, 10, 0, 0, 0, {}, {});
  ASSERT_EQ(a.Code, 0);
  EXPECT_EQ(a.Attr.Size, 10u);
  EXPECT_EQ(sa->SetAttr(file, kFattrSize | fattrFH, 999, 1, 0, 0, 0, {}, {}).Code, -kLinuxEBADF);
  // No size bit is set, yet the call fails: the handle is checked against the node even when
  // nothing is to be changed through it.
  EXPECT_EQ(sa->SetAttr(lookup(1, "dir"), fattrFH, h.Handle, 1, 0, 0, 0, {}, {}).Code,
            -kLinuxEBADF);
  EXPECT_EQ(sa->SetAttr(1234, 0, 0, 0, 0, 0, 0, {}, {}).Code, -kLinuxENOENT);
}

// A guest's set-user-id program would run on the host as the daemon's user.
TEST_F(PassthroughTest, NoSetuidFilesOnTheHost) {
  ::umask(022);
  uint64_t file = lookup(1, "file");
  uint64_t dir = lookup(1, "dir");
  uint64_t setuid = lookup(1, "setuid");
  struct Case {
    const char* name;
    std::function<int32_t()> op;
    fs::path host;
    // The full host mode expected afterwards. Files lose both set-id bits, so 06700 becomes 0700.
    // Folders lose set-user-id but keep set-group-id, so 06755 becomes 02755. The create with 6777
    // must end at 0777 although the umask 022 would leave 0755.
    uint32_t mode;
  } cases[] = {
      {"chmod 4755", [&] { return be_->SetAttr(file, kFattrMode, 0, 0, 0104755, 0, 0, {}, {}).Code; }, "file", 0100755},
      {"chmod 2755", [&] { return be_->SetAttr(file, kFattrMode, 0, 0, 02755, 0, 0, {}, {}).Code; }, "file", 0100755},
      {"chmod keeps none", [&] { return be_->SetAttr(setuid, kFattrMode, 0, 0, 06700, 0, 0, {}, {}).Code; }, "setuid", 0100700},
      {"create 6777", [&] { return be_->Create(1, "c", kLinuxORdwr, 06777).Code; }, "c", 0100777},
      {"create 2755", [&] { return be_->Create(1, "g", kLinuxORdwr, 02755).Code; }, "g", 0100755},
      {"mkdir 6755", [&] { return be_->Mkdir(1, "d", 06755).Code; }, "d", 042755},
      {"dir chmod 6775", [&] { return be_->SetAttr(dir, kFattrMode, 0, 0, 046775, 0, 0, {}, {}).Code; }, "dir", 042775},
      // The host's own set-user-id program is not written over as one.
      {"open to write", [&] { return be_->Open(lookup(1, "hostsuid"), kLinuxORdwr).Code; }, "hostsuid", 0100755},
      {"truncate", [&] { return be_->SetAttr(lookup(1, "hostsgid"), kFattrSize, 0, 0, 0, 0, 0, {}, {}).Code; }, "hostsgid", 0100711},
  };
  // These files are made after the table but before its operations run, since the lambdas look the
  // names up when called. Opening for writing, or truncating, must by itself clear the bits: 06755
  // becomes 0755 and 02711 becomes 0711.
  for (const char* name : {"hostsuid", "hostsgid"}) {
    WriteFile(share_ / name, "#!");
    ASSERT_EQ(chmod((share_ / name).c_str(), std::string_view(name) == "hostsuid" ? 06755 : 02711), 0);
  }
  for (const Case& c : cases) {
    ASSERT_EQ(c.op(), 0) << c.name;
    struct stat st {};
    ASSERT_EQ(lstat((share_ / c.host).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode, c.mode) << c.name;
    // The guest must see the same mode as the host, not the one it asked for.
    EXPECT_EQ(be_->Lookup(1, c.host.string()).Attr.Mode, c.mode) << c.name;
  }
}

// Uses lstat, so for a link it reads the times of the link and not of its target. If that fails,
// the zeroed struct gives zero times and the expectation reports the path.
testing::HostTimes hostTimes(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  auto time = [](const timespec& ts) { return hostfs::Time{ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec)}; };
  return {time(st.st_atim), time(st.st_mtim)};
}

TEST_F(PassthroughTest, SetAttrTimes) {
  // The targets are the share's folder itself, a regular file and a link, whose own times are
  // meant.
  testing::ExpectSetAttrTimes(*be_, share_.string(),
                              {{1, ""}, {lookup(1, "file"), "file"}, {lookup(1, "linkfile"), "linkfile"}},
                              [this](const std::string& rel) { return hostTimes(share_ / rel); });
}

TEST_F(PassthroughTest, XattrsAndStatFS) {
  DataReply g = be_->GetXattr(1, "user.x");
  EXPECT_EQ(g.Code, -kLinuxENODATA);
  DataReply l = be_->ListXattr(1);
  EXPECT_EQ(l.Code, 0);
  EXPECT_TRUE(l.Data.empty());

  StatFSReply s = be_->StatFS(1);
  EXPECT_EQ(s.Code, 0);
  EXPECT_GT(s.Blocks, 0u);
  EXPECT_EQ(s.BSize, 4096u);
  EXPECT_EQ(s.NameLen, 255u);

  auto none = NewPassthroughFS("", nullptr);
  // With no folder to ask, StatFS still answers with fixed values, while calls that need a file
  // answer ENOENT.
  EXPECT_EQ(none->StatFS(1), emptyStatFS());
  EXPECT_EQ(none->GetAttr(1).Code, -kLinuxENOENT);
  EXPECT_EQ(none->Lookup(1, "file").Code, -kLinuxENOENT);
  EXPECT_EQ(none->OpenDir(1, 0).Code, -kLinuxENOENT);
}

TEST_F(PassthroughTest, RootFolderGivenAsALinkOrMadeLater) {
  // The rule against links holds below the root: the root may itself be reached through one, but
  // linkdir inside it is still refused.
  fs::create_symlink("share", base_ / "via");
  auto via = NewPassthroughFS((base_ / "via").string(), nullptr);
  EXPECT_EQ(via->GetAttr(1).Attr.Mode & S_IFMT, static_cast<uint32_t>(S_IFDIR));
  EntryReply f = via->Lookup(1, "file");
  ASSERT_EQ(f.Code, 0);
  OpenReply o = via->Open(f.NodeID, 0);
  ASSERT_EQ(o.Code, 0);
  EXPECT_EQ(text(via->Read(f.NodeID, o.Handle, 0, 64).Data), "hello");
  EXPECT_EQ(via->Lookup(1, "linkfile").Attr.Mode & S_IFMT, static_cast<uint32_t>(S_IFLNK));
  EXPECT_EQ(via->Lookup(via->Lookup(1, "linkdir").NodeID, "secret").Code, -kLinuxELOOP);

  const fs::path later = base_ / "later";
  auto be = NewPassthroughFS(later.string(), nullptr);
  EXPECT_EQ(be->GetAttr(1).Code, -kLinuxENOENT);
  EXPECT_EQ(be->Lookup(1, "x").Code, -kLinuxENOENT);
  EXPECT_EQ(be->OpenDir(1, 0).Code, -kLinuxENOENT);
  // Mkdir does not create a missing root folder on the way.
  EXPECT_EQ(be->Mkdir(1, "d", 0755).Code, -kLinuxENOENT);
  fs::create_directories(later);
  WriteFile(later / "x", "xy");
  // The same backend answers once the folder exists, so the earlier failure must not be remembered
  // and the root must be found again on later calls.
  EXPECT_EQ(be->GetAttr(1).Code, 0);
  EXPECT_EQ(be->Lookup(1, "x").Attr.Size, 2u);
  ASSERT_EQ(be->Mkdir(1, "d", 0755).Code, 0);
  EXPECT_TRUE(fs::is_directory(later / "d"));
}

TEST_F(PassthroughTest, DeepTreeBeyondPathMax) {
  auto* mk = be_.get();
  uint64_t node = 1;
  size_t depth = 0;
  const std::string elem(50, 'd');
  // Each level adds 51 bytes, the name and a separator. With Linux's PATH_MAX of 4096 the loop
  // runs while the path is at most 4296 bytes, so it stops after 85 folders at 4335. No single
  // host call accepts a path that long, so the backend has to get there in steps.
  while (depth * (elem.size() + 1) <= PATH_MAX + 200) {
    EntryReply r = mk->Mkdir(node, elem, 0755);
    ASSERT_EQ(r.Code, 0) << depth;
    node = r.NodeID;
    ++depth;
  }
  // Creating, writing, reading attributes and listing must also work at this depth, not just
  // Mkdir.
  CreateReply c = be_->Create(node, "leaf", 2, 0644);
  ASSERT_EQ(c.Code, 0);
  ASSERT_EQ(be_->Write(c.NodeID, c.Handle, 0, bytes("bottom"), 0).Code, 0);
  EXPECT_EQ(be_->GetAttr(c.NodeID).Attr.Size, 6u);
  OpenReply d = be_->OpenDir(node, 0);
  ASSERT_EQ(d.Code, 0);
  EXPECT_EQ(decodeDirEntries(be_->ReadDir(node, d.Handle, 2, 4096).Data).front().name, "leaf");
}

}  // namespace
}  // namespace virtio
