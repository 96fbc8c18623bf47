// What every virtio device needs from the machine: guest-physical memory and a
// level-triggered interrupt line. The machine implements both; the devices call
// them with their own lock held and from any thread (the virtual processor's,
// and the devices' own tasks), so neither may call back into a device.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace virtio {

class GuestMemory {
 public:
  virtual ~GuestMemory() = default;

  // Exactly size bytes at guest-physical addr, or an error when the range
  // leaves guest memory.
  virtual base::Result<std::vector<uint8_t>> ReadIPA(uint64_t addr, size_t size) = 0;
  // Writes all of data at addr, or fails.
  virtual base::Error WriteIPA(uint64_t addr, std::span<const uint8_t> data) = 0;

  // Optional: fills dst in place. Memory that can do so without a copy
  // overrides it; the default reads through ReadIPA.
  virtual base::Error ReadIPAInto(uint64_t addr, std::span<uint8_t> dst) {
    auto got = ReadIPA(addr, dst.size());
    if (!got) return got.error();
    std::copy_n(got->begin(), std::min(got->size(), dst.size()), dst.begin());
    return base::Error();
  }
};

class IRQController {
 public:
  virtual ~IRQController() = default;

  // Drives interrupt line to level.
  virtual base::Error SetIRQ(uint32_t line, bool level) = 0;
};

}  // namespace virtio
