/*
 * Serves random bytes to the guest on queue 0. A register write goes to the transport, and a
 * notify runs the queue within the same call: the available chains are walked, their writable
 * buffers filled from Reader, and the byte counts returned on the used ring, with one signal
 * closing the run. The register and attach calls take mu_, which the methods ending in Locked
 * expect to be held.
 */
#include "internal/virtio/rng.h"

#include <algorithm>
#include <array>

#include "internal/base/format.h"
#include "internal/base/random.h"

namespace virtio {

namespace {

const chainErrors kRngChainErrors{"descriptor index %d out of range",
                                 "virtio-rng descriptor chain loop"};

// The guest chooses buffer lengths up to 4 GiB: fill them through a buffer of
// this size instead of one as large as the guest asks.
constexpr size_t kRngFillChunk = 4096;

deviceInfo rngInfo() {
  deviceInfo info;
  info.deviceID = mmioDeviceIDRNG;
  info.features = featureVersion1;
  info.queueCount = 1;
  info.queueNumMax = kRngQueueSize;
  return info;
}

}  // namespace

RNG::RNG(uint64_t base, uint64_t size, uint32_t irq)
    : Device(base, size, irq), Reader(base::FillRandom), t_(rngInfo(), irq) {}

std::unique_ptr<RNG> NewRNG(uint64_t base, uint64_t size, uint32_t irq) {
  return std::make_unique<RNG>(base, size, irq);
}

void RNG::Attach(GuestMemory* mem, IRQController* irq) {
  std::lock_guard lk(mu_);
  t_.attach(mem, irq);
}

// Queue runs hold the same lock, so none is under way when the transport lets go of guest memory.
void RNG::Detach() {
  std::lock_guard lk(mu_);
  t_.attach(nullptr, nullptr);
}

base::Result<uint64_t> RNG::ReadRegister(uint64_t offset, int size) {
  std::lock_guard lk(mu_);
  return t_.readRegister(offset, size);
}

base::Error RNG::WriteRegister(uint64_t offset, int size, uint64_t value) {
  std::lock_guard lk(mu_);
  auto effect = t_.writeRegister(offset, size, value);
  if (!effect) return effect.error();
  if (effect->kind == mmioTransport::writeEffect::notify && effect->queue == 0) {
    return processQueueLocked();
  }
  return base::Error();
}

base::Error RNG::processQueueLocked() {
  queue* q = t_.runnable(0);
  if (!q) return base::Error();
  const guestRAM& ram = t_.ram();
  auto avail = readAvailHeader(ram, *q);
  if (!avail) return avail.error();
  // A chain that fails is not taken: the run ends without a signal, and the next notify starts
  // again at that chain.
  base::Error err = takeAvailable(ram, *q, avail->idx, [&](uint16_t head) -> base::Error {
    auto n = fillChainLocked(*q, head);
    if (!n) return n.error();
    return writeUsed(ram, *q, head, *n);
  });
  if (err) return err;
  return t_.signal();
}

base::Result<uint32_t> RNG::fillChainLocked(const queue& q, uint16_t head) {
  const guestRAM& ram = t_.ram();
  std::array<uint8_t, kRngFillChunk> chunk;
  uint32_t count = 0;
  base::Error err =
      walkChain(ram, q, head, kRngChainErrors, [&](const descriptor& d) -> base::Error {
        // Readable buffers are skipped and not counted: 24 readable and 32 writable bytes return
        // 32.
        if (!d.writable()) return base::Error();
        for (uint64_t done = 0; done < d.len;) {
          // A length of 10000 is filled in rounds of 4096, 4096 and 1808 bytes; a length of 0
          // makes no round.
          std::span<uint8_t> buf(chunk.data(), std::min<uint64_t>(chunk.size(), d.len - done));
          if (base::Error rerr = Reader(buf)) return base::Errorf("read random bytes: %w", rerr);
          if (base::Error werr = ram.write(d.addr + done, buf)) return werr;
          done += buf.size();
        }
        count += d.len;
        return base::Error();
      });
  if (err) return err;
  return count;
}

}  // namespace virtio
