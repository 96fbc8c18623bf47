// Little-endian fields in byte arrays.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace amd64 {

// Lowest byte first: 0x0F, 0x02 reads as 0x20F. Bounds are the caller's duty.
template <class T>
T getLE(std::span<const uint8_t> b, size_t off) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[off + i]) << (8 * i));
  return v;
}

// The caller must provide sizeof(T) bytes from off.
template <class T>
void putLE(std::span<uint8_t> b, size_t off, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) b[off + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

}  // namespace amd64
