// The ports a PC guest resets its machine through: the keyboard controller's
// command port, where 0xFE pulses the reset line, and the reset control
// register at 0xCF9. This board has nothing to reset into, so a reset ends
// the VM: the write fails with ErrGuestReset, which ends the exit loop.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/hv/board/bus.h"

namespace board {

inline const base::Error ErrGuestReset = base::Error::New("guest reset its machine");

inline constexpr uint16_t kKBDCommandPort = 0x64;
inline constexpr uint8_t kKBDPulseReset = 0xFE;
inline constexpr uint16_t kResetControlPort = 0xCF9;
inline constexpr uint8_t kResetControlReset = 0x04;  // RST_CPU; the other bits pick the kind

class resetPorts {
 public:
  // Puts both ports on the port bus.
  base::Error Insert(deviceBus& io);

 private:
  // Reads 0: the keyboard controller's buffers are empty, so a guest that
  // waits for them before its reset command does not wait.
  class port final : public busDevice {
   public:
    port(uint8_t match, uint8_t mask) : match_(match), mask_(mask) {}
    base::Error Read(uint64_t offset, std::span<uint8_t> data) override;
    base::Error Write(uint64_t offset, std::span<const uint8_t> data) override;

   private:
    const uint8_t match_, mask_;
  };
  port kbd_{kKBDPulseReset, 0xFF};
  port control_{kResetControlReset, kResetControlReset};
};

}  // namespace board
