// Where the rows of loaded catalogs and the paths rebuilt from them live:
// in memory while an allowance lasts, in scratch files past it, so that a
// catalog of any size costs a bounded amount of memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hostfile/hostfile.h"

namespace cvmfs {

// Memory the records of every loaded catalog may hold in the process. One
// catalog's share, under 64 MiB: its rows and its key tables, and the paths
// rebuilt for it and their tables. Stores past their share keep a few blocks
// of their files, drawn from it too.
inline constexpr uint64_t kCatalogMemory = uint64_t{128} << 20;
inline constexpr uint64_t kCatalogRowsMemory = uint64_t{16} << 20;
inline constexpr uint64_t kCatalogTablesMemory = uint64_t{16} << 20;
inline constexpr uint64_t kPathsMemory = uint64_t{14} << 20;
inline constexpr uint64_t kPathTablesMemory = uint64_t{16} << 20;

// An open host file holding an object; a scratch file of its own is removed
// once nobody reads it.
class objectFile {
 public:
  objectFile(std::unique_ptr<hostfile::File> f, std::string scratch);
  objectFile(const objectFile&) = delete;
  objectFile& operator=(const objectFile&) = delete;
  ~objectFile();
  hostfile::File& file() const { return *f_; }

 private:
  std::unique_ptr<hostfile::File> f_;
  std::string scratch_;
};

// A new file in dir that is gone once closed; where the host lets an open
// file go, it has no name from the start.
base::Result<std::unique_ptr<objectFile>> newScratchFile(const std::string& dir,
                                                         std::string_view prefix);
// The same of a file just made.
std::unique_ptr<objectFile> scratchFrom(std::unique_ptr<hostfile::File> f);

// Bytes of memory an owner may take, within every budget above it.
class memoryBudget {
 public:
  memoryBudget(uint64_t cap, std::shared_ptr<memoryBudget> parent);
  memoryBudget(const memoryBudget&) = delete;
  memoryBudget& operator=(const memoryBudget&) = delete;
  // Whether n more bytes fit here and above; taken only where they all fit.
  bool take(uint64_t n);
  void give(uint64_t n);

 private:
  const uint64_t cap_;
  std::atomic<uint64_t> used_{0};
  std::shared_ptr<memoryBudget> parent_;
};

// The process's allowance for catalog records.
std::shared_ptr<memoryBudget> processCatalogMemory();

// Memory to draw on and the folder for the scratch files past it.
struct storeSpace {
  std::shared_ptr<memoryBudget> budget;
  std::string scratchDir;

  // A share of this space holding at most cap bytes of memory.
  storeSpace share(uint64_t cap) const;
};

// How a store's bytes are mostly reached.
enum class access { sequential, random };

// Bytes added at the end or written in place, read back by position. Filled
// by one thread; once filled, any number may read at once.
class byteStore {
 public:
  explicit byteStore(storeSpace space, access a = access::sequential);
  byteStore(const byteStore&) = delete;
  byteStore& operator=(const byteStore&) = delete;
  ~byteStore();

  uint64_t size() const { return size_; }
  bool inMemory() const { return !file_; }
  base::Error append(std::span<const uint8_t> data);
  // Grows to n bytes, the new ones zero.
  base::Error grow(uint64_t n);
  // Within the bytes already there.
  base::Error writeAt(std::span<const uint8_t> data, uint64_t off);
  base::Error readAt(std::span<uint8_t> dst, uint64_t off) const;
  // An 8-byte number at off, little-endian.
  base::Result<uint64_t> read64(uint64_t off) const;
  base::Error write64(uint64_t off, uint64_t v);
  // Writes out what waits to be written.
  base::Error finish();

 private:
  // A block of the file held in memory, written back when it leaves.
  struct cachedBlock {
    uint64_t number = 0;
    uint64_t lastUse = 0;
    bool dirty = false;
    std::vector<uint8_t> bytes;
  };

  base::Error reserve(uint64_t n);
  base::Error spill();
  void copyIn(std::span<const uint8_t> data, uint64_t off);
  // The cached block holding off, read in when it is not there.
  base::Result<cachedBlock*> block(uint64_t number) const;
  base::Error writeBack(cachedBlock& b) const;
  base::Error fileCopy(std::span<uint8_t> out, std::span<const uint8_t> in, uint64_t off) const;

  storeSpace space_;
  const access access_;
  uint64_t size_ = 0;
  // In memory: block 0 grows up to kBlock, every later block is kBlock.
  std::vector<std::vector<uint8_t>> blocks_;
  uint64_t held_ = 0;
  // Past the budget: the file, and the few blocks of it last used. Readers
  // share the cache, so it has a lock.
  std::unique_ptr<objectFile> file_;
  mutable std::mutex fileMu_;
  mutable std::vector<cachedBlock> cache_;
  mutable uint64_t uses_ = 0;
  mutable uint64_t cacheHeld_ = 0;  // of the budget
};

// Records of any length, numbered in the order they were added.
class recordList {
 public:
  explicit recordList(const storeSpace& space);
  uint64_t count() const { return ends_.size() / 8; }
  // What the records take, with their places.
  uint64_t footprint() const { return data_.size() + ends_.size(); }
  base::Error add(std::span<const uint8_t> rec);
  base::Error get(uint64_t i, std::vector<uint8_t>& out) const;
  base::Error finish();

 private:
  byteStore data_;
  byteStore ends_;  // the end of each record in data_, 8 bytes each
};

// A hash table from the two halves of a path key to a number. Keys come from
// mirrors: where a key goes is decided by a hash seeded at random.
class keyTable {
 public:
  explicit keyTable(const storeSpace& space);
  uint64_t count() const { return count_; }
  base::Result<std::optional<uint64_t>> find(int64_t hi, int64_t lo) const;
  // Replaces the number a key had.
  base::Error put(int64_t hi, int64_t lo, uint64_t value);
  // Room for n keys without growing again, taken at once: a table that grows
  // holds its old slots and its new ones for a while.
  base::Error reserve(uint64_t n);
  // Key i of keyOf's count gets the number i, as put gives it, or only
  // where the key is not there yet when keepFirst. Past its budget the table
  // is filled a window at a time, each pass over the keys taking those whose
  // slots lie in the window, so that slots are written in memory, not one
  // file read each.
  using keySource = std::function<base::Error(uint64_t i, int64_t& hi, int64_t& lo)>;
  static constexpr uint64_t kWindowBytes = uint64_t{4} << 20;
  base::Error putAll(uint64_t count, bool keepFirst, const keySource& keyOf,
                     uint64_t windowBytes = kWindowBytes);
  base::Error finish();

 private:
  base::Error rehash(uint64_t capacity);
  uint64_t home(int64_t hi, int64_t lo) const;

  storeSpace space_;
  std::unique_ptr<byteStore> slots_;
  uint64_t capacity_ = 0;
  uint64_t count_ = 0;
};

}  // namespace cvmfs
