/*
 * Splits a file into 1 MiB blocks, so an offset becomes a block index and a place within that
 * block. Resize makes the bytes; Write and Read then go block by block through what it made. The
 * size and the reserved count are set again together on a grow, a shrink or a clear, so
 * ReservedFor can be compared with Reserved before growing.
 */
#include "internal/virtio/file_blocks.h"

#include <algorithm>
#include <bit>
#include <new>

namespace virtio {
namespace {

constexpr uint64_t kFirstCapacity = 4096;

// The capacity of a last block holding used bytes.
uint64_t lastCapacity(uint64_t used, bool tight) {
  // With tight unset, 100 used bytes give 4096, 5000 give 8192 and 700000 give the whole 1048576.
  if (tight) return used;
  return std::min(FileBlocks::kBlockSize, std::max(kFirstCapacity, std::bit_ceil(used)));
}

}  // namespace

uint64_t FileBlocks::ReservedFor(uint64_t size, bool tight) const {
  if (size <= size_) return reserved_;
  // A size of zero has returned above, so the subtraction cannot wrap. It keeps an exact multiple
  // in its own block: 1048576 gives whole 0 and a last block of 1048576 bytes.
  const uint64_t whole = (size - 1) / kBlockSize;
  uint64_t last = lastCapacity(size - whole * kBlockSize, tight);
  if (whole + 1 == blocks_.size()) last = std::max<uint64_t>(last, blocks_.back().capacity());
  return whole * kBlockSize + last;
}

bool FileBlocks::Resize(uint64_t size, bool tight) {
  if (size <= size_) {
    shrink(size);
    return true;
  }
  const uint64_t before = size_;
  const size_t count = static_cast<size_t>((size + kBlockSize - 1) / kBlockSize);
  try {
    // The blocks before the last are whole already.
    for (size_t i = blocks_.empty() ? 0 : blocks_.size() - 1; i < count; ++i) {
      if (i == blocks_.size()) blocks_.emplace_back();
      std::vector<uint8_t>& b = blocks_[i];
      const uint64_t used = i + 1 < count ? kBlockSize : size - i * kBlockSize;
      // Reserved exactly, never by the vector's own doubling.
      const uint64_t cap = i + 1 < count ? kBlockSize : lastCapacity(used, tight);
      if (b.capacity() < cap) b.reserve(static_cast<size_t>(cap));
      if (b.capacity() < used) b.reserve(static_cast<size_t>(used));
      b.resize(static_cast<size_t>(used));
    }
  } catch (const std::bad_alloc&) {
    // Takes off the added blocks and bytes; room already reserved in a kept block stays and is
    // counted.
    shrink(before);
    return false;
  }
  size_ = size;
  countReserved();
  return true;
}

void FileBlocks::shrink(uint64_t size) {
  const size_t count = static_cast<size_t>((size + kBlockSize - 1) / kBlockSize);
  blocks_.resize(std::min(blocks_.size(), count));
  if (count > 0 && count <= blocks_.size()) {
    blocks_[count - 1].resize(static_cast<size_t>(size - (count - 1) * kBlockSize));
  }
  size_ = size;
  countReserved();
}

void FileBlocks::Clear() {
  // Swapping frees the list's own memory too, which clear() would keep as capacity.
  std::vector<std::vector<uint8_t>>().swap(blocks_);
  size_ = 0;
  reserved_ = 0;
}

void FileBlocks::countReserved() {
  // Every block but the last holds a whole block.
  reserved_ = blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlockSize + blocks_.back().capacity();
}

void FileBlocks::Write(uint64_t off, std::span<const uint8_t> data) {
  while (!data.empty()) {
    std::vector<uint8_t>& b = blocks_[static_cast<size_t>(off / kBlockSize)];
    const size_t at = static_cast<size_t>(off % kBlockSize);
    // Stops at the block's end: 10 bytes at offset 1048570 go as 6 here and 4 into the next block.
    const size_t n = std::min(data.size(), b.size() - at);
    std::copy_n(data.begin(), n, b.begin() + static_cast<ptrdiff_t>(at));
    data = data.subspan(n);
    off += n;
  }
}

std::vector<uint8_t> FileBlocks::Read(uint64_t off, uint64_t n) const {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(n));
  while (n > 0) {
    const std::vector<uint8_t>& b = blocks_[static_cast<size_t>(off / kBlockSize)];
    const size_t at = static_cast<size_t>(off % kBlockSize);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, b.size() - at));
    out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + take));
    off += take;
    n -= take;
  }
  return out;
}

}  // namespace virtio
