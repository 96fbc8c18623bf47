// The 21 procedures of the hypervisor platform, under their platform names.
// Handles are checked against the live objects, and no C++ exception leaves
// the library.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <new>
#include <set>
#include <type_traits>
#include <utility>

#include "internal/hv/kvmwhp/emulator.h"
#include "internal/hv/kvmwhp/kvm.h"

#define KVMWHP_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kvmwhp;

namespace {

// Guards the three maps below. It is held while a map is read or changed, not while a processor
// runs or a callback executes, so a long call does not block the others.
std::mutex handlesMu;
// Keyed by the object's own address, which is also the handle. Calls take their own shared
// reference, so a partition deleted meanwhile lives until the last such call returns.
std::map<partitionHandle, std::shared_ptr<Partition>> partitions;
std::map<emulatorHandle, std::unique_ptr<Emulator>> emulators;
std::map<void*, size_t> blocks;  // VirtualAlloc's

// The handle serves only as a search key and is not dereferenced, so an unknown or null one yields
// null instead of a crash.
std::shared_ptr<Partition> partitionOf(partitionHandle handle) {
  std::lock_guard<std::mutex> lock(handlesMu);
  auto it = partitions.find(handle);
  return it == partitions.end() ? nullptr : it->second;
}

// Returns with the lock released: an emulator's callbacks may enter other exports, which take
// handlesMu again, and one thread cannot lock a std::mutex twice.
Emulator* emulatorOf(emulatorHandle handle) {
  std::lock_guard<std::mutex> lock(handlesMu);
  auto it = emulators.find(handle);
  return it == emulators.end() ? nullptr : it->second.get();
}

// Runs body and turns anything thrown into a result code. An exception that got past it would end
// the process, because the function is noexcept.
template <class F>
hresult guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (...) {
    return kErrFail;
  }
}

// Runs body with partition and processor kept alive by the local shared pointers. The handle is
// checked before body's own arguments, so a run with an unknown partition and a null buffer gives
// kErrHandle, not kErrPointer.
template <class F>
hresult withVcpu(partitionHandle handle, uint32_t index, F&& body) noexcept {
  return guarded([&]() -> hresult {
    std::shared_ptr<Partition> partition = partitionOf(handle);
    if (!partition) return kErrHandle;
    std::shared_ptr<Vcpu> vcpu = partition->vcpu(index);
    if (!vcpu) return kErrVPDoesNotExist;
    return body(*vcpu);
  });
}

// KVM answers 0 for a capability it lacks and a negative number on error; both count as absent.
bool hasAll(int kvm, std::initializer_list<int> caps) {
  for (int cap : caps) {
    if (ioctl(kvm, KVM_CHECK_EXTENSION, cap) <= 0) return false;
  }
  return true;
}

// The rate of a guest's counter as KVM gives a new processor: the host's,
// as the host's kernel measured it. Asked once; it does not change.
hresult counterKHz(uint32_t* out) {
  // The initializer runs once even when several threads arrive together; the others wait for it.
  // The stored pair includes the result code, so a failure is also repeated to later callers.
  static const std::pair<hresult, uint32_t> answer = []() -> std::pair<hresult, uint32_t> {
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm < 0) return {hresultFromErrno(errno, kFacilityKVMDevice), 0};
    hresult hr = kErrUnknownCapability;
    int khz = -1;  // stays when making the processor failed, with its errno
    if (ioctl(kvm, KVM_CHECK_EXTENSION, KVM_CAP_GET_TSC_KHZ) > 0) {
      int vm, vcpu = -1;
      do {
        vm = ioctl(kvm, KVM_CREATE_VM, 0);
      } while (vm < 0 && errno == EINTR);
      // A bare processor is made just to be asked for its rate. When an earlier step fails the
      // later ones are skipped, leaving its errno untouched.
      if (vm >= 0) vcpu = ioctl(vm, KVM_CREATE_VCPU, 0UL);
      if (vcpu >= 0) khz = ioctl(vcpu, KVM_GET_TSC_KHZ, 0);
      // Must come before the closes, which could overwrite errno. A khz of 2400000 gives kOK; 0
      // gives kErrFail, as no call failed and errno means nothing; -1 gives the code for errno.
      hr = khz > 0 ? kOK : khz == 0 ? kErrFail : errnoResult(errno);
      if (vcpu >= 0) close(vcpu);
      if (vm >= 0) close(vm);
    }
    close(kvm);
    return {hr, khz > 0 ? static_cast<uint32_t>(khz) : 0};
  }();
  *out = answer.second;
  return answer.first;
}

}  // namespace

// Answers two codes and refuses the rest before looking at the buffer. The buffer is filled only
// on success, and written may be null.
KVMWHP_EXPORT hresult WHvGetCapability(uint32_t code, void* buffer, uint32_t size,
                                       uint32_t* written) {
  return guarded([&]() -> hresult {
    if (code == kCapabilityProcessorClockFrequency) {
      if (buffer == nullptr) return kErrPointer;
      if (size < 8) return kErrInsufficientBuffer;
      uint32_t khz;
      // The rate arrives in kHz and leaves in Hz: 2400000 becomes 2400000000. It is widened before
      // the multiplication because 5000000 kHz would give 5000000000, beyond 32 bits.
      if (hresult hr = counterKHz(&khz); failed(hr)) return hr;
      *static_cast<uint64_t*>(buffer) = uint64_t{khz} * 1000;
      if (written != nullptr) *written = 8;
      return kOK;
    }
    if (code != kCapabilityHypervisorPresent) return kErrUnknownCapability;
    if (buffer == nullptr) return kErrPointer;
    if (size < 4) return kErrInsufficientBuffer;
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    // A device that cannot be opened is an error with its reason, whereas one that opens but lacks
    // a needed capability gives kOK with a value of 0.
    if (kvm < 0) return hresultFromErrno(errno, kFacilityKVMDevice);
    const uint32_t present =
        ioctl(kvm, KVM_GET_API_VERSION, 0) == KVM_API_VERSION &&
        hasAll(kvm, {KVM_CAP_USER_MEMORY, KVM_CAP_SPLIT_IRQCHIP, KVM_CAP_SIGNAL_MSI,
                     KVM_CAP_IMMEDIATE_EXIT, KVM_CAP_IRQ_ROUTING});
    close(kvm);
    *static_cast<uint32_t*>(buffer) = present;
    if (written != nullptr) *written = 4;
    return kOK;
  });
}

KVMWHP_EXPORT hresult WHvCreatePartition(partitionHandle* out) {
  return guarded([&]() -> hresult {
    if (out == nullptr) return kErrPointer;
    std::shared_ptr<Partition> partition;
    if (hresult hr = Partition::Create(&partition); failed(hr)) return hr;
    std::lock_guard<std::mutex> lock(handlesMu);
    *out = partition.get();
    // std::move is only a cast; the pointer is emptied by the assignment itself, after
    // partition.get() has supplied the key.
    partitions[partition.get()] = std::move(partition);
    return kOK;
  });
}

KVMWHP_EXPORT hresult WHvSetPartitionProperty(partitionHandle handle, uint32_t code,
                                              const void* buffer, uint32_t size) {
  return guarded([&]() -> hresult {
    auto partition = partitionOf(handle);
    return partition ? partition->SetProperty(code, buffer, size) : kErrHandle;
  });
}

KVMWHP_EXPORT hresult WHvSetupPartition(partitionHandle handle) {
  return guarded([&]() -> hresult {
    auto partition = partitionOf(handle);
    return partition ? partition->Setup() : kErrHandle;
  });
}

KVMWHP_EXPORT hresult WHvDeletePartition(partitionHandle handle) {
  return guarded([&]() -> hresult {
    // Declared outside the locked block so that, if this is the last reference, the partition is
    // destroyed after handlesMu is released.
    std::shared_ptr<Partition> gone;
    {
      std::lock_guard<std::mutex> lock(handlesMu);
      auto it = partitions.find(handle);
      if (it == partitions.end()) return kErrHandle;
      gone = std::move(it->second);
      partitions.erase(it);
    }
    return kOK;
  });
}

KVMWHP_EXPORT hresult WHvMapGpaRange(partitionHandle handle, void* source, uint64_t gpa,
                                     uint64_t size, uint32_t flags) {
  return guarded([&]() -> hresult {
    auto partition = partitionOf(handle);
    return partition ? partition->Map(source, gpa, size, flags) : kErrHandle;
  });
}

KVMWHP_EXPORT hresult WHvUnmapGpaRange(partitionHandle handle, uint64_t gpa, uint64_t size) {
  return guarded([&]() -> hresult {
    auto partition = partitionOf(handle);
    return partition ? partition->Unmap(gpa, size) : kErrHandle;
  });
}

KVMWHP_EXPORT hresult WHvCreateVirtualProcessor(partitionHandle handle, uint32_t index,
                                                uint32_t flags) {
  return guarded([&]() -> hresult {
    if (flags != 0) return kErrInvalidArg;
    auto partition = partitionOf(handle);
    return partition ? partition->CreateVcpu(index) : kErrHandle;
  });
}

KVMWHP_EXPORT hresult WHvDeleteVirtualProcessor(partitionHandle handle, uint32_t index) {
  return guarded([&]() -> hresult {
    auto partition = partitionOf(handle);
    return partition ? partition->DeleteVcpu(index) : kErrHandle;
  });
}

KVMWHP_EXPORT hresult WHvRunVirtualProcessor(partitionHandle handle, uint32_t index,
                                             void* exitContext, uint32_t size) {
  return withVcpu(handle, index, [&](Vcpu& vcpu) -> hresult {
    if (exitContext == nullptr) return kErrPointer;
    if (size < sizeof(runVPExitContext)) return kErrInsufficientBuffer;
    return vcpu.Run(static_cast<runVPExitContext*>(exitContext));
  });
}

// Can reach a processor that another thread is running, since that run does not hold handlesMu.
// The last argument is ignored.
KVMWHP_EXPORT hresult WHvCancelRunVirtualProcessor(partitionHandle handle, uint32_t index,
                                                   uint32_t) {
  return withVcpu(handle, index, [](Vcpu& vcpu) { return vcpu.Cancel(); });
}

KVMWHP_EXPORT hresult WHvGetVirtualProcessorRegisters(partitionHandle handle, uint32_t index,
                                                      const registerName* names, uint32_t count,
                                                      registerValue* values) {
  return withVcpu(handle, index, [&](Vcpu& vcpu) -> hresult {
    // With a count of 0 there is nothing to read or write, so null arrays pass this check.
    if (count > 0 && (names == nullptr || values == nullptr)) return kErrPointer;
    return vcpu.GetRegisters(names, count, values);
  });
}

KVMWHP_EXPORT hresult WHvSetVirtualProcessorRegisters(partitionHandle handle, uint32_t index,
                                                      const registerName* names, uint32_t count,
                                                      const registerValue* values) {
  return withVcpu(handle, index, [&](Vcpu& vcpu) -> hresult {
    if (count > 0 && (names == nullptr || values == nullptr)) return kErrPointer;
    return vcpu.SetRegisters(names, count, values);
  });
}

KVMWHP_EXPORT hresult WHvRequestInterrupt(partitionHandle handle, const interruptControl* control,
                                          uint32_t size) {
  return guarded([&]() -> hresult {
    if (control == nullptr) return kErrPointer;
    if (size < sizeof(interruptControl)) return kErrInsufficientBuffer;
    auto partition = partitionOf(handle);
    return partition ? partition->RequestInterrupt(*control) : kErrHandle;
  });
}

KVMWHP_EXPORT hresult WHvTranslateGva(partitionHandle handle, uint32_t index, uint64_t gva,
                                      uint32_t flags, translateGVAResult* result, uint64_t* gpa) {
  return withVcpu(handle, index, [&](Vcpu& vcpu) -> hresult {
    if (result == nullptr || gpa == nullptr) return kErrPointer;
    return vcpu.Translate(gva, flags, result, gpa);
  });
}

KVMWHP_EXPORT hresult WHvEmulatorCreateEmulator(const emulatorCallbacks* callbacks,
                                                emulatorHandle* out) {
  return guarded([&]() -> hresult {
    if (callbacks == nullptr || out == nullptr) return kErrPointer;
    // Emulator calls both callbacks without testing them, so a null one is refused here. Size must
    // match exactly, which rejects a caller built with a structure of another size.
    if (callbacks->Size != sizeof(emulatorCallbacks) || callbacks->IOPortCallback == nullptr ||
        callbacks->MemoryCallback == nullptr) {
      return kErrInvalidArg;
    }
    auto emulator = std::make_unique<Emulator>(*callbacks);
    std::lock_guard<std::mutex> lock(handlesMu);
    *out = emulator.get();
    emulators[emulator.get()] = std::move(emulator);
    return kOK;
  });
}

KVMWHP_EXPORT hresult WHvEmulatorDestroyEmulator(emulatorHandle handle) {
  return guarded([&]() -> hresult {
    std::lock_guard<std::mutex> lock(handlesMu);
    return emulators.erase(handle) == 1 ? kOK : kErrHandle;
  });
}

// The unnamed access context is not used: port, size and direction come from the processor's run
// structure. A failing callback still gives kOK, with kEmulationIOPortCallbackFailed in status, so
// callers must look at both.
KVMWHP_EXPORT hresult WHvEmulatorTryIoEmulation(emulatorHandle handle, void* context,
                                                const vpExitContext* vp,
                                                const x64IOPortAccessContext*, uint32_t* status) {
  return guarded([&]() -> hresult {
    Emulator* emulator = emulatorOf(handle);
    return emulator ? emulator->TryIo(context, vp, status) : kErrHandle;
  });
}

// vp must point into the runVPExitContext that the run filled, because the emulator steps back
// from it to the whole structure; a separate copy of the processor context will not do. A second
// try at the same access gives kErrInvalidVPState.
KVMWHP_EXPORT hresult WHvEmulatorTryMmioEmulation(emulatorHandle handle, void* context,
                                                  const vpExitContext* vp,
                                                  const memoryAccessContext*, uint32_t* status) {
  return guarded([&]() -> hresult {
    Emulator* emulator = emulatorOf(handle);
    return emulator ? emulator->TryMmio(context, vp, status) : kErrHandle;
  });
}

// Guest RAM: committed anonymous memory, zero-filled, given pages as touched.
// The host never runs guest code, so the mapping is not executable.
KVMWHP_EXPORT void* VirtualAlloc(void* address, size_t size, uint32_t type, uint32_t) {
  // The caller cannot choose the address, and reserving without committing is refused. The
  // protection argument is ignored.
  if (address != nullptr || size == 0 || !(type & kMemCommit)) {
    errno = EINVAL;
    return nullptr;
  }
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // guarded cannot serve here, as the result is a pointer. A block that cannot be recorded is
  // unmapped, since VirtualFree would not find it; errno is set last because munmap may change it.
  try {
    std::lock_guard<std::mutex> lock(handlesMu);
    blocks[block] = size;
  } catch (...) {
    munmap(block, size);
    errno = ENOMEM;
    return nullptr;
  }
  return block;
}

KVMWHP_EXPORT int32_t VirtualFree(void* address, size_t size, uint32_t type) {
  size_t length;
  {
    std::lock_guard<std::mutex> lock(handlesMu);
    auto it = blocks.find(address);
    // Only a whole block can be released, by its start address: a pointer into the middle of a
    // block is not a key of the map.
    if (it == blocks.end() || size != 0 || type != kMemRelease) {
      errno = EINVAL;
      return 0;
    }
    length = it->second;
    // The entry goes before the memory does. Once unmapped, the address could be given to a
    // VirtualAlloc on another thread, and erasing later would remove that new block's entry.
    blocks.erase(it);
  }
  if (munmap(address, length) < 0) return 0;
  return 1;
}

// The exports have exactly the types the bindings call them through.
static_assert(std::is_same_v<decltype(WHvGetCapability), WHvGetCapabilityFn>);
// C linkage leaves argument types out of the names, so a lookup by name would not notice a
// mismatch; here it stops the build. A new export needs its own line.
static_assert(std::is_same_v<decltype(WHvCreatePartition), WHvCreatePartitionFn>);
static_assert(std::is_same_v<decltype(WHvSetPartitionProperty), WHvSetPartitionPropertyFn>);
static_assert(std::is_same_v<decltype(WHvSetupPartition), WHvSetupPartitionFn>);
static_assert(std::is_same_v<decltype(WHvDeletePartition), WHvDeletePartitionFn>);
static_assert(std::is_same_v<decltype(WHvMapGpaRange), WHvMapGpaRangeFn>);
static_assert(std::is_same_v<decltype(WHvUnmapGpaRange), WHvUnmapGpaRangeFn>);
static_assert(std::is_same_v<decltype(WHvCreateVirtualProcessor), WHvCreateVirtualProcessorFn>);
static_assert(std::is_same_v<decltype(WHvDeleteVirtualProcessor), WHvDeleteVirtualProcessorFn>);
static_assert(std::is_same_v<decltype(WHvRunVirtualProcessor), WHvRunVirtualProcessorFn>);
static_assert(
    std::is_same_v<decltype(WHvCancelRunVirtualProcessor), WHvCancelRunVirtualProcessorFn>);
static_assert(std::is_same_v<decltype(WHvGetVirtualProcessorRegisters),
                             WHvGetVirtualProcessorRegistersFn>);
static_assert(std::is_same_v<decltype(WHvSetVirtualProcessorRegisters),
                             WHvSetVirtualProcessorRegistersFn>);
static_assert(std::is_same_v<decltype(WHvRequestInterrupt), WHvRequestInterruptFn>);
static_assert(std::is_same_v<decltype(WHvTranslateGva), WHvTranslateGvaFn>);
static_assert(std::is_same_v<decltype(WHvEmulatorCreateEmulator), WHvEmulatorCreateEmulatorFn>);
static_assert(std::is_same_v<decltype(WHvEmulatorDestroyEmulator), WHvEmulatorDestroyEmulatorFn>);
static_assert(std::is_same_v<decltype(WHvEmulatorTryIoEmulation), WHvEmulatorTryIoEmulationFn>);
static_assert(
    std::is_same_v<decltype(WHvEmulatorTryMmioEmulation), WHvEmulatorTryMmioEmulationFn>);
static_assert(std::is_same_v<decltype(VirtualAlloc), VirtualAllocFn>);
static_assert(std::is_same_v<decltype(VirtualFree), VirtualFreeFn>);
