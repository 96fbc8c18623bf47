#include "internal/hv/board/hpet.h"

namespace board {

namespace {

constexpr int64_t kPeriodNanos = 10;

// Register offsets.
constexpr uint64_t kCapabilitiesRegister = 0x000;
constexpr uint64_t kConfigRegister = 0x010;
constexpr uint64_t kMainCounterRegister = 0x0F0;

// Configuration bits: the counter runs; legacy replacement, kept but of no effect.
constexpr uint64_t kEnable = 1;
constexpr uint64_t kLegacyReplacement = 2;

}  // namespace

void bootHPET::update() {
  if (!(config & kEnable)) return;
  const auto now = clock_.now();
  if (!lastUpdate) {
    lastUpdate = now;
    return;
  }
  const int64_t elapsed = (now - *lastUpdate).count();
  if (elapsed <= 0) return;
  const int64_t ticks = elapsed / kPeriodNanos;
  counter += static_cast<uint64_t>(ticks);
  // The part of a period not yet counted stays for the next update, so
  // frequent reads do not slow the counter down.
  *lastUpdate += std::chrono::nanoseconds(ticks * kPeriodNanos);
}

base::Error bootHPET::Read(uint64_t offset, std::span<uint8_t> data) {
  update();
  uint64_t value = 0;
  switch (offset) {
    case kCapabilitiesRegister: value = kHPETCapabilities; break;
    case kConfigRegister: value = config; break;
    case kMainCounterRegister: value = counter; break;
    default: break;
  }
  fillAccess(data, value);
  return base::Error();
}

base::Error bootHPET::Write(uint64_t offset, std::span<const uint8_t> data) {
  update();
  const uint64_t value = accessValue(data);
  if (offset == kConfigRegister) {
    const bool wasEnabled = config & kEnable;
    config = value & (kEnable | kLegacyReplacement);
    // A disabled counter stands still: its time base starts again here.
    if ((config & kEnable) && !wasEnabled) lastUpdate = clock_.now();
  } else if (offset == kMainCounterRegister) {
    counter = value;
    lastUpdate = clock_.now();
  }
  return base::Error();
}

}  // namespace board
