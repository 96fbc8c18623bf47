#include "internal/hv/whp/hpet.h"

namespace whp {

namespace {
constexpr int64_t kPeriodNanos = 10;
}  // namespace

void bootHPET::update() {
  if (!(config & 1)) return;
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

void bootHPET::Read(uint64_t offset, std::span<uint8_t> data) {
  update();
  uint64_t value = 0;
  switch (offset) {
    case 0x000: value = kHPETCapabilities; break;
    case 0x010: value = config; break;
    case 0x0F0: value = counter; break;
    default: break;
  }
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(value >> (8 * i));
}

void bootHPET::Write(uint64_t offset, std::span<const uint8_t> data) {
  update();
  uint64_t value = 0;
  for (size_t i = 0; i < data.size(); i++) value |= uint64_t{data[i]} << (8 * i);
  if (offset == 0x010) {
    const bool wasEnabled = config & 1;
    config = value & 3;
    // A disabled counter stands still: its time base starts again here.
    if ((config & 1) && !wasEnabled) lastUpdate = clock_.now();
  } else if (offset == 0x0F0) {
    counter = value;
    lastUpdate = clock_.now();
  }
}

}  // namespace whp
