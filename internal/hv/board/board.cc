#include "internal/hv/board/board.h"

#include <algorithm>
#include <typeinfo>

#include "internal/base/format.h"
#include "internal/hv/whp/vm.h"
#include "internal/virtio/fs.h"
#include "internal/virtio/vsock.h"

namespace board {

namespace {

constexpr uint64_t kCOM1Window = 8;

// The UART decodes absolute port numbers itself: its window hands it back the
// port an offset stands for.
class uartPorts final : public busDevice {
 public:
  uartPorts(serial::UART8250* uart, uint64_t base) : uart(uart), base(base) {}
  base::Error Read(uint64_t offset, std::span<uint8_t> data) override {
    return uart->Read(base + offset, data);
  }
  base::Error Write(uint64_t offset, std::span<const uint8_t> data) override {
    return uart->Write(base + offset, data);
  }

 private:
  serial::UART8250* const uart;
  const uint64_t base;
};

// A virtio device's registers as bus accesses: the access's bytes as one value.
class virtioWindow final : public busDevice {
 public:
  explicit virtioWindow(virtio::Device& dev) : dev(dev) {}
  base::Error Read(uint64_t offset, std::span<uint8_t> data) override {
    auto value = dev.ReadRegister(offset, static_cast<int>(data.size()));
    if (!value) return value.error();
    fillAccess(data, *value);
    return base::Error();
  }
  base::Error Write(uint64_t offset, std::span<const uint8_t> data) override {
    return dev.WriteRegister(offset, static_cast<int>(data.size()), accessValue(data));
  }

 private:
  virtio::Device& dev;
};

// Of each kind but the file-system device a machine has one.
bool replaces(const virtio::Device& next, const virtio::Device& was) {
  return typeid(next) == typeid(was) && dynamic_cast<const virtio::FS*>(&next) == nullptr;
}

// The PCI configuration data ports read all ones: no device answers there.
uint8_t unclaimedPort(uint16_t port) { return port >= 0xCFC && port <= 0xCFF ? 0xFF : 0; }

}  // namespace

bootPlatform::bootPlatform(whp::interruptSink& sink, virtio::GuestMemory& memory,
                           std::unique_ptr<serial::UART8250> uart, boardClock& clock)
    : sink_(sink),
      memory_(memory),
      clock_(clock),
      uart(std::move(uart)),
      com1(std::make_unique<uartPorts>(this->uart.get(), kCOM1Port)),
      hpet(clock),
      start(clock.now()),
      pit(clock, [this] { raiseTimerIRQ(); }) {
  pic.reset(kPICMasterVectorBase, kPICSlaveVectorBase, kPICAllMasked);
  const struct {
    deviceBus& bus;
    uint64_t base, size;
    busDevice& dev;
  } devices[] = {
      {io, kPICMasterPorts, kPICWindow, pic.master()},
      {io, kPICSlavePorts, kPICWindow, pic.slave()},
      {io, kELCRPorts, kPICWindow, pic.elcr()},
      {io, kPITPorts, kPITWindow, pit},
      {io, kPortB, 1, pit.portB()},
      {io, kCOM1Port, kCOM1Window, *com1},
      {mmio, kIOAPICBase, kIOAPICWindow, ioapic},
      {mmio, kHPETBase, kHPETWindow, hpet},
      {mmio, kHPETAltBase, kHPETWindow, hpet},
  };
  // Disjoint by construction; the board's tests reach every one of them.
  for (const auto& d : devices) (void)d.bus.Insert(d.dev, d.base, d.size);
  (void)reset.Insert(io);
}

bootPlatform::~bootPlatform() { pit.Close(); }

std::unique_ptr<bootPlatform> newBootPlatform(whp::VM& vm, std::unique_ptr<serial::UART8250> uart) {
  return std::make_unique<bootPlatform>(vm, vm, std::move(uart), systemClock());
}

base::Error bootPlatform::Attach(virtio::Device* dev) {
  if (dev == nullptr) return base::Error();
  auto was = std::find_if(devices.begin(), devices.end(),
                          [&](const attached& a) { return replaces(*dev, *a.dev); });
  if (was != devices.end()) mmio.Remove(*was->window);
  auto window = std::make_unique<virtioWindow>(*dev);
  if (auto err = mmio.Insert(*window, dev->Base, dev->Size)) {
    // The one there first keeps its place; its window was free before.
    if (was != devices.end()) (void)mmio.Insert(*was->window, was->dev->Base, was->dev->Size);
    return err;
  }
  dev->Attach(&memory_, this);
  attached placed{dev, std::move(window)};
  if (was != devices.end()) {
    // Off the bus, it must not reach the guest's memory or this board either.
    was->dev->Detach();
    *was = std::move(placed);
  } else {
    devices.push_back(std::move(placed));
  }
  return base::Error();
}

base::Error bootPlatform::ReadIO(uint16_t port, std::span<uint8_t> data) {
  if (data.empty()) return base::Error();
  if (auto t = io.Find(port, data.size())) return t->dev->Read(t->offset, data);
  for (size_t i = 0; i < data.size(); i++) data[i] = unclaimedPort(static_cast<uint16_t>(port + i));
  return base::Error();
}

base::Error bootPlatform::WriteIO(uint16_t port, std::span<const uint8_t> data) {
  // Nobody takes the rest, the power-off port included.
  if (auto t = io.Find(port, data.size())) return t->dev->Write(t->offset, data);
  return base::Error();
}

base::Error bootPlatform::ReadMMIO(uint64_t addr, std::span<uint8_t> data) {
  if (auto t = mmio.Find(addr, data.size())) return t->dev->Read(t->offset, data);
  std::fill(data.begin(), data.end(), 0);
  return base::Error();
}

base::Error bootPlatform::WriteMMIO(uint64_t addr, std::span<const uint8_t> data) {
  if (auto t = mmio.Find(addr, data.size())) return t->dev->Write(t->offset, data);
  return base::Error();
}

base::Error bootPlatform::SetIRQ(uint32_t line, bool level) {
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
      if (!ioapic.beginInterrupt(vec, line)) {
        irqSuppressed++;
        return;
      }
      if (!deliver(vec, true)) ioapic.cancelInterrupt(vec);
      return;
    }
  }
  if (auto vec = pic.Acknowledge(line)) {
    if (sink_.RequestExtInt(*vec)) {
      irqFailed++;
    } else {
      irqDelivered++;
    }
  }
}

void bootPlatform::HandleEOI(uint32_t vector) {
  if (vector > 255) return;
  const auto vec = static_cast<uint8_t>(vector);
  // An assertion that came while the vector was in flight is delivered now.
  if (ioapic.endInterrupt(vec) && !deliver(vec, true)) ioapic.cancelInterrupt(vec);
}

void bootPlatform::raiseTimerIRQ() {
  if (clock_.now() - start < kTimerQuietPeriod) {
    irqAttempts++;
    irqSuppressed++;
    return;
  }
  // The firmware tables route ISA IRQ 0 to global interrupt 2.
  raiseIRQ(ioapic.enabled(2) ? 2 : 0);
}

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
  // The socket device's counters, then each virtio-fs device's.
  for (const auto& d : devices) {
    if (auto* v = dynamic_cast<virtio::Vsock*>(d.dev)) out += " " + v->Summary();
  }
  for (const auto& d : devices) {
    if (auto* fs = dynamic_cast<virtio::FS*>(d.dev)) out += " " + fs->Summary();
  }
  return out;
}

base::Error bootPlatform::Close() {
  pit.Close();
  base::Error err;
  for (const auto& d : devices) {
    if (auto* v = dynamic_cast<virtio::Vsock*>(d.dev)) err = v->Close();
  }
  // A virtio-fs worker may be publishing a reply: detaching waits for it, and
  // the replies still to come are dropped.
  for (const auto& d : devices) d.dev->Detach();
  return err;
}

}  // namespace board
