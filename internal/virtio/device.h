// A virtio-mmio device as the machine sees it: a register window in
// guest-physical memory, one interrupt line, guest memory and an interrupt
// controller handed to it before the guest runs and taken back at teardown,
// and register accesses at offsets within its window. The register block
// itself is the transport's (mmio.h); a device adds only what its queues do.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/virtio/guest_memory.h"

namespace virtio {

class Device {
 public:
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The window [Base, Base + Size) and the line, fixed at construction.
  const uint64_t Base;
  const uint64_t Size;
  const uint32_t IRQ;

  // Stores both under the device's lock; the device uses them for all later
  // queue work and interrupts. Non-owning: both must outlive the device's use
  // of them, which ends with Detach.
  virtual void Attach(GuestMemory* mem, IRQController* irq) = 0;
  // Lets go of both; the device takes no requests afterwards.
  virtual void Detach() = 0;

  // One register read at offset within the window, size 1 to 8 bytes; the
  // value is in the low bytes. Reads do not fail.
  virtual base::Result<uint64_t> ReadRegister(uint64_t offset, int size) = 0;
  // One register write, value little-endian; a queue notify runs that queue
  // before it returns, and its error is returned.
  virtual base::Error WriteRegister(uint64_t offset, int size, uint64_t value) = 0;

  // Whether an access of size bytes at the guest-physical addr lies wholly
  // inside the window.
  bool Contains(uint64_t addr, int size) const {
    if (size < 0) return false;
    const auto n = static_cast<uint64_t>(size);
    return addr >= Base && n <= Size && addr - Base <= Size - n;
  }
  // The register accesses at guest-physical addresses inside the window.
  base::Result<uint64_t> Read(uint64_t addr, int size) { return ReadRegister(addr - Base, size); }
  base::Error Write(uint64_t addr, int size, uint64_t value) {
    return WriteRegister(addr - Base, size, value);
  }

 protected:
  Device(uint64_t base, uint64_t size, uint32_t irq) : Base(base), Size(size), IRQ(irq) {}
};

}  // namespace virtio
