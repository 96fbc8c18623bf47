// The 8254 programmable interval timer at ports 0x40 to 0x43 with system
// control port B (0x61): periodic ticks of channel 0 from a host timer, and
// counts and channel 2's output computed from the monotonic clock for the
// guest's calibration loops. Counts are written low byte then high byte and
// read in two bytes; modes are not told apart and nothing is latched.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "internal/hv/whp/clock.h"

namespace whp {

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

class bootPIT {
 public:
  // onIRQ0 runs once per channel-0 tick on the ticker's task, without the
  // timer's lock.
  bootPIT(boardClock& clock, std::function<void()> onIRQ0);
  ~bootPIT();
  bootPIT(const bootPIT&) = delete;
  bootPIT& operator=(const bootPIT&) = delete;

  // Take only one-byte accesses to 0x40-0x43 and 0x61.
  bool Read(uint16_t port, std::span<uint8_t> data);
  bool Write(uint16_t port, std::span<const uint8_t> data);

  // Stops channel 0's ticks for good; afterwards no tick action starts.
  void Close();

 private:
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
};

}  // namespace whp
