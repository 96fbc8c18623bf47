/*
 * Pins down how an index of image nodes is written as JSON, read back, built into a directory tree
 * and read through that tree. The codec tests encode tables or lists of IndexedNode and compare
 * exact text and decoded nodes. The tree tests hand node lists to BuildIndexedRootFS or
 * BuildCVMFSIndexedRootFS, look entries up by path and check attributes, build errors and file
 * bytes. Content comes from a slice of a backing file, a packed contents file or a fetched target.
 * Building sorts the caller's list in place, so each list is a named, mutable vector.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/base/test_tempdir.h"
#include "internal/base/format.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/index.h"
#include "internal/oci/test_util.h"

namespace oci {
namespace {

using ::testing::HasSubstr;

using base::testing::TempDir;
using testing::writeFile;

std::string textOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Every field not passed stays zero or empty. The encoder leaves such fields out of the text, and
// a decoded node can be compared whole against the result.
IndexedNode node(std::string path, std::string_view kind, uint32_t mode) {
  IndexedNode n;
  n.Path = std::move(path);
  n.Kind = kind;
  n.Mode = mode;
  return n;
}

// Sets neither Packed nor CVMFSTarget, so the content is taken from size bytes at off in tarPath,
// which is resolved below the base folder given to the build.
IndexedNode fileNode(std::string path, uint32_t mode, std::string tarPath, uint64_t off, uint64_t size) {
  IndexedNode n = node(std::move(path), kKindFile, mode);
  n.TarPath = std::move(tarPath);
  n.TarOffset = off;
  n.Size = size;
  return n;
}

// Uses EXPECT because a gtest ASSERT can only stand in a function returning void. A failed lookup
// is therefore recorded and the test goes on with an empty entry.
imagefs::Entry mustLookup(const imagefs::DirPtr& root, std::string_view path) {
  auto e = imagefs::LookupPath(root, path);
  EXPECT_TRUE(e) << path << ": " << e.error().message();
  return e ? *e : imagefs::Entry{};
}

TEST(IndexCodec, WritesKeysInOrderAndLeavesOutZeros) {
  // Entries go in as "/", "/etc/passwd", "/bin", "/opt/x", while the expected text lists them by
  // path, so insertion order must not show.
  IndexTable t;
  t["/"] = node("/", kKindDir, 040755);
  // The offset of 0 is a real value here, yet tar_offset is missing from the expected text; the
  // decoder's zero fill is what brings it back.
  IndexedNode f = fileNode("/etc/passwd", 0100644, "layers/abc", 0, 12);
  f.UID = 1000;
  // Too large for a double to hold exactly: a codec passing numbers through floating point would
  // lose the final 1.
  f.ModTimeNS = 1700000000000000001;
  t[f.Path] = f;
  IndexedNode l = node("/bin", kKindSymlink, 0120777);
  l.LinkTarget = "usr/bin";
  l.Size = 7;
  t[l.Path] = l;
  IndexedNode c = node("/opt/x", kKindFile, 0100755);
  c.CVMFSTarget = "cvmfs://repo.example/x";
  c.Packed = true;
  c.PackedOffset = 4096;
  c.RDev = 3;
  c.GID = 5;
  t[c.Path] = c;

  auto got = EncodeFSIndex(t);
  ASSERT_TRUE(got) << got.error().message();
  // Modes appear in decimal with their file type bits kept: octal 040755 is 16384 + 493 = 16877,
  // and 0100644 is 32768 + 420 = 33188.
  EXPECT_EQ(*got, R"([
  {
    "path": "/",
    "kind": "dir",
    "mode": 16877
  },
  {
    "path": "/bin",
    "kind": "symlink",
    "mode": 41471,
    "size": 7,
    "link_target": "usr/bin"
  },
  {
    "path": "/etc/passwd",
    "kind": "file",
    "mode": 33188,
    "uid": 1000,
    "size": 12,
    "mod_time_ns": 1700000000000000001,
    "tar_path": "layers/abc"
  },
  {
    "path": "/opt/x",
    "kind": "file",
    "mode": 33261,
    "gid": 5,
    "rdev": 3,
    "cvmfs_target": "cvmfs://repo.example/x",
    "packed": true,
    "packed_offset": 4096
  }
])");

  auto back = DecodeFSIndex(*got);
  ASSERT_TRUE(back) << back.error().message();
  std::vector<IndexedNode> want;
  for (const auto& [p, n] : t) want.push_back(n);
  EXPECT_EQ(*back, want);
}

// Names from other locales are bytes JSON text cannot hold: two that differ
// only there stay two, while an index of UTF-8 names reads as it always has.
TEST(IndexCodec, NamesThatAreNotUTF8KeepTheirBytes) {
  IndexTable t;
  for (std::string p : {"/a\xfc", "/a\xfd", "/caf\xc3\xa9", "/\xef\xbf\xbd", "/d\xe9j\xe0/x"}) {
    t[p] = fileNode(p, 0100644, "l", 0, 1);
  }
  // The directory holding "x" needs a node of its own, since the tree built below refuses a node
  // whose parent is absent.
  t["/d\xe9j\xe0"] = node("/d\xe9j\xe0", kKindDir, 040755);
  IndexedNode l = node("/l", kKindSymlink, 0120777);
  l.LinkTarget = "a\xfc";
  t[l.Path] = l;
  auto got = EncodeFSIndex(t);
  ASSERT_TRUE(got) << got.error().message();
  // The readable text has the replacement character where the byte was, so it alone could not tell
  // this name from its neighbour; the base64 key beside it carries the exact bytes.
  EXPECT_THAT(*got, HasSubstr(R"("path": "/a\ufffd",
    "path_bytes": "L2H8",
    "kind": "file")"));
  EXPECT_THAT(*got, HasSubstr(R"("link_target": "a\ufffd",
    "link_target_bytes": "Yfw=")"));
  // Matching "kind" directly after "path" proves that no path_bytes key was written for a valid
  // UTF-8 name.
  EXPECT_THAT(*got, HasSubstr("\"path\": \"/caf\xc3\xa9\",\n    \"kind\""));
  // A name that really is the replacement character is valid UTF-8 and gets no bytes key either,
  // which keeps it distinct from names that were merely replaced by it.
  EXPECT_THAT(*got, HasSubstr("\"path\": \"/\xef\xbf\xbd\",\n    \"kind\""));
  auto back = DecodeFSIndex(*got);
  ASSERT_TRUE(back) << back.error().message();
  std::vector<IndexedNode> want;
  for (const auto& [p, n] : t) want.push_back(n);
  EXPECT_EQ(*back, want);
  std::vector<IndexedNode> nodes = *back;
  // The base folder need not exist: backing files are opened on read, and only names are looked at
  // here.
  auto root = BuildIndexedRootFS("/nowhere", nodes);
  ASSERT_TRUE(root) << root.error().message();
  auto list = (*root)->ReadDir();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const imagefs::DirEnt& de : *list) names.push_back(de.Name);
  // Order is by unsigned byte, so the name starting with 0xef comes after "l"; comparing signed
  // chars would put it first.
  EXPECT_EQ(names, (std::vector<std::string>{"a\xfc", "a\xfd", "caf\xc3\xa9", "d\xe9j\xe0", "l", "\xef\xbf\xbd"}));
  EXPECT_EQ(mustLookup(*root, "/l").Symlink->Target(), "a\xfc");

  // What earlier pulls wrote: the replacement character, escaped or not.
  auto old = DecodeFSIndex(R"([{"path":"/a\ufffd","kind":"file"},{"path":"/caf\u00e9","link_target":"x)"
                           "\xef\xbf\xbd" R"("}])");
  ASSERT_TRUE(old) << old.error().message();
  ASSERT_EQ(old->size(), 2u);
  EXPECT_EQ((*old)[0].Path, "/a\xef\xbf\xbd");
  EXPECT_EQ((*old)[1].Path, "/caf\xc3\xa9");
  EXPECT_EQ((*old)[1].LinkTarget, "x\xef\xbf\xbd");
  // A bytes key that does not decode fails the whole index instead of falling back to the lossy
  // text in "path".
  EXPECT_FALSE(DecodeFSIndex(R"([{"path":"/a","path_bytes":"not base64!"}])"));
}

// Unlike the tree builders, the encoder must leave the caller's list in its order. The input "/b",
// "/a/c", "/a" comes out as "/a", "/a/c", "/b" while the list still equals its earlier copy.
TEST(IndexCodec, EncodeIndexedNodesSortsACopy) {
  std::vector<IndexedNode> list = {node("/b", kKindDir, 040755), node("/a/c", kKindDir, 040700),
                                   node("/a", kKindDir, 040711)};
  const std::vector<IndexedNode> before = list;
  auto got = EncodeIndexedNodes(list);
  ASSERT_TRUE(got);
  EXPECT_EQ(list, before);
  auto back = DecodeFSIndex(*got);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].Path, "/a");
  EXPECT_EQ((*back)[1].Path, "/a/c");
  EXPECT_EQ((*back)[2].Path, "/b");
}

TEST(IndexCodec, DecodeKeepsFileOrderZeroFillsAndIgnoresUnknownKeys) {
  auto got = DecodeFSIndex(R"([{"path":"/z","kind":"file","extra":[1,2],"tar_path":"t"},{"path":"/a"}])");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Path, "/z");
  EXPECT_EQ((*got)[0].TarOffset, 0u);
  EXPECT_EQ((*got)[0].TarPath, "t");
  // Comparing the whole node shows that every field missing from the text is zero or empty, the
  // kind included; an unknown or empty kind is an error for the tree builder, not for the decoder.
  EXPECT_EQ((*got)[1], node("/a", "", 0));

  EXPECT_TRUE(DecodeFSIndex("[]"));
  EXPECT_FALSE(DecodeFSIndex("[{\"path\":1}]"));
  // The mode is unsigned, so a negative number is an error and does not wrap to a large one.
  EXPECT_FALSE(DecodeFSIndex("[{\"mode\":-1}]"));
  EXPECT_FALSE(DecodeFSIndex("[{"));
}

TEST(IndexedTree, EmptyIndexIsABareRoot) {
  std::vector<IndexedNode> nodes;
  auto root = BuildIndexedRootFS("", nodes);
  ASSERT_TRUE(root) << root.error().message();
  // With no "/" node the root still exists, with mode 0755, owner 0:0 and time zero.
  EXPECT_EQ((*root)->Stat(), 0755u);
  EXPECT_EQ((*root)->Owner(), (imagefs::OwnerIDs{0, 0}));
  EXPECT_EQ((*root)->RDev(), 0u);
  EXPECT_EQ((*root)->ModTime(), (imagefs::Time{0, 0}));
  auto list = (*root)->ReadDir();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(IndexedTree, RootNodeSetsRootAttributes) {
  IndexedNode r = node("/", kKindFile, 041750);  // the kind of "/" is not looked at
  r.UID = 7;
  r.GID = 8;
  r.RDev = 9;
  r.ModTimeNS = -1500000000;
  std::vector<IndexedNode> nodes = {r};
  auto root = BuildIndexedRootFS("", nodes);
  ASSERT_TRUE(root);
  // From 041750 only the permission bits remain: the directory type and the sticky bit are
  // dropped.
  EXPECT_EQ((*root)->Stat(), 0750u);
  EXPECT_EQ((*root)->Owner(), (imagefs::OwnerIDs{7, 8}));
  EXPECT_EQ((*root)->RDev(), 9u);
  // Seconds round down so that nanoseconds are never negative: -1.5 s is -2 s plus 500000000 ns.
  EXPECT_EQ((*root)->ModTime(), (imagefs::Time{-2, 500000000}));

  std::vector<IndexedNode> zero = {node("/", kKindDir, 0)};
  root = BuildIndexedRootFS("", zero);
  ASSERT_TRUE(root);
  // A mode of 0 counts as not set, so the root falls back to 0755 even when it has a node.
  EXPECT_EQ((*root)->Stat(), 0755u);
}

TEST(IndexedTree, ModesFallBackAndKeepTheirSpecialBits) {
  std::vector<IndexedNode> nodes = {
      node("/d0", kKindDir, 0),           node("/l0", kKindSymlink, 0), fileNode("/f0", 0, "", 0, 0),
      node("/tmp", kKindDir, 041777),     fileNode("/su", 0104755, "", 0, 0),
      fileNode("/pipe", 010600, "", 0, 0), fileNode("/chr", 020620, "", 0, 0), fileNode("/blk", 060660, "", 0, 0),
      fileNode("/sock", 0140755, "", 0, 0),
  };
  auto root = BuildIndexedRootFS("", nodes);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(mustLookup(*root, "/d0").Dir->Stat(), 0755u);
  EXPECT_EQ(mustLookup(*root, "/l0").Symlink->Stat(), 0777u);
  // The fallback for mode 0 depends on the kind: 0755 for a directory, 0777 for a link and 0644
  // for a file.
  EXPECT_EQ(mustLookup(*root, "/f0").File->Stat().Mode, 0644u);
  EXPECT_EQ(mustLookup(*root, "/tmp").Dir->Stat(), 0777u);
  // A file keeps its setuid bit, whereas the sticky bit of "/tmp" is dropped just above.
  EXPECT_EQ(mustLookup(*root, "/su").File->Stat().Mode, 04755u);
  // Pipes, devices and sockets all have the kind "file"; the Unix type bits in the mode tell them
  // apart and are translated into fsmeta flags.
  EXPECT_EQ(mustLookup(*root, "/pipe").File->Stat().Mode, fsmeta::ModeNamedPipe | 0600);
  EXPECT_EQ(mustLookup(*root, "/chr").File->Stat().Mode, fsmeta::ModeDevice | fsmeta::ModeCharDevice | 0620);
  EXPECT_EQ(mustLookup(*root, "/blk").File->Stat().Mode, fsmeta::ModeDevice | 0660);
  EXPECT_EQ(mustLookup(*root, "/sock").File->Stat().Mode, fsmeta::ModeSocket | 0755);

  auto list = (*root)->ReadDir();
  ASSERT_TRUE(list);
  // Listings are sorted by name, and their modes carry the type flag for directories and links,
  // which Stat on those same nodes leaves out.
  std::vector<imagefs::DirEnt> want = {
      {"blk", fsmeta::ModeDevice | 0660},
      {"chr", fsmeta::ModeDevice | fsmeta::ModeCharDevice | 0620},
      {"d0", fsmeta::ModeDir | 0755},
      {"f0", 0644},
      {"l0", fsmeta::ModeSymlink | 0777},
      {"pipe", fsmeta::ModeNamedPipe | 0600},
      {"sock", fsmeta::ModeSocket | 0755},
      {"su", 04755},
      {"tmp", fsmeta::ModeDir | 0777},
  };
  EXPECT_EQ(*list, want);
}

TEST(IndexedTree, NodesKeepOwnerTimeAndTarget) {
  IndexedNode d = node("/home", kKindDir, 040700);
  d.UID = 1000;
  d.GID = 100;
  d.ModTimeNS = 1234567890123456789;
  IndexedNode l = node("/home/link", kKindSymlink, 0120777);
  // The target must come back byte for byte; cleaning the path would change "../etc/./x".
  l.LinkTarget = "../etc/./x";
  l.UID = 2;
  l.RDev = 0x0801;
  std::vector<IndexedNode> nodes = {l, d};  // order in the file does not matter
  auto root = BuildIndexedRootFS("", nodes);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(nodes[0].Path, "/home");  // sorted in place
  auto home = mustLookup(*root, "/home").Dir;
  EXPECT_EQ(home->Owner(), (imagefs::OwnerIDs{1000, 100}));
  // The nanosecond count splits at 10^9: 1234567890123456789 gives 1234567890 s and 123456789 ns.
  EXPECT_EQ(home->ModTime(), (imagefs::Time{1234567890, 123456789}));
  auto link = mustLookup(*root, "/home/link").Symlink;
  EXPECT_EQ(link->Target(), "../etc/./x");
  EXPECT_EQ(link->Owner(), (imagefs::OwnerIDs{2, 0}));
  EXPECT_EQ(link->RDev(), 0x0801u);
  auto missing = home->Lookup("nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

// Each list must fail while the tree is built, before any content is read. Parents have to be
// directories in the index itself: a link is not followed to find one, and an absent directory is
// not made up.
TEST(IndexedTree, BuildFailures) {
  struct Case {
    std::string name;
    std::vector<IndexedNode> nodes;
    std::string want;
  };
  // BuildIndexedRootFS takes neither a packed file nor a client, so a node needing one of them
  // cannot be served by it.
  IndexedNode packed = fileNode("/p", 0100644, "", 0, 1);
  packed.Packed = true;
  IndexedNode remote = fileNode("/r", 0100644, "", 0, 1);
  remote.CVMFSTarget = "cvmfs://repo.example/r";
  // Uses the host's own separator, which differs from the "../x" case on a platform where that is
  // not a slash.
  const std::string up = std::string("..") + hostfile::kSeparator + "x";
  std::vector<Case> cases = {
      {"parent is a file", {fileNode("/a", 0100644, "t", 0, 0), node("/a/b", kKindDir, 040755)},
       R"(missing parent "/a" for "/a/b")"},
      {"parent is a link", {node("/a", kKindSymlink, 0120777), node("/a/b", kKindDir, 040755)},
       R"(missing parent "/a" for "/a/b")"},
      {"parent absent", {node("/x/y/z", kKindDir, 040755)}, R"(missing parent "/x/y" for "/x/y/z")"},
      {"unknown kind", {node("/dev", "device", 020600)}, R"(unknown node kind "device")"},
      {"packed without file", {packed}, R"(packed path is required for "/p")"},
      {"cvmfs without client", {remote}, R"(cvmfs client is required for "/r")"},
      {"path with ..", {node("/a", kKindDir, 040755), node("/a/..", kKindDir, 040755)}, R"(invalid index path "/a/..")"},
      {"relative path", {node("etc", kKindDir, 040755)}, R"(invalid index path "etc")"},
      {"tar path climbs out", {fileNode("/f", 0100644, up, 0, 1)}, "invalid tar path"},
      {"tar path climbs out by slash", {fileNode("/f", 0100644, "../x", 0, 1)}, "invalid tar path"},
      {"absolute tar path", {fileNode("/f", 0100644, hostfile::Clean(std::filesystem::temp_directory_path().string()), 0, 1)},
       "invalid tar path"},
  };
  // Not const, because the build sorts the case's nodes in place.
  for (Case& c : cases) {
    auto got = BuildIndexedRootFS("base", c.nodes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.name;
  }
}

// Sorting must keep equal paths in list order for "later" to mean anything. The link then replaces
// the directory at "/a", so "/a/b" has no directory to sit in; had the earlier node won, its
// parent would be there.
TEST(IndexedTree, LaterNodeOfAPathReplacesTheEarlier) {
  std::vector<IndexedNode> nodes = {node("/a", kKindDir, 040755), node("/a", kKindSymlink, 0120777),
                                    node("/a/b", kKindDir, 040755)};
  nodes[1].LinkTarget = "x";
  auto got = BuildIndexedRootFS("", nodes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(missing parent "/a" for "/a/b")");
}

// Gives each test a fresh folder with one backing file. The folder is a member so that it outlives
// the tree, whose files open it only when read.
class IndexedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two files inside one backing file, the second ending where it ends.
    writeFile(hostfile::Join(hostfile::Join(dir_.path(), "layers"), "l1"), "HEADERhello worldPADtail!");
  }
  // In the backing file "HEADER" fills bytes 0 to 5, "hello world" 6 to 16, "PAD" 17 to 19 and
  // "tail!" 20 to 24. "/gone" and "/empty" name the same absent file and differ only in size.
  base::Result<imagefs::DirPtr> build() {
    std::vector<IndexedNode> nodes = {fileNode("/hello", 0100644, hostfile::Join("layers", "l1"), 6, 11),
                                      fileNode("/tail", 0100600, hostfile::Join("layers", "l1"), 20, 10),
                                      fileNode("/gone", 0100600, hostfile::Join("layers", "nope"), 0, 3),
                                      fileNode("/empty", 0100600, hostfile::Join("layers", "nope"), 0, 0)};
    return BuildIndexedRootFS(dir_.path(), nodes);
  }
  TempDir dir_;
};

TEST_F(IndexedFiles, ReadAtIsCutAtTheFileSize) {
  auto root = build();
  ASSERT_TRUE(root) << root.error().message();
  auto f = mustLookup(*root, "/hello").File;
  EXPECT_EQ(f->Stat().Size, 11u);
  struct Case {
    uint64_t off;
    uint32_t size;
    std::string want;
  };
  // Reads stop at the node's size, not at the end of the backing file: offset 6 leaves 11 - 6 = 5
  // bytes, so asking for 100 gives "world" without the "PAD" after it. An offset at or past the
  // size gives no bytes and no error.
  for (const Case& c : std::vector<Case>{{0, 5, "hello"},
                                         {6, 100, "world"},
                                         {0, 11, "hello world"},
                                         {10, 1, "d"},
                                         {11, 4, ""},
                                         {1000, 4, ""},
                                         {3, 0, ""}}) {
    auto got = f->ReadAt(c.off, c.size);
    ASSERT_TRUE(got) << c.off << ": " << got.error().message();
    EXPECT_EQ(textOf(*got), c.want) << c.off << "+" << c.size;
  }
  // The index says 10 bytes; the backing file ends after 5: what is there.
  auto tail = mustLookup(*root, "/tail").File->ReadAt(0, 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(textOf(*tail), "tail!");
}

// One absent backing file must not stop the rest of the tree from being built. A file of size 0
// has nothing to fetch, so reading it succeeds although its backing file is absent too.
TEST_F(IndexedFiles, MissingBackingFileFailsOnlyWhenRead) {
  auto root = build();
  ASSERT_TRUE(root);
  auto got = mustLookup(*root, "/gone").File->ReadAt(0, 3);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist)) << got.error().message();
  auto empty = mustLookup(*root, "/empty").File->ReadAt(0, 3);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(IndexedFiles, OpenReaderCoversExactlyTheFile) {
  auto root = build();
  ASSERT_TRUE(root);
  auto f = mustLookup(*root, "/hello").File;
  // Handing out a reader is a separate interface, reached by a cast from the looked-up file; the
  // local f keeps that file alive while the raw pointer is used.
  auto* opener = dynamic_cast<const imagefs::OpenReaderFile*>(f.get());
  ASSERT_NE(opener, nullptr);
  auto r = opener->OpenReader();
  ASSERT_TRUE(r) << r.error().message();
  std::vector<uint8_t> buf(8);
  auto n = (*r)->ReadAt(buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "hello wo");
  // Only 5 of the 8 bytes asked for lie inside the file, so the count is 5 and bytes of "PAD" must
  // not be counted in.
  n = (*r)->ReadAt(buf, 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "world");
  n = (*r)->ReadAt(buf, 11);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // Close returns an error, so false means success here, while on the next line a false result
  // from ReadAt means failure. Reading after closing and closing twice both fail.
  EXPECT_FALSE((*r)->Close());
  EXPECT_FALSE((*r)->ReadAt(buf, 0));
  EXPECT_TRUE((*r)->Close());

  auto gone = dynamic_cast<const imagefs::OpenReaderFile*>(mustLookup(*root, "/gone").File.get());
  ASSERT_NE(gone, nullptr);
  // The reader opens its backing file at once, so an absent one shows here and not at the first
  // read.
  EXPECT_FALSE(gone->OpenReader());
}

TEST(PackedTree, FilesReadFromThePackedContents) {
  TempDir dir;
  const std::string packed = hostfile::Join(dir.path(), "rootfs.contents");
  writeFile(packed, "aaaabbbbbb");
  IndexedNode b = node("/b", kKindFile, 0100644);
  b.Packed = true;
  b.PackedOffset = 4;
  b.Size = 6;
  b.CVMFSTarget = "cvmfs://repo.example/b";  // kept, not used
  std::vector<IndexedNode> nodes = {b};
  // A null client is accepted because the packed flag decides before the CVMFS target is looked
  // at.
  auto root = BuildCVMFSIndexedRootFS(nullptr, packed, nodes);
  ASSERT_TRUE(root) << root.error().message();
  // Offset 2 in the file is byte 4 + 2 = 6 of the contents; 6 - 2 = 4 bytes remain, so the 10
  // asked for are cut to 4.
  auto got = mustLookup(*root, "/b").File->ReadAt(2, 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(textOf(*got), "bbbb");
}

// A host folder is a CVMFS target too, which gives the fetch a real peer.
TEST(CVMFSTree, FetchResultIsKeptForTheLifeOfTheTree) {
  TempDir dir;
  const std::string target = hostfile::Join(dir.path(), "later");
  auto client = std::shared_ptr<cvmfs::Client>(cvmfs::NewClient());
  // Only the file leaves the lambda and the root is dropped, so the file must hold whatever its
  // later reads need. Each call makes a new tree over the same client.
  auto build = [&] {
    IndexedNode n = node("/later", kKindFile, 0100644);
    n.CVMFSTarget = target;
    n.Size = 3;  // the content, not this, bounds the reads
    std::vector<IndexedNode> nodes = {n};
    auto root = BuildCVMFSIndexedRootFS(client, "", nodes);
    EXPECT_TRUE(root) << root.error().message();
    return mustLookup(*root, "/later").File;
  };

  auto first = build();
  auto err1 = first->ReadAt(0, 10);
  ASSERT_FALSE(err1);
  writeFile(target, "now present");
  auto err2 = first->ReadAt(0, 10);
  ASSERT_FALSE(err2);
  // The target exists by now, yet the first failure is given again: the outcome of the fetch is
  // kept, errors included.
  EXPECT_EQ(err2.error(), err1.error());

  // A new tree fetches afresh even with the shared client, so the kept failure belonged to the
  // earlier tree and not to the client.
  auto second = build();
  auto got = second->ReadAt(4, 100);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(textOf(*got), "present");
  writeFile(target, "changed on the host");
  got = second->ReadAt(0, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(textOf(*got), "now");
  // Offset 11 is the end of the 11 bytes first fetched. The text now on the host is 19 bytes long,
  // so a fresh read would have returned something.
  got = second->ReadAt(11, 3);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace oci
