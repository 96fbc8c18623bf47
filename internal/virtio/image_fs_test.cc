/*
 * Drives the image-backed file system through its FSBackend calls, over trees built in memory, and
 * checks the replies as well as how often the image itself is touched. SetUp gives each case a
 * fresh tree and backend. Lookups, listings and creates yield node ids, opens yield handles, and
 * later calls pass the two together; node 1 is the root. Guest changes live in the backend while
 * the tree stays as built, so several backends can be run over one tree. Cases that need a fixed
 * owner, a memory limit or a handle limit make a backend of their own.
 */
#include "internal/virtio/bytes_test.h"
#include "internal/virtio/image_fs.h"
#include "internal/virtio/fuse_wire.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/imagefs/testtree.h"

namespace virtio {
namespace {

using testing::bytes;
using imagefs::testtree::Attrs;
using imagefs::testtree::MemDir;

// The length comes from the iterators, so zero bytes inside a reply are kept and counted in
// comparisons.
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// /etc/{b,a,c} files, /etc/sub/x, /bin (0500), /dev/{null (char device),
// fifo, sock}, /hundred (100 bytes), /link -> target6, /zero (time 0). Every
// case runs over a tree that keeps its entries sorted (the image readers'
// kind) and over one that only looks names up and lists (the host folder's).
class ImageFSTest : public ::testing::TestWithParam<bool> {
 protected:
  // The test parameter picks the kind of tree: true gives the sorted one, false the plain one.
  // GetParam works only while a parameterized test is running, so this cannot be used to fill
  // static data.
  static std::shared_ptr<MemDir> newDir(uint32_t mode = 0755, Attrs a = {}) {
    if (GetParam()) return std::make_shared<imagefs::testtree::SortedMemDir>(mode, a);
    return std::make_shared<MemDir>(mode, a);
  }

  void SetUp() override {
    // The first pair in Attrs is seconds and nanoseconds, the second is owner and group, and the
    // last number is the device: hundred below, with {5, 6} and {7, 8}, reports time 5.000000006,
    // uid 7 and gid 8.
    tree_ = newDir(0755, Attrs{{1600000000, 1}, {0, 0}, 0});
    etc_ = tree_->Dir("etc");
    // Added out of order on purpose of the checks: a listing in the order a, b, c cannot come from
    // the order of insertion.
    etc_->File("b", "bee");
    etc_->File("a", "ay");
    etc_->File("c", "sea");
    etc_->Dir("sub")->File("x", "x");
    tree_->Dir("bin", 0500);
    auto dev = tree_->Dir("dev");
    dev->File("null", "", fsmeta::ModeDevice | fsmeta::ModeCharDevice | 0666, Attrs{{}, {}, 0x0103});
    dev->File("fifo", "", fsmeta::ModeNamedPipe | 0644);
    dev->File("sock", "", fsmeta::ModeSocket | 0755);
    hundred_ = tree_->File("hundred", std::string(100, 'h'), 0644, Attrs{{5, 6}, {7, 8}, 0});
    tree_->Link("link", "target", 0777);
    tree_->File("zero", "z", 0644, Attrs{{0, 0}, {}, 0});
    be_ = NewImageFS(tree_, "");
  }

  // A failed lookup is recorded but does not stop the test, since gtest's ASSERT macros need a
  // function returning void. The caller then goes on with whatever id the failed reply carries.
  uint64_t lookup(uint64_t parent, std::string_view name) {
    EntryReply r = be_->Lookup(parent, name);
    EXPECT_EQ(r.Code, 0) << name;
    return r.NodeID;
  }
  // Fetches the whole listing in one reply of up to 1 MiB through a handle of its own. The reply
  // holds the bytes, so decoding them after the handle is released is fine. The result includes
  // "." and "..", which callers count in their indexes: the first real entry is at 2.
  std::vector<dirEntry> list(uint64_t node) {
    OpenReply h = be_->OpenDir(node, 0);
    EXPECT_EQ(h.Code, 0);
    DataReply r = be_->ReadDir(node, h.Handle, 0, 1 << 20);
    be_->ReleaseDir(node, h.Handle);
    return decodeDirEntries(r.Data);
  }
  std::vector<std::string> names(uint64_t node) {
    std::vector<std::string> out;
    for (auto& e : list(node)) out.push_back(e.name);
    return out;
  }
  // Opens a new read-only handle for each call, so the result shows what a later opener sees, not
  // what an older handle has.
  std::string readAll(uint64_t node) {
    OpenReply h = be_->Open(node, 0);
    EXPECT_EQ(h.Code, 0);
    DataReply r = be_->Read(node, h.Handle, 0, 1 << 20);
    be_->Release(node, h.Handle);
    return text(r.Data);
  }
  WriteReply write(uint64_t node, uint64_t fh, uint64_t off, std::string_view data) {
    return be_->Write(node, fh, off, bytes(data), 0);
  }
  // The bits in valid select which values apply; the others may stay zero. A chmod with size 0,
  // for instance, leaves the content alone because kFattrSize is not set.
  AttrReply setattr(uint64_t node, uint32_t valid, uint64_t size = 0, uint32_t mode = 0,
                    uint32_t uid = 0, uint32_t gid = 0, Time mtime = {}) {
    return be_->SetAttr(node, valid, 0, size, mode, uid, gid, {}, mtime);
  }

  // etc_ and hundred_ point at entries inside tree_, which lets a test read the counters and the
  // bytes on the image side, behind the backend's back.
  std::shared_ptr<MemDir> tree_, etc_;
  std::shared_ptr<imagefs::testtree::MemFile> hundred_;
  std::shared_ptr<FSBackend> be_;
};

TEST_P(ImageFSTest, InitAndFixedAnswers) {
  EXPECT_EQ(be_->Init().MaxWrite, 131072u);
  EXPECT_EQ(be_->Init().Flags, fuseCapPosixLocks);
  // The number 9 names no node and no handle here, yet the flush and sync calls succeed: they
  // answer without looking either up.
  EXPECT_EQ(be_->Flush(9, 9, 9), 0);
  EXPECT_EQ(be_->Fsync(9, 9, 9), 0);
  EXPECT_EQ(be_->FsyncDir(9, 9, 9), 0);
  EXPECT_EQ(be_->GetXattr(1, "user.a").Code, -kLinuxENODATA);
  DataReply l = be_->ListXattr(1);
  EXPECT_EQ(l.Code, 0);
  EXPECT_TRUE(l.Data.empty());
}

TEST_P(ImageFSTest, ListingMakesNodesLazilyInNameOrder) {
  // Building the backend must not look up anything in the tree; nodes come into being when the
  // guest asks for them.
  EXPECT_EQ(tree_->lookups.load(), 0);
  uint64_t etc = lookup(1, "etc");
  // A directory's link count is its number of known entries plus "." and "..". Before the first
  // listing that is 2; after it, with a, b, c and sub, it is 6.
  EXPECT_EQ(be_->GetAttr(etc).Attr.NLink, 2u);
  std::vector<dirEntry> got = list(etc);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], (dirEntry{".", dirTypeDir, etc}));
  EXPECT_EQ(got[1], (dirEntry{"..", dirTypeDir, 1}));
  EXPECT_EQ(got[2].name, "a");
  EXPECT_EQ(got[3].name, "b");
  EXPECT_EQ(got[4].name, "c");
  // The listing gives new nodes their ids in name order, so sub comes right after c. The ids of a
  // and b rise in the same way.
  EXPECT_EQ(got[5], (dirEntry{"sub", dirTypeDir, got[4].ino + 1}));
  EXPECT_LT(got[2].ino, got[3].ino);
  EXPECT_LT(got[3].ino, got[4].ino);
  EXPECT_EQ(be_->GetAttr(etc).Attr.NLink, 6u);
  // A lookup after the listing must find the node the listing made, not make a second one for the
  // same name.
  EXPECT_EQ(lookup(etc, "b"), got[3].ino);
  // A listed directory is read from the image once.
  list(etc);
  EXPECT_EQ(etc_->listings.load(), 1);
  std::vector<dirEntry> root = list(1);
  // The root is its own parent, so ".." carries id 1 here as it does in etc.
  EXPECT_EQ(root[1], (dirEntry{"..", dirTypeDir, 1}));
  // "a/b" names b; ".", "..", "/" and "" name "/", which no tree holds.
  EXPECT_EQ(lookup(1, "whatever/etc"), etc);
  EXPECT_EQ(be_->Lookup(1, "..").Code, -kLinuxENOENT);
}

TEST_P(ImageFSTest, Attributes) {
  AttrReply etc = be_->GetAttr(lookup(1, "etc"));
  // Directories are shown with the write bits added for owner, group and others: 0755 | 0222 is
  // 0777, and 0500 | 0222 is 0722 for bin. The 040000 in front is the directory type.
  EXPECT_EQ(etc.Attr.Mode, 040777u);
  EXPECT_EQ(be_->GetAttr(lookup(1, "bin")).Attr.Mode, 040722u);
  uint64_t dev = lookup(1, "dev");
  // Devices, fifos and sockets are presented as regular files, in the listing and in the type bits
  // of the mode alike (0170000 masks the type, 0100000 is a regular file). The device number of
  // null is still reported.
  for (auto& e : list(dev)) {
    if (e.name == "." || e.name == "..") continue;
    EXPECT_EQ(e.typ, kDirTypeFile) << e.name;
    EXPECT_EQ(be_->GetAttr(e.ino).Attr.Mode & 0170000, 0100000u) << e.name;
  }
  EXPECT_EQ(be_->GetAttr(lookup(dev, "null")).Attr.RDev, 0x0103u);

  AttrReply h = be_->GetAttr(lookup(1, "hundred"));
  EXPECT_EQ(h.Attr.Size, 100u);
  // Blocks are rounded up, so 100 bytes take one block and not zero.
  EXPECT_EQ(h.Attr.Blocks, 1u);
  EXPECT_EQ(h.Attr.Mode, 0100644u);
  EXPECT_EQ(h.Attr.MTimeSec, 5u);
  EXPECT_EQ(h.Attr.CTimeNsec, 6u);
  EXPECT_EQ(h.Attr.UID, 7u);
  EXPECT_EQ(h.Attr.GID, 8u);
  EXPECT_EQ(h.Attr.NLink, 1u);
  EXPECT_EQ(h.Attr.BlkSize, 4096u);

  // A time of zero is a real time from the image and must come through as zero, not be taken for a
  // time that was left unset.
  AttrReply z = be_->GetAttr(lookup(1, "zero"));
  EXPECT_EQ(z.Attr.MTimeSec, 0u);
  EXPECT_EQ(z.Attr.MTimeNsec, 0u);

  uint64_t link = lookup(1, "link");
  AttrReply l = be_->GetAttr(link);
  EXPECT_EQ(l.Attr.Mode, 0120777u);
  // The size of a link is the length of its target, and "target" has six characters.
  EXPECT_EQ(l.Attr.Size, 6u);
  EXPECT_EQ(be_->Readlink(link).Target, "target");
  EXPECT_EQ(be_->Readlink(lookup(1, "hundred")).Code, -kLinuxEINVAL);
  EXPECT_EQ(be_->Readlink(999).Code, -kLinuxENOENT);
  EXPECT_EQ(be_->GetAttr(999).Code, -kLinuxENOENT);

  // With the last argument true, the given owner and group replace those of the image: 1000 and
  // 1001 instead of the file's 7 and 8.
  auto owned = newImageFS(tree_, "", 1000, 1001, true);
  AttrReply o = owned->GetAttr(owned->Lookup(1, "hundred").NodeID);
  EXPECT_EQ(o.Attr.UID, 1000u);
  EXPECT_EQ(o.Attr.GID, 1001u);
}

TEST_P(ImageFSTest, UnlinkWhitesOutAndRemovalAnswers) {
  uint64_t etc = lookup(1, "etc");
  lookup(etc, "a");
  ASSERT_EQ(be_->Unlink(etc, "a"), 0);
  EXPECT_EQ(be_->Lookup(etc, "a").Code, -kLinuxENOENT);
  EXPECT_EQ(names(etc), (std::vector<std::string>{".", "..", "b", "c", "sub"}));
  // The name is free again after the unlink. The new file starts empty with its own mode and must
  // not let the image's "ay" show through.
  CreateReply c = be_->Create(etc, "a", 0, 0600);
  ASSERT_EQ(c.Code, 0);
  EXPECT_EQ(c.Attr.Size, 0u);
  EXPECT_EQ(c.Attr.Mode, 0100600u);
  EXPECT_EQ(readAll(c.NodeID), "");

  auto* rm = be_.get();
  auto* un = be_.get();
  // Never listed, yet not empty.
  uint64_t sub = lookup(etc, "sub");
  // The answer has to come from the image, since the guest has not yet asked for x.
  EXPECT_EQ(rm->RmDir(etc, "sub"), -kLinuxENOTEMPTY);
  // Once x is whited out the directory counts as empty, although the image still has x in it.
  ASSERT_EQ(un->Unlink(sub, "x"), 0);
  ASSERT_EQ(rm->RmDir(etc, "sub"), 0);
  EXPECT_EQ(be_->Lookup(etc, "sub").Code, -kLinuxENOENT);
  EXPECT_EQ(be_->GetAttr(sub).Code, -kLinuxENOENT);

  // The calls run while the table is being built, from top to bottom, and the loop below only
  // compares the stored results. A row added here therefore acts on the state the rows above it
  // left behind.
  struct Case {
    const char* name;
    int32_t got, want;
  } cases[] = {
      {"rmdir of a file", rm->RmDir(etc, "b"), -kLinuxENOTDIR},
      {"unlink of a directory", un->Unlink(1, "etc"), -kLinuxEISDIR},
      {"unlink missing", un->Unlink(etc, "nope"), -kLinuxENOENT},
      {"unlink in missing parent", un->Unlink(555, "b"), -kLinuxENOENT},
      {"rmdir missing", rm->RmDir(1, "nope"), -kLinuxENOENT},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.name;
  // The refused rmdir must have left b in place.
  EXPECT_EQ(be_->Lookup(etc, "b").Code, 0);
}

TEST_P(ImageFSTest, Rename) {
  auto* mk = be_.get();
  auto* rn = be_.get();
  uint64_t full = mk->Mkdir(1, "full", 0755).NodeID;
  ASSERT_EQ(be_->Create(full, "f", 0, 0644).Code, 0);
  uint64_t empty = mk->Mkdir(1, "empty", 0755).NodeID;
  uint64_t moving = mk->Mkdir(1, "moving", 0755).NodeID;
  uint64_t deep = mk->Mkdir(moving, "deep", 0755).NodeID;
  // A target the guest has not seen is replaced without being compared, so hundred and etc are
  // looked up first. Without that, the rows that expect a refusal over these names would have no
  // known node to be refused for.
  lookup(1, "hundred");
  lookup(1, "etc");
  // The refusals come first and the one success last, because that success takes away the name
  // moving, which the earlier rows use. It also checks that none of the refused renames moved
  // anything.
  struct Case {
    const char* name;
    uint64_t from;
    const char* oldName;
    uint64_t to;
    const char* newName;
    int32_t want;
  } cases[] = {
      {"dir over non-empty dir", 1, "moving", 1, "full", -kLinuxENOTEMPTY},
      {"dir over image dir never listed", 1, "moving", 1, "etc", -kLinuxENOTEMPTY},
      {"file over dir", 1, "hundred", 1, "full", -kLinuxEISDIR},
      {"dir over file", 1, "moving", 1, "hundred", -kLinuxENOTDIR},
      {"dir below itself", 1, "moving", deep, "x", -kLinuxEINVAL},
      {"missing name", 1, "nope", 1, "x", -kLinuxENOENT},
      {"missing parent", 777, "moving", 1, "x", -kLinuxENOENT},
      {"dir over empty dir", 1, "moving", 1, "empty", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rn->Rename(c.from, c.oldName, c.to, c.newName, 0), c.want) << c.name;
  }
  // The id travels with the directory: the name empty now leads to the node of moving, the node it
  // replaced is gone, and children keep their ids.
  EXPECT_EQ(lookup(1, "empty"), moving);
  EXPECT_EQ(be_->GetAttr(empty).Code, -kLinuxENOENT);
  EXPECT_EQ(lookup(moving, "deep"), deep);
  EXPECT_EQ(be_->Lookup(1, "moving").Code, -kLinuxENOENT);

  // An image file moved away leaves a whiteout; its content goes with it.
  uint64_t hundred = lookup(1, "hundred");
  // The id in moving still stands for the directory, now named empty, so the file ends up as
  // /empty/h2.
  ASSERT_EQ(rn->Rename(1, "hundred", moving, "h2", 0), 0);
  EXPECT_EQ(be_->Lookup(1, "hundred").Code, -kLinuxENOENT);
  EXPECT_EQ(lookup(moving, "h2"), hundred);
  EXPECT_EQ(readAll(hundred), std::string(100, 'h'));
  std::vector<std::string> top = names(1);
  EXPECT_EQ(std::count(top.begin(), top.end(), "hundred"), 0);
  // Onto itself: only the time changes.
  ASSERT_EQ(rn->Rename(moving, "h2", moving, "h2", 0), 0);
  EXPECT_EQ(lookup(moving, "h2"), hundred);
}

TEST_P(ImageFSTest, WritesTruncationAndCopyUp) {
  uint64_t h = lookup(1, "hundred");
  // A handle opened before a change reads what another handle wrote.
  OpenReply ro = be_->Open(h, linuxOTRUNC);
  ASSERT_EQ(ro.Code, 0);
  EXPECT_EQ(be_->GetAttr(h).Attr.Size, 100u);  // read-only: truncate has no effect
  // Opening for writing needs the content in memory, which is why such an open can fail with EFBIG
  // or EIO in other cases. The handle opened earlier must follow the file to its copy instead of
  // reading on from the image.
  OpenReply rw = be_->Open(h, kLinuxORdwr);
  ASSERT_EQ(write(h, rw.Handle, 0, "NEW").Code, 0);
  // Three of the first five bytes are overwritten, so "hhhhh" becomes "NEWhh".
  EXPECT_EQ(text(be_->Read(h, ro.Handle, 0, 5).Data), "NEWhh");
  // The image tree is not changed.
  EXPECT_EQ(text(*hundred_->ReadAt(0, 5)), "hhhhh");
  // Copy-up read the file once; later reads come from memory.
  int reads = hundred_->reads.load();
  be_->Read(h, ro.Handle, 0, 100);
  EXPECT_EQ(hundred_->reads.load(), reads);

  // Shrinking to 10 and growing to 20 must give zeros in bytes 10 to 19. If shrinking merely moved
  // the end, the old h's would come back into view.
  ASSERT_EQ(setattr(h, kFattrSize, 10).Code, 0);
  ASSERT_EQ(setattr(h, kFattrSize, 20).Code, 0);
  std::vector<uint8_t> tail = be_->Read(h, ro.Handle, 10, 100).Data;
  EXPECT_EQ(tail, std::vector<uint8_t>(10, 0));

  CreateReply c = be_->Create(1, "new", 0, 0644);
  // Writing one byte at offset 100 of an empty file leaves a gap of 100 zero bytes and makes the
  // size 101.
  WriteReply w = write(c.NodeID, c.Handle, 100, "x");
  EXPECT_EQ(w.Written, 1u);
  AttrReply a = be_->GetAttr(c.NodeID);
  EXPECT_EQ(a.Attr.Size, 101u);
  EXPECT_EQ(a.Attr.Blocks, 1u);
  std::vector<uint8_t> all = be_->Read(c.NodeID, c.Handle, 0, 200).Data;
  ASSERT_EQ(all.size(), 101u);
  EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 100), std::vector<uint8_t>(100, 0));

  // The end of this write, 2^63 + 1, lies beyond the signed 64-bit range. In the next one offset
  // plus length wraps around: UINT64_MAX + 2 is 1, so a check of the sum alone would take it for a
  // tiny file.
  EXPECT_EQ(write(c.NodeID, c.Handle, (uint64_t{1} << 63) - 1, "xy").Code, -kLinuxEFBIG);
  EXPECT_EQ(write(c.NodeID, c.Handle, UINT64_MAX, "xy").Code, -kLinuxEFBIG);
  // Refused writes must not have changed the size.
  EXPECT_EQ(be_->GetAttr(c.NodeID).Attr.Size, 101u);

  // Opening for writing with truncation: empty, with the current time.
  uint64_t zero = lookup(1, "zero");
  // The image gives zero the time 0, so a time at or after this moment shows that the truncation
  // set a new one. Whole seconds are compared, which allows both to fall within the same second.
  Time before = hostfs::Now();
  OpenReply t = be_->Open(zero, kLinuxOWronly | linuxOTRUNC);
  ASSERT_EQ(t.Code, 0);
  AttrReply za = be_->GetAttr(zero);
  EXPECT_EQ(za.Attr.Size, 0u);
  EXPECT_GE(static_cast<int64_t>(za.Attr.MTimeSec), before.Sec);
}

TEST_P(ImageFSTest, GuestSizesAreBounded) {
  CreateReply c = be_->Create(1, "big", 0, 0644);
  constexpr uint64_t kTiB = uint64_t{1} << 40;
  // A single byte at 1 TiB would need all the space before it filled with zeros, so the resulting
  // size is judged and not the amount of data sent.
  EXPECT_EQ(write(c.NodeID, c.Handle, kTiB, "x").Code, -kLinuxEFBIG);
  EXPECT_EQ(setattr(c.NodeID, kFattrSize, kTiB).Code, -kLinuxEFBIG);
  // The file is empty, yet the request is refused for the length it asks for, before the content
  // matters.
  EXPECT_EQ(be_->Read(c.NodeID, c.Handle, 0, 0xffffffffu).Code, -kLinuxENOMEM);
  EXPECT_EQ(be_->GetAttr(c.NodeID).Attr.Size, 0u);

  // Across files, a small backend runs out of space and gets it back.
  auto small = newImageFS(tree_, "", 0, 0, false, 64 << 10);
  // This backend may hold 64 KiB in all.
  auto* cr = small.get();
  auto* wr = small.get();
  auto* un = small.get();
  auto* sa = small.get();
  // Two chunks of 40 KiB make 80 KiB, over the 64 KiB limit, while one alone fits. The first write
  // therefore succeeds and the second gets ENOSPC.
  std::string chunk(40 << 10, 'c');
  CreateReply a = cr->Create(1, "a", 0, 0644);
  CreateReply b = cr->Create(1, "b", 0, 0644);
  ASSERT_EQ(wr->Write(a.NodeID, a.Handle, 0, bytes(chunk), 0).Code, 0);
  EXPECT_EQ(wr->Write(b.NodeID, b.Handle, 0, bytes(chunk), 0).Code, -kLinuxENOSPC);
  // 100 KiB is more than the whole limit, so no amount of freeing could make it fit: the answer is
  // EFBIG, where a lack of shared space gives ENOSPC.
  EXPECT_EQ(sa->SetAttr(b.NodeID, kFattrSize, 0, 100 << 10, 0, 0, 0, {}, {}).Code, -kLinuxEFBIG);
  // The handle is released as well as the name removed, since an unlinked file keeps its content
  // while it is open. Only with both gone are a's 40 KiB free for b.
  small->Release(a.NodeID, a.Handle);
  ASSERT_EQ(un->Unlink(1, "a"), 0);
  EXPECT_EQ(wr->Write(b.NodeID, b.Handle, 0, bytes(chunk), 0).Code, 0);

  // An image file larger than the limit is never copied into memory.
  auto tiny = newImageFS(tree_, "", 0, 0, false, 64);
  // The limit here is 64 bytes and the file has 100. Opening for writing would have to copy it and
  // fails; opening for reading needs no copy and works.
  uint64_t h = tiny->Lookup(1, "hundred").NodeID;
  EXPECT_EQ(tiny->Open(h, kLinuxORdwr).Code, -kLinuxEFBIG);
  EXPECT_EQ(tiny->Open(h, 0).Code, 0);
}

TEST_P(ImageFSTest, OpenUnlinkedFilesKeepWorking) {
  CreateReply c = be_->Create(1, "tmp", 0, 0600);
  ASSERT_EQ(write(c.NodeID, c.Handle, 0, "scratch").Code, 0);
  // Taken before the unlink, this second handle keeps the file alive after the first one is
  // released.
  OpenReply second = be_->Open(c.NodeID, 0);
  ASSERT_EQ(be_->Unlink(1, "tmp"), 0);
  EXPECT_EQ(be_->Lookup(1, "tmp").Code, -kLinuxENOENT);
  EXPECT_EQ(text(be_->Read(c.NodeID, c.Handle, 0, 100).Data), "scratch");
  // "scratch" is seven bytes long, so writing at offset 7 appends and makes the size 8.
  ASSERT_EQ(write(c.NodeID, c.Handle, 7, "!").Code, 0);
  AttrReply a = be_->GetAttr(c.NodeID);
  ASSERT_EQ(a.Code, 0);
  // No name is left, hence a link count of zero, while the node still answers.
  EXPECT_EQ(a.Attr.NLink, 0u);
  EXPECT_EQ(a.Attr.Size, 8u);
  EXPECT_EQ(setattr(c.NodeID, kFattrSize, 3).Code, 0);
  be_->Release(c.NodeID, c.Handle);
  // The other handle sees the truncation to three bytes and does not depend on the handle that
  // made the file.
  EXPECT_EQ(text(be_->Read(c.NodeID, second.Handle, 0, 100).Data), "scr");
  be_->Release(c.NodeID, second.Handle);
  // The last release removes the node, so its id is unknown from here on. The read fails with
  // EBADF because its handle no longer exists.
  EXPECT_EQ(be_->GetAttr(c.NodeID).Code, -kLinuxENOENT);
  EXPECT_EQ(be_->Read(c.NodeID, second.Handle, 0, 1).Code, -kLinuxEBADF);

  // Renaming over an open file: the old file stays readable through its handle.
  uint64_t h = lookup(1, "hundred");
  OpenReply old = be_->Open(h, 0);
  CreateReply n = be_->Create(1, "replacement", 0, 0644);
  ASSERT_EQ(write(n.NodeID, n.Handle, 0, "fresh").Code, 0);
  ASSERT_EQ(be_->Rename(1, "replacement", 1, "hundred", 0), 0);
  // The id h still means the old file with its 100 bytes, whereas the name now leads to the node
  // of the replacement.
  EXPECT_EQ(be_->Read(h, old.Handle, 0, 100).Data.size(), 100u);
  EXPECT_EQ(readAll(lookup(1, "hundred")), "fresh");
}

TEST_P(ImageFSTest, HandlesBelongToTheirNode) {
  uint64_t h = lookup(1, "hundred");
  uint64_t zero = lookup(1, "zero");
  OpenReply o = be_->Open(h, kLinuxORdwr);
  // The handle is valid but was opened on another node. Each call takes both numbers, and they
  // have to match.
  EXPECT_EQ(be_->Read(zero, o.Handle, 0, 1).Code, -kLinuxEBADF);
  EXPECT_EQ(write(zero, o.Handle, 0, "x").Code, -kLinuxEBADF);
  EXPECT_EQ(be_->Lseek(zero, o.Handle, 0, 3).Code, -kLinuxEBADF);
  EXPECT_EQ(be_->Read(h, 4242, 0, 1).Code, -kLinuxEBADF);
  // A file handle is not accepted where a directory handle is needed.
  EXPECT_EQ(be_->ReadDir(1, o.Handle, 0, 4096).Code, -kLinuxEBADF);
  EXPECT_EQ(be_->Open(1, 0).Code, -kLinuxEISDIR);
  EXPECT_EQ(be_->Open(999, 0).Code, -kLinuxENOENT);
  EXPECT_EQ(be_->OpenDir(h, 0).Code, -kLinuxENOTDIR);
  EXPECT_EQ(be_->OpenDir(999, 0).Code, -kLinuxENOENT);
  be_->Release(h, 4242);  // unknown: ignored
}

TEST_P(ImageFSTest, Lseek) {
  uint64_t h = lookup(1, "hundred");
  OpenReply o = be_->Open(h, 0);
  // On Linux, whence 3 looks for data and 4 for a hole. The file counts as one run of data with a
  // hole at its end: from 0 the next hole is at 100, from 150 it is at 150 itself, and there is no
  // data at 100, hence ENXIO. Whence 0 and 1 are refused.
  struct Case {
    uint64_t off;
    uint32_t whence;
    uint64_t want;
    int32_t code;
  } cases[] = {{0, 3, 0, 0},   {100, 3, 0, -kLinuxENXIO}, {0, 4, 100, 0},
               {150, 4, 150, 0}, {0, 0, 0, -kLinuxEINVAL}, {0, 1, 0, -kLinuxEINVAL}};
  for (const Case& c : cases) {
    LseekReply r = be_->Lseek(h, o.Handle, c.off, c.whence);
    EXPECT_EQ(r.Code, c.code) << c.off << " " << c.whence;
    EXPECT_EQ(r.Offset, c.want) << c.off << " " << c.whence;
  }
}

TEST_P(ImageFSTest, SetAttr) {
  // A link from the image cannot be copied up.
  EXPECT_EQ(setattr(lookup(1, "link"), kFattrMode, 0, 0644).Code, -kLinuxEINVAL);
  uint64_t h = lookup(1, "hundred");
  Time before = hostfs::Now();
  // A change of owner also moves the modification time to now; the image's time for this file is
  // 5.
  AttrReply own = setattr(h, kFattrUID | kFattrGID, 0, 0, 12, 13);
  ASSERT_EQ(own.Code, 0);
  EXPECT_EQ(own.Attr.UID, 12u);
  EXPECT_EQ(own.Attr.GID, 13u);
  EXPECT_GE(static_cast<int64_t>(own.Attr.MTimeSec), before.Sec);
  // A time given by the guest is taken as it is, zero included, and is not replaced by the current
  // one.
  AttrReply m = setattr(h, kFattrMTime, 0, 0, 0, 0, {0, 0});
  EXPECT_EQ(m.Attr.MTimeSec, 0u);
  m = setattr(h, kFattrMTime, 0, 0, 0, 0, {12345, 678});
  EXPECT_EQ(m.Attr.MTimeSec, 12345u);
  EXPECT_EQ(m.Attr.MTimeNsec, 678u);
  // The setuid bit (04000) is kept. The next call passes 0640 with no type bits, and the reply
  // still says regular file, 0100640.
  EXPECT_EQ(setattr(h, kFattrMode, 0, 0104750).Attr.Mode, 0104750u);
  EXPECT_EQ(setattr(h, kFattrMode, 0, 0640).Attr.Mode, 0100640u);

  uint64_t etc = lookup(1, "etc");
  // A directory's write bits are added after a chmod as well, so 0700 reads back as 0722. The
  // reply and a later GetAttr must agree.
  EXPECT_EQ(setattr(etc, kFattrMode, 0, 040700).Attr.Mode, 040722u);
  EXPECT_EQ(be_->GetAttr(etc).Attr.Mode, 040722u);
  EXPECT_EQ(setattr(999, kFattrMode).Code, -kLinuxENOENT);
}

TEST_P(ImageFSTest, MakingEntries) {
  Time before = hostfs::Now();
  EntryReply d = be_->Mkdir(1, "made", 0750);
  ASSERT_EQ(d.Code, 0);
  // 0750 | 0222 is 0772.
  EXPECT_EQ(d.Attr.Mode, 040772u);
  EXPECT_EQ(d.Attr.UID, 0u);
  EXPECT_GE(static_cast<int64_t>(d.Attr.MTimeSec), before.Sec);
  // The target is stored character by character: the two dots are neither resolved nor cut, and
  // the size is 6.
  EntryReply s = be_->Symlink(d.NodeID, "l", "six..6");
  ASSERT_EQ(s.Code, 0);
  EXPECT_EQ(s.Attr.Size, 6u);
  EXPECT_EQ(s.Attr.Mode, 0120777u);
  EXPECT_EQ(be_->Readlink(s.NodeID).Target, "six..6");
  EXPECT_EQ(be_->Symlink(d.NodeID, "l", "x").Code, -kLinuxEEXIST);
  EXPECT_EQ(be_->Mkdir(777, "x", 0755).Code, -kLinuxENOENT);
  EXPECT_EQ(be_->Create(lookup(1, "hundred"), "x", 0, 0644).Code, -kLinuxENOTDIR);
  EXPECT_EQ(be_->Create(1, "..", 0, 0644).Code, -kLinuxEINVAL);
  // The lookup makes the image's zero known to the backend. A name not seen yet would be taken
  // over by Create instead of answering EEXIST.
  lookup(1, "zero");
  EXPECT_EQ(be_->Create(1, "zero", 0, 0644).Code, -kLinuxEEXIST);

  // A fixed listing does not show later entries; a new one does.
  OpenReply fixed = be_->OpenDir(d.NodeID, 0);
  ASSERT_EQ(be_->Create(d.NodeID, "later", 0, 0644).Code, 0);
  // The three records are ".", ".." and l, as they were when the handle was opened; the new handle
  // on the next line also finds later.
  EXPECT_EQ(decodeDirEntries(be_->ReadDir(d.NodeID, fixed.Handle, 0, 4096).Data).size(), 3u);
  EXPECT_EQ(names(d.NodeID), (std::vector<std::string>{".", "..", "l", "later"}));
  // Offset 3 lies behind the third and last record of this handle's listing, so the reply is
  // empty, which marks the end.
  EXPECT_EQ(be_->ReadDir(d.NodeID, fixed.Handle, 3, 4096).Data.size(), 0u);
}

TEST_P(ImageFSTest, ReadersAndImageFailures) {
  auto root = newDir();
  // This kind of file hands out a reader when it is opened. The counters checked below show that
  // reads go through that reader and not through the file itself.
  auto readable = root->Readable("r", "0123456789");
  auto broken = root->File("broken", "xxxx");
  broken->readErr = base::PathError("read", "broken", base::Error::FromErrno(EIO));
  auto noOpen = root->Readable("noopen", "abc");
  noOpen->openErr = base::PathError("open", "noopen", base::ErrNotExist);
  // This error carries no errno, and the guest gets ENOENT for it.
  root->Dir("failing")->listErr = base::Error::New("list failed");
  auto partly = root->Dir("partly");
  partly->File("ok", "");
  // An entry that is listed but cannot be looked up is left out, and the rest of the listing is
  // still served. The entry without a kind in odd differs: there the whole listing fails.
  partly->FailLookup("gone");
  auto odd = root->Dir("odd");
  odd->File("plain", "");
  odd->Empty("nokind");
  auto be = NewImageFS(root, "");

  uint64_t r = be->Lookup(1, "r").NodeID;
  OpenReply h = be->Open(r, 0);
  ASSERT_EQ(h.Code, 0);
  EXPECT_EQ(readable->opened.load(), 1);
  // Ten bytes, read from offset 8, leave two; a read that starts at the end gives no data and no
  // error.
  EXPECT_EQ(text(be->Read(r, h.Handle, 8, 100).Data), "89");
  EXPECT_EQ(text(be->Read(r, h.Handle, 10, 100).Data), "");
  EXPECT_GE(readable->readerReads.load(), 1);
  EXPECT_EQ(readable->reads.load(), 0);
  be->Release(r, h.Handle);
  // The reader belongs to the handle, so releasing the handle has to close it, and exactly once.
  EXPECT_EQ(readable->closes.load(), 1);

  uint64_t b = be->Lookup(1, "broken").NodeID;
  OpenReply bh = be->Open(b, 0);
  EXPECT_EQ(be->Read(b, bh.Handle, 0, 4).Code, -kLinuxEIO);
  // Opening for writing reads the content at once, so here the open itself reports the EIO. It
  // uses up no handle number, which is why the next successful open below gets bh.Handle + 2 and
  // not + 3.
  EXPECT_EQ(be->Open(b, kLinuxORdwr).Code, -kLinuxEIO);

  uint64_t n = be->Lookup(1, "noopen").NodeID;
  OpenReply failed = be->Open(n, 0);
  EXPECT_EQ(failed.Code, -kLinuxENOENT);
  // The failed open used up its handle number.
  EXPECT_EQ(be->Open(r, 0).Handle, bh.Handle + 2);

  EXPECT_EQ(be->OpenDir(be->Lookup(1, "failing").NodeID, 0).Code, -kLinuxENOENT);
  uint64_t p = be->Lookup(1, "partly").NodeID;
  std::vector<dirEntry> got = decodeDirEntries(be->ReadDir(p, be->OpenDir(p, 0).Handle, 0, 4096).Data);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].name, "ok");
  uint64_t o = be->Lookup(1, "odd").NodeID;
  EXPECT_EQ(be->Lookup(o, "nokind").Code, -kLinuxENOENT);
  // An entry of no kind ends the listing, and the next listing tries again.
  EXPECT_EQ(be->OpenDir(o, 0).Code, -kLinuxENOENT);
  EXPECT_EQ(be->OpenDir(o, 0).Code, -kLinuxENOENT);
}

TEST_P(ImageFSTest, StatFS) {
  // Without a host path there is no file system to ask, and the fixed reply is given. With a path,
  // the numbers are those of the host file system that holds it.
  EXPECT_EQ(be_->StatFS(1), emptyStatFS());
  auto withPath = NewImageFS(tree_, std::filesystem::temp_directory_path().string());
  StatFSReply s = withPath->StatFS(1);
  EXPECT_EQ(s.Code, 0);
  EXPECT_GT(s.Blocks, 0u);
  // With no tree at all the root still has attributes, so GetAttr(1) works, but looking up a name
  // in it or listing it answers ENOENT.
  auto nothing = NewImageFS(nullptr, "");
  EXPECT_EQ(nothing->GetAttr(1).Attr.Mode, 040777u);
  EXPECT_EQ(nothing->Lookup(1, "x").Code, -kLinuxENOENT);
  EXPECT_EQ(nothing->OpenDir(1, 0).Code, -kLinuxENOENT);
}

// Handles of one directory share its listing; every kind of change gives
// later handles a new one and leaves the listing of earlier handles alone.
TEST_P(ImageFSTest, ListingIsSharedUntilTheDirectoryChanges) {
  uint64_t etc = lookup(1, "etc");
  uint64_t bin = lookup(1, "bin");
  // Type and id are part of each string, so a change of kind or of parent shows up even where the
  // names stay the same.
  auto show = [this](uint64_t dir, uint64_t fh) {
    std::vector<std::string> out;
    for (auto& e : decodeDirEntries(be_->ReadDir(dir, fh, 0, 1 << 20).Data)) {
      out.push_back(e.name + ":" + std::to_string(e.typ) + ":" + std::to_string(e.ino));
    }
    return out;
  };
  // dir is the directory whose listing has to change, which need not be the one the call names:
  // moving sub changes the listing of sub itself.
  struct changeCase {
    std::string name;
    std::function<void()> change;
    uint64_t dir;
  };
  // The rows build on each other and must stay in this order: "rename in" brings back the b that
  // "rename out" put in the root, and "rmdir" removes what "mkdir" made. The last row looks up sub
  // while the table is built, before any change runs. Its listing changes because ".." carries the
  // id of the parent.
  std::vector<changeCase> cases = {
      {"create", [&] { be_->Release(0, be_->Create(etc, "new", 0, 0644).Handle); }, etc},
      {"mkdir", [&] { EXPECT_EQ(be_->Mkdir(etc, "newdir", 0755).Code, 0); }, etc},
      {"symlink", [&] { EXPECT_EQ(be_->Symlink(etc, "newlink", "x").Code, 0); }, etc},
      {"unlink", [&] { EXPECT_EQ(be_->Unlink(etc, "a"), 0); }, etc},
      {"rename out", [&] { EXPECT_EQ(be_->Rename(etc, "b", 1, "b", 0), 0); }, etc},
      {"rename in", [&] { EXPECT_EQ(be_->Rename(1, "b", etc, "b2", 0), 0); }, etc},
      {"kind change", [&] { EXPECT_EQ(setattr(lookup(etc, "c"), kFattrMode, 0, fsmeta::LinuxIFDIR | 0755).Code, 0); }, etc},
      {"rmdir", [&] { EXPECT_EQ(be_->RmDir(etc, "newdir"), 0); }, etc},
      {"moved directory's parent", [&] { EXPECT_EQ(be_->Rename(etc, "sub", bin, "sub", 0), 0); }, lookup(etc, "sub")},
  };
  for (const changeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Two handles are opened before the change to show that they share one view. After the change
    // the first is read again and must still give the old entries.
    OpenReply before = be_->OpenDir(c.dir, 0);
    OpenReply twin = be_->OpenDir(c.dir, 0);
    ASSERT_EQ(before.Code, 0);
    std::vector<std::string> old = show(c.dir, before.Handle);
    EXPECT_EQ(show(c.dir, twin.Handle), old);
    c.change();
    EXPECT_EQ(show(c.dir, before.Handle), old);
    OpenReply after = be_->OpenDir(c.dir, 0);
    std::vector<std::string> now = show(c.dir, after.Handle);
    EXPECT_NE(now, old);
    be_->ReleaseDir(c.dir, before.Handle);
    be_->ReleaseDir(c.dir, twin.Handle);
    be_->ReleaseDir(c.dir, after.Handle);
    // A new listing is what a listing from scratch shows.
    std::vector<std::string> fresh;
    // Listed again once the three handles above are released, so that nothing depends on one of
    // them still being open.
    for (auto& e : list(c.dir)) fresh.push_back(e.name + ":" + std::to_string(e.typ) + ":" + std::to_string(e.ino));
    EXPECT_EQ(now, fresh);
  }
  std::vector<std::string> moved;
  for (auto& e : list(lookup(bin, "sub"))) moved.push_back(e.name + ":" + std::to_string(e.ino));
  // Index 1 is "..", which must now name bin and no longer etc.
  EXPECT_EQ(moved[1], "..:" + std::to_string(bin));
}

// Read in replies of any size, resuming at the offset of the last record,
// a listing gives what one large reply gives, whether the directory is as
// the image has it or the guest changed it.
TEST_P(ImageFSTest, ListingsResumeAtTheirOffsets) {
  uint64_t etc = lookup(1, "etc");
  uint64_t dev = lookup(1, "dev");
  // Each reply's last record gives the offset for the next read, which decodeDirEntries stores in
  // off. An empty reply ends the loop. The guard ends it too if the offset ever stops advancing,
  // so such an error shows as a wrong listing and not as a test that hangs.
  auto inPieces = [this](uint64_t dir, uint32_t maxBytes) {
    OpenReply h = be_->OpenDir(dir, 0);
    EXPECT_EQ(h.Code, 0);
    std::vector<dirEntry> out;
    uint64_t off = 0;
    for (int guard = 0; guard < 100; ++guard) {
      std::vector<dirEntry> got = decodeDirEntries(be_->ReadDir(dir, h.Handle, off, maxBytes).Data, &off);
      if (got.empty()) break;
      out.insert(out.end(), got.begin(), got.end());
    }
    be_->ReleaseDir(dir, h.Handle);
    return out;
  };
  struct stateCase {
    std::string name;
    std::function<void()> change;
  };
  // The states add up: b2 is still there when a is removed.
  std::vector<stateCase> states = {
      {"as in the image", [] {}},
      {"a name added", [&] { EXPECT_EQ(be_->Mkdir(etc, "b2", 0755).Code, 0); }},
      {"a name removed", [&] { EXPECT_EQ(be_->Unlink(etc, "a"), 0); }},
  };
  for (const stateCase& st : states) {
    SCOPED_TRACE(st.name);
    st.change();
    for (uint64_t dir : {etc, dev}) {
      std::vector<dirEntry> whole = list(dir);
      ASSERT_GE(whole.size(), 5u);
      // A FUSE directory record has a 24-byte head and a name padded to a multiple of 8, so each
      // name here takes 32 bytes. A reply of 32 bytes holds exactly one record, 48 holds one with
      // room left over, and 100 holds three.
      for (uint32_t maxBytes : {32u, 48u, 100u}) {
        SCOPED_TRACE(maxBytes);
        EXPECT_EQ(inPieces(dir, maxBytes), whole);
      }
    }
  }
}

// File and directory handles together are bounded; past the bound opening
// answers EMFILE and makes nothing, and a release makes room again.
TEST_P(ImageFSTest, OpenHandlesAreBounded) {
  // The last argument allows three open handles. One file, one directory and one created file use
  // them up, which shows that all three kinds count against the same bound.
  auto be = newImageFS(tree_, "", 0, 0, false, kImageFSMemoryLimit, 3);
  uint64_t etc = be->Lookup(1, "etc").NodeID;
  uint64_t a = be->Lookup(etc, "a").NodeID;
  OpenReply f1 = be->Open(a, 0);
  OpenReply d1 = be->OpenDir(etc, 0);
  CreateReply c1 = be->Create(etc, "made", 0, 0644);
  ASSERT_EQ(f1.Code, 0);
  ASSERT_EQ(d1.Code, 0);
  ASSERT_EQ(c1.Code, 0);
  EXPECT_EQ(be->Open(a, 0).Code, -kLinuxEMFILE);
  EXPECT_EQ(be->Open(a, kLinuxOWronly).Code, -kLinuxEMFILE);
  EXPECT_EQ(be->OpenDir(1, 0).Code, -kLinuxEMFILE);
  EXPECT_EQ(be->Create(etc, "more", 0, 0644).Code, -kLinuxEMFILE);
  // The refused Create must not leave an entry without a handle behind.
  EXPECT_EQ(be->Lookup(etc, "more").Code, -kLinuxENOENT);
  // The released directory handle makes room for one more, and the root takes it. The bound is
  // then reached again until a file handle goes.
  be->ReleaseDir(etc, d1.Handle);
  OpenReply again = be->OpenDir(1, 0);
  EXPECT_EQ(again.Code, 0);
  EXPECT_EQ(be->Open(a, 0).Code, -kLinuxEMFILE);
  be->Release(a, f1.Handle);
  EXPECT_EQ(be->Open(a, 0).Code, 0);
}

TEST_P(ImageFSTest, ConcurrentCalls) {
  uint64_t etc = lookup(1, "etc");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the thread runs. Each thread
    // works on a name of its own, so the threads share the directory but not the files.
    threads.emplace_back([this, etc, t] {
      std::string name = "f" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        CreateReply c = be_->Create(etc, name, 0, 0644);
        // If nothing was created there is nothing to release or unlink, so the round is skipped.
        if (c.Code != 0) continue;
        write(c.NodeID, c.Handle, static_cast<uint64_t>(i), "abc");
        be_->Read(c.NodeID, c.Handle, 0, 64);
        list(etc);
        be_->Release(c.NodeID, c.Handle);
        be_->Unlink(etc, name);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every round removes what it made, so the directory must end up as the image has it, with no
  // entry lost or left over.
  EXPECT_EQ(names(etc), (std::vector<std::string>{".", "..", "a", "b", "c", "sub"}));
}

// A change made while the only handle is a read-only one stays after that
// handle is released, under the node's old id.
TEST_P(ImageFSTest, ChangesOutliveTheHandlesOpenMeanwhile) {
  const std::string h(100, 'h');
  // Each row gives a change and what must be found after the read-only handle is released: the
  // name, the bytes and the mode. fh is that handle, and the write row passes it to Write and
  // expects success.
  struct Case {
    const char* name;
    std::function<void(FSBackend&, uint64_t id, uint64_t fh)> change;
    const char* nameAfter;
    std::string content;
    uint32_t mode;
  } cases[] = {
      {"write", [](FSBackend& be, uint64_t id, uint64_t fh) { EXPECT_EQ(be.Write(id, fh, 0, bytes("HH"), 0).Code, 0); },
       "hundred", "HH" + h.substr(2), 0100644},
      {"truncate", [](FSBackend& be, uint64_t id, uint64_t) { EXPECT_EQ(be.SetAttr(id, kFattrSize, 0, 3, 0, 0, 0, {}, {}).Code, 0); },
       "hundred", "hhh", 0100644},
      {"chmod", [](FSBackend& be, uint64_t id, uint64_t) { EXPECT_EQ(be.SetAttr(id, kFattrMode, 0, 0, 0600, 0, 0, {}, {}).Code, 0); },
       "hundred", h, 0100600},
      {"rename", [](FSBackend& be, uint64_t, uint64_t) { EXPECT_EQ(be.Rename(1, "hundred", 1, "moved", 0), 0); },
       "moved", h, 0100644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each row starts again from the unchanged image, so the rows do not affect
    // each other.
    auto be = NewImageFS(tree_, "");
    uint64_t id = be->Lookup(1, "hundred").NodeID;
    OpenReply ro = be->Open(id, 0);
    ASSERT_EQ(ro.Code, 0);
    c.change(*be, id, ro.Handle);
    be->Release(id, ro.Handle);
    // If the node were dropped with its last handle, this lookup would make a new one with another
    // id and the image's old content.
    EXPECT_EQ(be->Lookup(1, c.nameAfter).NodeID, id);
    EXPECT_EQ(be->GetAttr(id).Attr.Mode, c.mode);
    OpenReply again = be->Open(id, 0);
    EXPECT_EQ(text(be->Read(id, again.Handle, 0, 1000).Data), c.content);
    be->Release(id, again.Handle);
  }

  // Reads alone change nothing: the id, attributes and bytes stay.
  uint64_t hundred = lookup(1, "hundred");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readAll(hundred), h);
  EXPECT_EQ(lookup(1, "hundred"), hundred);
  EXPECT_EQ(be_->GetAttr(hundred).Attr.Size, 100u);
  // Unlinked while open: readable until released, then gone.
  OpenReply o = be_->Open(hundred, 0);
  ASSERT_EQ(be_->Unlink(1, "hundred"), 0);
  EXPECT_EQ(be_->Read(hundred, o.Handle, 0, 1000).Data.size(), 100u);
  be_->Release(hundred, o.Handle);
  EXPECT_EQ(be_->GetAttr(hundred).Code, -kLinuxENOENT);
  EXPECT_EQ(be_->Lookup(1, "hundred").Code, -kLinuxENOENT);
}

// Ids handed out by lookups and listings agree, and every listed entry
// answers without having been looked up.
TEST_P(ImageFSTest, ListedIdsAnswerWithoutLookup) {
  uint64_t etc = lookup(1, "etc");
  // Looked up before the listing, so the listing has to reuse this id for b while it makes new
  // ones for the other entries.
  uint64_t b = lookup(etc, "b");
  std::vector<dirEntry> got = list(etc);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[3], (dirEntry{"b", kDirTypeFile, b}));
  // Six different ids: etc itself, its parent, and its four entries.
  std::set<uint64_t> ids;
  for (const dirEntry& e : got) ids.insert(e.ino);
  EXPECT_EQ(ids.size(), 6u);
  AttrReply a = be_->GetAttr(got[2].ino);
  ASSERT_EQ(a.Code, 0);
  EXPECT_EQ(a.Attr.Size, 2u);
  EXPECT_EQ(a.Attr.Ino, got[2].ino);
  EXPECT_EQ(readAll(got[4].ino), "sea");
  // sub has not been listed yet, so its link count is still 2 even though x is in it.
  EXPECT_EQ(be_->GetAttr(got[5].ino).Attr.NLink, 2u);
  EXPECT_EQ(lookup(got[5].ino, "x"), lookup(lookup(etc, "sub"), "x"));
  std::vector<dirEntry> root = list(1);
  for (const dirEntry& e : root) {
    if (e.name == "link") {
      EXPECT_EQ(be_->Readlink(e.ino).Target, "target");
    }
  }
  // The ids of a removed directory's entries are gone with it.
  uint64_t sub = got[5].ino;
  uint64_t x = lookup(sub, "x");
  // Listed after sub, so its ids come after sub's: they stay.
  uint64_t dev = lookup(1, "dev");
  // In name order the listing of dev is ".", "..", fifo, null, sock, which puts fifo at index 2.
  uint64_t fifo = list(dev)[2].ino;
  ASSERT_EQ(be_->Unlink(sub, "x"), 0);
  ASSERT_EQ(be_->RmDir(etc, "sub"), 0);
  EXPECT_EQ(be_->GetAttr(sub).Code, -kLinuxENOENT);
  EXPECT_EQ(be_->GetAttr(x).Code, -kLinuxENOENT);
  // Ids on both sides of the removed ones are checked: fifo's is higher than sub's, b's is lower,
  // and both must still lead to their own files.
  EXPECT_EQ(be_->GetAttr(fifo).Attr.Ino, fifo);
  EXPECT_EQ(be_->GetAttr(got[3].ino).Attr.Size, 3u);
}

// A name of the image the guest never looked up is not compared when an
// entry is made or moved in under it: the new node takes the name, and it
// shows once.
TEST_P(ImageFSTest, NewEntriesTakeImageNamesNotSeenYet) {
  uint64_t etc = lookup(1, "etc");
  // This succeeds although the image has an a in etc, because the guest has not seen it; after a
  // lookup the same call would answer EEXIST.
  CreateReply a = be_->Create(etc, "a", 0, 0600);
  ASSERT_EQ(a.Code, 0);
  be_->Release(a.NodeID, a.Handle);
  uint64_t hundred = lookup(1, "hundred");
  ASSERT_EQ(be_->Rename(1, "hundred", etc, "c", 0), 0);
  std::vector<dirEntry> got = list(etc);
  std::vector<std::string> want = {".", "..", "a", "b", "c", "sub"};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].name, want[i]);
  // The names alone would look right with the image's own files behind them. The ids show that a
  // is the created file and c the one moved in.
  EXPECT_EQ(got[2].ino, a.NodeID);
  EXPECT_EQ(got[4].ino, hundred);
  EXPECT_EQ(readAll(lookup(etc, "a")), "");
  EXPECT_EQ(be_->GetAttr(lookup(etc, "c")).Attr.Size, 100u);
  EXPECT_EQ(be_->GetAttr(etc).Attr.NLink, 6u);
  // The new a covered the image's a. Removing it must not bring the image's file back, and the
  // link count drops from 6 to 5.
  ASSERT_EQ(be_->Unlink(etc, "a"), 0);
  EXPECT_EQ(be_->Lookup(etc, "a").Code, -kLinuxENOENT);
  EXPECT_EQ(be_->GetAttr(etc).Attr.NLink, 5u);
}

// The suffix has to match what newDir does with the parameter, so that a failing test names the
// kind of tree it ran over.
INSTANTIATE_TEST_SUITE_P(Trees, ImageFSTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Sorted" : "LookupOnly"; });

}  // namespace
}  // namespace virtio
