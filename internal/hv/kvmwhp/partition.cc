/*
 * Turns partition requests into ioctls on a KVM VM descriptor and keeps the bookkeeping KVM does
 * not give back: mapped regions, processors by index and level-triggered routes. The order of
 * calls is fixed: properties first, then Setup, then mappings and processors, because Setup
 * freezes the configuration they depend on. One mutex guards regions, processors and configuration
 * changes; the interrupt routes have their own, so routing an interrupt does not wait for a
 * mapping or a processor's creation. Interrupt requests become MSIs, and a level-triggered one is
 * also entered in KVM's routing table before it is signalled.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/hv/kvmwhp/kvm.h"

namespace kvmwhp {

namespace {

// Intel's real mode needs a TSS page outside RAM; AMD ignores it.
constexpr uint64_t kTSSAddress = 0xFFFBD000;
// KVM asks for an EOI exit only for vectors of level-triggered routes through a
// "reserved I/O APIC pin" (a GSI below this count). It keeps the count in a
// byte: 256 would silently become 0.
constexpr uint32_t kReservedPins = 255;

// Repeats a call that a signal interrupted, so that creating the VM does not fail merely because
// one arrived.
int ioctlRetry(int fd, unsigned long request, unsigned long arg) {
  int r;
  do {
    r = ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

hresult errnoResult(int errnum) { return hresultFromErrno(errnum); }

// Bits 12 to 19 of the address carry the destination and bit 2 the logical mode. A fixed,
// level-triggered vector 0x31 for physical destination 1 gives address 0xFEE01000 and data 0xC031;
// edge-triggered, the data is 0x4031.
kvm_msi msiFor(const interruptControl& control) {
  kvm_msi msi{};
  msi.address_lo = 0xFEE00000u | ((control.Destination & 0xFF) << 12) |
                   (interruptDestinationMode(control) == kInterruptDestinationLogical ? 1u << 2 : 0);
  msi.address_hi = 0;
  const bool level = interruptTriggerMode(control) == kInterruptTriggerLevel;
  const uint32_t delivery = interruptType(control) == kInterruptTypeLowestPriority ? 1 : 0;
  // Level assert (bit 14) and the trigger mode (bit 15).
  msi.data = (control.Vector & 0xFF) | (delivery << 8) | (1u << 14) | (level ? 1u << 15 : 0);
  return msi;
}

hresult Partition::Create(std::shared_ptr<Partition>* out) {
  int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (kvm < 0) return hresultFromErrno(errno, kFacilityKVMDevice);
  if (ioctl(kvm, KVM_GET_API_VERSION, 0) != KVM_API_VERSION) {
    close(kvm);
    return kErrUnsupportedHypervisorConfig;
  }
  int vm = ioctlRetry(kvm, KVM_CREATE_VM, 0);
  if (vm < 0) {
    // The error is saved before close, which may overwrite errno.
    hresult hr = errnoResult(errno);
    close(kvm);
    return hr;
  }
  out->reset(new Partition(kvm, vm));
  return kOK;
}

Partition::~Partition() {
  // Processors go first: the map's references are dropped while the VM and KVM descriptors are
  // still open.
  vcpus_.clear();
  close(vmFd_);
  close(kvmFd_);
}

hresult Partition::SetProperty(uint32_t code, const void* buffer, uint32_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (buffer == nullptr) return kErrPointer;
  if (size < 4) return kErrInsufficientBuffer;
  uint32_t value;
  std::memcpy(&value, buffer, 4);
  switch (code) {
    case kPropertyProcessorCount:
      if (setup_) return kErrInvalidPartitionConfig;
      if (value == 0) return kErrInvalidArg;
      processorCount_ = value;
      return kOK;
    case kPropertyLocalApicEmulationMode:
      if (setup_) return kErrInvalidPartitionConfig;
      if (value > kLocalApicEmulationModeX2Apic) return kErrInvalidArg;
      apicMode_ = value;
      return kOK;
    default:
      return kErrUnknownProperty;
  }
}

hresult Partition::Setup() {
  std::lock_guard<std::mutex> lock(mu_);
  if (setup_) return kErrInvalidPartitionConfig;
  if (ioctl(vmFd_, KVM_SET_TSS_ADDR, kTSSAddress) < 0) return errnoResult(errno);
  // KVM accepts the split irqchip only before the first vCPU exists, which CreateVcpu ensures by
  // refusing to work until setup_ is set.
  if (apicMode_ != kLocalApicEmulationModeNone) {
    kvm_enable_cap cap{};
    cap.cap = KVM_CAP_SPLIT_IRQCHIP;
    cap.args[0] = kReservedPins;
    if (ioctl(vmFd_, KVM_ENABLE_CAP, &cap) < 0) return errnoResult(errno);
  }
  setup_ = true;
  return kOK;
}

hresult Partition::Map(void* source, uint64_t gpa, uint64_t size, uint32_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!setup_) return kErrInvalidPartitionConfig;
  // One test covers the page alignment of all three: a low bit set in any of them survives the OR.
  if (source == nullptr || size == 0 || (gpa | size | reinterpret_cast<uintptr_t>(source)) & 0xFFF) {
    return kErrInvalidArg;
  }
  for (const Region& r : regions_) {
    // Ranges are half-open, so neighbours may touch: [0x1000, 0x3000) and [0x3000, 0x4000) do not
    // overlap.
    if (gpa < r.gpa + r.size && r.gpa < gpa + size) return kErrInvalidArg;
  }
  kvm_userspace_memory_region region{};
  region.slot = nextSlot_;
  region.flags = (flags & kMapGPARangeWrite) ? 0 : KVM_MEM_READONLY;
  region.guest_phys_addr = gpa;
  region.memory_size = size;
  region.userspace_addr = reinterpret_cast<uintptr_t>(source);
  if (ioctl(vmFd_, KVM_SET_USER_MEMORY_REGION, &region) < 0) return errnoResult(errno);
  // The slot number advances only once KVM has accepted the region, and an unmapped region's
  // number is not used again.
  regions_.push_back(Region{nextSlot_++, gpa, size, static_cast<uint8_t*>(source)});
  return kOK;
}

// Only a whole region can be removed, by the exact address and size it was mapped with. The
// request leaves memory_size at zero, which is how KVM is told to delete a slot.
hresult Partition::Unmap(uint64_t gpa, uint64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = regions_.begin(); it != regions_.end(); ++it) {
    if (it->gpa != gpa || it->size != size) continue;
    kvm_userspace_memory_region region{};
    region.slot = it->slot;
    region.guest_phys_addr = gpa;
    if (ioctl(vmFd_, KVM_SET_USER_MEMORY_REGION, &region) < 0) return errnoResult(errno);
    regions_.erase(it);
    return kOK;
  }
  return kErrGPARangeNotFound;
}

uint8_t* Partition::hostAddress(uint64_t gpa, uint64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Region& r : regions_) {
    // Comparing offsets instead of end addresses keeps a huge gpa or size from wrapping. In a
    // region at 0x1000 of size 0x2000, gpa 0x2FF8 leaves 8 bytes: a size of 8 fits, 9 does not.
    if (gpa >= r.gpa && gpa - r.gpa <= r.size && r.size - (gpa - r.gpa) >= size) {
      return r.host + (gpa - r.gpa);
    }
  }
  return nullptr;
}

hresult Partition::CreateVcpu(uint32_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!setup_) return kErrInvalidPartitionConfig;
  if (index >= processorCount_) return kErrInvalidArg;
  if (vcpus_.count(index) != 0) return kErrVPAlreadyExists;
  std::shared_ptr<Vcpu> vcpu;
  // Runs with mu_ held, so Vcpu::Create must not call partition methods that lock it.
  if (hresult hr = Vcpu::Create(this, index, &vcpu); failed(hr)) return hr;
  vcpus_[index] = std::move(vcpu);
  return kOK;
}

hresult Partition::DeleteVcpu(uint32_t index) {
  // Outlives the lock below, so a final release, which joins the processor's kicker thread, does
  // not hold up other users of the partition.
  std::shared_ptr<Vcpu> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = vcpus_.find(index);
    if (it == vcpus_.end()) return kErrVPDoesNotExist;
    gone = std::move(it->second);
    vcpus_.erase(it);
  }
  return kOK;
}

std::shared_ptr<Vcpu> Partition::vcpu(uint32_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = vcpus_.find(index);
  return it == vcpus_.end() ? nullptr : it->second;
}

// Keeps one route per vector, only so that KVM reports the guest's EOI; the interrupt itself is
// sent by RequestInterrupt. GSIs are handed out in vector order on each rebuild: with 0x31 and
// 0x41 at 0 and 1, adding 0x35 moves 0x41 to 2.
hresult Partition::routeLevelVector(const interruptControl& control) {
  kvm_msi msi = msiFor(control);
  std::lock_guard<std::mutex> lock(routesMu_);
  auto it = levelRoutes_.find(control.Vector & 0xFF);
  if (it != levelRoutes_.end() && it->second.address_lo == msi.address_lo &&
      it->second.data == msi.data) {
    return kOK;
  }
  // Replacing a known vector's route does not grow the table; a new one must still get a GSI below
  // the reserved count.
  if (it == levelRoutes_.end() && levelRoutes_.size() >= kReservedPins) return kErrOutOfMemory;
  levelRoutes_[control.Vector & 0xFF] = msi;
  // KVM takes the whole table at once.
  auto table = std::make_unique<routingRequest>();
  table->nr = static_cast<uint32_t>(levelRoutes_.size());
  size_t i = 0;
  for (const auto& entry : levelRoutes_) {
    const kvm_msi& route = entry.second;
    kvm_irq_routing_entry& e = table->entries[i];
    e.gsi = static_cast<uint32_t>(i++);
    e.type = KVM_IRQ_ROUTING_MSI;
    e.u.msi.address_lo = route.address_lo;
    e.u.msi.address_hi = route.address_hi;
    e.u.msi.data = route.data;
  }
  if (ioctl(vmFd_, kSetGSIRouting, table.get()) < 0) return errnoResult(errno);
  return kOK;
}

hresult Partition::RequestInterrupt(const interruptControl& control) {
  if (apicMode_ == kLocalApicEmulationModeNone) return kErrInvalidPartitionConfig;
  const uint32_t type = interruptType(control);
  if (type != kInterruptTypeFixed && type != kInterruptTypeLowestPriority) {
    return kErrNotImplemented;
  }
  // The route has to be in place before the signal, or the guest could finish the interrupt
  // without the EOI exit.
  if (interruptTriggerMode(control) == kInterruptTriggerLevel) {
    if (hresult hr = routeLevelVector(control); failed(hr)) return hr;
  }
  kvm_msi msi = msiFor(control);
  if (ioctl(vmFd_, KVM_SIGNAL_MSI, &msi) < 0) return errnoResult(errno);
  return kOK;
}

}  // namespace kvmwhp
