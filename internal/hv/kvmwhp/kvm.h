// The hypervisor platform over Linux KVM: a partition is a VM file descriptor,
// a memory map a user memory region, a processor a vCPU file descriptor. The
// local APIC is KVM's own (a split irqchip: the program's board keeps the PIC,
// the timer and the I/O APIC), interrupts arrive as MSIs, and the emulator
// completes the port and memory accesses KVM has already decoded.
#pragma once

#include <linux/kvm.h>
#include <pthread.h>

#include <bitset>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/hv/whp/abi.h"

namespace kvmwhp {

using namespace whp;

hresult errnoResult(int errnum);

// In C++ the flexible arrays of linux/kvm.h sit behind an empty member, which
// moves them and changes the ioctl numbers: the two variable-length requests
// used here are declared with the kernel's own layout.
inline constexpr uint32_t kMaxCPUIDEntries = 256;
struct cpuidRequest {
  uint32_t nent;
  uint32_t padding;
  kvm_cpuid_entry2 entries[kMaxCPUIDEntries];
};
struct routingRequest {
  uint32_t nr;
  uint32_t flags;
  kvm_irq_routing_entry entries[256];
};
static_assert(offsetof(cpuidRequest, entries) == 8);
static_assert(offsetof(routingRequest, entries) == 8);
inline constexpr unsigned long kGetSupportedCPUID = _IOC(_IOC_READ | _IOC_WRITE, KVMIO, 0x05, 8);
inline constexpr unsigned long kSetCPUID2 = _IOC(_IOC_WRITE, KVMIO, 0x90, 8);
inline constexpr unsigned long kSetGSIRouting = _IOC(_IOC_WRITE, KVMIO, 0x6a, 8);

// Conversions between the platform's register forms and KVM's.
kvm_segment segmentToKVM(const x64SegmentRegister& s);
x64SegmentRegister segmentFromKVM(const kvm_segment& s);
// The MSI that delivers an interrupt request to the local APIC.
kvm_msi msiFor(const interruptControl& control);

class Partition;

class Vcpu : public std::enable_shared_from_this<Vcpu> {
 public:
  enum class Pending { None, IO, MMIO };

  static hresult Create(Partition* partition, uint32_t index, std::shared_ptr<Vcpu>* out);
  ~Vcpu();
  Vcpu(const Vcpu&) = delete;
  Vcpu& operator=(const Vcpu&) = delete;

  // One run until an exit the program sees; a latched cancel ends it at once.
  hresult Run(runVPExitContext* out);
  // Safe from any thread; a cancel that finds no run waits for the next one.
  hresult Cancel();
  hresult GetRegisters(const registerName* names, uint32_t count, registerValue* values);
  hresult SetRegisters(const registerName* names, uint32_t count, const registerValue* values);
  hresult Translate(uint64_t gva, uint32_t flags, translateGVAResult* result, uint64_t* gpa);

  // The access of the last exit, for the emulator to complete.
  kvm_run* run() { return run_; }
  Pending pending = Pending::None;
  const void* pendingContext_ = nullptr;

 private:
  Vcpu(Partition* partition, int fd, kvm_run* run, size_t runSize, bool kernelAPIC);
  bool deadHalt();
  hresult getInterruptRegister(registerName name, registerValue* value);
  hresult setInterruptRegister(registerName name, const registerValue& value);
  void stateExit(runVPExitContext* out, uint32_t reason);
  void fillVpContext(vpExitContext& vp, const kvm_regs& regs, const kvm_sregs& sregs);
  uint8_t fetchInstruction(const kvm_sregs& sregs, uint64_t rip, uint8_t bytes[16]);
  void kicker();

  Partition* partition_;
  int fd_;
  kvm_run* run_;
  size_t runSize_;
  bool syncRegs_ = false;
  bool kernelAPIC_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelLatched_ = false;
  bool inRun_ = false;
  pthread_t runner_{};
  uint64_t runSeq_ = 0;
  bool stop_ = false;
  std::thread kicker_;
};

class Partition {
 public:
  static hresult Create(std::shared_ptr<Partition>* out);
  ~Partition();
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;

  hresult SetProperty(uint32_t code, const void* buffer, uint32_t size);
  hresult Setup();
  hresult Map(void* source, uint64_t gpa, uint64_t size, uint32_t flags);
  hresult Unmap(uint64_t gpa, uint64_t size);
  hresult CreateVcpu(uint32_t index);
  hresult DeleteVcpu(uint32_t index);
  std::shared_ptr<Vcpu> vcpu(uint32_t index);
  hresult RequestInterrupt(const interruptControl& control);

  // The host address of guest-physical [gpa, gpa+size) when one region holds it.
  uint8_t* hostAddress(uint64_t gpa, uint64_t size);

  int kvmFd() const { return kvmFd_; }
  int vmFd() const { return vmFd_; }
  uint32_t apicMode() const { return apicMode_; }

 private:
  Partition(int kvmFd, int vmFd) : kvmFd_(kvmFd), vmFd_(vmFd) {}
  hresult routeLevelVector(const interruptControl& control);

  struct Region {
    uint32_t slot;
    uint64_t gpa;
    uint64_t size;
    uint8_t* host;
  };

  int kvmFd_;
  int vmFd_;
  std::mutex mu_;
  bool setup_ = false;
  uint32_t processorCount_ = 1;
  uint32_t apicMode_ = kLocalApicEmulationModeNone;
  std::vector<Region> regions_;
  uint32_t nextSlot_ = 0;
  std::map<uint32_t, std::shared_ptr<Vcpu>> vcpus_;
  std::mutex routesMu_;
  std::map<uint32_t, kvm_msi> levelRoutes_;  // by vector
};

// The exits the emulator may complete, by the address of their exit context.
void notePending(const void* exitContext, const std::shared_ptr<Vcpu>& vcpu);
std::shared_ptr<Vcpu> takePending(const void* exitContext);
void forgetPending(const Vcpu* vcpu);

}  // namespace kvmwhp
