/*
 * Builds small SquashFS images with the test image writer, puts them in a temporary directory and
 * reads them back through the tree. BuildImageFS walks the whole image at once and refuses damaged
 * metadata, while OpenImageTree reads a directory when it is first looked into, so many tests run
 * both on one image and compare the outcomes. File bytes come from a seeded generator, which lets
 * a test make the expected content again instead of storing it. The cache tests overwrite stored
 * blocks after a first read: a later read that still succeeds was served from memory, and one that
 * fails went back to the image.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/archive/errors.h"
#include "internal/simg/squashfs.h"
#include "internal/simg/test_util.h"
#include "internal/simg/testimage.h"
#include "internal/simg/tree.h"

namespace simg {
namespace {

using testimage::Attrs;
using testimage::Child;
using testimage::Image;
using testimage::zlibCompress;
using ::testing::HasSubstr;

// The same seed gives the same bytes, and a shorter result is a prefix of a longer one. The
// multiplication wraps modulo 2^32, which unsigned arithmetic defines. Six bits of the seed plus
// 32 keep each byte between 32 and 95; seed 1 starts with byte 38, as 1103527590 >> 16 is 16838
// and its low six bits are 6.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    b[i] = static_cast<uint8_t>(seed >> 16 & 0x3F) + ' ';  // compressible, not uniform
  }
  return b;
}

// A copy of the half-open range [from, to). Nothing is checked, so callers must keep from <= to <=
// b.size().
std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t from, size_t to) {
  return {b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to)};
}

// Root gets the given children and becomes the image's root.
void setRoot(Image& im, const std::vector<Child>& children, Attrs a = {}) {
  // The children name inodes by number, so they must have been added to the image before this
  // call, and the listing must exist before the directory that points to it.
  auto l = im.addListing(children);
  im.root = Image::ref(im.addDir(a, l));
}

// An image of one of each kind of file layout and node, with the bytes each
// file must read as.
struct GoodImage {
  // Left open to change: a caller can still write it out or alter it, as the inode numbers used to
  // build it are not kept.
  Image im;
  // Keyed by absolute path. Directories and symlinks are left out, since the tests check those by
  // name.
  std::map<std::string, std::vector<uint8_t>> files;
};

// compressMeta decides how the metadata tables are stored; the file data is the same either way.
// Blocks are 4096 bytes, and each size word below describes one stored block.
GoodImage goodImage(bool compressMeta) {
  GoodImage g;
  Image& im = g.im;
  im.compressMeta = compressMeta;
  // Inodes hold an index into this table, not an id: uid 1 with gid 2 reads back as owner 1000 and
  // group 42.
  im.ids = {0, 1000, 42};

  // Two whole blocks, no fragment.
  auto exact = pattern(8192, 1);
  auto e0 = zlibCompress(slice(exact, 0, 4096)), e1 = zlibCompress(slice(exact, 4096, 8192));
  // Just the first position is kept. A file's blocks lie back to back, and the reader finds a
  // later one by adding up the stored sizes before it, so no other data may be added between these
  // two calls.
  uint64_t exactAt = im.addData(e0);
  im.addData(e1);

  // One fragment block shared by a fragment-only file and a block file's tail.
  auto fragOnly = pattern(30, 2);
  auto tailed = pattern(4096 + 100, 3);
  // Layout of the shared block: bytes 0 to 29 are the fragment-only file, 30 to 49 are zero
  // padding, and 50 to 149 are the last 100 bytes of the tailed file. The gap makes a wrong
  // fragment offset show up as wrong bytes.
  std::vector<uint8_t> frag = fragOnly;
  frag.resize(50, 0);
  frag.insert(frag.end(), tailed.begin() + 4096, tailed.end());
  auto zfrag = zlibCompress(frag);
  // This becomes fragment 0. The size word lacks the dataUncompressed bit, which marks the block
  // as compressed.
  im.fragments.push_back({im.addData(zfrag), static_cast<uint32_t>(zfrag.size())});
  // The tailed file is 4196 bytes long, but its data area holds the first 4096; the other 100 are
  // in the fragment block.
  auto t0 = zlibCompress(slice(tailed, 0, 4096));
  uint64_t tailAt = im.addData(t0);

  // Data, a hole, then an uncompressed short block: the hole stores nothing.
  auto sparse = pattern(4096 * 2 + 1000, 4);
  std::fill(sparse.begin() + 4096, sparse.begin() + 8192, 0);
  auto s0 = zlibCompress(slice(sparse, 0, 4096));
  uint64_t sparseAt = im.addData(s0);
  // Stored raw directly after s0. The hole between them takes no room, so the reader must not move
  // its position for it.
  im.addData(slice(sparse, 8192, sparse.size()));

  size_t fExact = im.addFile({.mode = 0644}, exactAt, 8192,
                             {static_cast<uint32_t>(e0.size()), static_cast<uint32_t>(e1.size())});
  // One size word for 4196 bytes: with a fragment, the number of blocks rounds down. The tail is
  // read from fragment 0 at offset 50.
  size_t fTail = im.addFile({.mode = 0644, .uid = 1, .gid = 2}, tailAt, tailed.size(),
                            {static_cast<uint32_t>(t0.size())}, 0, 50, /*extended=*/true);
  // With no block sizes the start position 0 is never used; the 30 bytes come from fragment 0 at
  // offset 0.
  size_t fFragOnly = im.addFile({.mode = 04755}, 0, 30, {}, 0, 0);
  // Without a fragment, 9192 bytes round up to three size words: a compressed block, a zero word
  // for the hole, and 1000 stored bytes with the uncompressed bit set.
  size_t fSparse = im.addFile({.mode = 0600, .mtime = 1234}, sparseAt, sparse.size(),
                              {static_cast<uint32_t>(s0.size()), 0, dataUncompressed | 1000}, 0xFFFFFFFF,
                              0, /*extended=*/true);
  size_t fEmpty = im.addFile({.mode = 0644}, 0, 0, {});
  size_t sym = im.addSymlink({.mode = 0777}, "../target/x");
  size_t lsym = im.addSymlink({.mode = 0777}, "../target/x", /*extended=*/true);
  // The same inode is listed here and in the root, so /exact and /sub/inner are hard links with
  // the same content.
  auto subList = im.addListing({{"inner", fExact, 2}});
  size_t sub = im.addDir({.mode = 01777, .uid = 1, .gid = 1}, subList, /*extended=*/true);
  // Unsorted, with the "." and ".." a listing may carry.
  setRoot(im, {{"tail", fTail, 2},
               {"exact", fExact, 2},
               {".", sub, 1},
               {"fragonly", fFragOnly, 2},
               {"sparse", fSparse, 2},
               {"empty", fEmpty, 2},
               {"sym", sym, 3},
               {"lsym", lsym, 10},
               {"..", sub, 1},
               {"sub", sub, 8}});
  g.files = {{"/exact", exact}, {"/tail", tailed},  {"/fragonly", fragOnly},
             {"/sparse", sparse}, {"/empty", {}},   {"/sub/inner", exact}};
  return g;
}

// Uses EXPECT, because the ASSERT macros return without a value and need a void function. On
// failure the caller gets an empty entry, so it must assert the pointer it wants before following
// it.
imagefs::Entry mustLookup(const imagefs::DirPtr& root, const std::string& path) {
  auto e = imagefs::LookupPath(root, path);
  EXPECT_TRUE(e.ok()) << path << ": " << e.error().message();
  return e.ok() ? *e : imagefs::Entry{};
}

// The parameter is compressMeta, so each test below runs against stored and against compressed
// metadata.
class GoodTree : public ::testing::TestWithParam<bool> {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can use fs_ without
  // checking the build again.
  void SetUp() override {
    g_ = goodImage(GetParam());
    g_.im.Write(dir_.Path("img"));
    auto fs = BuildImageFS(dir_.Path("img"));
    ASSERT_TRUE(fs.ok()) << fs.error().message();
    fs_ = std::move(*fs);
  }
  // Members are destroyed in reverse order, so the tree lets go of its image handle before the
  // directory that holds the image goes.
  testutil::TempDir dir_;
  GoodImage g_;
  ImageFS fs_;
};

// Every range of every file, compared with the bytes it was made of: block
// boundaries, the fragment tail, the hole and the end of the file.
TEST_P(GoodTree, FilesReadAsTheirBytes) {
  for (const auto& [path, want] : g_.files) {
    auto e = mustLookup(fs_.Root, path);
    ASSERT_TRUE(e.File) << path;
    EXPECT_EQ(e.File->Stat().Size, want.size()) << path;
    const uint64_t n = want.size();
    // The offsets sit on and beside the block boundaries, at the end and beyond it. In /tail, 100
    // bytes from 4095 take one byte from the data block and 99 from the fragment; in /sparse,
    // 10000 bytes from 4095 cross the hole into the raw block. The n > 0 test keeps n - 1 from
    // wrapping for the empty file.
    for (uint64_t off : {uint64_t{0}, uint64_t{1}, uint64_t{29}, uint64_t{4095}, uint64_t{4096}, uint64_t{4097},
                         uint64_t{8191}, uint64_t{8192}, n > 0 ? n - 1 : 0, n, n + 10}) {
      for (uint32_t size : {1u, 100u, 4096u, 10000u}) {
        auto got = e.File->ReadAt(off, size);
        ASSERT_TRUE(got.ok()) << path << " @" << off << "+" << size << ": " << got.error().message();
        std::vector<uint8_t> expect;
        // A read is cut at the end of the file, and one that starts at or after the end succeeds
        // with no bytes rather than failing.
        if (off < n) expect = slice(want, off, std::min<uint64_t>(n, off + size));
        EXPECT_EQ(*got, expect) << path << " @" << off << "+" << size;
      }
    }
  }
}

TEST_P(GoodTree, NodesCarryModesOwnersAndTimes) {
  auto sub = mustLookup(fs_.Root, "/sub");
  ASSERT_TRUE(sub.Dir);
  EXPECT_EQ(sub.Dir->Stat(), 0777u);  // sticky is not reported
  EXPECT_EQ(sub.Dir->Owner(), (imagefs::OwnerIDs{1000, 1000}));

  auto suid = mustLookup(fs_.Root, "/fragonly");
  ASSERT_TRUE(suid.File);
  // The setuid bit stays in a file's mode, unlike the sticky bit of the directory above.
  EXPECT_EQ(suid.File->Stat().Mode, 04755u);

  auto tail = mustLookup(fs_.Root, "/tail");
  ASSERT_TRUE(tail.File);
  EXPECT_EQ(tail.File->Owner(), (imagefs::OwnerIDs{1000, 42}));
  auto sparse = mustLookup(fs_.Root, "/sparse");
  ASSERT_TRUE(sparse.File);
  EXPECT_EQ(sparse.File->ModTime(), (imagefs::Time{1234, 0}));
  EXPECT_EQ(sparse.File->RDev(), 0u);

  auto sym = mustLookup(fs_.Root, "/sym"), lsym = mustLookup(fs_.Root, "/lsym");
  ASSERT_TRUE(sym.Symlink && lsym.Symlink);
  EXPECT_EQ(sym.Symlink->Target(), "../target/x");
  EXPECT_EQ(lsym.Symlink->Target(), sym.Symlink->Target());
  EXPECT_EQ(sym.Symlink->Stat(), 0777u);

  // setRoot gave the root no time of its own, so this is the default the image writer uses.
  EXPECT_EQ(fs_.Root->ModTime(), (imagefs::Time{1700000000, 0}));
  EXPECT_EQ(fs_.Arch, "");
}

TEST_P(GoodTree, ListingsAreSortedWithoutDotEntries) {
  auto list = fs_.Root->ReadDir();
  ASSERT_TRUE(list.ok());
  // The order is by name, not the order stored. Directories and symlinks carry fsmeta type bits,
  // while a regular file has none.
  std::vector<imagefs::DirEnt> want = {
      {"empty", 0644},   {"exact", 0644},
      {"fragonly", 04755}, {"lsym", fsmeta::ModeSymlink | 0777},
      {"sparse", 0600},  {"sub", fsmeta::ModeDir | 0777},
      {"sym", fsmeta::ModeSymlink | 0777}, {"tail", 0644}};
  EXPECT_EQ(*list, want);
  // The stored listing does hold "." and "..", both pointing at sub, yet looking them up must fail
  // in the same way as a name that was never there.
  for (std::string name : {"missing", ".", ".."}) {
    auto e = fs_.Root->Lookup(name);
    ASSERT_FALSE(e.ok()) << name;
    EXPECT_TRUE(base::Is(e.error(), base::ErrNotExist)) << name;
  }
}

TEST_P(GoodTree, MetadataTableHoldsLinuxModesWithoutSpecialBits) {
  // These modes are Linux ones with type bits: 0100000 for a file, 0120000 for a symlink, 040000
  // for a directory. The setuid bit that Stat keeps is dropped here, so 04755 becomes 0100755, and
  // the sticky directory becomes 040777.
  fsmeta::Metadata want = {
      {"/", {0, 0, 040755, 0}},          {"/empty", {0, 0, 0100644, 0}},
      {"/exact", {0, 0, 0100644, 0}},    {"/fragonly", {0, 0, 0100755, 0}},
      {"/lsym", {0, 0, 0120777, 0}},     {"/sparse", {0, 0, 0100600, 0}},
      {"/sub", {1000, 1000, 040777, 0}}, {"/sub/inner", {0, 0, 0100644, 0}},
      {"/sym", {0, 0, 0120777, 0}},      {"/tail", {1000, 42, 0100644, 0}}};
  EXPECT_EQ(fs_.Meta, want);
}

// The tree reopens the image for every read: it is closed after the build,
// and reads fail, without harm, once it is gone.
TEST_P(GoodTree, ReadsKeepTheImageOpen) {
  auto e = mustLookup(fs_.Root, "/exact");
  ASSERT_TRUE(e.File);
  ASSERT_TRUE(e.File->ReadAt(0, 10).ok());
  // Where the host lets an open file go (not Windows), the tree still reads it.
  std::error_code ec;
  // On POSIX systems a removed file keeps its bytes while a handle is open. From here on, opening
  // the path again would fail, so the next read depends on what the tree already holds.
  if (!std::filesystem::remove(dir_.Path("img"), ec)) GTEST_SKIP() << "open files cannot be removed here";
  auto got = e.File->ReadAt(0, 8192);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, g_.files.at("/exact"));
}

// The same image opened lazily shows the same tree, node for node.
TEST_P(GoodTree, OpenedLazilyShowsTheSameTree) {
  auto lazy = OpenImageTree(dir_.Path("img"));
  ASSERT_TRUE(lazy.ok()) << lazy.error().message();
  // The table would need a walk over the whole image, which is what opening lazily puts off.
  EXPECT_TRUE(lazy->Meta.empty());
  // Renders a tree as text so that two trees can be compared in one assertion. It is a
  // std::function because the lambda calls itself; it captures itself by reference and so must not
  // outlive this test.
  std::function<std::string(const imagefs::DirPtr&, const std::string&)> describe =
      [&](const imagefs::DirPtr& d, const std::string& path) {
        std::string out = path + " " + std::to_string(d->Stat()) + " " + std::to_string(d->Owner().UID) + "\n";
        auto list = d->ReadDir();
        // Errors become part of the text, so a directory that fails in one tree and not in the
        // other shows up as a difference.
        if (!list) return out + "error " + list.error().message() + "\n";
        for (const imagefs::DirEnt& de : *list) {
          auto e = d->Lookup(de.Name);
          if (!e) return out + "error " + e.error().message() + "\n";
          std::string p = path + "/" + de.Name;
          out += p + " mode " + std::to_string(de.Mode);
          if (e->Dir) {
            out += "\n" + describe(e->Dir, p);
          } else if (e->Symlink) {
            out += " -> " + e->Symlink->Target() + "\n";
          } else {
            // 1 << 20 bytes is more than the longest file here, so one call reads each file to its
            // end.
            auto bytes = e->File->ReadAt(0, 1 << 20);
            out += " owner " + std::to_string(e->File->Owner().UID) + " mtime " +
                   std::to_string(e->File->ModTime().Sec) + " bytes " +
                   (bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().message()) + "\n";
          }
        }
        return out;
      };
  EXPECT_EQ(describe(lazy->Root, ""), describe(fs_.Root, ""));
}

TEST_P(GoodTree, ConcurrentReadersShareFragments) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Both files draw on fragment 0, so the odd and even threads compete for the same decoded
      // block.
      const char* path = t % 2 ? "/tail" : "/fragonly";
      auto e = imagefs::LookupPath(fs_.Root, path);
      for (int i = 0; i < 20; ++i) {
        auto got = e->File->ReadAt(0, 1 << 20);
        // The threads just count mismatches; the count is checked once they have been joined.
        if (!got.ok() || *got != g_.files.at(path)) bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Small files packed into one fragment block, read by several threads from a
// cold tree at once. Once they have read, the stored fragment is overwritten
// in the image: the files of that fragment still read right, because its
// block was decoded once for the whole tree and kept, not per file or read.
TEST(FragmentCache, SharedByTheFilesOfATreeUnderConcurrentReads) {
  constexpr int kFiles = 8;
  Image im;
  std::vector<std::vector<uint8_t>> want;
  std::vector<uint8_t> block;
  std::vector<Child> children;
  std::vector<std::pair<size_t, uint32_t>> placed;  // inode, fragment offset
  for (int i = 0; i < kFiles; ++i) {
    // Each file has its own length, from 100 to 359 bytes, and its own seed, so a read at a
    // neighbour's offset cannot pass. Together they take 1836 bytes and fit in one 4096-byte
    // block.
    want.push_back(pattern(100 + 37 * static_cast<size_t>(i), 10 + static_cast<uint32_t>(i)));
    placed.push_back({0, static_cast<uint32_t>(block.size())});
    block.insert(block.end(), want.back().begin(), want.back().end());
  }
  auto zblock = zlibCompress(block);
  uint64_t fragAt = im.addData(zblock);
  im.fragments.push_back({fragAt, static_cast<uint32_t>(zblock.size())});
  for (int i = 0; i < kFiles; ++i) {
    size_t ino = im.addFile({.mode = 0644}, 0, want[i].size(), {}, 0, placed[i].second);
    children.push_back({"f" + std::to_string(i), ino, 2});
  }
  setRoot(im, children);
  testutil::TempDir dir;
  im.Write(dir.Path("img"));
  auto fs = BuildImageFS(dir.Path("img"));
  ASSERT_TRUE(fs.ok()) << fs.error().message();

  // Starts one thread per file and returns how many rounds read wrong bytes or failed. The threads
  // borrow locals of this lambda, so they are joined before it returns.
  auto readAll = [&](int rounds) {
    std::atomic<int> waiting{kFiles};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kFiles; ++t) {
      threads.emplace_back([&, t] {
        auto e = imagefs::LookupPath(fs->Root, "/f" + std::to_string(t));
        // A simple barrier: the lookup is done first, then each thread waits until the others are
        // ready, so that the first reads hit the cold cache together. A thread that left before
        // counting down would keep the others spinning forever.
        waiting--;
        while (waiting.load() > 0) std::this_thread::yield();
        for (int i = 0; i < rounds; ++i) {
          // Whole file, then a piece from inside it.
          auto whole = e->File->ReadAt(0, 4096);
          auto piece = e->File->ReadAt(7, 50);
          // The piece ends at byte 57, which lies inside even the smallest file of 100 bytes.
          if (!whole.ok() || *whole != want[t] || !piece.ok() || *piece != slice(want[t], 7, 57)) bad++;
        }
      });
    }
    for (auto& t : threads) t.join();
    return bad.load();
  };
  EXPECT_EQ(readAll(20), 0);

  {
    // Opening for both input and output keeps the rest of the file; output alone would empty it.
    // The block scope closes the stream, which flushes the junk to the file before the next reads.
    std::fstream img(dir.Path("img"), std::ios::binary | std::ios::in | std::ios::out);
    img.seekp(static_cast<std::streamoff>(fragAt));
    // As long as the stored block, so nothing beside the fragment is touched.
    std::string junk(zblock.size(), 'x');
    img.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  EXPECT_EQ(readAll(3), 0);

  // A tree built afresh decodes the damaged block, which shows the overwrite
  // took effect.
  auto fresh = BuildImageFS(dir.Path("img"));
  // The build still succeeds, since it reads metadata and does not decode file data.
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  auto e = imagefs::LookupPath(fresh->Root, "/f0");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->File->ReadAt(0, 4096).ok());
}

// The suffix names the storage form in the test's name, so a failure tells which of the two runs
// it came from.
INSTANTIATE_TEST_SUITE_P(Metadata, GoodTree, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "compressed" : "stored"; });

// make fills an empty image and must set its root; want need only be part of the error message.
struct BadCase {
  // Also a key: the lazy test for listings that serve twice picks its cases by name, so a renamed
  // case would silently drop out of it.
  std::string name;
  std::function<void(Image&)> make;
  std::string want;  // in the build's error
};

// A directory chain of n levels under the root.
void deepChain(Image& im, int n) {
  // Built from the innermost directory outwards, because a listing needs the inode of its child.
  // The result is n + 1 directories, the last being the root.
  size_t below = im.addDir({}, im.addListing({}));
  for (int i = 0; i < n; ++i) below = im.addDir({}, im.addListing({{"d", below, 1}}));
  im.root = Image::ref(below);
}

// Made anew on each call, so tests share no state. The last two cases claim huge lengths: 2^44
// bytes in 4096-byte blocks would be 2^32 size words, 16 GiB of them, while the table holds a few
// bytes and the read must end in EOF.
std::vector<BadCase> badCases() {
  return {
      {"compressor", [](Image& im) { im.compression = 4; setRoot(im, {}); },
       "unsupported squashfs compression 4 (only zlib is supported)"},
      {"block size", [](Image& im) { im.blockSize = 1000; setRoot(im, {}); }, "invalid squashfs block size 1000"},
      {"named pipe", [](Image& im) { setRoot(im, {{"fifo", im.addRaw(6, {}), 6}}); }, "unsupported inode type 6"},
      {"root not a directory",
       [](Image& im) { im.root = Image::ref(im.addFile({}, 0, 0, {})); }, "\"/\" is not a directory"},
      {"id index",
       [](Image& im) { im.ids = {0, 7}; setRoot(im, {{"f", im.addFile({.uid = 5}, 0, 0, {}), 2}}); },
       "squashfs id index 5 out of range (2 ids)"},
      {"directory cycle",
       [](Image& im) {
         // Both directories are made with empty listings first, because each listing needs the
         // other's inode number. setListing then closes the loop.
         size_t a = im.addDir({}, {});
         size_t root = im.addDir({}, {});
         im.setListing(a, im.addListing({{"loop", root, 1}}));
         im.setListing(root, im.addListing({{"a", a, 1}}));
         im.root = Image::ref(root);
       },
       "squashfs directory cycle at \"/a/loop\""},
      {"directory too deep", [](Image& im) { deepChain(im, 1100); }, "squashfs directory tree deeper than 1024 levels"},
      // Two names for one directory on each of 40 levels: 2^40 paths unless
      // a listing may serve once only.
      {"shared directories",
       [](Image& im) {
         size_t below = im.addDir({}, im.addListing({}));
         // Each pass adds one directory that names the one below it twice. A listing's bytes count
         // each time it is read, so reading one again pushes the count past the bytes decoded and
         // the image is refused long before 2^40 paths.
         for (int i = 0; i < 40; ++i) below = im.addDir({}, im.addListing({{"a", below, 1}, {"b", below, 1}}));
         im.root = Image::ref(below);
       },
       "squashfs directory listings overlap"},
      {"entry name with slash",
       [](Image& im) { setRoot(im, {{"a/b", im.addFile({}, 0, 0, {}), 2}}); },
       "invalid squashfs directory entry name \"a/b\""},
      {"duplicate names",
       [](Image& im) {
         // Both names point to one inode, which alone is allowed as a hard link; the repeated name
         // is what must be refused.
         size_t f = im.addFile({}, 0, 0, {});
         setRoot(im, {{"x", f, 2}, {"x", f, 2}});
       },
       "duplicate squashfs directory entry \"/x\""},
      {"duplicate names apart in an unsorted listing",
       [](Image& im) {
         size_t f = im.addFile({}, 0, 0, {});
         // The two equal names are not neighbours in the stored order, so comparing each entry
         // with the one before it as stored would miss them.
         setRoot(im, {{"x", f, 2}, {"a", f, 2}, {"x", f, 2}});
       },
       "duplicate squashfs directory entry \"/x\""},
      {"listing cut short by the end of its table",
       [](Image& im) {
         setRoot(im, {{"a-name-the-table-ends-inside", im.addFile({}, 0, 0, {}), 2}});
         // The name is 28 bytes long and comes last in the table, so 18 bytes of it remain. The
         // inode still states the full listing size.
         im.dirs.resize(im.dirs.size() - 10);
       },
       "EOF"},
      {"listing overruns its size",
       [](Image& im) {
         size_t f = im.addFile({}, 0, 0, {});
         auto l = im.addListing({{"aaaa", f, 2}, {"bbbb", f, 2}});
         // The bytes are still in the table, but the stated size now ends inside the second entry,
         // which needs an 8-byte header and a 4-byte name.
         l.size -= 5;
         im.root = Image::ref(im.addDir({}, l));
       },
       "squashfs directory listing overruns its size"},
      // Lengths taken from the image are read against the bytes there, not
      // allocated up front.
      {"block count beyond the table",
       [](Image& im) { setRoot(im, {{"big", im.addFile({}, 96, uint64_t{1} << 44, {}, 0xFFFFFFFF, 0, true), 9}}); },
       "EOF"},
      {"symlink size beyond the table",
       [](Image& im) { setRoot(im, {{"l", im.addSymlink({}, "t", false, 0xFFFFFFF0), 3}}); }, "EOF"},
  };
}

TEST(BadImages, FailTheBuild) {
  for (const BadCase& c : badCases()) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    // A fresh image and directory for each case, so nothing carries over from the one before.
    Image im;
    c.make(im);
    im.Write(dir.Path("img"));
    auto fs = BuildImageFS(dir.Path("img"));
    ASSERT_FALSE(fs.ok());
    EXPECT_THAT(fs.error().message(), HasSubstr(c.want));
  }
}

// Damage in file data fails only the read that meets it.
TEST(BadImages, FailTheRead) {
  // The build has to accept these images, so make damages nothing but file data or fragments, and
  // check looks at the error of the read. Each case names its file "f", which the loop looks up.
  struct ReadCase {
    std::string name;
    std::function<void(Image&)> make;
    std::function<bool(const base::Error&)> check;
  };
  // want is captured by value, since the returned function is called after this call has ended.
  auto text = [](std::string want) {
    return [want](const base::Error& e) { return e.message().find(want) != std::string::npos; };
  };
  std::vector<ReadCase> cases = {
      {"block inflates past the block size",
       [](Image& im) {
         // The block inflates to 16384 bytes where the inode allows one block of 4096, so decoding
         // has to stop at the limit.
         auto z = zlibCompress(std::vector<uint8_t>(4096 * 4, 'a'));
         setRoot(im, {{"f", im.addFile({}, im.addData(z), 4096, {static_cast<uint32_t>(z.size())}), 2}});
       },
       [](const base::Error& e) { return base::Is(e, archive::ErrTooLarge); }},
      {"block inflates short",
       [](Image& im) {
         // The opposite case: 100 bytes come out where the file size calls for a full 4096.
         auto z = zlibCompress(std::vector<uint8_t>(100, 'a'));
         setRoot(im, {{"f", im.addFile({}, im.addData(z), 4096, {static_cast<uint32_t>(z.size())}), 2}});
       },
       text("short decompressed squashfs block")},
      {"corrupt block",
       [](Image& im) {
         // The size word 40 has no uncompressed bit, so the reader tries to inflate the junk.
         // Either error will do, because bad input may be noticed at the zlib header or later.
         std::vector<uint8_t> junk(40, 0x5A);
         setRoot(im, {{"f", im.addFile({}, im.addData(junk), 4096, {40}), 2}});
       },
       [](const base::Error& e) { return base::Is(e, archive::ErrInvalidHeader) || base::Is(e, archive::ErrCorrupt); }},
      {"fragment index",
       [](Image& im) { setRoot(im, {{"f", im.addFile({}, 0, 10, {}, 7, 0), 2}}); },
       text("fragment index out of range: 7")},
      {"fragment tail past its block",
       [](Image& im) {
         // Ten bytes from offset 15 would end at 25, but the block holds 20.
         im.fragments.push_back({im.addData(std::vector<uint8_t>(20, 'x')), dataUncompressed | 20});
         setRoot(im, {{"f", im.addFile({}, 0, 10, {}, 0, 15), 2}});
       },
       text("fragment read out of bounds")},
      {"fragment entry missing",
       [](Image& im) {
         im.fragments.push_back({im.addData(std::vector<uint8_t>(20, 'x')), dataUncompressed | 20});
         // The image claims three fragments while one entry is stored. Index 2 thus passes the
         // range check that index 7 fails above, and the error comes when the entry itself is
         // read.
         im.fragmentsOverride = 3;
         setRoot(im, {{"f", im.addFile({}, 0, 10, {}, 2, 0), 2}});
       },
       text("fragment entry 2 missing")},
      {"block past the end of the file",
       [](Image& im) { setRoot(im, {{"f", im.addFile({}, 1 << 30, 4096, {dataUncompressed | 4096}), 2}}); },
       [](const base::Error& e) { return base::Is(e, base::ErrEOF) || base::Is(e, base::ErrUnexpectedEOF); }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Image im;
    c.make(im);
    im.Write(dir.Path("img"));
    auto fs = BuildImageFS(dir.Path("img"));
    // Asserted as strictly as the failure below: the damage must not surface before the file is
    // read.
    ASSERT_TRUE(fs.ok()) << fs.error().message();
    auto f = fs->Root->Lookup("f");
    ASSERT_TRUE(f.ok() && f->File);
    auto got = f->File->ReadAt(0, 4096);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(c.check(got.error())) << got.error().message();
  }
}

// A directory is read when first looked into: damage below one directory
// fails only that directory, each time it is asked, while the full build
// refuses the image.
TEST(LazyTree, ReadsEachDirectoryWhenFirstLookedInto) {
  Image im;
  auto data = zlibCompress(pattern(300, 9));
  uint64_t at = im.addData(data);
  // One short block and no fragment, as 300 bytes round up to a single size word.
  size_t f = im.addFile({.mode = 0644}, at, 300, {static_cast<uint32_t>(data.size())});
  size_t good = im.addDir({}, im.addListing({{"f", f, 2}}));
  size_t bad = im.addDir({}, im.addListing({{"fifo", im.addRaw(6, {}), 6}}));
  setRoot(im, {{"good", good, 1}, {"bad", bad, 1}});
  testutil::TempDir dir;
  im.Write(dir.Path("img"));

  auto built = BuildImageFS(dir.Path("img"));
  ASSERT_FALSE(built.ok());
  EXPECT_THAT(built.error().message(), HasSubstr("unsupported inode type 6"));

  auto lazy = OpenImageTree(dir.Path("img"));
  ASSERT_TRUE(lazy.ok()) << lazy.error().message();
  // Lists both directories without looking into either, so the damage below "bad" does not show
  // yet.
  auto top = lazy->Root->ReadDir();
  ASSERT_TRUE(top.ok()) << top.error().message();
  ASSERT_EQ(top->size(), 2u);
  auto e = mustLookup(lazy->Root, "/good/f");
  ASSERT_TRUE(e.File);
  auto got = e.File->ReadAt(0, 1000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, pattern(300, 9));
  auto badDir = mustLookup(lazy->Root, "/bad");
  ASSERT_TRUE(badDir.Dir);
  // Asked twice, because a failed first read must not leave behind an empty listing that a second
  // call would return as success.
  for (int i = 0; i < 2; ++i) {
    auto list = badDir.Dir->ReadDir();
    ASSERT_FALSE(list.ok());
    EXPECT_THAT(list.error().message(), HasSubstr("unsupported inode type 6"));
    EXPECT_FALSE(badDir.Dir->Lookup("fifo").ok());
  }
}

// Names for one inode (hard links) count its bytes once, however often the
// tree is looked into.
TEST(LazyTree, HardLinksReadOneInode) {
  Image im;
  auto data = zlibCompress(pattern(300, 3));
  size_t f = im.addFile({.mode = 0644}, im.addData(data), 300, {static_cast<uint32_t>(data.size())});
  size_t sub = im.addDir({}, im.addListing({{"again", f, 2}}));
  // One inode under three names, two of them in one directory and one in another.
  setRoot(im, {{"one", f, 2}, {"sub", sub, 1}, {"two", f, 2}});
  testutil::TempDir dir;
  im.Write(dir.Path("img"));
  ASSERT_TRUE(BuildImageFS(dir.Path("img")).ok());
  auto lazy = OpenImageTree(dir.Path("img"));
  ASSERT_TRUE(lazy.ok()) << lazy.error().message();
  // Six lookups of one inode in total. If each counted its bytes again, the count could pass the
  // bytes decoded from the table and a sound image would be refused.
  for (int round = 0; round < 2; ++round) {
    for (const char* path : {"/one", "/two", "/sub/again"}) {
      SCOPED_TRACE(path);
      auto e = mustLookup(lazy->Root, path);
      ASSERT_TRUE(e.File);
      auto got = e.File->ReadAt(0, 1000);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, pattern(300, 3));
    }
  }
}

// Crafted listings that a full build refuses stay refused when the guest
// walks them one directory at a time.
TEST(LazyTree, RefusesListingsThatServeTwice) {
  for (const BadCase& c : badCases()) {
    // These two cases would make a walk endless or exponential. Each directory looks valid by
    // itself, so the refusal has to come from what the whole tree has read so far.
    if (c.name != "directory cycle" && c.name != "shared directories") continue;
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Image im;
    c.make(im);
    im.Write(dir.Path("img"));
    auto lazy = OpenImageTree(dir.Path("img"));
    ASSERT_TRUE(lazy.ok()) << lazy.error().message();
    // Returns true once it has gone deeper than 100 levels without being refused, which ends the
    // whole walk. A refused directory returns false, and the walk goes on with its siblings.
    std::function<bool(const imagefs::DirPtr&, int)> walk = [&](const imagefs::DirPtr& d, int depth) {
      if (depth > 100) return true;  // walked on without being refused
      auto list = d->ReadDir();
      if (!list) {
        // The full build reports the cycle as such, but here the same image fails on the overlap:
        // going round the loop means reading a listing that has already been counted.
        EXPECT_THAT(list.error().message(), HasSubstr("squashfs directory listings overlap"));
        return false;
      }
      for (const imagefs::DirEnt& de : *list) {
        auto e = d->Lookup(de.Name);
        if (e && e->Dir && walk(e->Dir, depth + 1)) return true;
      }
      return false;
    };
    EXPECT_FALSE(walk(lazy->Root, 0));
  }
}

// The reference points into the object that keep owns, so it stays valid while the caller holds
// keep and does not assign to it again.
const imagefs::SortedEntries& sortedOf(const imagefs::DirPtr& d, std::shared_ptr<const imagefs::SortedEntries>& keep) {
  auto* listed = dynamic_cast<const imagefs::ListedDirectory*>(d.get());
  EXPECT_NE(listed, nullptr);
  auto e = listed->Entries();
  EXPECT_TRUE(e.ok()) << e.error().message();
  keep = *e;
  return *keep;
}

// A listing takes each entry's kind from the directory table alone, so a
// damaged inode fails only the lookups of its own entry; the full build and
// a listing with permission bits still decode it and fail.
TEST(LazyTree, ListingsReadNoInodes) {
  struct Case {
    std::string name;
    std::function<size_t(Image&)> damaged;  // the inode of an entry listed as a file
    uint16_t listed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown inode type", [](Image& im) { return im.addRaw(77, {}); }, 2, "unsupported inode type 77"},
      {"id index", [](Image& im) { return im.addFile({.uid = 5}, 0, 0, {}); }, 2,
       "squashfs id index 5 out of range (1 ids)"},
      {"extended file past the table",
       [](Image& im) { return im.addFile({}, 96, uint64_t{1} << 44, {}, 0xFFFFFFFF, 0, true); }, 9, "EOF"},
      {"symlink past the table", [](Image& im) { return im.addSymlink({}, "t", false, 0xFFFFFFF0); }, 3, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image im;
    auto data = zlibCompress(pattern(300, 5));
    size_t good = im.addFile({.mode = 0640}, im.addData(data), 300, {static_cast<uint32_t>(data.size())});
    size_t bad = c.damaged(im);
    size_t link = im.addSymlink({.mode = 0777}, "good");
    size_t sub = im.addDir({.mode = 0700}, im.addListing({}), true);
    // "link" is a basic symlink inode listed under the extended type 10, and its lookup below
    // works: basic and extended forms count as the same kind. The entries are in name order
    // already, so the positions used with At match this list.
    setRoot(im, {{"bad", bad, c.listed}, {"good", good, 2}, {"link", link, 10}, {"sub", sub, 8}});
    testutil::TempDir dir;
    im.Write(dir.Path("img"));

    auto built = BuildImageFS(dir.Path("img"));
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.error().message(), HasSubstr(c.want));

    auto lazy = OpenImageTree(dir.Path("img"));
    ASSERT_TRUE(lazy.ok()) << lazy.error().message();
    std::shared_ptr<const imagefs::SortedEntries> keep;
    const imagefs::SortedEntries& l = sortedOf(lazy->Root, keep);
    ASSERT_EQ(l.Size(), 4u);
    // Types 2 and 9 are both regular files, which have no type bits.
    const uint32_t listedKind = c.listed == 3 ? fsmeta::ModeSymlink : 0;
    const std::vector<std::pair<std::string, uint32_t>> want = {
        {"bad", listedKind}, {"good", 0}, {"link", fsmeta::ModeSymlink}, {"sub", fsmeta::ModeDir}};
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(l.Name(i), want[i].first);
      // Other mode bits are masked off, because permissions live in the inode, which the listing
      // does not read.
      EXPECT_EQ(l.Mode(i) & fsmeta::ModeType, want[i].second) << want[i].first;
    }
    // The second round shows that the failure lasts and that the first one did not leave a
    // half-made node behind.
    for (int round = 0; round < 2; ++round) {
      auto b = lazy->Root->Lookup("bad");
      ASSERT_FALSE(b.ok());
      EXPECT_THAT(b.error().message(), HasSubstr(c.want));
      // By position, "bad" is entry 0 and must fail just as it does by name.
      EXPECT_FALSE(l.At(0).ok());
    }
    auto g = mustLookup(lazy->Root, "/good");
    ASSERT_TRUE(g.File);
    EXPECT_EQ(g.File->Stat().Mode, 0640u);
    auto got = g.File->ReadAt(0, 1000);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, pattern(300, 5));
    auto ln = l.At(2);
    ASSERT_TRUE(ln.ok() && ln->Symlink);
    EXPECT_EQ(ln->Symlink->Target(), "good");
    auto d = l.At(3);
    ASSERT_TRUE(d.ok() && d->Dir);
    EXPECT_EQ(d->Dir->Stat(), 0700u);
    // A directory's node is made once, so that its listing is read once.
    auto again = lazy->Root->Lookup("sub");
    ASSERT_TRUE(again.ok());
    // Pointer equality, not equal content: a second node for "sub" would read and count the same
    // listing again.
    EXPECT_EQ(again->Dir, d->Dir);

    // ReadDir reports permission bits and so decodes the inode of each entry; one damaged inode
    // fails the whole call.
    auto full = lazy->Root->ReadDir();
    ASSERT_FALSE(full.ok());
    EXPECT_THAT(full.error().message(), HasSubstr(c.want));
  }
}

// An entry whose inode is of another kind than its listing says fails its
// lookups, as the full build fails, while the listing shows what it says.
TEST(LazyTree, EntriesWhoseInodeDisagreesWithTheListingFail) {
  struct Case {
    std::string name;
    std::function<size_t(Image&)> inode;
    uint16_t listed;
  };
  const std::vector<Case> cases = {
      {"directory listed as a file", [](Image& im) { return im.addDir({}, im.addListing({})); }, 2},
      {"file listed as a directory", [](Image& im) { return im.addFile({}, 0, 0, {}); }, 1},
      {"file listed as a link", [](Image& im) { return im.addFile({}, 0, 0, {}); }, 3},
      {"link listed as an extended file", [](Image& im) { return im.addSymlink({}, "t"); }, 9},
      {"directory listed as an extended link", [](Image& im) { return im.addDir({}, im.addListing({})); }, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image im;
    size_t other = im.addFile({}, 0, 0, {});
    // "odd" sorts before "other", which makes it entry 0 below.
    setRoot(im, {{"odd", c.inode(im), c.listed}, {"other", other, 2}});
    testutil::TempDir dir;
    im.Write(dir.Path("img"));

    auto built = BuildImageFS(dir.Path("img"));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message(), "squashfs inode changed its kind");

    auto lazy = OpenImageTree(dir.Path("img"));
    ASSERT_TRUE(lazy.ok()) << lazy.error().message();
    std::shared_ptr<const imagefs::SortedEntries> keep;
    const imagefs::SortedEntries& l = sortedOf(lazy->Root, keep);
    ASSERT_EQ(l.Size(), 2u);
    // The kind the listing claims, not the real one: type 1 is a directory, 3 and 10 are symlinks,
    // and what remains is a regular file.
    const uint32_t listedKind = c.listed == 1 ? fsmeta::ModeDir : c.listed == 3 || c.listed == 10 ? fsmeta::ModeSymlink : 0;
    EXPECT_EQ(l.Mode(0) & fsmeta::ModeType, listedKind);
    for (int round = 0; round < 2; ++round) {
      auto e = lazy->Root->Lookup("odd");
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().message(), "squashfs inode changed its kind");
    }
    // The bad entry leaves its neighbour usable.
    EXPECT_TRUE(lazy->Root->Lookup("other").ok());
  }
}

// Tasks that take one directory entry at once from a fresh listing share one
// node for it, so that its own listing is read once.
TEST(LazyTree, ConcurrentLookupsMakeADirectoryOnce) {
  Image im;
  size_t f = im.addFile({}, 0, 0, {});
  std::vector<Child> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back({"d" + std::to_string(i), im.addDir({}, im.addListing({{"f", f, 2}})), 1});
  }
  setRoot(im, children);
  testutil::TempDir dir;
  im.Write(dir.Path("img"));
  // Nodes are made once per tree, so each round opens a new tree to have the race again.
  for (int round = 0; round < 4; ++round) {
    auto lazy = OpenImageTree(dir.Path("img"));
    ASSERT_TRUE(lazy.ok()) << lazy.error().message();
    // Sized before the threads start, so the elements do not move, and each thread appends to its
    // own element without a lock.
    std::vector<std::vector<imagefs::DirPtr>> got(8);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        for (const Child& c : children) {
          auto e = lazy->Root->Lookup(c.name);
          // A failed lookup still adds a null, which keeps the positions in step with children and
          // is caught by the check after the join.
          got[t].push_back(e.ok() ? e->Dir : nullptr);
          // Looking inside makes the node read its listing. Two nodes for one directory would read
          // it twice, which the overlap rule can refuse.
          if (e.ok() && e->Dir && !e->Dir->Lookup("f").ok()) bad++;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    for (size_t t = 0; t < got.size(); ++t) {
      for (size_t i = 0; i < children.size(); ++i) {
        ASSERT_NE(got[t][i], nullptr);
        // Each thread's node is compared with that of thread 0, so the threads must all have
        // received the same object.
        EXPECT_EQ(got[t][i], got[0][i]) << children[i].name;
      }
    }
  }
}

// Error texts name a directory by its path, built from its parents when the
// text is made.
TEST(LazyTree, ErrorsNameTheDirectoryByItsPath) {
  Image im;
  size_t f = im.addFile({}, 0, 0, {});
  size_t b = im.addDir({}, im.addListing({{"x", f, 2}, {"x", f, 2}}));
  size_t a = im.addDir({}, im.addListing({{"b", b, 1}}));
  setRoot(im, {{"a", a, 1}});
  testutil::TempDir dir;
  im.Write(dir.Path("img"));
  auto lazy = OpenImageTree(dir.Path("img"));
  ASSERT_TRUE(lazy.ok()) << lazy.error().message();
  // Works although the listing of b is bad, because finding b reads the listings of the root and
  // of a, not its own.
  auto e = mustLookup(lazy->Root, "/a/b");
  ASSERT_TRUE(e.Dir);
  auto list = e.Dir->ReadDir();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "duplicate squashfs directory entry \"/a/b/x\"");
}

// Listings that cross metadata blocks read as those within one: the
// boundary falls in a group header, in an entry header, in a name, between
// two entries, and a name longer than a block spans three.
TEST(LazyTree, ListingsAcrossMetadataBlocks) {
  // The prefixes "a-" to "d-" keep the stored order equal to the name order, so positions can be
  // compared directly. The long name has 9002 bytes, more than the 8192 of a metadata block.
  const std::string shortName = "a-" + std::string(40, 'a'), longName = "b-" + std::string(9000, 'b');
  struct Case {
    std::string name;
    size_t inFirst;  // listing bytes in its first block
  };
  // The sums follow the layout of a listing: a 12-byte group header, then for each entry an 8-byte
  // header and its name. In the last case 170 bytes fit in the first block, 100 of them from the
  // long name; of the remaining 8902, the second block takes 8192 and the third 710.
  const std::vector<Case> cases = {
      {"group header", 5},
      {"entry header", 12 + 3},
      {"name", 12 + 8 + 10},
      {"between entries", 12 + 8 + shortName.size()},
      {"name over a whole block", 12 + 8 + shortName.size() + 8 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image im;
    size_t sub = im.addDir({.mode = 0700}, im.addListing({}));
    size_t file = im.addFile({.mode = 0640}, 0, 0, {});
    size_t l0 = im.addSymlink({}, "t0"), l1 = im.addSymlink({}, "t1");
    const std::string fileName = "d-" + std::string(30, 'd');
    // Pads the directory table so that the root's listing, added next, starts exactly inFirst
    // bytes before the end of the first block; for 5 that is byte 8187. It has to come after sub's
    // listing is added and before setRoot.
    im.dirs.resize(8192 - c.inFirst);
    setRoot(im, {{shortName, l0, 3}, {longName, l1, 3}, {"c-dir", sub, 1}, {fileName, file, 2}});
    testutil::TempDir dir;
    im.Write(dir.Path("img"));
    ASSERT_TRUE(BuildImageFS(dir.Path("img")).ok());

    auto lazy = OpenImageTree(dir.Path("img"));
    ASSERT_TRUE(lazy.ok()) << lazy.error().message();
    std::shared_ptr<const imagefs::SortedEntries> keep;
    const imagefs::SortedEntries& l = sortedOf(lazy->Root, keep);
    ASSERT_EQ(l.Size(), 4u);
    const std::vector<std::pair<std::string, uint32_t>> want = {
        {shortName, fsmeta::ModeSymlink}, {longName, fsmeta::ModeSymlink}, {"c-dir", fsmeta::ModeDir}, {fileName, 0}};
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(l.Name(i), want[i].first);
      EXPECT_EQ(l.Mode(i) & fsmeta::ModeType, want[i].second);
    }
    for (auto [name, target] : {std::pair{shortName, "t0"}, std::pair{longName, "t1"}}) {
      auto e = lazy->Root->Lookup(name);
      // Prints the length, which tells the two names apart without filling the output with 9002
      // letters.
      ASSERT_TRUE(e.ok() && e->Symlink) << name.size();
      EXPECT_EQ(e->Symlink->Target(), target);
    }
    // This entry lies after the long name, so finding it shows that the read position is still
    // right once the blocks have been crossed.
    auto d = lazy->Root->Lookup("c-dir");
    ASSERT_TRUE(d.ok() && d->Dir);
    EXPECT_EQ(d->Dir->Stat(), 0700u);
    auto f = lazy->Root->Lookup(fileName);
    ASSERT_TRUE(f.ok() && f->File);
    EXPECT_EQ(f->File->Stat().Mode, 0640u);
  }
}

// n files named f1000 and on, each of `size` bytes of its own pattern in a
// block or a fragment of its own; gives the blocks' stored positions.
std::vector<uint64_t> writeBlockPerFile(const std::string& path, int n, uint32_t size, bool fragments) {
  Image im;
  std::vector<Child> children;
  std::vector<uint64_t> stored;
  for (int i = 0; i < n; ++i) {
    // The file number is the seed, so a test can make the content of file i again with
    // pattern(size, i).
    auto z = zlibCompress(pattern(size, static_cast<uint32_t>(i)));
    stored.push_back(im.addData(z));
    auto word = static_cast<uint32_t>(z.size());
    size_t ino;
    if (fragments) {
      // Fragment i belongs to file i, so the loop counter serves as the fragment index in the
      // inode.
      im.fragments.push_back({stored.back(), word});
      ino = im.addFile({.mode = 0644}, 0, size, {}, static_cast<uint32_t>(i), 0);
    } else {
      ino = im.addFile({.mode = 0644}, stored.back(), size, {word});
    }
    // Starting at 1000 keeps the names at four digits, so that name order equals creation order.
    children.push_back({"f" + std::to_string(1000 + i), ino, 2});
  }
  setRoot(im, children);
  im.Write(path);
  return stored;
}

// Overwrites the first 8 bytes of each chosen block in place, so a stored block must be at least
// that long. The new start cannot pass as a zlib header: its first two bytes, 0x78 0x78, make
// 30840, which is not a multiple of 31.
void damageBlocks(const std::string& path, const std::vector<uint64_t>& stored, std::initializer_list<size_t> which) {
  std::fstream img(path, std::ios::binary | std::ios::in | std::ios::out);
  for (size_t i : which) {
    img.seekp(static_cast<std::streamoff>(stored[i]));
    img.write("xxxxxxxx", 8);
  }
}

// A read that takes part of a data block keeps the decoded block, so the
// pieces the page cache asks for next come from memory; the cache is bounded,
// the block read longest ago going first.
TEST(DataBlockCache, ServesPiecesOfRecentBlocks) {
  // Two more than the cache holds: with 16 places and 18 files, blocks 0 and 1 have been dropped
  // after the first pass and 2 to 17 remain.
  const int n = static_cast<int>(kDataCacheBlocks) + 2;
  testutil::TempDir dir;
  auto stored = writeBlockPerFile(dir.Path("img"), n, 4096, false);
  auto fs = OpenImageTree(dir.Path("img"));
  ASSERT_TRUE(fs.ok()) << fs.error().message();
  auto read = [&](int i, uint64_t off, uint32_t size) {
    return mustLookup(fs->Root, "/f" + std::to_string(1000 + i)).File->ReadAt(off, size);
  };
  // Reads 100 of 4096 bytes, as it is the partial read that makes the reader keep the decoded
  // block.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(read(i, 0, 100).ok()) << i;
  damageBlocks(dir.Path("img"), stored, {0, static_cast<size_t>(n - 1)});
  auto piece = read(n - 1, 100, 1000);
  ASSERT_TRUE(piece.ok()) << piece.error().message();
  auto p = pattern(4096, static_cast<uint32_t>(n - 1));
  EXPECT_EQ(*piece, std::vector<uint8_t>(p.begin() + 100, p.begin() + 1100));
  // A read of the whole block is served from the kept copy too, or it would meet the damage.
  auto whole = read(n - 1, 0, 4096);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(*whole, p);
  // Block 0 was dropped, so this read decodes it again from the damaged image.
  EXPECT_FALSE(read(0, 100, 1000).ok());
}

// Fragment blocks are kept up to a bound, the least recently used going
// first: past it, an early block is decoded again from the image (here
// damaged), while the latest still reads from the cache.
TEST(FragmentCache, KeepsTheMostRecentlyUsedBlocks) {
  // Four more than the bound of 256, so of the 260 blocks the first four are dropped and 4 to 259
  // are kept.
  const int n = static_cast<int>(kFragmentCacheBlocks) + 4;
  testutil::TempDir dir;
  auto stored = writeBlockPerFile(dir.Path("img"), n, 64, true);
  auto fs = OpenImageTree(dir.Path("img"));
  ASSERT_TRUE(fs.ok()) << fs.error().message();
  auto read = [&](int i) { return mustLookup(fs->Root, "/f" + std::to_string(1000 + i)).File->ReadAt(0, 64); };
  // Reading in order makes file 0 the least recently used and the last file the most recent.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(read(i).ok()) << i;
  damageBlocks(dir.Path("img"), stored, {0, static_cast<size_t>(n - 1)});
  auto latest = read(n - 1);
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(*latest, pattern(64, static_cast<uint32_t>(n - 1)));
  EXPECT_FALSE(read(0).ok());
}

TEST(OpenSquashFS, RefusesOffsetsWithoutTheFileSystem) {
  testutil::TempDir dir;
  Image im;
  setRoot(im, {});
  im.Write(dir.Path("img"));
  auto f = Open(dir.Path("img"));
  ASSERT_TRUE(f.ok()) << f.error().message();
  // Set after Open has found the real position, so the file itself is sound and the offset alone
  // is wrong. At 100 the reader looks for the magic and reports where it did not find it.
  f->SquashFSOffset = 100;
  auto r = OpenSquashFS(*f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid squashfs magic at 100");
  // A negative offset gets a different error, one that names no position.
  f->SquashFSOffset = -1;
  r = OpenSquashFS(*f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid squashfs offset");
}

TEST(FileBlockCount, RoundsUpOnlyWithoutAFragment) {
  // Exactly two blocks, with nothing to round. One byte more gives three blocks without a
  // fragment, but stays at two with one, as the last byte then lives in the fragment.
  EXPECT_EQ(fileBlockCount(8192, 4096, kNoFragment), 2u);
  EXPECT_EQ(fileBlockCount(8193, 4096, kNoFragment), 3u);
  EXPECT_EQ(fileBlockCount(8193, 4096, 0), 2u);
  EXPECT_EQ(fileBlockCount(100, 4096, 0), 0u);
  // A block size of zero gives zero blocks instead of a division by zero.
  EXPECT_EQ(fileBlockCount(100, 0, kNoFragment), 0u);
}

}  // namespace
}  // namespace simg
