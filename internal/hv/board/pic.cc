/*
 * Holds the registers of both chips behind small port devices that share the pair's mutex. The
 * guest programs vector bases and masks through the ports, and Acknowledge turns a line into a
 * vector from that state. The edge/level registers only store what is written; Acknowledge does
 * not consult them.
 */
#include "internal/hv/board/pic.h"

#include <algorithm>

namespace board {

namespace {

// Offsets within a chip's window.
constexpr uint64_t kCommandPort = 0;
constexpr uint64_t kDataPort = 1;

// Command port writes, told apart by these bits in this order.
constexpr uint8_t kICW1 = 0x10;
constexpr uint8_t kOCW2EOI = 0x20;
constexpr uint8_t kOCW3 = 0x08;
// OCW3: the command port reads the in-service register, not the request register.
constexpr uint8_t kOCW3ReadISR = 0x01;
// ICW2: the vector of line 0; the chip adds the line in the low three bits.
constexpr uint8_t kICW2VectorBase = 0xF8;

constexpr uint32_t kLinesPerChip = 8;
constexpr uint32_t kPICLines = 2 * kLinesPerChip;

}  // namespace

bootPIC::bootPIC() { reset(kPICMasterVectorBase, kPICSlaveVectorBase, kPICAllMasked); }

// Touches only bases and masks: an initialisation sequence under way and the request and
// in-service bits stay as they are.
void bootPIC::reset(uint8_t masterBase, uint8_t slaveBase, uint8_t mask) {
  std::lock_guard<std::mutex> lock(mu_);
  masterChip.vectorBase = masterBase;
  slaveChip.vectorBase = slaveBase;
  masterChip.mask = slaveChip.mask = mask;
}

base::Error bootPIC::chipPorts::Read(uint64_t offset, std::span<uint8_t> data) {
  // Zeroed first, so that each early return below still answers with defined bytes.
  std::fill(data.begin(), data.end(), 0);
  if (data.size() != 1) return base::Error();
  std::lock_guard<std::mutex> lock(pair.mu_);
  if (offset == kCommandPort) {
    // The last OCW3 decides: after 0x0B the port reads isr, after 0x0A irr, which is also the
    // choice at the start.
    data[0] = (chip.ocw3 & kOCW3ReadISR) ? chip.isr : chip.irr;
  } else if (offset == kDataPort) {
    data[0] = chip.mask;
  }
  return base::Error();
}

base::Error bootPIC::chipPorts::Write(uint64_t offset, std::span<const uint8_t> data) {
  if (data.size() != 1) return base::Error();
  std::lock_guard<std::mutex> lock(pair.mu_);
  if (offset == kCommandPort) {
    commandLocked(chip, data[0]);
  } else if (offset == kDataPort) {
    dataLocked(chip, data[0]);
  }
  return base::Error();
}

base::Error bootPIC::elcrRegisters::Read(uint64_t offset, std::span<uint8_t> data) {
  std::fill(data.begin(), data.end(), 0);
  if (data.size() != 1 || offset >= pair.elcr_.size()) return base::Error();
  std::lock_guard<std::mutex> lock(pair.mu_);
  data[0] = pair.elcr_[offset];
  return base::Error();
}

base::Error bootPIC::elcrRegisters::Write(uint64_t offset, std::span<const uint8_t> data) {
  if (data.size() != 1 || offset >= pair.elcr_.size()) return base::Error();
  std::lock_guard<std::mutex> lock(pair.mu_);
  pair.elcr_[offset] = data[0];
  return base::Error();
}

void bootPIC::commandLocked(bootPICChip& chip, uint8_t v) {
  // ICW1 must be tested first, because its other bits may overlap those tested below. It masks
  // every line and makes the next three data writes initialisation words.
  if (v & kICW1) {
    chip.mask = kPICAllMasked;
    chip.icwStep = 2;
    chip.irr = 0;
    chip.isr = 0;
  } else if (v & kOCW2EOI) {
    // Specific or not, every in-service bit goes.
    chip.isr = 0;
  } else if (v & kOCW3) {
    chip.ocw3 = v;
  }
}

void bootPIC::dataLocked(bootPICChip& chip, uint8_t v) {
  switch (chip.icwStep) {
    case 2:
      // The low three bits are dropped to leave room for the line: 0x2C gives base 0x28.
      chip.vectorBase = v & kICW2VectorBase;
      chip.icwStep = 3;
      return;
    case 3:  // ICW3 and ICW4 always follow, whatever ICW1 announced
      chip.icwStep = 4;
      return;
    case 4:
      chip.icwStep = 0;
      return;
    default:  // OCW1
      // Reached only with no initialisation word due. After ICW1, it takes a fourth data write to
      // unmask lines.
      chip.mask = v;
  }
}

std::optional<uint8_t> bootPIC::Acknowledge(uint32_t line) {
  if (line >= kPICLines) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  bootPICChip& chip = line < kLinesPerChip ? masterChip : slaveChip;
  const uint32_t pin = line % kLinesPerChip;
  const auto bit = static_cast<uint8_t>(1u << pin);
  // Tested before any bit is set, so a masked line leaves no trace and is not held for later.
  if (chip.mask & bit) return std::nullopt;
  chip.irr |= bit;
  chip.isr |= bit;
  return static_cast<uint8_t>(chip.vectorBase + pin);
}

}  // namespace board
