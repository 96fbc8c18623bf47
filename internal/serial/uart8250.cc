/*
 * Decodes guest accesses to an 8250-style register window and holds the register state behind
 * them. A public access takes the one mutex, turns each byte's address into a register index and
 * passes it to the Locked helpers, which rely on that lock being held. Changes to the enable bits
 * or the line status end in updateInterruptLocked, which recomputes the identification value and
 * drives the connected line. Transmission finishes within the register write itself.
 */
#include "internal/serial/uart8250.h"

#include "internal/base/format.h"

namespace serial {

namespace {

constexpr uint8_t kLSRDataReady = 0x01;
constexpr uint8_t kLSRErrors = 0x1E;  // overrun, parity, framing, break
constexpr uint8_t kLSRTHRE = 0x20;
constexpr uint8_t kLSRTEMT = 0x40;
constexpr uint8_t kMCROut1 = 0x04;
constexpr uint8_t kMCRLoopback = 0x10;

// Shifting a 64-bit value by 64 or more is undefined, so such a shift means adjacent registers; a
// shift of 2 gives a stride of 4.
uint64_t strideFor(uint32_t shift) { return shift >= 64 ? 1 : uint64_t{1} << shift; }

}  // namespace

UART8250::UART8250(uint64_t base, uint32_t regShift, Writer* out)
    : base(base), stride(strideFor(regShift)), out(out) {
  std::lock_guard<std::mutex> lock(mu_);
  updateInterruptLocked();
}

std::unique_ptr<UART8250> NewUART8250(uint64_t base, uint32_t regShift, Writer* out) {
  return std::make_unique<UART8250>(base, regShift, out);
}

// Updating at once lets a cause that is already pending reach the new controller without waiting
// for a register access.
void UART8250::ConnectIRQ(IRQController* controller, uint32_t line) {
  std::lock_guard<std::mutex> lock(mu_);
  irq = controller;
  irqLine = line;
  updateInterruptLocked();
}

base::Result<uint64_t> UART8250::registerIndex(uint64_t addr) const {
  // The order matters: addr - base is evaluated only once addr is known not to be below base, so
  // it cannot wrap.
  if (addr < base || addr - base >= size) {
    return base::Errorf("uart address %#x outside range [%#x,%#x)", addr, base, base + size);
  }
  if ((addr - base) % stride != 0) {
    return base::Errorf("uart address %#x is not register aligned", addr);
  }
  const uint64_t index = (addr - base) / stride;
  // The window spans 0x1000 bytes but holds eight registers: with stride 4, offset 0x20 is aligned
  // and in range, yet gives index 8.
  if (index >= 8) return base::Errorf("uart register index %d out of range", index);
  return index;
}

base::Error UART8250::Write(uint64_t addr, std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < data.size(); i++) {
    auto index = registerIndex(addr + i);
    if (!index) return index.error();
    writeRegisterLocked(*index, data[i]);
  }
  return base::Error();
}

base::Error UART8250::Read(uint64_t addr, std::span<uint8_t> data) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < data.size(); i++) {
    auto index = registerIndex(addr + i);
    if (!index) return index.error();
    data[i] = readRegisterLocked(*index);
  }
  return base::Error();
}

base::Result<uint64_t> UART8250::ReadValue(uint64_t addr, int n) {
  if (n < 1 || n > 8) return base::Errorf("invalid read size %d", n);
  uint8_t bytes[8] = {};
  // Read takes mu_, which is not recursive, so this method must not hold it here.
  if (auto err = Read(addr, std::span<uint8_t>(bytes, static_cast<size_t>(n)))) return err;
  uint64_t value = 0;
  // Going down from the last byte leaves the lowest address in the lowest bits: 0x60 followed by
  // 0xB0 becomes 0xB060.
  for (int i = n - 1; i >= 0; i--) value = value << 8 | bytes[i];
  return value;
}

void UART8250::writeRegisterLocked(uint64_t index, uint8_t value) {
  switch (index) {
    case 0:
      if (dlab()) {
        dll = value;
        return;
      }
      // THRE drops here and transmitLocked raises it again, so a controller sees a falling and a
      // rising level when only the transmit interrupt is enabled.
      lsr &= static_cast<uint8_t>(~kLSRTHRE);
      updateInterruptLocked();
      transmitLocked(value);
      return;
    case 1:
      if (dlab()) {
        dlm = value;
        return;
      }
      ier = value & 0x0F;
      updateInterruptLocked();
      return;
    case 2:
      if (value & 0x02) {
        rbr = 0;
        lsr &= static_cast<uint8_t>(~kLSRDataReady);
        updateInterruptLocked();
      }
      fcr = value;
      fifoEnabled = (value & 0x01) != 0;
      return;
    case 3:
      lcr = value;
      return;
    case 4: {
      // Sampled before mcr is overwritten, because the held byte is dropped only on the step out
      // of loopback.
      const bool wasLoopback = (mcr & kMCRLoopback) != 0;
      mcr = value & 0x1F;
      if (wasLoopback && !(mcr & kMCRLoopback)) {
        rbr = 0;
        lsr &= static_cast<uint8_t>(~kLSRDataReady);
      }
      // Out1 shows up as bit 0x40 of the modem status: 0xB0 becomes 0xF0.
      msrStatus = (mcr & kMCROut1) ? 0xF0 : 0xB0;
      updateInterruptLocked();
      return;
    }
    case 7:
      scr = value;
      return;
    default:  // line and modem status are read-only
      return;
  }
}

uint8_t UART8250::readRegisterLocked(uint64_t index) {
  switch (index) {
    case 0: {
      if (dlab()) return dll;
      // Reading consumes the byte: a second read gives 0, and data-ready stops being an interrupt
      // cause.
      const uint8_t value = rbr;
      rbr = 0;
      lsr &= static_cast<uint8_t>(~kLSRDataReady);
      updateInterruptLocked();
      return value;
    }
    case 1:
      return dlab() ? dlm : ier;
    case 2:
      return pendingIIR;
    case 3:
      return lcr;
    case 4:
      return mcr;
    case 5:
      return lsr;
    case 6: {
      const uint8_t value = msrStatus | msrDelta;
      msrDelta = 0;
      return value;
    }
    default:
      return scr;
  }
}

void UART8250::transmitLocked(uint8_t b) {
  if (mcr & kMCRLoopback) {
    // A byte not yet read is simply replaced; no overrun bit is set.
    rbr = b;
    lsr |= kLSRDataReady;
  } else if (out != nullptr) {
    // CR LF and a lone CR each become one LF.
    if (b == '\r') {
      emitLocked('\n');
      // The line feed has already gone out for the CR, so only an LF arriving next is swallowed;
      // another byte clears the flag.
      skipLF = true;
    } else if (b == '\n' && skipLF) {
      skipLF = false;
    } else {
      skipLF = false;
      emitLocked(b);
    }
  }
  lsr |= kLSRTHRE | kLSRTEMT;
  updateInterruptLocked();
}

void UART8250::emitLocked(uint8_t b) {
  // The console keeps running when its sink fails; the sink reports its own.
  (void)out->Write(std::span<const uint8_t>(&b, 1));
}

void UART8250::updateInterruptLocked() {
  // The order of the tests is the priority: line errors, received data, empty transmitter, modem
  // change. Only the first match is reported, and 0x01 means nothing is pending.
  if ((ier & 0x04) && (lsr & kLSRErrors)) {
    pendingIIR = 0x06;
  } else if ((ier & 0x01) && (lsr & kLSRDataReady)) {
    pendingIIR = 0x04;
  } else if ((ier & 0x02) && (lsr & kLSRTHRE)) {
    pendingIIR = 0x02;
  } else if ((ier & 0x08) && msrDelta != 0) {
    pendingIIR = 0x00;
  } else {
    pendingIIR = 0x01;
  }
  if (irq != nullptr && irqLine != 0) {
    // The board's controllers count a failed delivery themselves.
    (void)irq->SetIRQ(irqLine, pendingIIR != 0x01);
  }
}

}  // namespace serial
