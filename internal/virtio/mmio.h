// The virtio-mmio register block (version 2) that every device of this
// component presents in its window: identification, feature words, queue set-up,
// notify, interrupt status and acknowledgement, device status with reset, and
// the read-only configuration space. A device owns one mmioTransport, guards it
// with its own lock, and adds only what its queues do on a notify.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/virtio/guest_memory.h"
#include "internal/virtio/virtqueue.h"

namespace virtio {

inline constexpr uint32_t mmioMagicValue = 0x74726976;  // "virt"
inline constexpr uint32_t mmioVersion = 2;
inline constexpr uint32_t mmioVendorID = 0x554D4551;
inline constexpr uint32_t mmioDeviceIDFS = 26;
inline constexpr uint32_t mmioDeviceIDVsock = 19;
inline constexpr uint32_t mmioDeviceIDRNG = 4;

inline constexpr uint64_t featureVersion1 = uint64_t{1} << 32;
inline constexpr uint64_t featureRingEventIdx = uint64_t{1} << 29;

// Interrupt status bit: used buffers were returned. No other bit is ever set.
inline constexpr uint32_t intVring = 1;

// Register offsets from the window's base.
inline constexpr uint64_t regMagicValue = 0x000;
inline constexpr uint64_t regVersion = 0x004;
inline constexpr uint64_t regDeviceID = 0x008;
inline constexpr uint64_t regVendorID = 0x00C;
inline constexpr uint64_t regDeviceFeatures = 0x010;
inline constexpr uint64_t regDeviceFeatSel = 0x014;
inline constexpr uint64_t regDriverFeatures = 0x020;
inline constexpr uint64_t regDriverFeatSel = 0x024;
inline constexpr uint64_t regQueueSel = 0x030;
inline constexpr uint64_t regQueueNumMax = 0x034;
inline constexpr uint64_t regQueueNum = 0x038;
inline constexpr uint64_t regQueueReady = 0x044;
inline constexpr uint64_t regQueueNotify = 0x050;
inline constexpr uint64_t regInterruptStatus = 0x060;
inline constexpr uint64_t regInterruptAck = 0x064;
inline constexpr uint64_t regStatus = 0x070;
inline constexpr uint64_t regQueueDescLow = 0x080;
inline constexpr uint64_t regQueueDescHigh = 0x084;
inline constexpr uint64_t regQueueAvailLow = 0x090;
inline constexpr uint64_t regQueueAvailHigh = 0x094;
inline constexpr uint64_t regQueueUsedLow = 0x0A0;
inline constexpr uint64_t regQueueUsedHigh = 0x0A4;
// Shared-memory region registers; no device here has a region.
inline constexpr uint64_t kRegSHMLenLow = 0x0B0;
inline constexpr uint64_t kRegSHMLenHigh = 0x0B4;
inline constexpr uint64_t kRegSHMBaseLow = 0x0B8;
inline constexpr uint64_t kRegSHMBaseHigh = 0x0BC;
inline constexpr uint64_t regConfigGen = 0x0FC;
inline constexpr uint64_t regConfig = 0x100;

// The fixed facts of one kind of device.
struct deviceInfo {
  uint32_t deviceID = 0;
  uint64_t features = 0;
  uint32_t queueCount = 0;
  uint32_t queueNumMax = 0;
  // The configuration image; it never changes.
  std::vector<uint8_t> config;
  // Guest reads go through ReadIPAInto.
  bool readInto = false;
};

// Not thread-safe: the owning device's lock guards every call.
class mmioTransport {
 public:
  // What a register write leaves for the device to do.
  struct writeEffect {
    enum Kind { none, notify, reset };
    Kind kind = none;
    uint32_t queue = 0;  // for notify: an existing queue's index
  };

  // Born reset: configuration generation 1.
  mmioTransport(deviceInfo info, uint32_t line);

  // Non-owning: both must outlive the device.
  void attach(GuestMemory* mem, IRQController* irq);
  const guestRAM& ram() const { return ram_; }

  // The value of a register, cut to the access width.
  uint64_t readRegister(uint64_t offset, int size) const;
  // Applies the register's own effect. A reset (Status written 0) has already
  // happened here when the effect says so; the device adds its extras.
  base::Result<writeEffect> writeRegister(uint64_t offset, int size, uint64_t value);

  // Registers, line level and queues back to their reset state; the line is
  // not driven. The generation goes up by one.
  void reset();

  // Marks used buffers returned and drives the line.
  base::Error signal();
  // Drives the line to interruptStatus != 0 when that differs from the level
  // last driven.
  base::Error updateIRQ();

  // The queue at index when it can run: ready, with a size, and memory attached.
  queue* runnable(uint32_t index);
  queue& queueAt(size_t index) { return queues_[index]; }
  const queue& queueAt(size_t index) const { return queues_[index]; }
  size_t queueCount() const { return queues_.size(); }

  // The driver accepted the event index that the device offers.
  bool eventIdx() const;
  // After used entries moved the used index from oldIdx to newIdx: whether to
  // signal, by the event index when accepted, else by the driver's
  // no-interrupt flag.
  bool shouldInterrupt(const queue& q, uint16_t oldIdx, uint16_t newIdx, bool noInterrupt);

  uint32_t status() const { return status_; }
  uint32_t interruptStatus() const { return interruptStatus_; }
  bool irqHigh() const { return irqHigh_; }
  uint32_t configGeneration() const { return configGeneration_; }
  uint64_t driverFeatures() const { return driverFeatures_; }
  uint64_t irqTransitions() const { return irqTransitions_; }

  // Receives the transport's trace lines ("set-irq ...", "used-event-read-error: ...")
  // when set.
  std::function<void(std::string_view)> trace;

 private:
  queue* selectedQueue();
  const queue* selectedQueue() const;
  uint64_t readConfig(uint64_t offset, int size) const;

  deviceInfo info_;
  uint32_t line_;
  guestRAM ram_;
  IRQController* irq_ = nullptr;

  uint32_t deviceFeatureSel_ = 0;
  uint32_t driverFeatureSel_ = 0;
  uint64_t driverFeatures_ = 0;
  uint32_t queueSel_ = 0;
  uint32_t status_ = 0;
  uint32_t interruptStatus_ = 0;
  bool irqHigh_ = false;
  uint32_t configGeneration_ = 0;
  uint64_t irqTransitions_ = 0;
  std::vector<queue> queues_;
};

}  // namespace virtio
