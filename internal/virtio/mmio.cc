/*
 * Turns guest register accesses into transport state: reads are answered from the device facts,
 * the selectors and the selected queue, while writes change that state and return a writeEffect
 * for the device to act on. Selectors steer later accesses, so a driver writes QueueSel or a
 * feature selector before the register it applies to. interruptStatus_ is what the guest sees and
 * irqHigh_ the level last driven; signal and an acknowledgement both change the first, then let
 * updateIRQ bring the line into step. Until attach supplies memory and a controller, runnable
 * yields no queue and no line is driven.
 */
#include "internal/virtio/mmio.h"

#include <utility>

#include "internal/base/format.h"

namespace virtio {

namespace {

// A read returns the low bytes of the access width; odd widths get the whole
// value, of which the board keeps only as many bytes as the access has.
uint64_t cutToWidth(uint64_t v, int size) {
  switch (size) {
    case 1:
      return v & 0xFF;
    case 2:
      return v & 0xFFFF;
    case 4:
      return v & 0xFFFFFFFF;
    default:
      return v;
  }
}

// Replaces one half and keeps the other, so the halves may come in either order: setLow of 0x5600
// on 0x1200003400 gives 0x1200005600. The mask is 64 bits wide before the ~; a 32-bit one would
// clear the high half too.
void setLow(uint64_t& addr, uint32_t v) { addr = (addr & ~uint64_t{0xFFFFFFFF}) | v; }
// v is widened first, because shifting a 32-bit value by 32 is undefined.
void setHigh(uint64_t& addr, uint32_t v) { addr = (addr & 0xFFFFFFFF) | uint64_t{v} << 32; }

}  // namespace

// queues_ is sized from info_, which is declared earlier and so already built; the parameter has
// been moved from by then.
mmioTransport::mmioTransport(deviceInfo info, uint32_t line)
    : info_(std::move(info)), line_(line), queues_(info_.queueCount) {
  reset();
}

void mmioTransport::attach(GuestMemory* mem, IRQController* irq) {
  ram_ = guestRAM(mem, info_.readInto);
  irq_ = irq;
}

// QueueSel is stored unchecked, so the range test is here. On null, the queue registers read 0 and
// ignore writes.
queue* mmioTransport::selectedQueue() {
  return queueSel_ < queues_.size() ? &queues_[queueSel_] : nullptr;
}

const queue* mmioTransport::selectedQueue() const {
  return queueSel_ < queues_.size() ? &queues_[queueSel_] : nullptr;
}

uint64_t mmioTransport::readConfig(uint64_t offset, int size) const {
  const auto& img = info_.config;
  // Subtracting after the offset test cannot wrap, as offset + size could. In a 40-byte image, 4
  // bytes at 38 give 0 as a whole, since only 2 remain.
  if (size <= 0 || offset > img.size() || static_cast<uint64_t>(size) > img.size() - offset) {
    return 0;
  }
  uint64_t v = 0;
  // Goes from the last byte down so that the first ends up lowest: 'r', 'o' read as 0x6F72.
  for (int i = size - 1; i >= 0; --i) v = v << 8 | img[offset + static_cast<uint64_t>(i)];
  return v;
}

uint64_t mmioTransport::readRegister(uint64_t offset, int size) const {
  if (offset >= regConfig) return readConfig(offset - regConfig, size);
  const queue* q = selectedQueue();
  uint64_t v = 0;
  switch (offset) {
    case regMagicValue:
      v = mmioMagicValue;
      break;
    case regVersion:
      v = mmioVersion;
      break;
    case regDeviceID:
      v = info_.deviceID;
      break;
    case regVendorID:
      v = mmioVendorID;
      break;
    case regDeviceFeatures:
      // A selector other than 0 or 1 leaves v at 0: no features in that word.
      if (deviceFeatureSel_ == 0) v = info_.features & 0xFFFFFFFF;
      if (deviceFeatureSel_ == 1) v = info_.features >> 32;
      break;
    case regQueueNumMax:
      v = q ? info_.queueNumMax : 0;
      break;
    case regQueueNum:
      v = q ? q->size : 0;
      break;
    case regQueueReady:
      v = q && q->ready ? 1 : 0;
      break;
    case regInterruptStatus:
      v = interruptStatus_;
      break;
    case regStatus:
      v = status_;
      break;
    case regConfigGen:
      v = configGeneration_;
      break;
    case kRegSHMLenLow:
    case kRegSHMLenHigh:
    case kRegSHMBaseLow:
    case kRegSHMBaseHigh:
      // A length of all ones says "no such region"; a zero length would be
      // taken for an empty region at address 0 (the virtio-fs driver then
      // fails its probe trying to reserve it).
      v = 0xFFFFFFFF;
      break;
    default:
      break;
  }
  return cutToWidth(v, size);
}

base::Result<mmioTransport::writeEffect> mmioTransport::writeRegister(uint64_t offset, int,
                                                                      uint64_t value) {
  const auto v32 = static_cast<uint32_t>(value);
  queue* q = selectedQueue();
  switch (offset) {
    case regDeviceFeatSel:
      deviceFeatureSel_ = v32;
      break;
    case regDriverFeatures:
      if (driverFeatureSel_ == 0) setLow(driverFeatures_, v32);
      if (driverFeatureSel_ == 1) setHigh(driverFeatures_, v32);
      break;
    case regDriverFeatSel:
      driverFeatureSel_ = v32;
      break;
    case regQueueSel:
      queueSel_ = v32;
      break;
    case regQueueNum:
      // Keeps the low 16 bits; a result of 0 makes runnable refuse the queue.
      if (q) q->size = static_cast<uint16_t>(value);
      break;
    case regQueueReady:
      if (!q) break;
      if (v32 != 0) {
        q->ready = true;
        // The avail event is written through the queue's ring addresses, so the driver has to set
        // those before it sets ready.
        if (eventIdx()) {
          if (base::Error err = writeAvailEvent(ram_, *q); err) return err;
        }
      } else {
        q->ready = false;
        q->lastAvailIdx = 0;
        q->usedIdx = 0;
      }
      break;
    case regQueueNotify:
      if (v32 < queues_.size()) return writeEffect{writeEffect::notify, v32};
      break;
    case regInterruptAck:
      // Written ones clear their bits; the line drops only once no bit is left.
      interruptStatus_ &= ~v32;
      if (base::Error err = updateIRQ()) return err;
      break;
    case regStatus:
      status_ = v32;
      if (v32 == 0) {
        reset();
        return writeEffect{writeEffect::reset, 0};
      }
      break;
    case regQueueDescLow:
      if (q) setLow(q->descAddr, v32);
      break;
    case regQueueDescHigh:
      if (q) setHigh(q->descAddr, v32);
      break;
    case regQueueAvailLow:
      if (q) setLow(q->availAddr, v32);
      break;
    case regQueueAvailHigh:
      if (q) setHigh(q->availAddr, v32);
      break;
    case regQueueUsedLow:
      if (q) setLow(q->usedAddr, v32);
      break;
    case regQueueUsedHigh:
      if (q) setHigh(q->usedAddr, v32);
      break;
    default:
      break;
  }
  return writeEffect{};
}

void mmioTransport::reset() {
  deviceFeatureSel_ = 0;
  driverFeatureSel_ = 0;
  driverFeatures_ = 0;
  queueSel_ = 0;
  status_ = 0;
  interruptStatus_ = 0;
  // Recorded as low without a SetIRQ call, so the next signal counts as a rise and drives the line
  // again.
  irqHigh_ = false;
  ++configGeneration_;
  for (queue& q : queues_) q = queue{};
}

base::Error mmioTransport::signal() {
  interruptStatus_ |= intVring;
  return updateIRQ();
}

base::Error mmioTransport::updateIRQ() {
  const bool level = interruptStatus_ != 0;
  // Without a controller the level is not recorded either, so one attached later gets it at the
  // next update.
  if (!irq_ || level == irqHigh_) return base::Error();
  irqHigh_ = level;
  ++irqTransitions_;
  if (trace) trace(base::Sprintf("set-irq irq=%d level=%v", line_, level));
  return irq_->SetIRQ(line_, level);
}

queue* mmioTransport::runnable(uint32_t index) {
  if (index >= queues_.size() || !ram_) return nullptr;
  queue& q = queues_[index];
  return q.ready && q.size != 0 ? &q : nullptr;
}

bool mmioTransport::eventIdx() const {
  // Both sides must have the bit; a driver setting it unoffered changes nothing.
  return (info_.features & driverFeatures_ & featureRingEventIdx) != 0;
}

bool mmioTransport::shouldInterrupt(const queue& q, uint16_t oldIdx, uint16_t newIdx,
                                    bool noInterrupt) {
  if (oldIdx == newIdx) return false;
  if (!eventIdx()) return !noInterrupt;
  auto usedEvent = readUsedEvent(ram_, q);
  if (!usedEvent) {
    if (trace) trace(base::Sprintf("used-event-read-error: %v", usedEvent.error()));
    // An extra interrupt is harmless to a driver, while a missing one could leave it waiting.
    return true;
  }
  // Asks whether the move passed the driver's used event, modulo 65536. From 3 to 6, event 4
  // signals (6-4-1 = 1, below 3) and event 6 does not (65535).
  return vringNeedEvent(*usedEvent, newIdx, oldIdx);
}

}  // namespace virtio
