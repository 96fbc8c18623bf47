// Little-endian numbers in byte buffers: device registers, guest rings, wire
// records and on-disk formats all use them. The caller has checked the extent.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

template <std::unsigned_integral T>
T GetLE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <std::unsigned_integral T>
T GetLE(std::span<const uint8_t> b, size_t at) {
  return GetLE<T>(b.data() + at);
}

template <std::unsigned_integral T>
void PutLE(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace base
