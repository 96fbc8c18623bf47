// The entropy device: one virtqueue whose device-writable buffers it fills from
// the operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/virtio/device.h"
#include "internal/virtio/guest_memory.h"
#include "internal/virtio/mmio.h"

namespace virtio {

inline constexpr uint32_t kRngQueueSize = 256;

class RNG final : public Device {
 public:
  RNG(uint64_t base, uint64_t size, uint32_t irq);

  // Fills a buffer completely or fails; set another source only before the
  // guest runs.
  std::function<base::Error(std::span<uint8_t>)> Reader;

  void Attach(GuestMemory* mem, IRQController* irq) override;
  void Detach() override;
  base::Result<uint64_t> ReadRegister(uint64_t offset, int size) override;
  base::Error WriteRegister(uint64_t offset, int size, uint64_t value) override;

 private:
  base::Error processQueueLocked();
  base::Result<uint32_t> fillChainLocked(const queue& q, uint16_t head);

  std::mutex mu_;
  mmioTransport t_;
};

std::unique_ptr<RNG> NewRNG(uint64_t base, uint64_t size, uint32_t irq);

}  // namespace virtio
