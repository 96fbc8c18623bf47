// The pair of 8259 interrupt controllers with the edge/level control
// registers. A register model: it holds what the guest programs and answers
// which vector a line becomes; priorities, cascading and the processor's
// acceptance are not modelled.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "internal/hv/board/bus.h"

namespace board {

// Where a PC has them: each chip's command and data port, then the pair's two
// edge/level control registers.
inline constexpr uint16_t kPICMasterPorts = 0x20;
inline constexpr uint16_t kPICSlavePorts = 0xA0;
inline constexpr uint16_t kELCRPorts = 0x4D0;
inline constexpr uint64_t kPICWindow = 2;

// The vector bases the board starts the chips with, and every line masked.
inline constexpr uint8_t kPICMasterVectorBase = 0x20;
inline constexpr uint8_t kPICSlaveVectorBase = 0x28;
inline constexpr uint8_t kPICAllMasked = 0xFF;

struct bootPICChip {
  uint8_t vectorBase = 0;
  uint8_t mask = kPICAllMasked;
  uint8_t icwStep = 0;  // 2, 3 or 4 while that initialisation word is due
  uint8_t ocw3 = 0;
  uint8_t irr = 0;
  uint8_t isr = 0;
};

class bootPIC {
 public:
  bootPIC();

  // The three windows of two ports each. They take only one-byte accesses;
  // a wider one reads 0 and writes nothing, as an unclaimed port would.
  busDevice& master() { return masterPorts; }
  busDevice& slave() { return slavePorts; }
  busDevice& elcr() { return elcrPorts; }

  // The vector line becomes, marking it requested and in service; none when
  // the line is masked at its chip or is 16 or more.
  std::optional<uint8_t> Acknowledge(uint32_t line);

  // Sets both chips' vector bases and masks, as the board does once.
  void reset(uint8_t masterBase, uint8_t slaveBase, uint8_t mask);

 private:
  // A chip's command port (offset 0) and data port (offset 1).
  class chipPorts final : public busDevice {
   public:
    chipPorts(bootPIC& pair, bootPICChip& chip) : pair(pair), chip(chip) {}
    base::Error Read(uint64_t offset, std::span<uint8_t> data) override;
    base::Error Write(uint64_t offset, std::span<const uint8_t> data) override;

   private:
    bootPIC& pair;
    bootPICChip& chip;
  };
  class elcrRegisters final : public busDevice {
   public:
    explicit elcrRegisters(bootPIC& pair) : pair(pair) {}
    base::Error Read(uint64_t offset, std::span<uint8_t> data) override;
    base::Error Write(uint64_t offset, std::span<const uint8_t> data) override;

   private:
    bootPIC& pair;
  };

  static void commandLocked(bootPICChip& chip, uint8_t v);
  static void dataLocked(bootPICChip& chip, uint8_t v);

  std::mutex mu_;
  bootPICChip masterChip, slaveChip;
  std::array<uint8_t, 2> elcr_{};
  chipPorts masterPorts{*this, masterChip};
  chipPorts slavePorts{*this, slaveChip};
  elcrRegisters elcrPorts{*this};
};

}  // namespace board
