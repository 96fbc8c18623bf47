// What the guest's changes to an image view hold of the process's heap,
// counted by this program's own operator new.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/free_memory.h"
#include "internal/imagefs/testtree.h"
#include "internal/virtio/fuse_wire.h"
#include "internal/virtio/image_fs.h"

namespace {

std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

// Each block carries its size ahead of what the caller gets, at the
// alignment operator new promises.
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = n;
  int64_t now = liveBytes.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void uncounted(void* p) {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  liveBytes.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(block)));
  std::free(block);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace virtio {
namespace {

using imagefs::testtree::MemDir;

// The heap the code under test takes from here on: what it holds now and the
// most it held.
struct heapMeter {
  int64_t base = liveBytes.load();
  heapMeter() { peakBytes.store(base); }
  int64_t held() const { return liveBytes.load() - base; }
  int64_t peak() const { return peakBytes.load() - base; }
};

// The block a large file grows by.
constexpr uint64_t kBlock = 1 << 20;

class ImageFSMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_shared<imagefs::testtree::SortedMemDir>(0755, imagefs::testtree::Attrs{});
    tree_->File("image", "from the image");
    tree_->Dir("dir");
    for (size_t i = 0; i < 5 * kBlock / 2 + 3; ++i) large_.push_back(static_cast<char>(i * 7 + i / 4099));
    tree_->File("large", large_);
  }
  std::shared_ptr<FSBackend> view(uint64_t limit) { return newImageFS(tree_, "", 0, 0, false, limit); }

  // Writes pieces of 128 KiB into a new file until the view refuses one or
  // upTo is reached, then ever smaller ones down to a byte when smaller is
  // set; the bytes taken.
  static uint64_t fill(FSBackend& be, const std::string& name, uint64_t upTo, int32_t* code,
                       bool smaller = false) {
    CreateReply c = be.Create(1, name, kLinuxORdwr, 0644);
    EXPECT_EQ(c.Code, 0) << name;
    std::vector<uint8_t> piece(128 << 10, 'x');
    uint64_t off = 0;
    *code = 0;
    for (size_t size = piece.size(); size > 0 && off < upTo; size = smaller ? size / 2 : 0) {
      while (off < upTo) {
        WriteReply w = be.Write(c.NodeID, c.Handle, off, std::span<const uint8_t>(piece).first(size), 0);
        if ((*code = w.Code) != 0) break;
        off += size;
      }
    }
    be.Release(c.NodeID, c.Handle);
    return off;
  }

  std::shared_ptr<MemDir> tree_;
  std::string large_;
};

// A view gives the guest what it counts, and never holds more.
TEST_F(ImageFSMemoryTest, GrowingFilesFillTheView) {
  constexpr uint64_t kLimit = 64 << 20;
  // Beside the data: a block of the last growth in flight, and the entries.
  constexpr int64_t kMargin = 2 * kBlock;
  auto be = view(kLimit);
  heapMeter heap;
  // Copied up from the image whole, and only what it holds.
  uint64_t large = be->Lookup(1, "large").NodeID;
  OpenReply up = be->Open(large, kLinuxORdwr);
  ASSERT_EQ(up.Code, 0);
  DataReply copied = be->Read(large, up.Handle, 0, static_cast<uint32_t>(large_.size() + 1));
  EXPECT_EQ(std::string(copied.Data.begin(), copied.Data.end()), large_);
  be->Release(large, up.Handle);
  copied = {};
  EXPECT_LE(heap.held(), static_cast<int64_t>(large_.size() + (64 << 10)));
  ASSERT_EQ(be->Unlink(1, "large"), 0);
  EXPECT_LT(heap.held(), 64 << 10);
  int32_t code = 0;
  // A file past half the limit leaves the rest to another.
  uint64_t first = fill(*be, "first", kLimit / 2 + kBlock + 4096, &code);
  ASSERT_EQ(code, 0);
  uint64_t second = fill(*be, "second", kLimit, &code);
  EXPECT_EQ(code, -kLinuxENOSPC);
  EXPECT_GE(first + second, kLimit - 2 * kBlock);
  EXPECT_LE(heap.peak(), static_cast<int64_t>(kLimit) + kMargin);

  // What a file held is there for the next once the file goes.
  ASSERT_EQ(be->Unlink(1, "second"), 0);
  EXPECT_LE(heap.held(), static_cast<int64_t>(first) + kMargin);
  EXPECT_EQ(fill(*be, "again", second, &code), second);
  ASSERT_EQ(be->Unlink(1, "again"), 0);

  // Bytes across blocks read back as written; a file cut and grown again
  // reads zeros past the cut, and grown by size alone holds no more either.
  EntryReply big = be->Lookup(1, "first");
  OpenReply h = be->Open(big.NodeID, kLinuxORdwr);
  ASSERT_EQ(h.Code, 0);
  std::vector<uint8_t> mixed(3 * kBlock / 2 + 7);
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>(i * 131 + i / 977);
  const uint64_t at = kBlock - 1000;
  ASSERT_EQ(be->Write(big.NodeID, h.Handle, at, mixed, 0).Code, 0);
  DataReply back = be->Read(big.NodeID, h.Handle, at, static_cast<uint32_t>(mixed.size()));
  EXPECT_TRUE(back.Data == mixed);
  const uint64_t cut = at + 5;
  ASSERT_EQ(be->SetAttr(big.NodeID, kFattrSize, 0, cut, 0, 0, 0, {}, {}).Code, 0);
  AttrReply grown = be->SetAttr(big.NodeID, kFattrSize, 0, kLimit - 4 * kBlock, 0, 0, 0, {}, {});
  EXPECT_EQ(grown.Code, 0);
  back = be->Read(big.NodeID, h.Handle, at, static_cast<uint32_t>(mixed.size()));
  ASSERT_EQ(back.Data.size(), mixed.size());
  EXPECT_TRUE(std::equal(mixed.begin(), mixed.begin() + 5, back.Data.begin()));
  EXPECT_EQ(std::count(back.Data.begin() + 5, back.Data.end(), 0), static_cast<ptrdiff_t>(mixed.size() - 5));
  be->Release(big.NodeID, h.Handle);
  EXPECT_LE(heap.peak(), static_cast<int64_t>(kLimit) + kMargin);
  ASSERT_EQ(be->Unlink(1, "first"), 0);
  std::vector<uint8_t>().swap(mixed);
  std::vector<uint8_t>().swap(back.Data);
  EXPECT_LT(heap.held(), 64 << 10);
}

// Names, link targets and entries take from the same limit as data.
TEST_F(ImageFSMemoryTest, EntriesFillTheView) {
  constexpr uint64_t kLimit = 1 << 20;
  const std::string target(4000, 't');
  const std::string longName(255, 'n');
  auto name = [&](int i) { return longName.substr(0, 240) + std::to_string(i); };
  struct Case {
    const char* what;
    std::function<int32_t(FSBackend&, int)> make;
  } cases[] = {
      {"symlink", [&](FSBackend& be, int i) { return be.Symlink(1, name(i), target).Code; }},
      {"mkdir", [&](FSBackend& be, int i) { return be.Mkdir(1, name(i), 0755).Code; }},
      {"create", [&](FSBackend& be, int i) {
         CreateReply c = be.Create(1, name(i), kLinuxORdwr, 0644);
         if (c.Code == 0) be.Release(c.NodeID, c.Handle);
         return c.Code;
       }},
      {"rename", [&](FSBackend& be, int i) {
         EntryReply e = be.Mkdir(1, "d" + std::to_string(i), 0755);
         if (e.Code != 0) return e.Code;
         return be.Rename(1, "d" + std::to_string(i), 1, name(i), 0);
       }},
  };
  for (const Case& c : cases) {
    auto be = view(kLimit);
    heapMeter heap;
    int made = 0;
    int32_t code = 0;
    // Far more than fit.
    while (made < 20000 && (code = c.make(*be, made)) == 0) made++;
    EXPECT_EQ(code, -kLinuxENOSPC) << c.what;
    EXPECT_GT(made, 100) << c.what;
    EXPECT_LE(heap.peak(), static_cast<int64_t>(kLimit) + (64 << 10)) << c.what;
  }
}

// A directory of a tree that keeps no sorted list hides the image's names it
// lost; the guest's own names leave nothing behind.
TEST_F(ImageFSMemoryTest, RemovedNamesLeaveNothing) {
  auto tree = std::make_shared<MemDir>(0755, imagefs::testtree::Attrs{});
  tree->File("image", "from the image");
  auto be = newImageFS(tree, "", 0, 0, false, kImageFSMemoryLimit);
  ASSERT_EQ(be->Lookup(1, "image").Code, 0);
  ASSERT_EQ(be->Unlink(1, "image"), 0);
  heapMeter heap;
  const std::string longName(240, 'n');
  for (int i = 0; i < 2000; ++i) {
    std::string name = longName + std::to_string(i);
    CreateReply c = be->Create(1, name, kLinuxORdwr, 0644);
    ASSERT_EQ(c.Code, 0);
    be->Release(c.NodeID, c.Handle);
    ASSERT_EQ(be->Unlink(1, name), 0);
  }
  EXPECT_LT(heap.held(), 16 << 10);
  EXPECT_EQ(be->Lookup(1, "image").Code, -kLinuxENOENT);
}

// A view with its data full refuses every new entry, and takes them again
// once the data goes.
TEST_F(ImageFSMemoryTest, AFullViewRefusesEntries) {
  auto be = view(4 << 20);
  CreateReply s = be->Create(1, "s", kLinuxORdwr, 0644);
  ASSERT_EQ(s.Code, 0);
  be->Release(s.NodeID, s.Handle);
  int32_t code = 0;
  fill(*be, "full", 4 << 20, &code, true);
  ASSERT_EQ(code, -kLinuxENOSPC);
  uint64_t dir = be->Lookup(1, "dir").NodeID;
  ASSERT_EQ(be->Lookup(1, "image").Code, 0);
  struct Case {
    const char* what;
    std::function<int32_t()> make;
  } cases[] = {
      {"symlink", [&] { return be->Symlink(dir, "l", "target").Code; }},
      {"mkdir", [&] { return be->Mkdir(dir, "d", 0755).Code; }},
      {"create", [&] {
         CreateReply c = be->Create(dir, "f", kLinuxORdwr, 0644);
         if (c.Code == 0) be->Release(c.NodeID, c.Handle);
         return c.Code;
       }},
      {"rename of an image entry", [&] { return be->Rename(1, "image", dir, "moved", 0); }},
      {"rename to a longer name", [&] { return be->Rename(1, "s", 1, "s, renamed", 0); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.make(), -kLinuxENOSPC) << c.what;
  // A rename that costs nothing more still works.
  EXPECT_EQ(be->Rename(1, "full", 1, "fill", 0), 0);
  ASSERT_EQ(be->Unlink(1, "fill"), 0);
  for (const Case& c : cases) EXPECT_EQ(c.make(), 0) << c.what;
}

// What a view held goes back to the system when it goes, once it is freed.
TEST_F(ImageFSMemoryTest, AViewGivesItsMemoryBackWhenItGoes) {
  static std::atomic<int> releases{0};
  static std::atomic<int64_t> heldAtRelease{0};
  static int64_t start = 0;
  base::SetFreeMemoryRelease([] {
    releases++;
    heldAtRelease = liveBytes.load() - start;
  });
  struct uninstall {
    ~uninstall() { base::SetFreeMemoryRelease(nullptr); }
  } done;
  for (uint64_t size : {uint64_t{1} << 20, uint64_t{24} << 20}) {
    releases = 0;
    start = liveBytes.load();
    auto be = view(kImageFSMemoryLimit);
    int32_t code = 0;
    EXPECT_EQ(fill(*be, "f", size, &code), size);
    be.reset();
    // A view that held little leaves the allocator alone.
    EXPECT_EQ(releases.load(), size < (16 << 20) ? 0 : 1) << size;
    if (releases) {
      EXPECT_LT(heldAtRelease.load(), 64 << 10);
    }
  }
}

}  // namespace
}  // namespace virtio
