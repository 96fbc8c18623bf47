/*
 * Keeps bytes, numbered records and a key-to-number hash table in memory while a budget allows,
 * and in scratch files after that. Record lists and key tables are built on byte stores, which ask
 * their budget for every block; the first refusal moves the whole store to a file, for good, and
 * from then on reads and writes pass through a small block cache. Budgets form a chain, so a grant
 * must fit at every level, and stores give back what they took when destroyed. Filling comes
 * first, then finish, then reading from any number of threads.
 */
#include "internal/cvmfs/store.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/le.h"
#include "internal/base/random.h"

namespace cvmfs {

namespace {

// Unit of in-memory storage: byte off lives in block off / kBlock at off % kBlock, which holds
// only because every block but the first is made full size.
constexpr uint64_t kBlock = 64 * 1024;

// The blocks of its file a store past its budget keeps: large ones where
// what it reads next is mostly beside what it just read, many small ones
// where reads go anywhere.
struct cacheShape {
  uint64_t blockBytes;
  size_t blocks;
};
// Both shapes come to 512 KiB when full: 8 blocks of 64 KiB or 128 of 4 KiB.
cacheShape shapeFor(access a) {
  return a == access::sequential ? cacheShape{64 * 1024, 8} : cacheShape{4 * 1024, 128};
}

constexpr size_t kSlot = 24;  // hi, lo, value + 1 (0: empty)
// Capacities start here and only double, so they stay powers of two; the masks in home and probe
// depend on that.
constexpr uint64_t kFirstCapacity = 16;
// Slots read at once while probing: neighbours are where a probe goes next.
constexpr uint64_t kProbeGroup = 8;

// Spreads the bits of x over the whole word. Each step can be undone, so different inputs never
// give the same result.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Drawn once and then fixed for the process: a key's home slot is worked out anew on every lookup,
// so a changed seed would lose the keys already placed.
const std::array<uint64_t, 2>& seeds() {
  static const std::array<uint64_t, 2> s = [] {
    std::array<uint64_t, 2> out{0x243f6a8885a308d3ull, 0x13198a2e03707344ull};
    std::array<uint8_t, 16> raw{};
    // Without the random source the table still works, only predictably.
    if (!base::FillRandom(raw)) std::memcpy(out.data(), raw.data(), raw.size());
    return out;
  }();
  return s;
}

base::Error pastEnd() { return base::Errorf("read past the end of a catalog store"); }

}  // namespace

objectFile::objectFile(std::unique_ptr<hostfile::File> f, std::string scratch)
    : f_(std::move(f)), scratch_(std::move(scratch)) {}

// The file is closed before it is removed, since some hosts refuse to delete an open one. An empty
// scratch_ means there is no name left to remove.
objectFile::~objectFile() {
  (void)f_->Close();  // read back only: nothing to lose
  if (!scratch_.empty()) (void)hostfile::Remove(scratch_);
}

base::Result<std::unique_ptr<objectFile>> newScratchFile(const std::string& dir,
                                                         std::string_view prefix) {
  if (base::Error err = hostfile::MkdirAll(dir)) return base::Errorf("create cvmfs cache dir: %w", err);
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::CreateTemp(dir, prefix);
  if (!f) return base::Errorf("create cvmfs cache temp file: %w", f.error());
  return scratchFrom(std::move(*f));
}

std::unique_ptr<objectFile> scratchFrom(std::unique_ptr<hostfile::File> f) {
  // The name is taken before f is moved away. It is kept only if the early removal failed, which
  // leaves the removal to the destructor.
  std::string name = f->Name();
  // Where the host lets an open file go, nothing is left even by a crash.
  if (!hostfile::Remove(name)) name.clear();
  return std::make_unique<objectFile>(std::move(f), std::move(name));
}

// ---- budgets ----

memoryBudget::memoryBudget(uint64_t cap, std::shared_ptr<memoryBudget> parent)
    : cap_(cap), parent_(std::move(parent)) {}

// Claims n bytes here first, then from the parent, and undoes its own claim if the parent refuses.
// Threads may call it at the same time: a failed exchange reloads used and the limit is tested
// again.
bool memoryBudget::take(uint64_t n) {
  uint64_t used = used_.load();
  do {
    // Testing n against cap_ first keeps cap_ - n from wrapping. With a cap of 100 and 70 used, 30
    // more fit (70 > 70 is false) but 31 do not (70 > 69).
    if (n > cap_ || used > cap_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  if (parent_ && !parent_->take(n)) {
    used_ -= n;
    return false;
  }
  return true;
}

// n must have been granted by take on this same budget, since it is subtracted at every level up
// the chain.
void memoryBudget::give(uint64_t n) {
  used_ -= n;
  if (parent_) parent_->give(n);
}

std::shared_ptr<memoryBudget> processCatalogMemory() {
  static const std::shared_ptr<memoryBudget> b = std::make_shared<memoryBudget>(kCatalogMemory, nullptr);
  return b;
}

// The new budget has this one as its parent, so its bytes count against both, and the shared
// pointer keeps the parent alive as long as the share.
storeSpace storeSpace::share(uint64_t cap) const {
  return storeSpace{std::make_shared<memoryBudget>(cap, budget), scratchDir};
}

// ---- byteStore ----

byteStore::byteStore(storeSpace space, access a) : space_(std::move(space)), access_(a) {}

byteStore::~byteStore() {
  // held_ counts the in-memory blocks and cacheHeld_ the cached file blocks. Spilling zeroes the
  // first, so the sum is what is still owed.
  if (held_ + cacheHeld_) space_.budget->give(held_ + cacheHeld_);
}

// Makes room for n bytes in all, one step per turn of the loop, and leaves size_ alone. Once the
// store has a file there is nothing to reserve. A refused step spills, so callers must look at
// file_ again afterwards.
base::Error byteStore::reserve(uint64_t n) {
  for (;;) {
    if (file_) return base::Error();
    const uint64_t cap = blocks_.empty()    ? 0
                         : blocks_.size() == 1 ? blocks_[0].size()
                                               : kBlock * blocks_.size();
    if (cap >= n) return base::Error();
    uint64_t add;
    // The first block starts at 256 bytes and doubles, so small stores stay small: 1000 bytes in
    // an empty store take 1024. For 200000 bytes it goes straight to 65536, then three more full
    // blocks follow.
    if (blocks_.empty() || blocks_[0].size() < kBlock) {
      uint64_t want = blocks_.empty() ? 256 : blocks_[0].size() * 2;
      while (want < n && want < kBlock) want *= 2;
      want = std::min(want, kBlock);
      add = want - cap;
      if (!space_.budget->take(add)) return spill();
      if (blocks_.empty()) blocks_.emplace_back();
      blocks_[0].resize(want);
    } else {
      add = kBlock;
      if (!space_.budget->take(add)) return spill();
      blocks_.emplace_back(kBlock);
    }
    held_ += add;
  }
}

// Moves the store from memory to a scratch file. file_ is set and the blocks are dropped only
// after every write has worked, so a failure leaves the contents in memory as they were.
base::Error byteStore::spill() {
  base::Result<std::unique_ptr<objectFile>> f = newScratchFile(space_.scratchDir, "cvmfs-store-");
  if (!f) return f.error();
  uint64_t off = 0;
  for (const std::vector<uint8_t>& b : blocks_) {
    // Blocks can hold more than size_, so just the used part is written, and the loop ends at the
    // first block with none.
    const uint64_t n = std::min<uint64_t>(b.size(), size_ - off);
    if (n == 0) break;
    if (base::Error err = (*f)->file().WriteAt(std::span<const uint8_t>(b.data(), n),
                                               static_cast<int64_t>(off))) {
      return base::Errorf("write cvmfs catalog store: %w", err);
    }
    off += n;
  }
  blocks_ = {};
  // The blocks are freed before their bytes go back to the budget, so another store cannot be
  // granted memory that is still in use.
  space_.budget->give(held_);
  held_ = 0;
  file_ = std::move(*f);
  return base::Error();
}

// Needs room already reserved up to off + data.size(), since it indexes blocks_ without a check.
// Data that crosses a block edge is split there.
void byteStore::copyIn(std::span<const uint8_t> data, uint64_t off) {
  while (!data.empty()) {
    std::vector<uint8_t>& b = blocks_[off / kBlock];
    const uint64_t at = off % kBlock;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), b.size() - at));
    std::memcpy(b.data() + at, data.data(), n);
    data = data.subspan(n);
    off += n;
  }
}

base::Error byteStore::writeBack(cachedBlock& b) const {
  if (!b.dirty) return base::Error();
  // The whole block is written, so the file may run past size_. Those extra bytes are zero,
  // because writes are bounded by size_.
  if (base::Error err = file_->file().WriteAt(b.bytes, static_cast<int64_t>(b.number * b.bytes.size()))) {
    return base::Errorf("write cvmfs catalog store: %w", err);
  }
  b.dirty = false;
  return base::Error();
}

// Returns the cached block, or loads it into a new entry or the least recently used one. The
// caller must hold fileMu_ and use the pointer before the next call, which may evict the block or
// move the cache's entries.
base::Result<byteStore::cachedBlock*> byteStore::block(uint64_t number) const {
  cachedBlock* victim = nullptr;
  for (cachedBlock& b : cache_) {
    if (b.number == number) {
      b.lastUse = ++uses_;
      return &b;
    }
    if (!victim || b.lastUse < victim->lastUse) victim = &b;
  }
  const cacheShape shape = shapeFor(access_);
  // The cache is memory like any other, drawn from the budget; without it a
  // store keeps one block.
  bool grow = cache_.size() < shape.blocks && space_.budget->take(shape.blockBytes);
  if (grow) {
    cacheHeld_ += shape.blockBytes;
  } else {
    // An empty cache gets its one block even when the budget refuses. It is left out of
    // cacheHeld_, so the destructor does not give back bytes that were never taken.
    grow = cache_.empty();
  }
  if (grow) {
    cache_.emplace_back();
    victim = &cache_.back();
    victim->bytes.resize(shape.blockBytes);
  } else if (base::Error err = writeBack(*victim)) {
    return err;
  }
  victim->number = number;
  victim->lastUse = ++uses_;
  // Bytes never written read as zeros, past the file's end too.
  base::Result<size_t> got =
      file_->file().ReadAt(victim->bytes, static_cast<int64_t>(number * shape.blockBytes));
  if (!got) {
    // The entry's bytes are no longer those of any block, so it gets a number no lookup asks for.
    // It is not dirty here, so nothing of it will be written.
    victim->number = UINT64_MAX;
    return base::Errorf("read cvmfs catalog store: %w", got.error());
  }
  std::fill(victim->bytes.begin() + static_cast<ptrdiff_t>(*got), victim->bytes.end(), 0);
  return victim;
}

// Moves bytes between the file's blocks and out (a read) or in (a write).
base::Error byteStore::fileCopy(std::span<uint8_t> out, std::span<const uint8_t> in,
                                uint64_t off) const {
  // Held for the whole copy: even a read changes the cache, and the block must stay in place until
  // its bytes are copied.
  std::lock_guard<std::mutex> lock(fileMu_);
  const uint64_t blockBytes = shapeFor(access_).blockBytes;
  size_t done = 0;
  // One of the two spans is empty, and that picks the direction: an empty out means a write.
  const size_t total = out.empty() ? in.size() : out.size();
  while (done < total) {
    base::Result<cachedBlock*> b = block((off + done) / blockBytes);
    if (!b) return b.error();
    const size_t at = static_cast<size_t>((off + done) % blockBytes);
    // Stops at the block's edge. With 64 KiB blocks, 10 bytes at 65530 are 6 from block 0 and 4
    // from block 1.
    const size_t n = std::min<size_t>(total - done, static_cast<size_t>(blockBytes) - at);
    if (out.empty()) {
      std::memcpy((*b)->bytes.data() + at, in.data() + done, n);
      (*b)->dirty = true;
    } else {
      std::memcpy(out.data() + done, (*b)->bytes.data() + at, n);
    }
    done += n;
  }
  return base::Error();
}

base::Error byteStore::append(std::span<const uint8_t> data) {
  // May move the store to a file, so file_ is tested only after this.
  if (base::Error err = reserve(size_ + data.size())) return err;
  const uint64_t off = size_;
  if (!file_) {
    copyIn(data, off);
    size_ += data.size();
    return base::Error();
  }
  size_ += data.size();
  return fileCopy({}, data, off);
}

base::Error byteStore::grow(uint64_t n) {
  if (n <= size_) return base::Error();
  if (base::Error err = reserve(n)) return err;
  // Blocks come zeroed, a file's unwritten bytes read as zeros, and nothing
  // is written past the size.
  size_ = n;
  return base::Error();
}

base::Error byteStore::writeAt(std::span<const uint8_t> data, uint64_t off) {
  // Written as a subtraction so that a huge off cannot wrap: with size_ 100 and off 90, 20 bytes
  // are refused because 20 > 10.
  if (off > size_ || data.size() > size_ - off) return pastEnd();
  if (!file_) {
    copyIn(data, off);
    return base::Error();
  }
  return fileCopy({}, data, off);
}

base::Error byteStore::readAt(std::span<uint8_t> dst, uint64_t off) const {
  if (off > size_ || dst.size() > size_ - off) return pastEnd();
  if (dst.empty()) return base::Error();
  if (!file_) {
    while (!dst.empty()) {
      const std::vector<uint8_t>& b = blocks_[off / kBlock];
      const uint64_t at = off % kBlock;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(dst.size(), b.size() - at));
      std::memcpy(dst.data(), b.data() + at, n);
      dst = dst.subspan(n);
      off += n;
    }
    return base::Error();
  }
  return fileCopy(dst, {}, off);
}

base::Result<uint64_t> byteStore::read64(uint64_t off) const {
  uint8_t raw[8];
  if (base::Error err = readAt(raw, off)) return err;
  return base::GetLE<uint64_t>(raw);
}

base::Error byteStore::write64(uint64_t off, uint64_t v) {
  uint8_t raw[8];
  base::PutLE(raw, v);
  return writeAt(raw, off);
}

// Writes the changed cached blocks to the file and keeps them cached as unchanged, so later reads
// can evict them without writing.
base::Error byteStore::finish() {
  if (!file_) return base::Error();
  std::lock_guard<std::mutex> lock(fileMu_);
  for (cachedBlock& b : cache_) {
    if (base::Error err = writeBack(b)) return err;
  }
  return base::Error();
}

// ---- recordList ----

recordList::recordList(const storeSpace& space) : data_(space), ends_(space) {}

// Stores the end of the record, not its length. An empty record just repeats the end before it.
base::Error recordList::add(std::span<const uint8_t> rec) {
  if (base::Error err = data_.append(rec)) return err;
  uint8_t end[8];
  base::PutLE<uint64_t>(end, data_.size());
  return ends_.append(end);
}

base::Error recordList::get(uint64_t i, std::vector<uint8_t>& out) const {
  if (i >= count()) return pastEnd();
  uint8_t raw[16];
  uint64_t start = 0, end;
  // A record starts where the one before it ends, so one 16-byte read gives both. After records of
  // 3 and 5 bytes the ends are 3 and 8, and record 1 is bytes 3 to 8. Record 0 has no end before
  // it and starts at 0.
  if (i == 0) {
    if (base::Error err = ends_.readAt(std::span<uint8_t>(raw, 8), 0)) return err;
    end = base::GetLE<uint64_t>(raw);
  } else {
    if (base::Error err = ends_.readAt(raw, (i - 1) * 8)) return err;
    start = base::GetLE<uint64_t>(raw);
    end = base::GetLE<uint64_t>(raw + 8);
  }
  if (end < start) return pastEnd();
  out.resize(static_cast<size_t>(end - start));
  return data_.readAt(out, start);
}

base::Error recordList::finish() {
  if (base::Error err = data_.finish()) return err;
  return ends_.finish();
}

// ---- keyTable ----

namespace {

// At most 70% full, so that probes stay short.
bool roomFor(uint64_t keys, uint64_t capacity) { return keys * 10 <= capacity * 7; }

struct probeResult {
  uint64_t slot = 0;
  bool found = false;
  uint64_t value = 0;
};

// The slot holding the key, or the empty one where it would go.
base::Result<probeResult> probe(const byteStore& slots, uint64_t capacity, uint64_t home,
                                int64_t hi, int64_t lo) {
  std::array<uint8_t, kSlot * kProbeGroup> buf;
  uint64_t at = home;
  for (uint64_t seen = 0; seen < capacity;) {
    // A group is cut at the end of the table and the mask then wraps to slot 0: with 16 slots and
    // home 13, it reads 13 to 15, then 0 to 7.
    const uint64_t n = std::min(kProbeGroup, capacity - at);
    std::span<uint8_t> group(buf.data(), static_cast<size_t>(n * kSlot));
    if (base::Error err = slots.readAt(group, at * kSlot)) return err;
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* s = buf.data() + i * kSlot;
      const uint64_t v = base::GetLE<uint64_t>(s + 16);
      if (v == 0) return probeResult{at + i, false, 0};
      if (static_cast<int64_t>(base::GetLE<uint64_t>(s)) == hi && static_cast<int64_t>(base::GetLE<uint64_t>(s + 8)) == lo) {
        return probeResult{at + i, true, v - 1};
      }
    }
    seen += n;
    at = (at + n) & (capacity - 1);
  }
  return base::Errorf("catalog key table is full");
}

base::Error writeSlot(byteStore& slots, uint64_t slot, int64_t hi, int64_t lo, uint64_t value) {
  uint8_t s[kSlot];
  base::PutLE<uint64_t>(s, static_cast<uint64_t>(hi));
  base::PutLE<uint64_t>(s + 8, static_cast<uint64_t>(lo));
  // Adding 1 lets the number 0 be told from an empty slot. The largest uint64 would wrap to 0, so
  // it cannot be stored.
  base::PutLE<uint64_t>(s + 16, value + 1);
  return slots.writeAt(s, slot * kSlot);
}

}  // namespace

keyTable::keyTable(const storeSpace& space) : space_(space) {}

// The two halves go in at different depths, so swapping them gives another hash. The mask needs
// capacity_ to be a nonzero power of two.
uint64_t keyTable::home(int64_t hi, int64_t lo) const {
  const auto& s = seeds();
  return mix(mix(static_cast<uint64_t>(hi) ^ s[0]) + (static_cast<uint64_t>(lo) ^ s[1])) & (capacity_ - 1);
}

base::Result<std::optional<uint64_t>> keyTable::find(int64_t hi, int64_t lo) const {
  // Also covers a table that has no slots yet, where slots_ is null and capacity_ is 0.
  if (count_ == 0) return std::optional<uint64_t>();
  base::Result<probeResult> p = probe(*slots_, capacity_, home(hi, lo), hi, lo);
  if (!p) return p.error();
  if (!p->found) return std::optional<uint64_t>();
  return std::optional<uint64_t>(p->value);
}

base::Error keyTable::reserve(uint64_t n) {
  uint64_t capacity = std::max(capacity_, kFirstCapacity);
  while (!roomFor(n, capacity)) capacity *= 2;
  return capacity > capacity_ ? rehash(capacity) : base::Error();
}

base::Error keyTable::put(int64_t hi, int64_t lo, uint64_t value) {
  // Checked before probing, so that an empty slot is left for the probe to stop at. The key is
  // counted as new here even if it turns out to be present.
  if (!roomFor(count_ + 1, capacity_)) {
    if (base::Error err = rehash(capacity_ ? capacity_ * 2 : kFirstCapacity)) return err;
  }
  base::Result<probeResult> p = probe(*slots_, capacity_, home(hi, lo), hi, lo);
  if (!p) return p.error();
  if (base::Error err = writeSlot(*slots_, p->slot, hi, lo, value)) return err;
  if (!p->found) ++count_;
  return base::Error();
}

base::Error keyTable::putAll(uint64_t count, bool keepFirst, const keySource& keyOf,
                             uint64_t windowBytes) {
  // Runs even for a count of 0, so slots_ exists from here on.
  if (base::Error err = reserve(count)) return err;
  int64_t hi = 0, lo = 0;
  auto putOne = [&](uint64_t i) -> base::Error {
    if (keepFirst) {
      base::Result<std::optional<uint64_t>> had = find(hi, lo);
      if (!had) return had.error();
      if (*had) return base::Error();
    }
    return put(hi, lo, i);
  };
  // In memory a random slot costs little, so keys go in one by one.
  if (slots_->inMemory()) {
    for (uint64_t i = 0; i < count; ++i) {
      if (base::Error err = keyOf(i, hi, lo)) return err;
      if (base::Error err = putOne(i)) return err;
    }
    return base::Error();
  }
  // The keys are asked for once and read back in order at every pass.
  byteStore keys(space_);
  for (uint64_t i = 0; i < count; ++i) {
    if (base::Error err = keyOf(i, hi, lo)) return err;
    uint8_t k[16];
    base::PutLE<uint64_t>(k, static_cast<uint64_t>(hi));
    base::PutLE<uint64_t>(k + 8, static_cast<uint64_t>(lo));
    if (base::Error err = keys.append(k)) return err;
  }
  // 4096 keys of 16 bytes are 64 KiB, the size of one cached block of a sequential store.
  constexpr uint64_t kKeysAtOnce = 4096;
  std::vector<uint8_t> some(kKeysAtOnce * 16);
  // The default 4 MiB window holds 174762 slots; a window smaller than a slot still gets one, so
  // the loop moves forward.
  const uint64_t windowSlots = std::max<uint64_t>(1, windowBytes / kSlot);
  std::vector<uint8_t> window;
  for (uint64_t first = 0; first < capacity_; first += windowSlots) {
    const uint64_t end = std::min(capacity_, first + windowSlots);
    window.resize(static_cast<size_t>((end - first) * kSlot));
    if (base::Error err = slots_->readAt(window, first * kSlot)) return err;
    // Each pass goes through all keys in order and takes those whose home is in the window. Equal
    // keys share a home and so meet in the same pass, which keeps the first or last of them
    // winning as keepFirst asks.
    for (uint64_t i = 0; i < count; ++i) {
      if (i % kKeysAtOnce == 0) {
        const uint64_t n = std::min(kKeysAtOnce, count - i);
        if (base::Error err = keys.readAt(std::span<uint8_t>(some.data(), n * 16), i * 16)) return err;
      }
      const uint8_t* k = some.data() + (i % kKeysAtOnce) * 16;
      hi = static_cast<int64_t>(base::GetLE<uint64_t>(k));
      lo = static_cast<int64_t>(base::GetLE<uint64_t>(k + 8));
      uint64_t at = home(hi, lo);
      if (at < first || at >= end) continue;
      for (; at < end; ++at) {
        uint8_t* s = window.data() + (at - first) * kSlot;
        const uint64_t v = base::GetLE<uint64_t>(s + 16);
        if (v == 0) {
          base::PutLE<uint64_t>(s, static_cast<uint64_t>(hi));
          base::PutLE<uint64_t>(s + 8, static_cast<uint64_t>(lo));
          base::PutLE<uint64_t>(s + 16, i + 1);
          ++count_;
          break;
        }
        if (static_cast<int64_t>(base::GetLE<uint64_t>(s)) == hi && static_cast<int64_t>(base::GetLE<uint64_t>(s + 8)) == lo) {
          if (!keepFirst) base::PutLE<uint64_t>(s + 16, i + 1);
          break;
        }
      }
      // The key was placed or matched inside the window. Otherwise every slot from its home to the
      // window's end holds another key.
      if (at < end) continue;
      // The probe runs on past the window: through the file, with the
      // window written back first and read again after.
      if (base::Error err = slots_->writeAt(window, first * kSlot)) return err;
      if (base::Error err = putOne(i)) return err;
      if (base::Error err = slots_->readAt(window, first * kSlot)) return err;
    }
    if (base::Error err = slots_->writeAt(window, first * kSlot)) return err;
  }
  return base::Error();
}

// Moves every key to a new set of slots. capacity must be a power of two with room for the keys
// there are. count_ stays the same.
base::Error keyTable::rehash(uint64_t capacity) {
  auto next = std::make_unique<byteStore>(space_, access::random);
  if (base::Error err = next->grow(capacity * kSlot)) return err;
  std::unique_ptr<byteStore> old = std::move(slots_);
  const uint64_t oldCapacity = capacity_;
  slots_ = std::move(next);
  // Set before the keys are moved, because home masks with capacity_: a key's place in the new
  // table usually differs from its old one.
  capacity_ = capacity;
  std::vector<uint8_t> buf(kSlot * 2048);
  for (uint64_t at = 0; at < oldCapacity;) {
    const uint64_t n = std::min<uint64_t>(2048, oldCapacity - at);
    std::span<uint8_t> part(buf.data(), static_cast<size_t>(n * kSlot));
    if (base::Error err = old->readAt(part, at * kSlot)) return err;
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* s = buf.data() + i * kSlot;
      const uint64_t v = base::GetLE<uint64_t>(s + 16);
      if (v == 0) continue;
      const auto hi = static_cast<int64_t>(base::GetLE<uint64_t>(s));
      const auto lo = static_cast<int64_t>(base::GetLE<uint64_t>(s + 8));
      base::Result<probeResult> p = probe(*slots_, capacity_, home(hi, lo), hi, lo);
      if (!p) return p.error();
      // v is the stored form, one above the number, and writeSlot adds the 1 again.
      if (base::Error err = writeSlot(*slots_, p->slot, hi, lo, v - 1)) return err;
    }
    at += n;
  }
  return base::Error();
}

base::Error keyTable::finish() { return slots_ ? slots_->finish() : base::Error(); }

}  // namespace cvmfs
