// Bounds-checked big-endian reads over a byte list, as the database file
// format stores its numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sqlite {

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const uint8_t> data) : data_(data) {}

  size_t size() const { return data_.size(); }
  std::span<const uint8_t> bytes() const { return data_; }

  // Big-endian unsigned integers at off; nothing when they reach past the end.
  std::optional<uint64_t> uint8(size_t off) const { return uint(off, 1); }
  std::optional<uint64_t> uint16(size_t off) const { return uint(off, 2); }
  std::optional<uint64_t> uint24(size_t off) const { return uint(off, 3); }
  std::optional<uint64_t> uint32(size_t off) const { return uint(off, 4); }
  std::optional<uint64_t> uint48(size_t off) const { return uint(off, 6); }
  std::optional<uint64_t> uint64(size_t off) const { return uint(off, 8); }

  // The n bytes at off; nothing when they reach past the end.
  std::optional<std::span<const uint8_t>> sub(size_t off, size_t n) const {
    if (off > data_.size() || n > data_.size() - off) return std::nullopt;
    return data_.subspan(off, n);
  }

  // A varint at off and the offset just past it; next is -1 when the bytes end
  // before the varint does.
  struct Varint {
    uint64_t value;
    int64_t next;
  };
  Varint varint(size_t off) const {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
      if (off + i >= data_.size()) return {0, -1};
      uint8_t b = data_[off + i];
      v = (v << 7) | (b & 0x7f);
      if (!(b & 0x80)) return {v, static_cast<int64_t>(off + i + 1)};
    }
    if (off + 8 >= data_.size()) return {0, -1};
    // The ninth byte gives all of its bits.
    return {(v << 8) | data_[off + 8], static_cast<int64_t>(off + 9)};
  }

 private:
  std::optional<uint64_t> uint(size_t off, size_t width) const {
    if (off > data_.size() || width > data_.size() - off) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | data_[off + i];
    return v;
  }

  std::span<const uint8_t> data_;
};

}  // namespace sqlite
