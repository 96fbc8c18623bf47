#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/hv/kvmwhp/kvm.h"

namespace kvmwhp {

namespace {

// The signal that kicks a vCPU thread out of KVM_RUN. Its handler does nothing:
// the point is the interrupted ioctl. SA_RESTART keeps a stray kick from
// failing the thread's other system calls.
int kickSignal() { return SIGRTMIN + 4; }

void installKickHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(kickSignal(), &action, nullptr);
  });
}

// A run that has lasted this long is looked at: a processor halted with
// interrupts disabled never wakes, and the program learns of it as a halt.
constexpr auto kHaltCheck = std::chrono::milliseconds(100);

std::mutex pendingMu;
std::map<const void*, std::weak_ptr<Vcpu>> pendingExits;

hresult setCPUID(int kvmFd, int vcpuFd, uint32_t apicMode) {
  auto cpuid = std::make_unique<cpuidRequest>();
  cpuid->nent = kMaxCPUIDEntries;
  if (ioctl(kvmFd, kGetSupportedCPUID, cpuid.get()) < 0) return errnoResult(errno);
  // KVM emulates the deadline timer but leaves its bit to the caller. Without
  // it a Linux guest calibrates its local APIC timer by spinning until 25
  // ticks of the 8259's timer have come; under nested emulation that wait now
  // and then never ends, since no exit falls inside it.
  const bool deadline = apicMode != kLocalApicEmulationModeNone &&
                        ioctl(kvmFd, KVM_CHECK_EXTENSION, KVM_CAP_TSC_DEADLINE_TIMER) > 0;
  // The guest sees what the Windows platform shows it by default: no leaves
  // of the hypervisor's own (KVM's paravirtual clock among them, which would
  // hide every fault of a guest that keeps time by its counter alone), no
  // performance counters and no virtualization of its own.
  const kvm_cpuid_entry2* kept =
      std::remove_if(cpuid->entries, cpuid->entries + cpuid->nent, [](const kvm_cpuid_entry2& e) {
        return (e.function >= 0x40000000 && e.function <= 0x4FFFFFFF) ||
               e.function == 0x8000000A ||  // SVM's features
               e.function == 0x80000022;    // AMD's counters, version 2
      });
  cpuid->nent = static_cast<uint32_t>(kept - cpuid->entries);
  for (uint32_t i = 0; i < cpuid->nent; i++) {
    kvm_cpuid_entry2& e = cpuid->entries[i];
    if (e.function == 0xA) e.eax = e.ebx = e.ecx = e.edx = 0;  // architectural PMU
    if (e.function == 0x80000001) e.ecx &= ~(1u << 23 | 1u << 2);  // AMD's counters, SVM
    if (e.function != 1) continue;
    e.ecx &= ~(1u << 5);  // VMX
    // A Linux guest that does not see a hypervisor calibrates its TSC against
    // timers that run slow here, and hangs.
    e.ecx |= 1u << 31;
    if (deadline) e.ecx |= 1u << 24;
    if (apicMode == kLocalApicEmulationModeXApic) e.ecx &= ~(1u << 21);  // x2APIC
  }
  if (ioctl(vcpuFd, kSetCPUID2, cpuid.get()) < 0) return errnoResult(errno);
  return kOK;
}

uint64_t* gpr(kvm_regs& r, registerName name) {
  switch (name) {
    case kRegisterRax: return reinterpret_cast<uint64_t*>(&r.rax);
    case kRegisterRcx: return reinterpret_cast<uint64_t*>(&r.rcx);
    case kRegisterRdx: return reinterpret_cast<uint64_t*>(&r.rdx);
    case kRegisterRbx: return reinterpret_cast<uint64_t*>(&r.rbx);
    case kRegisterRsp: return reinterpret_cast<uint64_t*>(&r.rsp);
    case kRegisterRbp: return reinterpret_cast<uint64_t*>(&r.rbp);
    case kRegisterRsi: return reinterpret_cast<uint64_t*>(&r.rsi);
    case kRegisterRdi: return reinterpret_cast<uint64_t*>(&r.rdi);
    case kRegisterR8: return reinterpret_cast<uint64_t*>(&r.r8);
    case kRegisterR8 + 1: return reinterpret_cast<uint64_t*>(&r.r9);
    case kRegisterR8 + 2: return reinterpret_cast<uint64_t*>(&r.r10);
    case kRegisterR8 + 3: return reinterpret_cast<uint64_t*>(&r.r11);
    case kRegisterR8 + 4: return reinterpret_cast<uint64_t*>(&r.r12);
    case kRegisterR8 + 5: return reinterpret_cast<uint64_t*>(&r.r13);
    case kRegisterR8 + 6: return reinterpret_cast<uint64_t*>(&r.r14);
    case kRegisterR15: return reinterpret_cast<uint64_t*>(&r.r15);
    case kRegisterRip: return reinterpret_cast<uint64_t*>(&r.rip);
    case kRegisterRflags: return reinterpret_cast<uint64_t*>(&r.rflags);
    default: return nullptr;
  }
}

kvm_segment* segmentOf(kvm_sregs& s, registerName name) {
  switch (name) {
    case kRegisterEs: return &s.es;
    case kRegisterCs: return &s.cs;
    case kRegisterSs: return &s.ss;
    case kRegisterDs: return &s.ds;
    case kRegisterFs: return &s.fs;
    case kRegisterGs: return &s.gs;
    case kRegisterLdtr: return &s.ldt;
    case kRegisterTr: return &s.tr;
    default: return nullptr;
  }
}

kvm_dtable* tableOf(kvm_sregs& s, registerName name) {
  if (name == kRegisterIdtr) return &s.idt;
  if (name == kRegisterGdtr) return &s.gdt;
  return nullptr;
}

uint64_t* controlOf(kvm_sregs& s, registerName name) {
  switch (name) {
    case kRegisterCr0: return reinterpret_cast<uint64_t*>(&s.cr0);
    case kRegisterCr2: return reinterpret_cast<uint64_t*>(&s.cr2);
    case kRegisterCr3: return reinterpret_cast<uint64_t*>(&s.cr3);
    case kRegisterCr4: return reinterpret_cast<uint64_t*>(&s.cr4);
    case kRegisterCr8: return reinterpret_cast<uint64_t*>(&s.cr8);
    case kRegisterEfer: return reinterpret_cast<uint64_t*>(&s.efer);
    case kRegisterApicBase: return reinterpret_cast<uint64_t*>(&s.apic_base);
    default: return nullptr;
  }
}

bool interruptRegister(registerName name) {
  return name == kRegisterPendingInterruption || name == kRegisterInterruptState ||
         name == kRegisterPendingEvent || name == kRegisterDeliverabilityNotifications;
}

}  // namespace

kvm_segment segmentToKVM(const x64SegmentRegister& s) {
  kvm_segment k{};
  k.base = s.Base;
  k.limit = s.Limit;
  k.selector = s.Selector;
  k.type = s.Attributes & 0xF;
  k.s = (s.Attributes >> 4) & 1;
  k.dpl = (s.Attributes >> 5) & 3;
  k.present = (s.Attributes >> 7) & 1;
  k.avl = (s.Attributes >> 12) & 1;
  k.l = (s.Attributes >> 13) & 1;
  k.db = (s.Attributes >> 14) & 1;
  k.g = (s.Attributes >> 15) & 1;
  k.unusable = !k.present;
  return k;
}

x64SegmentRegister segmentFromKVM(const kvm_segment& k) {
  const uint16_t attributes =
      static_cast<uint16_t>((k.type & 0xF) | (k.s & 1) << 4 | (k.dpl & 3) << 5 |
                            (k.present & 1) << 7 | (k.avl & 1) << 12 | (k.l & 1) << 13 |
                            (k.db & 1) << 14 | (k.g & 1) << 15);
  return x64SegmentRegister{k.base, k.limit, k.selector, attributes};
}

void notePending(const void* exitContext, const std::shared_ptr<Vcpu>& vcpu) {
  std::lock_guard<std::mutex> lock(pendingMu);
  pendingExits[exitContext] = vcpu;
}

std::shared_ptr<Vcpu> takePending(const void* exitContext) {
  std::lock_guard<std::mutex> lock(pendingMu);
  auto it = pendingExits.find(exitContext);
  if (it == pendingExits.end()) return nullptr;
  std::shared_ptr<Vcpu> vcpu = it->second.lock();
  pendingExits.erase(it);
  return vcpu;
}

void forgetPending(const Vcpu* vcpu) {
  std::lock_guard<std::mutex> lock(pendingMu);
  std::erase_if(pendingExits, [vcpu](const auto& entry) {
    auto held = entry.second.lock();
    return !held || held.get() == vcpu;
  });
}

hresult Vcpu::Create(Partition* partition, uint32_t index, std::shared_ptr<Vcpu>* out) {
  int fd = ioctl(partition->vmFd(), KVM_CREATE_VCPU, static_cast<unsigned long>(index));
  if (fd < 0) return errnoResult(errno);
  int size = ioctl(partition->kvmFd(), KVM_GET_VCPU_MMAP_SIZE, 0);
  if (size < static_cast<int>(sizeof(kvm_run))) {
    close(fd);
    return errnoResult(size < 0 ? errno : EINVAL);
  }
  void* run = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (run == MAP_FAILED) {
    hresult hr = errnoResult(errno);
    close(fd);
    return hr;
  }
  if (hresult hr = setCPUID(partition->kvmFd(), fd, partition->apicMode()); failed(hr)) {
    munmap(run, static_cast<size_t>(size));
    close(fd);
    return hr;
  }
  installKickHandler();
  const bool kernelAPIC = partition->apicMode() != kLocalApicEmulationModeNone;
  out->reset(new Vcpu(partition, fd, static_cast<kvm_run*>(run), static_cast<size_t>(size),
                      kernelAPIC));
  Vcpu& v = **out;
  const int sync = ioctl(partition->kvmFd(), KVM_CHECK_EXTENSION, KVM_CAP_SYNC_REGS);
  if (sync > 0 && (sync & (KVM_SYNC_X86_REGS | KVM_SYNC_X86_SREGS)) ==
                      (KVM_SYNC_X86_REGS | KVM_SYNC_X86_SREGS)) {
    v.syncRegs_ = true;
    v.run_->kvm_valid_regs = KVM_SYNC_X86_REGS | KVM_SYNC_X86_SREGS;
  }
  if (kernelAPIC) v.kicker_ = std::thread([&v] { v.kicker(); });
  return kOK;
}

Vcpu::Vcpu(Partition* partition, int fd, kvm_run* run, size_t runSize, bool kernelAPIC)
    : partition_(partition), fd_(fd), run_(run), runSize_(runSize), kernelAPIC_(kernelAPIC) {}

Vcpu::~Vcpu() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (kicker_.joinable()) kicker_.join();
  forgetPending(this);
  munmap(run_, runSize_);
  close(fd_);
}

// With the in-kernel APIC a halt never leaves KVM_RUN: a run that has not
// ended since the last look is kicked so that Run can check for a dead halt.
void Vcpu::kicker() {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t seen = 0;
  bool seenRunning = false;
  while (!stop_) {
    cv_.wait_for(lock, kHaltCheck);
    if (stop_) break;
    if (inRun_ && seenRunning && runSeq_ == seen) pthread_kill(runner_, kickSignal());
    seenRunning = inRun_;
    seen = runSeq_;
  }
}

hresult Vcpu::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelLatched_ = true;
  // Seen by a run about to enter the kernel; the signal reaches one inside.
  run_->immediate_exit = 1;
  if (inRun_) pthread_kill(runner_, kickSignal());
  return kOK;
}

bool Vcpu::deadHalt() {
  kvm_mp_state mp{};
  if (ioctl(fd_, KVM_GET_MP_STATE, &mp) < 0 || mp.mp_state != KVM_MP_STATE_HALTED) return false;
  kvm_regs regs{};
  if (ioctl(fd_, KVM_GET_REGS, &regs) < 0) return false;
  return (regs.rflags & kRflagsIF) == 0;
}

uint8_t Vcpu::fetchInstruction(const kvm_sregs& sregs, uint64_t rip, uint8_t bytes[16]) {
  uint64_t linear = (sregs.efer & (1u << 10)) && sregs.cs.l ? rip : sregs.cs.base + rip;
  uint8_t count = 0;
  while (count < 16) {
    kvm_translation tr{};
    tr.linear_address = linear + count;
    if (ioctl(fd_, KVM_TRANSLATE, &tr) < 0 || !tr.valid) break;
    const uint64_t inPage = 0x1000 - (tr.physical_address & 0xFFF);
    const uint64_t n = std::min<uint64_t>(inPage, 16 - count);
    uint8_t* host = partition_->hostAddress(tr.physical_address, n);
    if (host == nullptr) break;
    std::memcpy(bytes + count, host, n);
    count = static_cast<uint8_t>(count + n);
  }
  return count;
}

void Vcpu::fillVpContext(vpExitContext& vp, const kvm_regs& regs, const kvm_sregs& sregs) {
  const bool lma = (sregs.efer & (1u << 10)) != 0;
  vp.ExecutionState = static_cast<uint16_t>((sregs.ss.dpl & 3) | (sregs.cr0 & 1) << 2 |
                                            ((sregs.cr0 >> 18) & 1) << 3 | (lma ? 1 : 0) << 4);
  vp.InstructionLengthCr8 = static_cast<uint8_t>((sregs.cr8 & 0xF) << 4);
  vp.Cs = segmentFromKVM(sregs.cs);
  vp.Rip = regs.rip;
  vp.Rflags = regs.rflags;
}

// An exit with no access to complete: only the processor's state.
void Vcpu::stateExit(runVPExitContext* out, uint32_t reason) {
  *out = runVPExitContext{};
  kvm_regs regs{};
  kvm_sregs sregs{};
  if (ioctl(fd_, KVM_GET_REGS, &regs) == 0 && ioctl(fd_, KVM_GET_SREGS, &sregs) == 0) {
    fillVpContext(out->VpContext, regs, sregs);
  }
  out->ExitReason = reason;
}

hresult Vcpu::Run(runVPExitContext* out) {
  // An access the program left unemulated is completed by KVM as it stands.
  if (pendingContext_ != nullptr) {
    (void)takePending(pendingContext_);
    pendingContext_ = nullptr;
    pending = Pending::None;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelLatched_) {
        cancelLatched_ = false;
        run_->immediate_exit = 0;
        stateExit(out, kExitCanceled);
        return kOK;
      }
      inRun_ = true;
      runner_ = pthread_self();
      runSeq_++;
    }
    const int r = ioctl(fd_, KVM_RUN, 0);
    const int err = errno;
    {
      std::lock_guard<std::mutex> lock(mu_);
      inRun_ = false;
    }
    if (r < 0 && err != EINTR && err != EAGAIN) return errnoResult(err);
    if (r < 0 || run_->exit_reason == KVM_EXIT_INTR) {
      bool canceled;
      {
        std::lock_guard<std::mutex> lock(mu_);
        canceled = cancelLatched_;
      }
      if (!canceled && kernelAPIC_ && deadHalt()) {
        stateExit(out, kExitX64Halt);
        return kOK;
      }
      continue;  // a cancel is seen at the top; a kick of a running guest resumes it
    }

    kvm_regs regs{};
    kvm_sregs sregs{};
    if (syncRegs_) {
      regs = run_->s.regs.regs;
      sregs = run_->s.regs.sregs;
    } else if (ioctl(fd_, KVM_GET_REGS, &regs) < 0 || ioctl(fd_, KVM_GET_SREGS, &sregs) < 0) {
      return errnoResult(errno);
    }
    *out = runVPExitContext{};
    fillVpContext(out->VpContext, regs, sregs);
    switch (run_->exit_reason) {
      case KVM_EXIT_IO: {
        x64IOPortAccessContext& io = out->Payload.IoPortAccess;
        io.InstructionByteCount = fetchInstruction(sregs, regs.rip, io.InstructionBytes);
        const bool string = run_->io.count > 1;
        io.AccessInfo = (run_->io.direction == KVM_EXIT_IO_OUT ? 1u : 0u) |
                        (uint32_t{run_->io.size} & 7) << 1 | (string ? 3u << 4 : 0u);
        io.Port = run_->io.port;
        io.Rax = regs.rax;
        io.Rcx = regs.rcx;
        io.Rsi = regs.rsi;
        io.Rdi = regs.rdi;
        io.Ds = segmentFromKVM(sregs.ds);
        io.Es = segmentFromKVM(sregs.es);
        out->ExitReason = kExitX64IoPortAccess;
        pending = Pending::IO;
        pendingContext_ = out;
        notePending(out, shared_from_this());
        return kOK;
      }
      case KVM_EXIT_MMIO: {
        memoryAccessContext& mmio = out->Payload.MemoryAccess;
        mmio.InstructionByteCount = fetchInstruction(sregs, regs.rip, mmio.InstructionBytes);
        mmio.AccessInfo = run_->mmio.is_write ? kAccessWrite : kAccessRead;
        mmio.GPA = run_->mmio.phys_addr;
        out->ExitReason = kExitMemoryAccess;
        pending = Pending::MMIO;
        pendingContext_ = out;
        notePending(out, shared_from_this());
        return kOK;
      }
      case KVM_EXIT_IOAPIC_EOI:
        out->Payload.ApicEoi.InterruptVector = run_->eoi.vector;
        out->ExitReason = kExitX64ApicEoi;
        return kOK;
      case KVM_EXIT_HLT:
        out->ExitReason = kExitX64Halt;
        return kOK;
      case KVM_EXIT_IRQ_WINDOW_OPEN:
        // The notification is one-shot, as the platform's is.
        run_->request_interrupt_window = 0;
        out->ExitReason = kExitX64InterruptWindow;
        return kOK;
      case KVM_EXIT_SHUTDOWN:
      case KVM_EXIT_INTERNAL_ERROR:
        out->ExitReason = kExitUnrecoverableException;
        return kOK;
      case KVM_EXIT_FAIL_ENTRY:
        out->ExitReason = kExitInvalidVpRegisterValue;
        return kOK;
      default:
        out->ExitReason = kExitUnsupportedFeature;
        return kOK;
    }
  }
}

hresult Vcpu::getInterruptRegister(registerName name, registerValue* value) {
  *value = registerValue{0, 0};
  if (name == kRegisterDeliverabilityNotifications) {
    if (run_->request_interrupt_window) value->Low = kNotifyInterruptWindow;
    return kOK;
  }
  // An 8259 vector handed to KVM waits where it cannot be read back; KVM
  // delivers it on the next entry that can take it, so none shows here.
  if (name == kRegisterPendingEvent) return kOK;
  kvm_vcpu_events events{};
  if (ioctl(fd_, KVM_GET_VCPU_EVENTS, &events) < 0) return errnoResult(errno);
  if (name == kRegisterInterruptState) {
    value->Low = (events.interrupt.shadow ? kInterruptStateShadow : 0) |
                 (events.nmi.masked ? 2u : 0u);
  } else if (events.interrupt.injected) {
    value->Low = kPendingInterruptionPending | uint64_t{events.interrupt.nr} << 16;
  }
  return kOK;
}

hresult Vcpu::setInterruptRegister(registerName name, const registerValue& value) {
  if (name == kRegisterDeliverabilityNotifications) {
    run_->request_interrupt_window = (value.Low & kNotifyInterruptWindow) ? 1 : 0;
    return kOK;
  }
  if (name != kRegisterPendingEvent) return kErrInvalidVPRegisterName;
  if (!(value.Low & kPendingEventPending)) return kOK;
  if (((value.Low >> kPendingEventTypeShift) & 7) != kPendingEventExtInt) return kErrNotImplemented;
  // Under the split interrupt controller this is how an ExtINT enters: the
  // local APIC keeps no in-service bit for it, as for the 8259 on a real board.
  kvm_interrupt irq{};
  irq.irq = static_cast<uint32_t>((value.Low >> kPendingEventVectorShift) & 0xFF);
  if (ioctl(fd_, KVM_INTERRUPT, &irq) < 0) {
    // One still waits (the guest masked LINT0): it stands for this one too,
    // as a second edge on a line the 8259 already holds.
    if (errno == EEXIST) return kOK;
    return errnoResult(errno);
  }
  return kOK;
}

hresult Vcpu::GetRegisters(const registerName* names, uint32_t count, registerValue* values) {
  kvm_regs regs{};
  kvm_sregs sregs{};
  if (ioctl(fd_, KVM_GET_REGS, &regs) < 0 || ioctl(fd_, KVM_GET_SREGS, &sregs) < 0) {
    return errnoResult(errno);
  }
  for (uint32_t i = 0; i < count; i++) {
    const registerName name = names[i];
    values[i] = registerValue{0, 0};
    if (interruptRegister(name)) {
      if (hresult hr = getInterruptRegister(name, &values[i]); failed(hr)) return hr;
    } else if (uint64_t* v = gpr(regs, name)) {
      values[i].Low = *v;
    } else if (kvm_segment* s = segmentOf(sregs, name)) {
      values[i] = registerFrom(segmentFromKVM(*s));
    } else if (kvm_dtable* t = tableOf(sregs, name)) {
      values[i] = registerFrom(x64TableRegister{{0, 0, 0}, t->limit, t->base});
    } else if (uint64_t* c = controlOf(sregs, name)) {
      values[i].Low = *c;
    } else {
      return kErrInvalidVPRegisterName;
    }
  }
  return kOK;
}

hresult Vcpu::SetRegisters(const registerName* names, uint32_t count, const registerValue* values) {
  kvm_regs regs{};
  kvm_sregs sregs{};
  if (ioctl(fd_, KVM_GET_REGS, &regs) < 0 || ioctl(fd_, KVM_GET_SREGS, &sregs) < 0) {
    return errnoResult(errno);
  }
  bool touchedRegs = false;
  bool touchedSregs = false;
  for (uint32_t i = 0; i < count; i++) {
    const registerName name = names[i];
    if (interruptRegister(name)) {
      continue;  // after the processor state, below
    } else if (uint64_t* v = gpr(regs, name)) {
      *v = values[i].Low;
      touchedRegs = true;
    } else if (kvm_segment* s = segmentOf(sregs, name)) {
      *s = segmentToKVM(registerAs<x64SegmentRegister>(values[i]));
      touchedSregs = true;
    } else if (kvm_dtable* t = tableOf(sregs, name)) {
      auto table = registerAs<x64TableRegister>(values[i]);
      t->base = table.Base;
      t->limit = table.Limit;
      touchedSregs = true;
    } else if (uint64_t* c = controlOf(sregs, name)) {
      *c = values[i].Low;
      touchedSregs = true;
    } else {
      return kErrInvalidVPRegisterName;
    }
  }
  // Control registers first: KVM checks the general state against them.
  if (touchedSregs && ioctl(fd_, KVM_SET_SREGS, &sregs) < 0) return errnoResult(errno);
  if (touchedRegs && ioctl(fd_, KVM_SET_REGS, &regs) < 0) return errnoResult(errno);
  for (uint32_t i = 0; i < count; i++) {
    if (!interruptRegister(names[i])) continue;
    if (hresult hr = setInterruptRegister(names[i], values[i]); failed(hr)) return hr;
  }
  return kOK;
}

hresult Vcpu::Translate(uint64_t gva, uint32_t flags, translateGVAResult* result, uint64_t* gpa) {
  kvm_translation tr{};
  tr.linear_address = gva;
  if (ioctl(fd_, KVM_TRANSLATE, &tr) < 0) return errnoResult(errno);
  *result = translateGVAResult{kTranslateSuccess, 0};
  if (!tr.valid) {
    result->ResultCode = kTranslatePageNotPresent;
  } else if ((flags & kTranslateValidateWrite) && !tr.writeable) {
    result->ResultCode = kTranslatePrivilegeViolation;
  } else {
    *gpa = tr.physical_address;
  }
  return kOK;
}

}  // namespace kvmwhp
