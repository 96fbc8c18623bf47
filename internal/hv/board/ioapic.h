// The I/O APIC: 24 redirection entries behind IOREGSEL and IOWIN in a 32-byte
// window at 0xFEC00000. A register model: the board asks it how a line is
// routed and keeps here which level-triggered vectors are in flight. Every
// interrupt is a fixed one for processor 0, whatever the entry's delivery
// fields say.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "internal/hv/board/bus.h"

namespace board {

inline constexpr uint64_t kIOAPICBase = 0xFEC00000;
inline constexpr uint64_t kIOAPICWindow = 32;
inline constexpr uint32_t kIOAPICEntries = 24;

class bootIOAPIC final : public busDevice {
 public:
  bootIOAPIC();

  // Only four-byte accesses reach a register; any other reads 0 and writes
  // nothing.
  base::Error Read(uint64_t offset, std::span<uint8_t> data) override;
  base::Error Write(uint64_t offset, std::span<const uint8_t> data) override;

  // Entry line's state; a line above 23 answers false, 0, false.
  bool enabled(uint32_t line);
  uint8_t vector(uint32_t line);
  bool levelTriggered(uint32_t line);

  // Marks vector in flight; false when it already was. With a line, an
  // assertion that finds the vector in flight is remembered for its end.
  bool beginInterrupt(uint8_t vector);
  bool beginInterrupt(uint8_t vector, uint32_t line);
  // Ends vector's interrupt. True when a remembered assertion of a line that
  // is still routed there, level-triggered, made it in flight again: the
  // caller delivers it.
  bool endInterrupt(uint8_t vector);
  // Clears the mark of an interrupt that could not be delivered.
  void cancelInterrupt(uint8_t vector);
  // The line dropped: an assertion remembered for it is void.
  void forget(uint32_t line);

  // "ioapic=[...]" for the board's summary.
  std::string summaryForLines(std::span<const uint32_t> lines);

 private:
  std::mutex mu_;
  uint32_t index = 0;
  std::array<uint64_t, kIOAPICEntries> redir;
  uint32_t version = 0x00170011;
  std::array<bool, 256> inFlight{};
  std::array<bool, kIOAPICEntries> remembered{};
};

}  // namespace board
