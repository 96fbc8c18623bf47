/*
 * Models the timer's three channels from a start time and a reload value each, computing counts
 * and channel 2's output on demand from the clock. A count takes two writes; the second one
 * restarts the channel and, for channel 0, arms the host ticker that runs onIRQ0. One mutex covers
 * the port accesses and Close, after which nothing arms the ticker again.
 */
#include "internal/hv/whp/pit.h"

#include <algorithm>

namespace whp {

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000;

// Whole input-clock ticks in elapsed, without overflow for any uptime.
uint64_t ticksIn(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  const uint64_t ns = static_cast<uint64_t>(elapsed.count());
  // Seconds and remainder are scaled apart, because ns * kPITFrequency would pass 64 bits after
  // about 4.3 hours. For 1.5 s this gives 1193182 + 596591 = 1789773.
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

uint16_t bootPIT::countLocked(const bootPITChannel& ch) {
  const uint64_t ticks = ticksIn(clock_.now() - ch.start);
  // Runs from reload down to 1: with reload 100, 250 ticks give 100 - 50 = 50. The reload must not
  // be zero.
  return static_cast<uint16_t>(ch.reload - ticks % ch.reload);
}

bool bootPIT::Read(uint16_t port, std::span<uint8_t> data) {
  if (data.size() != 1) return false;
  std::lock_guard<std::mutex> lock(mu_);
  switch (port) {
    case 0x40:
    case 0x41:
    case 0x42: {
      bootPITChannel& ch = channels[port - 0x40];
      const uint16_t count = countLocked(ch);
      data[0] = ch.readHigh ? static_cast<uint8_t>(count >> 8) : static_cast<uint8_t>(count);
      ch.readHigh = !ch.readHigh;
      return true;
    }
    case 0x43:
      data[0] = 0xFF;
      return true;
    case 0x61: {
      const bootPITChannel& ch = channels[2];
      // Channel 2's output goes high one full period after its start, and only while its gate is
      // open.
      const bool out = ch.gate && clock_.now() - ch.start >= periodOf(ch.reload);
      data[0] = static_cast<uint8_t>((port61 & ~0x20) | (out ? 0x20 : 0));
      return true;
    }
    default:
      return false;
  }
}

bool bootPIT::Write(uint16_t port, std::span<const uint8_t> data) {
  if (data.size() != 1) return false;
  const uint8_t v = data[0];
  std::lock_guard<std::mutex> lock(mu_);
  switch (port) {
    case 0x40:
    case 0x41:
    case 0x42: {
      bootPITChannel& ch = channels[port - 0x40];
      if (!ch.haveLow) {
        ch.lowByte = v;
        ch.haveLow = true;
        return true;
      }
      // Low byte 0x9C, then high byte 0x2E, give 11932, about 100 ticks a second.
      const uint16_t reload = static_cast<uint16_t>(v << 8 | ch.lowByte);
      // Replacing zero keeps countLocked's modulo valid.
      ch.reload = reload == 0 ? 0xFFFF : reload;
      ch.haveLow = false;
      ch.start = clock_.now();
      if (port == 0x40) armLocked();
      return true;
    }
    case 0x43:
      // The read-back command (0xC0 and up) is not modelled.
      if (v < 0xC0) {
        // Below 0xC0 the top two bits are 0 to 2, a valid channel index.
        selected = v >> 6;
        // Drops a half-written count, so the next byte is taken as the low one.
        channels[selected].haveLow = false;
        channels[selected].readHigh = false;
      }
      return true;
    case 0x61: {
      bootPITChannel& ch = channels[2];
      port61 = v;
      const bool gate = (v & 0x01) != 0;
      // Only opening the gate restarts the count; writing an open gate again leaves it running.
      if (gate && !ch.gate) ch.start = clock_.now();
      ch.gate = gate;
      return true;
    }
    default:
      return false;
  }
}

void bootPIT::armLocked() {
  if (stop) return;
  // A reload of 1 is about 838 ns and is raised to 500 microseconds.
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

}  // namespace whp
