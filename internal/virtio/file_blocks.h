// A file's bytes in memory, kept in blocks: growing a large file never copies
// what it holds, and it holds at most one block that is not full. A block
// not full grows by doubling, from 4 KiB.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace virtio {

class FileBlocks {
 public:
  static constexpr uint64_t kBlockSize = uint64_t{1} << 20;

  uint64_t Size() const { return size_; }
  // The bytes allocated for the file, used or not.
  uint64_t Reserved() const { return reserved_; }
  // What Reserved would be once grown to size; tight leaves no room beyond it.
  uint64_t ReservedFor(uint64_t size, bool tight) const;
  // Grows to size, the new bytes reading as zero, or shrinks to it. False,
  // with the bytes as they were, when the memory cannot be had.
  bool Resize(uint64_t size, bool tight);
  void Clear();

  // Both stay within Size.
  void Write(uint64_t off, std::span<const uint8_t> data);
  std::vector<uint8_t> Read(uint64_t off, uint64_t n) const;

 private:
  void shrink(uint64_t size);
  void countReserved();

  std::vector<std::vector<uint8_t>> blocks_;
  uint64_t size_ = 0;
  uint64_t reserved_ = 0;
};

}  // namespace virtio
