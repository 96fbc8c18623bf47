/*
 * Models the redirection table as 64-bit entries that the guest reaches in 32-bit halves, by
 * writing an index and then using the data window. Delivery goes through beginInterrupt, which
 * claims a vector, and endInterrupt, which frees it or claims it again for an assertion that came
 * in between. One mutex guards the registers and the in-flight state, since both routing and
 * delivery depend on the entries.
 */
#include "internal/hv/board/ioapic.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/le.h"

namespace board {

namespace {

constexpr uint64_t kIOREGSEL = 0x00;
constexpr uint64_t kIOWIN = 0x10;
constexpr uint64_t kLevel = 1u << 15;
constexpr uint64_t kMasked = 1u << 16;

}  // namespace

// Every line starts masked, with vector 0 and edge-triggered.
bootIOAPIC::bootIOAPIC() { redir.fill(kMasked); }

base::Error bootIOAPIC::Read(uint64_t offset, std::span<uint8_t> data) {
  if (data.size() != sizeof(uint32_t)) {
    std::fill(data.begin(), data.end(), 0);
    return base::Error();
  }
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t value = 0;
  if (offset == kIOREGSEL) {
    value = index;
  } else if (offset == kIOWIN) {
    if (index == 1) {
      value = version;
    } else if (index >= 0x10 && index <= 0x3F) {
      // Two indexes per entry, the even one for the low half: index 0x13 gives (0x13 - 0x10) / 2 =
      // 1 and is odd, so it reads the high half of entry 1.
      const uint64_t entry = redir[(index - 0x10) / 2];
      value = static_cast<uint32_t>(index % 2 == 0 ? entry : entry >> 32);
    }
  }
  base::PutLE(data.data(), value);
  return base::Error();
}

base::Error bootIOAPIC::Write(uint64_t offset, std::span<const uint8_t> data) {
  if (data.size() != sizeof(uint32_t)) return base::Error();
  const auto value = base::GetLE<uint32_t>(data.data());
  std::lock_guard<std::mutex> lock(mu_);
  if (offset == kIOREGSEL) {
    index = value & 0xFF;
  } else if (offset == kIOWIN && index >= 0x10 && index <= 0x3F) {
    uint64_t& entry = redir[(index - 0x10) / 2];
    // Replaces the selected half and keeps the other, so a guest changes an entry in two writes
    // and the state between them is visible to the other methods.
    entry = index % 2 == 0 ? (entry & 0xFFFFFFFF00000000u) | value
                           : (entry & 0xFFFFFFFFu) | uint64_t{value} << 32;
  }
  return base::Error();
}

bool bootIOAPIC::enabled(uint32_t line) {
  if (line >= kIOAPICEntries) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return (redir[line] & kMasked) == 0;
}

uint8_t bootIOAPIC::vector(uint32_t line) {
  if (line >= kIOAPICEntries) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  // The vector is the entry's low eight bits.
  return static_cast<uint8_t>(redir[line]);
}

bool bootIOAPIC::levelTriggered(uint32_t line) {
  if (line >= kIOAPICEntries) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return (redir[line] & kLevel) != 0;
}

// A line number past the table means that no assertion is remembered.
bool bootIOAPIC::beginInterrupt(uint8_t vec) { return beginInterrupt(vec, kIOAPICEntries); }

bool bootIOAPIC::beginInterrupt(uint8_t vec, uint32_t line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (inFlight[vec]) {
    if (line < kIOAPICEntries) remembered[line] = true;
    return false;
  }
  inFlight[vec] = true;
  return true;
}

bool bootIOAPIC::endInterrupt(uint8_t vec) {
  std::lock_guard<std::mutex> lock(mu_);
  inFlight[vec] = false;
  bool again = false;
  for (uint32_t line = 0; line < kIOAPICEntries; line++) {
    const uint64_t entry = redir[line];
    // The entry is read as it is now, so a line routed to another vector since its assertion is
    // passed over and keeps its mark.
    if (!remembered[line] || static_cast<uint8_t>(entry) != vec) continue;
    remembered[line] = false;
    if ((entry & kLevel) && !(entry & kMasked)) again = true;
  }
  inFlight[vec] = again;
  return again;
}

void bootIOAPIC::cancelInterrupt(uint8_t vec) {
  std::lock_guard<std::mutex> lock(mu_);
  inFlight[vec] = false;
}

void bootIOAPIC::forget(uint32_t line) {
  if (line >= kIOAPICEntries) return;
  std::lock_guard<std::mutex> lock(mu_);
  remembered[line] = false;
}

std::string bootIOAPIC::summaryForLines(std::span<const uint32_t> lines) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "ioapic=[";
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += ",";
    const uint32_t line = lines[i];
    if (line >= kIOAPICEntries) {
      out += base::Sprintf("%d:<out-of-range>", line);
      continue;
    }
    const uint64_t entry = redir[line];
    const uint8_t vec = static_cast<uint8_t>(entry);
    // The irr shown belongs to the vector, so lines that share one show the same value.
    out += base::Sprintf("%d:vec=%#x,mask=%t,trig=%s,irr=%t", line, vec, (entry & kMasked) != 0,
                         (entry & kLevel) ? "level" : "edge", inFlight[vec]);
  }
  return out + "]";
}

}  // namespace board
