#include "internal/hv/whp/pic.h"

namespace whp {

bootPIC::bootPIC() { reset(0x20, 0x28, 0xFF); }

void bootPIC::reset(uint8_t masterBase, uint8_t slaveBase, uint8_t mask) {
  std::lock_guard<std::mutex> lock(mu_);
  master.vectorBase = masterBase;
  slave.vectorBase = slaveBase;
  master.mask = slave.mask = mask;
}

bool bootPIC::Read(uint16_t port, std::span<uint8_t> data) {
  if (data.size() != 1) return false;
  std::lock_guard<std::mutex> lock(mu_);
  switch (port) {
    case 0x20:
      // The last OCW3 stays in force for later reads; before the first one, irr is read.
      data[0] = (master.ocw3 & 1) ? master.isr : master.irr;
      return true;
    case 0x21:
      data[0] = master.mask;
      return true;
    case 0xA0:
      data[0] = (slave.ocw3 & 1) ? slave.isr : slave.irr;
      return true;
    case 0xA1:
      data[0] = slave.mask;
      return true;
    case 0x4D0:
    case 0x4D1:
      data[0] = elcr[port - 0x4D0];
      return true;
    default:
      return false;
  }
}

bool bootPIC::Write(uint16_t port, std::span<const uint8_t> data) {
  if (data.size() != 1) return false;
  std::lock_guard<std::mutex> lock(mu_);
  switch (port) {
    case 0x20:
      commandLocked(master, data[0]);
      return true;
    case 0x21:
      dataLocked(master, data[0]);
      return true;
    case 0xA0:
      commandLocked(slave, data[0]);
      return true;
    case 0xA1:
      dataLocked(slave, data[0]);
      return true;
    case 0x4D0:
    case 0x4D1:
      elcr[port - 0x4D0] = data[0];
      return true;
    default:
      return false;
  }
}

void bootPIC::commandLocked(bootPICChip& chip, uint8_t v) {
  if (v & 0x10) {  // ICW1
    chip.mask = 0xFF;
    chip.icwStep = 2;
    chip.irr = 0;
    chip.isr = 0;
  } else if (v & 0x20) {  // OCW2 with end of interrupt, specific or not
    // The whole byte is cleared, while irr keeps its bits.
    chip.isr = 0;
  } else if (v & 0x08) {
    chip.ocw3 = v;
  }
}

void bootPIC::dataLocked(bootPICChip& chip, uint8_t v) {
  switch (chip.icwStep) {
    case 2:
      // The low three bits come from the line, so 0x27 is kept as 0x20.
      chip.vectorBase = v & 0xF8;
      chip.icwStep = 3;
      return;
    case 3:  // ICW3 and ICW4 always follow, whatever ICW1 announced
      chip.icwStep = 4;
      return;
    case 4:
      chip.icwStep = 0;
      return;
    default:
      chip.mask = v;
  }
}

std::optional<uint8_t> bootPIC::Acknowledge(uint32_t line) {
  if (line >= 16) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  bootPICChip& chip = line < 8 ? master : slave;
  const uint8_t bit = static_cast<uint8_t>(1u << (line & 7));
  if (chip.mask & bit) return std::nullopt;
  chip.irr |= bit;
  chip.isr |= bit;
  return static_cast<uint8_t>(chip.vectorBase + (line & 7));
}

}  // namespace whp
