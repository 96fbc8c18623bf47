// The pair of 8259 interrupt controllers (ports 0x20, 0x21, 0xA0, 0xA1) with
// the edge/level control registers (0x4D0, 0x4D1). A register model: it holds
// what the guest programs and answers which vector a line becomes; priorities,
// cascading and the processor's acceptance are not modelled.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace whp {

struct bootPICChip {
  uint8_t vectorBase = 0;
  uint8_t mask = 0xFF;
  uint8_t icwStep = 0;  // 2, 3 or 4 while that initialisation word is due
  uint8_t ocw3 = 0;
  uint8_t irr = 0;
  uint8_t isr = 0;
};

class bootPIC {
 public:
  bootPIC();

  // Take only one-byte accesses to the pair's six ports.
  bool Read(uint16_t port, std::span<uint8_t> data);
  bool Write(uint16_t port, std::span<const uint8_t> data);

  // The vector line becomes, marking it requested and in service; none when
  // the line is masked at its chip or is 16 or more.
  std::optional<uint8_t> Acknowledge(uint32_t line);

  // Sets both chips' vector bases and masks, as the board does once.
  void reset(uint8_t masterBase, uint8_t slaveBase, uint8_t mask);

 private:
  static void commandLocked(bootPICChip& chip, uint8_t v);
  static void dataLocked(bootPICChip& chip, uint8_t v);

  std::mutex mu_;
  bootPICChip master, slave;
  std::array<uint8_t, 2> elcr{};
};

}  // namespace whp
