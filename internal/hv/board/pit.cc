/*
 * Models the timer without a running counter: a channel stores its reload value and start time,
 * and counts and outputs are worked out from the clock when the guest reads them. Only channel 0
 * drives a host ticker, armed once both bytes of its count are written. One mutex guards the
 * channels, port B and the ticker, and the tick callback runs without it.
 */
#include "internal/hv/board/pit.h"

#include <algorithm>

namespace board {

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000;

constexpr uint64_t kModeRegister = 3;
// Mode commands from here up read back, rather than select, a channel.
constexpr uint8_t kReadBack = 0xC0;
constexpr uint8_t kPortBGate2 = 0x01;
constexpr uint8_t kPortBOut2 = 0x20;

// Whole input-clock ticks in elapsed, without overflow for any uptime.
uint64_t ticksIn(std::chrono::nanoseconds elapsed) {
  // A negative span would become huge once made unsigned.
  if (elapsed.count() <= 0) return 0;
  const uint64_t ns = static_cast<uint64_t>(elapsed.count());
  // Multiplying the whole span by the frequency would overflow 64 bits after about 4.3 hours.
  // Taking whole seconds apart keeps the second product below 1.2e15, and the result is still
  // exact.
  return ns / kNanosPerSecond * kPITFrequency +
         ns % kNanosPerSecond * kPITFrequency / kNanosPerSecond;
}

}  // namespace

bootPIT::bootPIT(boardClock& clock, std::function<void()> onIRQ0)
    : clock_(clock), onIRQ0(std::move(onIRQ0)) {
  const auto now = clock_.now();
  for (auto& ch : channels) ch.start = now;
}

bootPIT::~bootPIT() { Close(); }

std::chrono::nanoseconds bootPIT::periodOf(uint16_t reload) const {
  return std::chrono::nanoseconds(uint64_t{reload} * kNanosPerSecond / kPITFrequency);
}

// Needs mu_ held and a nonzero reload. The count runs from reload down to 1 and wraps: with 1000,
// 100 ticks give 900 and 1000 ticks give 1000 again.
uint16_t bootPIT::countLocked(const bootPITChannel& ch) {
  const uint64_t ticks = ticksIn(clock_.now() - ch.start);
  return static_cast<uint16_t>(ch.reload - ticks % ch.reload);
}

base::Error bootPIT::Read(uint64_t offset, std::span<uint8_t> data) {
  std::fill(data.begin(), data.end(), 0);
  if (data.size() != 1) return base::Error();
  std::lock_guard<std::mutex> lock(mu_);
  if (offset < channels.size()) {
    bootPITChannel& ch = channels[offset];
    const uint16_t count = countLocked(ch);
    data[0] = ch.readHigh ? static_cast<uint8_t>(count >> 8) : static_cast<uint8_t>(count);
    ch.readHigh = !ch.readHigh;
  } else if (offset == kModeRegister) {
    data[0] = 0xFF;
  }
  return base::Error();
}

base::Error bootPIT::Write(uint64_t offset, std::span<const uint8_t> data) {
  if (data.size() != 1) return base::Error();
  const uint8_t v = data[0];
  std::lock_guard<std::mutex> lock(mu_);
  if (offset < channels.size()) {
    bootPITChannel& ch = channels[offset];
    if (!ch.haveLow) {
      ch.lowByte = v;
      ch.haveLow = true;
      return base::Error();
    }
    const uint16_t reload = static_cast<uint16_t>(v << 8 | ch.lowByte);
    // Zero must not be stored, because countLocked divides by the reload.
    ch.reload = reload == 0 ? 0xFFFF : reload;
    ch.haveLow = false;
    ch.start = clock_.now();
    if (offset == 0) armLocked();
  } else if (offset == kModeRegister && v < kReadBack) {
    // The read-back command is not modelled.
    selected = v >> 6;
    // v is below 0xC0, so the index is at most 2.
    channels[selected].haveLow = false;
    channels[selected].readHigh = false;
  }
  return base::Error();
}

base::Error bootPIT::portBRegister::Read(uint64_t, std::span<uint8_t> data) {
  std::fill(data.begin(), data.end(), 0);
  if (data.size() != 1) return base::Error();
  std::lock_guard<std::mutex> lock(pit.mu_);
  const bootPITChannel& ch = pit.channels[2];
  // Goes high one full period after the start and stays high until the channel restarts or the
  // gate drops. A count of 32 takes 26,819 ns.
  const bool out = ch.gate && pit.clock_.now() - ch.start >= pit.periodOf(ch.reload);
  data[0] = static_cast<uint8_t>((pit.port61 & ~kPortBOut2) | (out ? kPortBOut2 : 0));
  return base::Error();
}

base::Error bootPIT::portBRegister::Write(uint64_t, std::span<const uint8_t> data) {
  if (data.size() != 1) return base::Error();
  std::lock_guard<std::mutex> lock(pit.mu_);
  bootPITChannel& ch = pit.channels[2];
  pit.port61 = data[0];
  const bool gate = (data[0] & kPortBGate2) != 0;
  // Only a rising gate restarts the period; writing the bit again while it is set does not.
  if (gate && !ch.gate) ch.start = pit.clock_.now();
  ch.gate = gate;
  return base::Error();
}

// Needs mu_ held. Short periods are raised to the minimum: 596 would give 499,504 ns and gets
// 500,000.
void bootPIT::armLocked() {
  if (stop) return;
  const auto period = std::max(periodOf(channels[0].reload), kMinTickPeriod);
  if (ticker) {
    ticker->Reset(period);
  } else {
    ticker = clock_.newTicker(period, onIRQ0);
  }
}

void bootPIT::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // The tick action never takes this lock, so waiting for it here is safe.
  if (ticker) ticker->Stop();
  ticker.reset();
  // Makes armLocked ignore counts written later.
  stop = true;
}

}  // namespace board
