/*
 * Checks how a root image and the shares mounted on it appear to the guest as one tree, all in
 * memory. A test calls ns to build be_, turns paths into node IDs with walk, and reads directories
 * with list or names; these helpers use be_, so ns must run first. A test can also ask a share's
 * backend directly whether a change arrived. The cases cover path cleaning, directories made up to
 * reach a mount, hidden root entries, error codes, handle kinds and node IDs that last through
 * renames.
 */
#include "internal/virtio/bytes_test.h"
#include "internal/virtio/mounted_fs.h"
#include "internal/virtio/fuse_wire.h"

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "internal/imagefs/testtree.h"
#include "internal/virtio/image_fs.h"

namespace virtio {
namespace {

using testing::bytes;
using imagefs::testtree::MemDir;

// Only the mandatory operations of another backend.
class baseOnly final : public FSBackend {
 public:
  explicit baseOnly(std::shared_ptr<FSBackend> b) : b_(std::move(b)) {}
  // With an empty offer the mounted file system does not forward optional operations here and has
  // to answer them itself.
  FSOps Offers() const override { return {}; }
  AttrReply GetAttr(uint64_t n) override { return b_->GetAttr(n); }
  InitReply Init() override { return {4096, 0}; }
  EntryReply Lookup(uint64_t p, std::string_view n) override { return b_->Lookup(p, n); }
  OpenReply Open(uint64_t n, uint32_t f) override { return b_->Open(n, f); }
  OpenReply OpenDir(uint64_t n, uint32_t f) override { return b_->OpenDir(n, f); }
  DataReply Read(uint64_t n, uint64_t h, uint64_t o, uint32_t s) override { return b_->Read(n, h, o, s); }
  DataReply ReadDir(uint64_t n, uint64_t h, uint64_t o, uint32_t m) override {
    return b_->ReadDir(n, h, o, m);
  }
  ReadlinkReply Readlink(uint64_t n) override { return b_->Readlink(n); }
  void Release(uint64_t n, uint64_t h) override { b_->Release(n, h); }
  void ReleaseDir(uint64_t n, uint64_t h) override { b_->ReleaseDir(n, h); }
  StatFSReply StatFS(uint64_t n) override { return b_->StatFS(n); }

 private:
  std::shared_ptr<FSBackend> b_;
};

// Root image: /etc/hosts, /a/{one,two}, /mnt/{inroot}, /x/y/, /big/ (filled by
// tests). Shares are image backends over their own trees.
class MountedFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rootTree_ = std::make_shared<MemDir>();
    rootTree_->Dir("etc")->File("hosts", "127.0.0.1");
    auto a = rootTree_->Dir("a");
    a->File("one", "1");
    a->File("two", "2");
    rootTree_->Dir("mnt")->File("inroot", "r");
    rootTree_->Dir("x")->Dir("y");
    // Mode 0700 sets the share's root apart: the tests see it as 040722 through the image backend,
    // while made-up directories have 040755.
    shareTree_ = std::make_shared<MemDir>(0700);
    shareTree_->File("s1", "share one");
    shareTree_->Dir("sd")->File("deep", "d");
    root_ = NewImageFS(rootTree_, "");
  }

  std::shared_ptr<FSBackend> share() { return NewImageFS(shareTree_, ""); }

  std::shared_ptr<FSBackend> ns(std::vector<ShareMount> shares) {
    be_ = NewMountedFS(root_, std::move(shares));
    return be_;
  }
  // Looks up one path part at a time from node 1 and returns the last ID. The path must begin with
  // a slash, which start = 1 skips: "/x/y" looks up "x", then "y" from position 3, and ends when
  // start is 5. A failed lookup is recorded but does not stop the walk.
  uint64_t walk(std::string_view path) {
    uint64_t cur = 1;
    size_t start = 1;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      EntryReply e = be_->Lookup(cur, path.substr(start, end - start));
      EXPECT_EQ(e.Code, 0) << path;
      cur = e.NodeID;
      start = end + 1;
    }
    return cur;
  }
  // Collects a whole directory page by page. off carries the position from one ReadDir to the
  // next, and the loop ends at the first empty page. A page too small for the next record is empty
  // as well, so page must hold the longest record or the listing is cut short without an error.
  std::vector<dirEntry> list(uint64_t node, uint32_t page = 1 << 20) {
    OpenReply h = be_->OpenDir(node, 0);
    EXPECT_EQ(h.Code, 0);
    std::vector<dirEntry> out;
    uint64_t off = 0;
    while (true) {
      DataReply r = be_->ReadDir(node, h.Handle, off, page);
      EXPECT_EQ(r.Code, 0);
      std::vector<dirEntry> part = decodeDirEntries(r.Data, &off);
      if (part.empty()) break;
      out.insert(out.end(), part.begin(), part.end());
    }
    be_->ReleaseDir(node, h.Handle);
    return out;
  }
  std::vector<std::string> names(uint64_t node) {
    std::vector<std::string> out;
    for (auto& e : list(node)) out.push_back(e.name);
    return out;
  }

  std::shared_ptr<MemDir> rootTree_, shareTree_;
  std::shared_ptr<FSBackend> root_;
  std::shared_ptr<MountedFS> be_;
};

// A path that cleans to nothing or to the root, and a share with no backend, are skipped without
// an error, both at construction and through AddShare.
TEST_F(MountedFSTest, SharesThatMountNothing) {
  ns({{"   ", share(), true}, {"/", share(), true}, {"/data", nullptr, true}});
  EXPECT_EQ(names(1), (std::vector<std::string>{".", "..", "a", "etc", "mnt", "x"}));
  auto* m = be_.get();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->AddShare({" / ", share(), true}));
  EXPECT_FALSE(m->AddShare({"/data", nullptr, false}));
  EXPECT_EQ(names(1), (std::vector<std::string>{".", "..", "a", "etc", "mnt", "x"}));
  EXPECT_EQ(be_->Init().MaxWrite, root_->Init().MaxWrite);
  EXPECT_EQ(be_->Init().Flags, fuseCapPosixLocks);
  // Without a root backend: an empty image.
  auto bare = NewMountedFS(nullptr, {});
  EXPECT_EQ(bare->GetAttr(1).Code, 0);
  EXPECT_EQ(bare->Lookup(1, "etc").Code, -kLinuxENOENT);
}

// Mounting the same backend again at the same path with the same access is accepted and changes
// nothing. Another backend, or the same one with different access, is an error. Paths are trimmed
// and cleaned before they are compared, so " data/ " and "/data/../data" both mean "/data".
TEST_F(MountedFSTest, AddShareSamePath) {
  ns({});
  auto* m = be_.get();
  auto s = share();
  EXPECT_FALSE(m->AddShare({" data/ ", s, true}));
  EXPECT_FALSE(m->AddShare({"/data", s, true}));
  EXPECT_EQ(m->AddShare({"/data", share(), true}).message(), "mount path \"/data\" is already in use");
  EXPECT_EQ(m->AddShare({"/data/../data", s, false}).message(),
            "mount path \"/data\" is already in use");
  std::vector<std::string> top = names(1);
  EXPECT_EQ(std::count(top.begin(), top.end(), "data"), 1);
  EXPECT_EQ(be_->Lookup(walk("/data"), "s1").Code, 0);
}

// The root has neither /p nor /p/q, so both must be made up to lead to the share at r.
TEST_F(MountedFSTest, MadeUpDirectoriesOnTheWay) {
  auto s = share();
  ns({{"/p/q/r", s, true}});
  std::vector<dirEntry> top = list(1);
  auto p = std::find_if(top.begin(), top.end(), [](const dirEntry& e) { return e.name == "p"; });
  ASSERT_NE(p, top.end());
  EXPECT_EQ(p->typ, dirTypeDir);

  EntryReply pe = be_->Lookup(1, "p");
  EntryReply qe = be_->Lookup(pe.NodeID, "q");
  ASSERT_EQ(qe.Code, 0);
  EXPECT_NE(pe.NodeID, qe.NodeID);
  // A made-up directory has fixed attributes: directory mode 0755, two links, 4096-byte blocks and
  // its own node ID as inode number.
  FuseAttr want;
  want.Ino = qe.NodeID;
  want.Mode = 040755;
  want.NLink = 2;
  want.BlkSize = 4096;
  EXPECT_EQ(qe.Attr, want);
  EXPECT_EQ(be_->GetAttr(qe.NodeID).Attr, want);

  EntryReply re = be_->Lookup(qe.NodeID, "r");
  ASSERT_EQ(re.Code, 0);
  // Backends number their nodes separately, so the inode number has to be the mounted file
  // system's own ID.
  EXPECT_EQ(re.Attr.Ino, re.NodeID);
  EXPECT_EQ(re.Attr.Mode, 040722u);  // the share's root (0700) as the image backend shows it
  EXPECT_EQ(names(re.NodeID), (std::vector<std::string>{".", "..", "s1", "sd"}));

  EXPECT_EQ(names(pe.NodeID), (std::vector<std::string>{".", "..", "q"}));
  // The root image has no /p to make the entry in, so this fails although /p can be listed.
  EXPECT_EQ(be_->Mkdir(pe.NodeID, "new", 0755).Code, -kLinuxENOENT);
  EXPECT_EQ(be_->StatFS(pe.NodeID), root_->StatFS(1));
  EXPECT_EQ(be_->FsyncDir(pe.NodeID, be_->OpenDir(pe.NodeID, 0).Handle, 0), 0);
}

// Here /a exists in the root and also leads to a mount. Its listing merges the made-up b with the
// root's own one and two in name order, and the root's files stay reachable.
TEST_F(MountedFSTest, MadeUpDirectoryOverARealOne) {
  ns({{"/a/b/c", share(), true}});
  uint64_t a = walk("/a");
  AttrReply attr = be_->GetAttr(a);
  EXPECT_EQ(attr.Attr.Mode, 040755u);
  EXPECT_EQ(attr.Attr.MTimeSec, 0u);
  EXPECT_EQ(names(a), (std::vector<std::string>{".", "..", "b", "one", "two"}));
  EXPECT_EQ(be_->Lookup(a, "one").Code, 0);
}

// The mount covers the root's /mnt completely: the name is listed once, and lookups and listings
// below it come from the share alone.
TEST_F(MountedFSTest, ShareHidesTheRootsDirectory) {
  ns({{"/mnt", share(), false}});
  std::vector<dirEntry> top = list(1);
  EXPECT_EQ(std::count_if(top.begin(), top.end(), [](const dirEntry& e) { return e.name == "mnt"; }), 1);
  for (auto& e : top) {
    if (e.name == "mnt") {
      EXPECT_EQ(e.typ, dirTypeDir);
    }
  }
  uint64_t mnt = walk("/mnt");
  EXPECT_EQ(be_->GetAttr(mnt).Attr.Mode, 040722u);
  EXPECT_EQ(names(mnt), (std::vector<std::string>{".", "..", "s1", "sd"}));
  EXPECT_EQ(be_->Lookup(mnt, "inroot").Code, -kLinuxENOENT);
}

// IDs handed out before a share is added must follow the new layout. The ID of /mnt lives on and
// now leads to the share's root, while the ID of /mnt/inroot, which the share hides, answers
// ENOENT.
TEST_F(MountedFSTest, ShareAddedOverLookedUpPaths) {
  ns({});
  uint64_t mnt = walk("/mnt");
  uint64_t inroot = walk("/mnt/inroot");
  EXPECT_EQ(names(mnt), (std::vector<std::string>{".", "..", "inroot"}));
  auto* m = be_.get();
  ASSERT_FALSE(m->AddShare({"/mnt", share(), true}));
  EXPECT_EQ(be_->GetAttr(mnt).Attr.Mode, 040722u);
  EXPECT_EQ(names(mnt), (std::vector<std::string>{".", "..", "s1", "sd"}));
  EXPECT_EQ(be_->GetAttr(inroot).Code, -kLinuxENOENT);
  EXPECT_EQ(be_->Lookup(mnt, "inroot").Code, -kLinuxENOENT);
  EXPECT_EQ(be_->Lookup(mnt, "s1").Code, 0);
  // The root's entry lists as a directory now.
  for (auto& e : list(1)) {
    if (e.name == "mnt") {
      EXPECT_EQ(e.ino, mnt);
    }
  }
}

// The calls run in the order of the table, and since each must fail, s1 and sd are still there for
// the later ones. Using rmdir on deep, a file, also gives EROFS, so the read-only answer wins over
// the type error.
TEST_F(MountedFSTest, ReadOnlyMountRefusesEveryChange) {
  ns({{"/ro", share(), false}});
  uint64_t ro = walk("/ro");
  uint64_t s1 = walk("/ro/s1");
  uint64_t sd = walk("/ro/sd");
  struct Case {
    const char* name;
    int32_t got;
  } cases[] = {
      {"create", be_->Create(ro, "n", 1, 0644).Code},
      {"mkdir", be_->Mkdir(ro, "n", 0755).Code},
      {"symlink", be_->Symlink(ro, "n", "t").Code},
      {"unlink", be_->Unlink(ro, "s1")},
      {"rmdir", be_->RmDir(sd, "deep")},
      {"setattr", be_->SetAttr(s1, kFattrMode, 0, 0, 0600, 0, 0, {}, {}).Code},
      {"rename inside", be_->Rename(ro, "s1", sd, "s1", 0)},
      {"open write-only", be_->Open(s1, kLinuxOWronly).Code},
      {"open read-write", be_->Open(s1, kLinuxORdwr).Code},
      {"open truncating", be_->Open(s1, linuxOTRUNC).Code},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, -kLinuxEROFS) << c.name;
  OpenReply rd = be_->Open(s1, 0);
  ASSERT_EQ(rd.Code, 0);
  DataReply r = be_->Read(s1, rd.Handle, 0, 100);
  EXPECT_EQ(std::string(r.Data.begin(), r.Data.end()), "share one");
  EXPECT_EQ(be_->Write(s1, rd.Handle, 0, bytes("x"), 0).Code, -kLinuxEROFS);
  EXPECT_EQ(names(ro), (std::vector<std::string>{".", "..", "s1", "sd"}));
}

// A rename must stay inside one mount; EXDEV makes tools such as mv copy and delete instead. w1
// and w2 show the same tree, but as separate mounts they still refuse it.
TEST_F(MountedFSTest, RenameAcrossMounts) {
  auto s1 = share();
  ns({{"/w1", s1, true}, {"/w2", share(), true}, {"/ro", share(), false}});
  uint64_t w1 = walk("/w1");
  uint64_t w2 = walk("/w2");
  uint64_t etc = walk("/etc");
  walk("/w1/s1");
  walk("/etc/hosts");
  auto* rn = be_.get();
  EXPECT_EQ(rn->Rename(etc, "hosts", w1, "hosts", 0), -kLinuxEXDEV);
  EXPECT_EQ(rn->Rename(w1, "s1", 1, "s1", 0), -kLinuxEXDEV);
  EXPECT_EQ(rn->Rename(w1, "s1", w2, "s1", 0), -kLinuxEXDEV);
  EXPECT_EQ(rn->Rename(w1, "s1", walk("/ro"), "s1", 0), -kLinuxEXDEV);
  ASSERT_EQ(rn->Rename(w1, "s1", walk("/w1/sd"), "moved", 0), 0);
  EXPECT_EQ(be_->Lookup(walk("/w1/sd"), "moved").Code, 0);
  EXPECT_EQ(s1->Lookup(1, "s1").Code, -kLinuxENOENT);
  // Inside the root.
  ASSERT_EQ(rn->Rename(etc, "hosts", 1, "hosts", 0), 0);
  EXPECT_EQ(be_->Lookup(1, "hosts").Code, 0);
}

// Neither a mount nor a made-up directory on the way to one may be removed, renamed or replaced,
// or the share would lose its path. Creating over one gives EEXIST, and 999 is an ID that was not
// handed out.
TEST_F(MountedFSTest, MountPointsAreBusy) {
  ns({{"/p/q", share(), true}});
  uint64_t p = walk("/p");
  struct Case {
    const char* name;
    int32_t got, want;
  } cases[] = {
      {"unlink mount", be_->Unlink(p, "q"), -kLinuxEBUSY},
      {"rmdir mount", be_->RmDir(p, "q"), -kLinuxEBUSY},
      {"rmdir made-up", be_->RmDir(1, "p"), -kLinuxEBUSY},
      {"rename made-up", be_->Rename(1, "p", 1, "z", 0), -kLinuxEBUSY},
      {"rename onto mount", be_->Rename(1, "etc", p, "q", 0), -kLinuxEBUSY},
      {"create made-up", be_->Create(1, "p", 1, 0644).Code, -kLinuxEEXIST},
      {"symlink mount", be_->Symlink(p, "q", "t").Code, -kLinuxEEXIST},
      {"create bad name", be_->Create(1, "..", 1, 0644).Code, -kLinuxEINVAL},
      {"symlink bad name", be_->Symlink(1, "", "t").Code, -kLinuxEINVAL},
      {"lookup in missing", be_->Lookup(999, "x").Code, -kLinuxENOENT},
      {"unlink in missing", be_->Unlink(999, "x"), -kLinuxENOENT},
      {"getattr missing", be_->GetAttr(999).Code, -kLinuxENOENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// File and directory handles are separate kinds, and each call accepts only its own. Releasing a
// handle with the other kind's call does nothing, so d and f still work afterwards.
TEST_F(MountedFSTest, HandleKinds) {
  ns({});
  uint64_t hosts = walk("/etc/hosts");
  OpenReply f = be_->Open(hosts, 0);
  OpenReply d = be_->OpenDir(1, 0);
  EXPECT_EQ(be_->ReadDir(1, f.Handle, 0, 4096).Code, -kLinuxEBADF);
  EXPECT_EQ(be_->Read(hosts, d.Handle, 0, 10).Code, -kLinuxEBADF);
  EXPECT_EQ(be_->Write(hosts, d.Handle, 0, bytes("x"), 0).Code, -kLinuxEBADF);
  EXPECT_EQ(be_->Flush(hosts, d.Handle, 0), -kLinuxEBADF);
  EXPECT_EQ(be_->FsyncDir(1, f.Handle, 0), -kLinuxEBADF);
  EXPECT_EQ(be_->SetAttr(hosts, kFattrSize | fattrFH, d.Handle, 0, 0, 0, 0, {}, {}).Code,
            -kLinuxEBADF);
  be_->Release(1, d.Handle);
  EXPECT_EQ(be_->ReadDir(1, d.Handle, 0, 4096).Code, 0);
  be_->ReleaseDir(hosts, f.Handle);
  EXPECT_EQ(be_->Read(hosts, f.Handle, 0, 10).Code, 0);

  // Offsets past the end and pages too small for the next record.
  size_t count = list(1).size();
  EXPECT_EQ(be_->ReadDir(1, d.Handle, count, 4096).Data.size(), 0u);
  // A FUSE directory record is a 24-byte header plus the name, padded to 8 bytes: "." takes 25,
  // rounded up to 32. A 31-byte page cannot hold it and comes back empty with code 0.
  DataReply tiny = be_->ReadDir(1, d.Handle, 0, 31);
  EXPECT_EQ(tiny.Code, 0);
  EXPECT_EQ(tiny.Data.size(), 0u);
}

// 14000 records of 104 bytes (24 for the header, 80 for the name) make 1456000 bytes. Pages of
// 4096 bytes force many ReadDir calls, so a record lost or repeated at a page break shows in the
// count or in the set of IDs.
TEST_F(MountedFSTest, ListingsAreCompleteHoweverLarge) {
  auto big = rootTree_->Dir("big");
  const size_t n = 14000;  // 104-byte records: well over 1 MiB of them
  for (size_t i = 0; i < n; ++i) {
    char name[81];
    std::snprintf(name, sizeof name, "%080zu", i);
    big->File(name, "");
  }
  ns({{"/big/zz-mount", share(), true}});
  uint64_t b = walk("/big");
  std::vector<dirEntry> all = list(b, 4096);
  // The n files, the two dot entries and the mount point, which sorts last because z comes after
  // the digits.
  ASSERT_EQ(all.size(), n + 3);
  EXPECT_EQ(all[2].name, std::string(80, '0'));
  EXPECT_EQ(all.back().name, "zz-mount");
  std::set<uint64_t> ids;
  for (auto& e : all) ids.insert(e.ino);
  EXPECT_EQ(ids.size(), n + 3);
}

TEST_F(MountedFSTest, DotDotAndIds) {
  ns({});
  uint64_t x = walk("/x");
  uint64_t y = walk("/x/y");
  EXPECT_EQ(be_->Lookup(y, "..").NodeID, x);
  EXPECT_EQ(be_->Lookup(1, "..").NodeID, 1u);
  EXPECT_EQ(be_->Lookup(y, ".").NodeID, y);
  EXPECT_EQ(be_->Lookup(y, "").NodeID, y);
  EXPECT_EQ(be_->Lookup(y, "..").Attr.Ino, x);
  std::vector<dirEntry> l = list(y);
  EXPECT_EQ(l[1].ino, x);

  CreateReply c = be_->Create(y, "f", 1, 0644);
  ASSERT_EQ(c.Code, 0);
  EXPECT_EQ(c.Attr.Ino, c.NodeID);
  ASSERT_EQ(be_->Write(c.NodeID, c.Handle, 0, bytes("data"), 0).Code, 0);
  be_->Release(c.NodeID, c.Handle);
  ASSERT_EQ(be_->Unlink(y, "f"), 0);
  EXPECT_EQ(be_->GetAttr(c.NodeID).Code, -kLinuxENOENT);
  CreateReply again = be_->Create(y, "f", 1, 0644);
  // The new f must not take the ID of the removed one, or a stale reference in the guest would
  // reach the wrong file.
  EXPECT_GT(again.NodeID, c.NodeID);

  ASSERT_EQ(be_->Rename(y, "f", x, "g", 0), 0);
  EXPECT_EQ(be_->Lookup(x, "g").NodeID, again.NodeID);
}

// Renaming d must carry along the nodes below it, both IDs and paths: sub and f were made under
// the old name and are used afterwards without a new lookup.
TEST_F(MountedFSTest, DirectoryRenameMovesTheNodesBelow) {
  ns({});
  auto* mk = be_.get();
  EntryReply d = mk->Mkdir(1, "d", 0755);
  EntryReply sub = mk->Mkdir(d.NodeID, "sub", 0755);
  CreateReply f = be_->Create(sub.NodeID, "f", 1, 0644);
  ASSERT_EQ(be_->Write(f.NodeID, f.Handle, 0, bytes("kept"), 0).Code, 0);
  ASSERT_EQ(be_->Rename(1, "d", 1, "e", 0), 0);
  EXPECT_EQ(be_->GetAttr(sub.NodeID).Code, 0);
  AttrReply fa = be_->GetAttr(f.NodeID);
  ASSERT_EQ(fa.Code, 0);
  EXPECT_EQ(fa.Attr.Size, 4u);
  EXPECT_EQ(walk("/e/sub/f"), f.NodeID);
  EXPECT_EQ(be_->Lookup(1, "d").Code, -kLinuxENOENT);
  std::vector<dirEntry> l = list(sub.NodeID);
  EXPECT_EQ(l[1].ino, d.NodeID);
  // New entries below the moved directory land in the right place.
  ASSERT_EQ(mk->Mkdir(sub.NodeID, "new", 0755).Code, 0);
  EXPECT_EQ(names(walk("/e/sub")), (std::vector<std::string>{".", "..", "f", "new"}));
}

// plain offers no optional operation, so the mounted file system supplies the answers: EROFS for
// changes, success for Flush and Fsync, ENODATA or an empty list for extended attributes. Opening
// for writing still succeeds, because Open is mandatory and goes to the backend; only the write
// fails.
TEST_F(MountedFSTest, BackendsWithoutTheOptionalOperations) {
  auto plain = std::make_shared<baseOnly>(share());
  ns({{"/plain", plain, true}});
  uint64_t p = walk("/plain");
  uint64_t s1 = walk("/plain/s1");
  EXPECT_EQ(be_->Mkdir(p, "n", 0755).Code, -kLinuxEROFS);
  EXPECT_EQ(be_->Create(p, "n", 1, 0644).Code, -kLinuxEROFS);
  EXPECT_EQ(be_->Symlink(p, "n", "t").Code, -kLinuxEROFS);
  EXPECT_EQ(be_->Unlink(p, "s1"), -kLinuxEROFS);
  EXPECT_EQ(be_->RmDir(p, "sd"), -kLinuxEROFS);
  EXPECT_EQ(be_->Rename(p, "s1", p, "s2", 0), -kLinuxEROFS);
  EXPECT_EQ(be_->SetAttr(s1, kFattrMode, 0, 0, 0600, 0, 0, {}, {}).Code,
            -kLinuxEROFS);
  OpenReply h = be_->Open(s1, kLinuxORdwr);
  ASSERT_EQ(h.Code, 0);
  EXPECT_EQ(be_->Write(s1, h.Handle, 0, bytes("x"), 0).Code, -kLinuxEROFS);
  EXPECT_EQ(be_->Lseek(s1, h.Handle, 0, 3).Code, -kLinuxEINVAL);
  EXPECT_EQ(be_->Flush(s1, h.Handle, 0), 0);
  EXPECT_EQ(be_->Fsync(s1, h.Handle, 0), 0);
  EXPECT_EQ(be_->GetXattr(s1, "user.x").Code, -kLinuxENODATA);
  DataReply lx = be_->ListXattr(s1);
  EXPECT_EQ(lx.Code, 0);
  EXPECT_TRUE(lx.Data.empty());

  // A root backend's own Init answer is passed on.
  auto onPlain = NewMountedFS(std::make_shared<baseOnly>(root_), {});
  EXPECT_EQ(onPlain->Init().MaxWrite, 4096u);
}

TEST_F(MountedFSTest, ForwardsToTheServingBackend) {
  auto s = share();
  ns({{"/w", s, true}});
  uint64_t w = walk("/w");
  EntryReply l = be_->Symlink(w, "./ln", "target");
  ASSERT_EQ(l.Code, 0);
  EXPECT_EQ(be_->Readlink(l.NodeID).Target, "target");
  EXPECT_EQ(s->Lookup(1, "ln").Code, 0);
  uint64_t s1 = walk("/w/s1");
  AttrReply a = be_->SetAttr(s1, kFattrSize, 0, 3, 0, 0, 0, {}, {});
  ASSERT_EQ(a.Code, 0);
  EXPECT_EQ(a.Attr.Ino, s1);
  EXPECT_EQ(a.Attr.Size, 3u);
  OpenReply h = be_->Open(s1, 0);
  // Whence 4 asks for the next hole. The file has none, so the answer is its end, 3 after the
  // truncation above.
  EXPECT_EQ(be_->Lseek(s1, h.Handle, 0, 4).Offset, 3u);
  EXPECT_EQ(be_->StatFS(w), s->StatFS(1));
  EXPECT_EQ(be_->GetXattr(s1, "user.x").Code, -kLinuxENODATA);
}

}  // namespace
}  // namespace virtio
