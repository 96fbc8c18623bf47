// The emulated PC board around the one virtual processor: the two buses that
// the emulator's port and memory accesses end in, each device at its window,
// and interrupt routing from device lines to vectors, through the I/O APIC
// once the guest has programmed a line there and through the 8259 pair
// otherwise.
//
// Tasks that reach it: the processor loop (bus operations, HandleEOI), the
// timer's tick task, the virtio devices' tasks (SetIRQ) and any caller of
// Summary. Each controller guards itself; no lock is held while an interrupt
// is injected. The HPET is reached by the processor loop only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hv/board/bus.h"
#include "internal/hv/board/clock.h"
#include "internal/hv/board/hpet.h"
#include "internal/hv/board/ioapic.h"
#include "internal/hv/board/pic.h"
#include "internal/hv/board/pit.h"
#include "internal/hv/board/reset.h"
#include "internal/hv/whp/emulator.h"
#include "internal/hv/whp/interrupt_sink.h"
#include "internal/serial/uart8250.h"
#include "internal/virtio/device.h"
#include "internal/virtio/guest_memory.h"

namespace whp {
class VM;
}  // namespace whp

namespace board {

inline constexpr uint16_t kCOM1Port = 0x3F8;
// Timer ticks this soon after the board is built are counted and dropped.
inline constexpr std::chrono::milliseconds kTimerQuietPeriod{500};

class bootPlatform final : public whp::platformDevice, public virtio::IRQController {
 public:
  bootPlatform(whp::interruptSink& sink, virtio::GuestMemory& memory,
               std::unique_ptr<serial::UART8250> uart, boardClock& clock);
  // Stops the timer; Close does the rest.
  ~bootPlatform() override;
  bootPlatform(const bootPlatform&) = delete;
  bootPlatform& operator=(const bootPlatform&) = delete;

  // Before emulation is enabled: puts the device's window on the memory bus,
  // then hands it the guest memory and this board as its interrupt
  // controller. The devices stay the caller's and must outlive the board.
  // A null device is ignored; a window that overlaps one on the bus is
  // refused and its device stays detached. A machine has any number of
  // virtio-fs devices and one of every other kind: a second socket or
  // entropy device replaces the first, which is detached.
  base::Error Attach(virtio::Device* dev);

  base::Error ReadIO(uint16_t port, std::span<uint8_t> data) override;
  base::Error ReadMMIO(uint64_t addr, std::span<uint8_t> data) override;
  base::Error WriteIO(uint16_t port, std::span<const uint8_t> data) override;
  base::Error WriteMMIO(uint64_t addr, std::span<const uint8_t> data) override;

  // A device line; dropping it only voids an assertion remembered for it.
  base::Error SetIRQ(uint32_t line, bool level) override;
  // The guest ended vector's interrupt at its local APIC.
  void HandleEOI(uint32_t vector);
  // Channel 0's tick.
  void raiseTimerIRQ();

  // One line of interrupt counters and device state, for error texts.
  std::string Summary();

  // Stops the timer, closes the socket device and detaches every device, so
  // that none reaches the VM's memory or this board afterwards; the VM may be
  // closed once it returns.
  base::Error Close();

 private:
  // A virtio device and its window on the memory bus.
  struct attached {
    virtio::Device* dev;
    std::unique_ptr<busDevice> window;
  };

  void raiseIRQ(uint32_t line);
  bool deliver(uint8_t vector, bool level);

  whp::interruptSink& sink_;
  virtio::GuestMemory& memory_;
  boardClock& clock_;
  const std::unique_ptr<serial::UART8250> uart;
  const std::unique_ptr<busDevice> com1;
  bootPIC pic;
  bootIOAPIC ioapic;
  bootHPET hpet;
  resetPorts reset;
  deviceBus io, mmio;
  // In attach order.
  std::vector<attached> devices;
  const std::chrono::nanoseconds start;
  std::atomic<uint64_t> irqAttempts{0}, irqDelivered{0}, irqFailed{0}, irqSuppressed{0};
  std::array<std::atomic<uint64_t>, 16> irqLine{};
  // Last: its tick task uses everything above and stops first.
  bootPIT pit;
};

// The board of vm, injecting into its processor, on the system clock.
std::unique_ptr<bootPlatform> newBootPlatform(whp::VM& vm, std::unique_ptr<serial::UART8250> uart);

}  // namespace board
