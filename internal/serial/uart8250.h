// The register model of an 8250-family serial port, output only: the guest's
// console. Transmitted bytes go to a Writer with line ends folded; the receiver
// only ever holds a byte the guest looped back itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace serial {

// Where transmitted bytes go. Called with the UART's lock held, from the
// processor loop: it must not block, nor call back into the UART.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
};

// The interrupt line the UART may drive; none is connected on the board.
class IRQController {
 public:
  virtual ~IRQController() = default;
  virtual base::Error SetIRQ(uint32_t line, bool level) = 0;
};

class UART8250 {
 public:
  // out may be null (bytes are dropped) and must outlive the UART.
  UART8250(uint64_t base, uint32_t regShift, Writer* out);
  UART8250(const UART8250&) = delete;
  UART8250& operator=(const UART8250&) = delete;

  // Consecutive registers from addr on, one byte each; the first failing byte
  // ends the access with its error.
  base::Error Write(uint64_t addr, std::span<const uint8_t> data);
  base::Error Read(uint64_t addr, std::span<uint8_t> data);
  // size (1 to 8) consecutive registers as a little-endian value.
  base::Result<uint64_t> ReadValue(uint64_t addr, int size);

  // Drives line (not 0) through irq from now on; irq must outlive the UART.
  void ConnectIRQ(IRQController* irq, uint32_t line);

 private:
  base::Result<uint64_t> registerIndex(uint64_t addr) const;
  void writeRegisterLocked(uint64_t index, uint8_t value);
  uint8_t readRegisterLocked(uint64_t index);
  void transmitLocked(uint8_t b);
  void emitLocked(uint8_t b);
  void updateInterruptLocked();
  bool dlab() const { return (lcr & 0x80) != 0; }

  std::mutex mu_;
  const uint64_t base;
  const uint64_t size = 0x1000;
  const uint64_t stride;
  Writer* const out;
  IRQController* irq = nullptr;
  uint32_t irqLine = 0;
  uint8_t dll = 0, dlm = 0;
  uint8_t ier = 0;
  uint8_t fcr = 0;
  uint8_t lcr = 0;
  uint8_t mcr = 0;
  uint8_t lsr = 0x60;
  uint8_t msrStatus = 0xB0;
  uint8_t msrDelta = 0;
  uint8_t scr = 0;
  uint8_t rbr = 0;
  uint8_t pendingIIR = 0x01;
  bool fifoEnabled = false;
  bool skipLF = false;
};

std::unique_ptr<UART8250> NewUART8250(uint64_t base, uint32_t regShift, Writer* out);

}  // namespace serial
