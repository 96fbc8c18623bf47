// The board's address spaces, one bus each for ports and memory: windows that
// never overlap, each naming the device that answers an access inside it.
// Windows are inserted before the processor runs; lookups then take no lock,
// and each device guards its own state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "internal/base/error.h"
#include "internal/base/le.h"

namespace board {

// A device on a bus. It sees an access only when the access lies wholly inside
// one of its windows: offset counts from that window's start and data holds 1
// to 8 bytes, little-endian.
class busDevice {
 public:
  virtual ~busDevice() = default;
  virtual base::Error Read(uint64_t offset, std::span<uint8_t> data) = 0;
  virtual base::Error Write(uint64_t offset, std::span<const uint8_t> data) = 0;
};

// An access's bytes as one value; bytes it does not have are zero.
inline uint64_t accessValue(std::span<const uint8_t> data) {
  uint8_t b[8] = {};
  std::copy_n(data.begin(), std::min<size_t>(data.size(), sizeof b), b);
  return base::GetLE<uint64_t>(b);
}

// The low bytes of value, as many as the access has.
inline void fillAccess(std::span<uint8_t> data, uint64_t value) {
  uint8_t b[8];
  base::PutLE(b, value);
  std::copy_n(b, std::min<size_t>(data.size(), sizeof b), data.begin());
}

class deviceBus {
 public:
  // The device and the access's offset within its window.
  struct target {
    busDevice* dev;
    uint64_t offset;
  };

  // Gives dev the size bytes from base. Refuses an empty window, one that runs
  // past the end of the address space, and one that overlaps a window already
  // given. The device must outlive the bus or leave it first.
  base::Error Insert(busDevice& dev, uint64_t base, uint64_t size);
  // Takes every window of dev off the bus.
  void Remove(const busDevice& dev);

  // The window that holds all size bytes from addr; none for an access that
  // is empty or leaves its window.
  std::optional<target> Find(uint64_t addr, size_t size) const;

 private:
  struct window {
    uint64_t size;
    busDevice* dev;
  };
  // By base address.
  std::map<uint64_t, window> windows_;
};

}  // namespace board
