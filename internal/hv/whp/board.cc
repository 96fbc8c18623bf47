/*
 * Routes the guest's port and memory accesses to the emulated devices and turns their interrupt
 * lines into vectors injected through the sink. Accesses try the devices in a fixed order and the
 * first to claim one answers it; what nobody claims still succeeds. SetIRQ and the timer's
 * callback both lead to raiseIRQ, which tries the I/O APIC and then the PIC, and HandleEOI
 * finishes level-triggered interrupts. Shared counters record the outcomes for Summary. Close
 * stops the timer before it detaches the devices.
 */
#include "internal/hv/whp/board.h"

#include <optional>

#include "internal/base/format.h"
#include "internal/hv/whp/vm.h"
#include "internal/virtio/fs.h"
#include "internal/virtio/rng.h"
#include "internal/virtio/vsock.h"

namespace whp {

namespace {

// Subtracts rather than adds, so an address near the top of the range cannot wrap. With base
// 0x1000 and size 0x100, four bytes at 0x10FC fit (4 <= 0x100 - 0xFC) and eight do not.
bool windowHolds(uint64_t base, uint64_t size, uint64_t addr, size_t len) {
  return addr >= base && addr - base <= size && len <= size - (addr - base);
}

// A device's answer to an access in its window, or none when it is elsewhere.
template <class Device>
std::optional<base::Error> readFrom(Device* dev, uint64_t addr, std::span<uint8_t> data) {
  // An empty optional means try the next device; an engaged one ends the search, even when it
  // holds an error. An access that runs past the window's end is not claimed.
  if (dev == nullptr || !windowHolds(dev->Base, dev->Size, addr, data.size())) return std::nullopt;
  auto value = dev->Read(addr, static_cast<int>(data.size()));
  if (!value) return value.error();
  // Lowest byte first: 0x1234 read as two bytes becomes 0x34, 0x12.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(*value >> (8 * i));
  return base::Error();
}

template <class Device>
std::optional<base::Error> writeTo(Device* dev, uint64_t addr, std::span<const uint8_t> data) {
  if (dev == nullptr || !windowHolds(dev->Base, dev->Size, addr, data.size())) return std::nullopt;
  uint64_t value = 0;
  // Each byte is widened before the shift, since an int could not be shifted by 32 or more.
  for (size_t i = 0; i < data.size(); i++) value |= uint64_t{data[i]} << (8 * i);
  return dev->Write(addr, static_cast<int>(data.size()), value);
}

bool inCOM1(uint16_t port, size_t len) {
  // The sum is taken in 32 bits, so a port near 0xFFFF does not wrap round to a low one.
  return port >= kCOM1Port && uint32_t{port} + len <= kCOM1Port + 8u;
}

// The PCI configuration data ports read all ones: no device answers there.
uint8_t unclaimedPort(uint16_t port) { return port >= 0xCFC && port <= 0xCFF ? 0xFF : 0; }

}  // namespace

bootPlatform::bootPlatform(interruptSink& sink, virtio::GuestMemory& memory,
                           std::unique_ptr<serial::UART8250> uart, boardClock& clock)
    : sink_(sink),
      memory_(memory),
      clock_(clock),
      uart(std::move(uart)),
      hpet(clock),
      start(clock.now()),
      pit(clock, [this] { raiseTimerIRQ(); }) {
  pic.reset(0x20, 0x28, 0xFF);
}

// The timer's callback captures this, so it is stopped before the members it uses are destroyed.
bootPlatform::~bootPlatform() { pit.Close(); }

std::unique_ptr<bootPlatform> newBootPlatform(VM& vm, std::unique_ptr<serial::UART8250> uart) {
  return std::make_unique<bootPlatform>(vm, vm, std::move(uart), systemClock());
}

void bootPlatform::AttachFS(virtio::FS* fs) {
  if (fs == nullptr) return;
  // Devices are probed in the order they were attached. The board keeps a plain pointer and never
  // frees it.
  fsdevs.push_back(fs);
  fs->Attach(&memory_, this);
}

void bootPlatform::AttachVsock(virtio::Vsock* v) {
  if (v == nullptr) return;
  vsock = v;
  v->Attach(&memory_, this);
}

void bootPlatform::AttachRNG(virtio::RNG* r) {
  if (r == nullptr) return;
  rng = r;
  r->Attach(&memory_, this);
}

base::Error bootPlatform::ReadIO(uint16_t port, std::span<uint8_t> data) {
  if (data.empty()) return base::Error();
  if (inCOM1(port, data.size())) return uart->Read(port, data);
  if (pic.Read(port, data) || pit.Read(port, data)) return base::Error();
  // Each byte is decided by its own port: four bytes from 0xCFA read 0, 0, 0xFF, 0xFF.
  for (size_t i = 0; i < data.size(); i++) data[i] = unclaimedPort(static_cast<uint16_t>(port + i));
  return base::Error();
}

base::Error bootPlatform::WriteIO(uint16_t port, std::span<const uint8_t> data) {
  if (data.empty()) return base::Error();
  if (inCOM1(port, data.size())) return uart->Write(port, data);
  // Nobody takes the rest, the power-off and reset ports included: the guest
  // ends its VM only by halting.
  if (!pic.Write(port, data)) (void)pit.Write(port, data);
  return base::Error();
}

base::Error bootPlatform::ReadMMIO(uint64_t addr, std::span<uint8_t> data) {
  for (virtio::FS* fs : fsdevs) {
    if (auto done = readFrom(fs, addr, data)) return *done;
  }
  if (auto done = readFrom(vsock, addr, data)) return *done;
  if (auto done = readFrom(rng, addr, data)) return *done;
  if (ioapic.Read(addr, data)) return base::Error();
  // Both windows show the same timer registers, so the device is given the offset within the
  // window.
  for (uint64_t window : {kHPETBase, kHPETAltBase}) {
    if (!data.empty() && windowHolds(window, kHPETWindow, addr, data.size())) {
      hpet.Read(addr - window, data);
      return base::Error();
    }
  }
  // Unclaimed memory reads as zero and is no error; WriteMMIO likewise drops unclaimed writes.
  for (auto& b : data) b = 0;
  return base::Error();
}

base::Error bootPlatform::WriteMMIO(uint64_t addr, std::span<const uint8_t> data) {
  for (virtio::FS* fs : fsdevs) {
    if (auto done = writeTo(fs, addr, data)) return *done;
  }
  if (auto done = writeTo(vsock, addr, data)) return *done;
  if (auto done = writeTo(rng, addr, data)) return *done;
  if (ioapic.Write(addr, data)) return base::Error();
  for (uint64_t window : {kHPETBase, kHPETAltBase}) {
    if (!data.empty() && windowHolds(window, kHPETWindow, addr, data.size())) {
      hpet.Write(addr - window, data);
      return base::Error();
    }
  }
  return base::Error();
}

base::Error bootPlatform::SetIRQ(uint32_t line, bool level) {
  // Lowering a line injects nothing; it only makes the I/O APIC drop what it holds for that line.
  if (!level) {
    ioapic.forget(line);
    return base::Error();
  }
  if (line > 255) return base::Errorf("irq line %d out of range", line);
  raiseIRQ(line);
  return base::Error();
}

bool bootPlatform::deliver(uint8_t vector, bool level) {
  // The device that signalled never learns of a failed injection; the
  // counters and the summary do.
  if (sink_.RequestInterruptWithTrigger(vector, level)) {
    irqFailed++;
    return false;
  }
  irqDelivered++;
  return true;
}

// Counts the attempt, then picks the controller. A line whose I/O APIC entry is disabled or has a
// vector below 16, which the local APIC reserves, falls through to the PIC.
void bootPlatform::raiseIRQ(uint32_t line) {
  irqAttempts++;
  if (line < irqLine.size()) irqLine[line]++;
  if (ioapic.enabled(line)) {
    const uint8_t vec = ioapic.vector(line);
    if (vec >= 16) {
      if (!ioapic.levelTriggered(line)) {
        deliver(vec, false);
        return;
      }
      // Refused while the vector is still in flight; HandleEOI delivers the held assertion later.
      if (!ioapic.beginInterrupt(vec, line)) {
        irqSuppressed++;
        return;
      }
      // A vector that was not injected will get no EOI, so its in-flight mark has to be removed
      // here.
      if (!deliver(vec, true)) ioapic.cancelInterrupt(vec);
      return;
    }
  }
  // If the PIC yields no vector, only the attempt is counted.
  if (auto vec = pic.Acknowledge(line)) {
    if (sink_.RequestExtInt(*vec)) {
      irqFailed++;
    } else {
      irqDelivered++;
    }
  }
}

void bootPlatform::HandleEOI(uint32_t vector) {
  // Checked before narrowing, or 0x130 would end vector 0x30.
  if (vector > 255) return;
  const auto vec = static_cast<uint8_t>(vector);
  // An assertion that came while the vector was in flight is delivered now.
  if (ioapic.endInterrupt(vec) && !deliver(vec, true)) ioapic.cancelInterrupt(vec);
}

void bootPlatform::raiseTimerIRQ() {
  // Ticks soon after start are counted as suppressed but never reach a controller or a line's
  // count.
  if (clock_.now() - start < kTimerQuietPeriod) {
    irqAttempts++;
    irqSuppressed++;
    return;
  }
  // The firmware tables route ISA IRQ 0 to global interrupt 2.
  raiseIRQ(ioapic.enabled(2) ? 2 : 0);
}

// Lists only lines that were raised, such as [0:12,4:3]. The counters are loaded one by one, so
// they may not match exactly while interrupts arrive.
std::string bootPlatform::Summary() {
  std::string lineCounts = "[";
  std::vector<uint32_t> lines;
  for (uint32_t line = 0; line < irqLine.size(); line++) {
    const uint64_t n = irqLine[line].load();
    if (n == 0) continue;
    if (!lines.empty()) lineCounts += ",";
    lineCounts += base::Sprintf("%d:%d", line, n);
    lines.push_back(line);
  }
  lineCounts += "]";
  std::string out = base::Sprintf(
      "whp platform irq_attempts=%d irq_delivered=%d irq_failed=%d irq_suppressed=%d "
      "irq_lines=%s %s",
      irqAttempts.load(), irqDelivered.load(), irqFailed.load(), irqSuppressed.load(), lineCounts,
      ioapic.summaryForLines(lines));
  if (vsock != nullptr) out += " " + vsock->Summary();
  for (virtio::FS* fs : fsdevs) out += " " + fs->Summary();
  return out;
}

base::Error bootPlatform::Close() {
  // The timer goes first so that no tick raises an interrupt during the teardown. A vsock error is
  // kept for the caller and does not stop the detaching.
  pit.Close();
  base::Error err = vsock != nullptr ? vsock->Close() : base::Error();
  // A virtio-fs worker may be publishing a reply: detaching waits for it, and
  // the replies still to come are dropped.
  for (virtio::FS* fs : fsdevs) fs->Detach();
  if (vsock != nullptr) vsock->Detach();
  if (rng != nullptr) rng->Detach();
  return err;
}

}  // namespace whp
