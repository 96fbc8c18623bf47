// The 8254 programmable interval timer with system control port B: periodic
// ticks of channel 0 from a host timer, and counts and channel 2's output
// computed from the monotonic clock for the guest's calibration loops. Counts
// are written low byte then high byte and read in two bytes; modes are not
// told apart and nothing is latched.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "internal/hv/board/bus.h"
#include "internal/hv/board/clock.h"

namespace board {

// Where a PC has them: the three channels and the mode register, then port B.
inline constexpr uint16_t kPITPorts = 0x40;
inline constexpr uint64_t kPITWindow = 4;
inline constexpr uint16_t kPortB = 0x61;

// The input clock, in Hz.
inline constexpr uint64_t kPITFrequency = 1193182;
// The shortest host tick period: a count of 1 would otherwise ask the host for
// 1.2 million ticks a second.
inline constexpr std::chrono::nanoseconds kMinTickPeriod = std::chrono::microseconds(500);

struct bootPITChannel {
  uint16_t reload = 0xFFFF;
  uint8_t lowByte = 0;
  bool haveLow = false;
  bool readHigh = false;
  std::chrono::nanoseconds start{};
  bool gate = false;
};

// The channels at offsets 0 to 2 and the mode register at 3.
class bootPIT final : public busDevice {
 public:
  // onIRQ0 runs once per channel-0 tick on the ticker's task, without the
  // timer's lock.
  bootPIT(boardClock& clock, std::function<void()> onIRQ0);
  ~bootPIT() override;
  bootPIT(const bootPIT&) = delete;
  bootPIT& operator=(const bootPIT&) = delete;

  // Both windows take only one-byte accesses; a wider one reads 0 and writes
  // nothing, as an unclaimed port would.
  base::Error Read(uint64_t offset, std::span<uint8_t> data) override;
  base::Error Write(uint64_t offset, std::span<const uint8_t> data) override;
  // Port B: channel 2's gate in, its output out.
  busDevice& portB() { return portB_; }

  // Stops channel 0's ticks for good; afterwards no tick action starts.
  void Close();

 private:
  class portBRegister final : public busDevice {
   public:
    explicit portBRegister(bootPIT& pit) : pit(pit) {}
    base::Error Read(uint64_t offset, std::span<uint8_t> data) override;
    base::Error Write(uint64_t offset, std::span<const uint8_t> data) override;

   private:
    bootPIT& pit;
  };

  std::chrono::nanoseconds periodOf(uint16_t reload) const;
  uint16_t countLocked(const bootPITChannel& ch);
  void armLocked();

  std::mutex mu_;
  boardClock& clock_;
  const std::function<void()> onIRQ0;
  std::unique_ptr<hostTicker> ticker;
  bool stop = false;
  std::array<bootPITChannel, 3> channels;
  uint8_t selected = 0;
  uint8_t port61 = 0;
  portBRegister portB_{*this};
};

}  // namespace board
