// The bridge between the platform's instruction emulator and the board: the
// bus operations the emulator's port and memory requests end in.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace whp {

class VM;

// The board as the emulator bridge sees it.
class platformDevice {
 public:
  virtual ~platformDevice() = default;
  // Fills all of data (1 to 4 bytes) from consecutive ports from port on.
  virtual base::Error ReadIO(uint16_t port, std::span<uint8_t> data) = 0;
  // Fills all of data (1 to 8 bytes) from guest-physical address addr.
  virtual base::Error ReadMMIO(uint64_t addr, std::span<uint8_t> data) = 0;
  virtual base::Error WriteIO(uint16_t port, std::span<const uint8_t> data) = 0;
  virtual base::Error WriteMMIO(uint64_t addr, std::span<const uint8_t> data) = 0;
};

// Handed to the emulator, which passes it back to every callback; it must stay
// at one address for as long as the emulator exists.
struct emulatorContext {
  VM* vm;
  platformDevice* platform;
};

}  // namespace whp
