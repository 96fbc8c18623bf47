// The HPET's main counter: capabilities, configuration and a 100 MHz counter
// read from the monotonic clock. Its timers have no comparators and it never
// interrupts. Only the processor loop reaches it, so it has no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/hv/board/bus.h"
#include "internal/hv/board/clock.h"

namespace board {

inline constexpr uint64_t kHPETBase = 0xFED00000;
inline constexpr uint64_t kHPETAltBase = 0xFED80000;
inline constexpr uint64_t kHPETWindow = 1024;
// Revision 1, three timers, 64-bit counter, legacy replacement capable,
// vendor 0x8086, period 10,000,000 fs.
inline constexpr uint64_t kHPETCapabilities = 0x009896808086A201;

// Both windows answer alike.
class bootHPET final : public busDevice {
 public:
  explicit bootHPET(boardClock& clock) : clock_(clock) {}

  base::Error Read(uint64_t offset, std::span<uint8_t> data) override;
  base::Error Write(uint64_t offset, std::span<const uint8_t> data) override;

 private:
  void update();

  boardClock& clock_;
  uint64_t config = 0;
  uint64_t counter = 0;
  std::optional<std::chrono::nanoseconds> lastUpdate;
};

}  // namespace board
