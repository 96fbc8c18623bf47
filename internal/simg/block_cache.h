// Decoded data blocks of one image, kept for reads that come back for them:
// the pieces of a block the page cache asks for one after another, and the
// blocks after a file's sequential reads, decoded ahead on a small pool of
// threads while the reader is busy with the previous reply.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace simg {

// A stored data block: its absolute position, size word and decoded length.
struct blockKey {
  uint64_t at = UINT64_MAX;
  uint32_t word = 0;
  uint32_t len = 0;
  friend bool operator==(const blockKey&, const blockKey&) = default;
};

// Fills the span (the block's decoded length) from the image; false when the
// block cannot be read or decoded.
using blockDecoder = std::function<bool(const blockKey&, std::span<uint8_t>)>;

class blockCache {
 public:
  // At most `slots` blocks of up to blockSize bytes; `threads` decode ahead.
  blockCache(uint32_t blockSize, size_t slots, size_t threads, blockDecoder decode);
  blockCache(const blockCache&) = delete;
  blockCache& operator=(const blockCache&) = delete;
  // Waits for the decodes under way.
  ~blockCache();

  // Copies bytes [from, to) of the block into dst when it is kept, waiting
  // for it when it is being decoded ahead.
  bool get(const blockKey& k, uint64_t from, uint64_t to, uint8_t* dst);
  void put(const blockKey& k, std::span<const uint8_t> block);
  // Notes a read of [offset, end) of the file known by fileKey; true when it
  // began where the file's previous read ended.
  bool sequential(uint64_t fileKey, uint64_t offset, uint64_t end);
  // Decodes the blocks on the pool unless kept or under way already; blocks
  // that find no free slot are left to the reader.
  void ahead(std::span<const blockKey> keys);

  // Called by the destructor once no queued decode can start any more; lets a
  // test release a running decode at that point and no sooner.
  std::function<void()> onStop;

 private:
  struct slot {
    blockKey key;
    uint64_t used = 0;
    bool pending = false;  // claimed by the pool, not decoded yet
    std::unique_ptr<uint8_t[]> bytes;
  };
  slot* findLocked(const blockKey& k);
  // The slot used longest ago that no decode holds; null when all are held.
  slot* victimLocked();
  void work();

  const uint32_t blockSize_;
  const size_t threads_;
  const blockDecoder decode_;
  std::mutex mu_;
  std::condition_variable done_;
  std::condition_variable queued_;
  std::vector<slot> slots_;
  uint64_t clock_ = 0;
  // The last reads' ends, by file.
  std::vector<std::pair<uint64_t, uint64_t>> streams_;
  std::deque<slot*> queue_;
  bool stop_ = false;
  std::vector<std::thread> pool_;
};

}  // namespace simg
