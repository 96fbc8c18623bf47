/*
 * Builds a one-processor partition on the Windows Hypervisor Platform, gives it a single block of
 * RAM, and prepares, runs, interrupts and dismantles it. newVM acquires the pieces in order and
 * records each one in the VM, so a failure halfway can be undone by Close. SetLongMode must come
 * before a run that expects 64-bit code, since it writes the page tables and the registers that
 * point at them. Other threads may copy guest memory or request interrupts meanwhile; they count
 * themselves in memUsers_, and Close waits for that count to fall to zero before it releases RAM
 * and partition. An external interrupt is parked in pendingExtInt_ until the running thread can
 * deliver it.
 */
#include "internal/hv/whp/vm.h"

#include <x86intrin.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/le.h"

namespace whp {

namespace {

constexpr uint32_t kOne = 1;

// A flat segment: base 0 and the largest limit, so selector and attributes are what differs
// between code and data.
registerValue segment(uint16_t selector, uint16_t attributes) {
  return registerFrom(x64SegmentRegister{0, 0xFFFFFFFF, selector, attributes});
}

}  // namespace

// One guest-memory copy or interrupt request, counted in for its whole
// length: Close releases neither RAM nor partition under it.
class VM::memUse {
 public:
  explicit memUse(VM& vm) : users_(vm.memUsers_) {
    // Counts itself in first and tests the closing bit in the same atomic step. Testing before
    // adding would let Close see a count of zero in between and free the RAM under the copy.
    in_ = (users_.fetch_add(1, std::memory_order_acquire) & kMemClosing) == 0;
    // A refused user takes its count back here, and in_ stays false so that the destructor does
    // not subtract it a second time.
    if (!in_) users_.fetch_sub(1, std::memory_order_release);
  }
  ~memUse() {
    if (in_) users_.fetch_sub(1, std::memory_order_release);
  }
  memUse(const memUse&) = delete;
  memUse& operator=(const memUse&) = delete;
  explicit operator bool() const { return in_; }

 private:
  std::atomic<uint64_t>& users_;
  bool in_ = false;
};

base::Error Supports() { return Supports(*Platform::System()); }

// An empty error means the hypervisor is present. A failing loader or call, a short answer and a
// zero answer each count as unavailable.
base::Error Supports(Platform& platform) {
  capability answer{};
  uint32_t written = 0;
  base::Error err = platform.call<Proc::GetCapability>(kCapabilityHypervisorPresent,
                                                       static_cast<void*>(&answer),
                                                       uint32_t{sizeof answer}, &written);
  if (err) return base::Errorf("whp unavailable: query hypervisor presence: %w", err);
  // Fewer bytes than the field would leave part of it at its initial zero, which would read as a
  // plain "not present".
  if (written < sizeof answer.HypervisorPresent) {
    return base::Errorf("whp unavailable: query hypervisor presence: %w",
                        base::Errorf("WHvGetCapability wrote %d bytes, want at least %d", written,
                                     sizeof answer.HypervisorPresent));
  }
  if (answer.HypervisorPresent == 0) {
    return base::Error::New("whp unavailable: hypervisor not present");
  }
  return base::Error();
}

base::Result<uint64_t> PlatformCounterFrequency(Platform& platform) {
  capability answer{};
  uint32_t written = 0;
  base::Error err = platform.call<Proc::GetCapability>(kCapabilityProcessorClockFrequency,
                                                       static_cast<void*>(&answer),
                                                       uint32_t{sizeof answer}, &written);
  if (err) return base::Errorf("query processor clock frequency: %w", err);
  if (written < sizeof answer.ProcessorClockFrequency) {
    return base::Errorf("query processor clock frequency: WHvGetCapability wrote %d bytes, want %d",
                        written, sizeof answer.ProcessorClockFrequency);
  }
  // A zero frequency is turned into an error, so CounterFrequency falls back to measuring instead
  // of passing it on.
  if (answer.ProcessorClockFrequency == 0) {
    return base::Error::New("query processor clock frequency: the platform answered 0");
  }
  return answer.ProcessorClockFrequency;
}

// Compares the time stamp counter with the steady clock over about 50 ms. The static makes the
// first caller pay for it; later and concurrent callers share that one result.
uint64_t MeasuredCounterFrequency() {
  static const uint64_t hz = [] {
    using clock = std::chrono::steady_clock;
    struct reading {
      clock::time_point at;
      uint64_t counter;
    };
    // The counter between two readings of the clock, of a few tries the pair
    // that lay closest together: a preempted try is not taken.
    auto read = [] {
      reading best{};
      clock::duration window = clock::duration::max();
      for (int i = 0; i < 5; i++) {
        const clock::time_point before = clock::now();
        const uint64_t counter = __rdtsc();
        const clock::time_point after = clock::now();
        if (after - before < window) {
          window = after - before;
          // The counter was read somewhere between the two clock readings, so their midpoint is
          // off by at most half the window.
          best = {before + window / 2, counter};
        }
      }
      return best;
    };
    const reading first = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const reading second = read();
    const double seconds = std::chrono::duration<double>(second.at - first.at).count();
    // A counter that advanced by 150000000 in 0.05 seconds gives 3000000000 Hz. Dividing by the
    // measured time, not the nominal 50 ms, absorbs a sleep that runs long.
    return static_cast<uint64_t>(static_cast<double>(second.counter - first.counter) / seconds);
  }();
  return hz;
}

// Prefers the platform's own answer; its error is dropped in favour of the measurement.
uint64_t CounterFrequency(Platform& platform) {
  base::Result<uint64_t> hz = PlatformCounterFrequency(platform);
  return hz ? *hz : MeasuredCounterFrequency();
}

// A reason outside the list is printed by its number, such as Unknown(77), so it can still be
// looked up.
std::string reasonText(uint32_t reason) {
  switch (reason) {
    case kExitNone: return "None";
    case kExitMemoryAccess: return "MemoryAccess";
    case kExitX64IoPortAccess: return "X64IoPortAccess";
    case kExitUnrecoverableException: return "UnrecoverableException";
    case kExitInvalidVpRegisterValue: return "InvalidVpRegisterValue";
    case kExitUnsupportedFeature: return "UnsupportedFeature";
    case kExitX64InterruptWindow: return "X64InterruptWindow";
    case kExitX64Halt: return "X64Halt";
    case kExitX64ApicEoi: return "X64ApicEoi";
    case kExitX64MsrAccess: return "X64MsrAccess";
    case kExitX64Cpuid: return "X64Cpuid";
    case kExitException: return "Exception";
    case kExitCanceled: return "Canceled";
    default: return base::Sprintf("Unknown(%d)", reason);
  }
}

base::Result<std::unique_ptr<VM>> newVM(uint64_t memorySize, bool localAPIC) {
  return newVM(Platform::System(), memorySize, localAPIC);
}

// Returns a VM with its RAM mapped and one processor created, registers still untouched. localAPIC
// selects the platform's xAPIC emulation; without it the property is left at its default.
base::Result<std::unique_ptr<VM>> newVM(std::shared_ptr<Platform> platform, uint64_t memorySize,
                                        bool localAPIC) {
  if (memorySize == 0) return base::Error::New("memory size must be non-zero");
  std::unique_ptr<VM> vm(new VM(std::move(platform)));
  Platform& p = *vm->platform_;

  if (auto err = p.call<Proc::CreatePartition>(&vm->part)) {
    // A failed call gives no handle worth keeping; null keeps the destructor's Close from deleting
    // a partition that was never made.
    vm->part = nullptr;
    return base::Errorf("create partition: %w", err);
  }
  // From here on a failure closes what was made; Close's own error is dropped.
  auto fail = [&](const char* context, const base::Error& err) {
    (void)vm->Close();
    return base::Errorf(context, err);
  };
  // Properties such as the processor count must be set before SetupPartition, which fixes the
  // partition's configuration.
  if (auto err = p.call<Proc::SetPartitionProperty>(vm->part, kPropertyProcessorCount,
                                                    static_cast<const void*>(&kOne),
                                                    uint32_t{sizeof kOne})) {
    return fail("set processor count: %w", err);
  }
  if (localAPIC) {
    const uint32_t mode = kLocalApicEmulationModeXApic;
    if (auto err = p.call<Proc::SetPartitionProperty>(vm->part, kPropertyLocalApicEmulationMode,
                                                      static_cast<const void*>(&mode),
                                                      uint32_t{sizeof mode})) {
      return fail("set local APIC emulation mode: %w", err);
    }
  }
  if (auto err = p.call<Proc::SetupPartition>(vm->part)) return fail("setup partition: %w", err);

  auto alloc = p.get<Proc::VirtualAlloc>();
  if (!alloc) return fail("allocate guest memory: %w", alloc.error());
  void* block = (*alloc)(nullptr, memorySize, kMemCommit | kMemReserve, kPageExecuteReadWrite);
  if (block == nullptr) return fail("allocate guest memory: %w", lastSystemError());
  // Recorded before the mapping is tried, so that a failure there still frees the block.
  vm->mem = allocation{reinterpret_cast<uintptr_t>(block), memorySize};
  vm->memSize = memorySize;

  if (auto err = p.call<Proc::MapGpaRange>(vm->part, block, vm->memGPA, memorySize,
                                           kMapGPARangeRead | kMapGPARangeWrite |
                                               kMapGPARangeExecute)) {
    return fail("map guest memory: %w", err);
  }
  if (auto err = p.call<Proc::CreateVirtualProcessor>(vm->part, 0u, 0u)) {
    return fail("create virtual processor: %w", err);
  }
  // Set last, so Close deletes the processor only if it was really created.
  vm->vcpuCreated = true;
  return vm;
}

VM::~VM() { (void)Close(); }

// Undoes newVM in reverse and carries on past failures, returning the first error. Released
// handles are cleared, so a second call, such as the destructor's, finds nothing left to do.
base::Error VM::Close() {
  base::Error first;
  auto keep = [&first](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  // The emulator goes before emuContext, which is kept until the handle is destroyed.
  if (emulator != nullptr) {
    keep(platform_->call<Proc::EmulatorDestroyEmulator>(emulator));
    emulator = nullptr;
    emuContext.reset();
  }
  if (part != nullptr && vcpuCreated) {
    (void)platform_->call<Proc::CancelRunVirtualProcessor>(part, 0u, 0u);
    // The cancel before it asks a run still in progress to return before the processor is deleted.
    keep(platform_->call<Proc::DeleteVirtualProcessor>(part, 0u));
    vcpuCreated = false;
  }
  // No copy or request starts from here on; the ones under way end before the
  // RAM and the partition go.
  memUsers_.fetch_or(kMemClosing, std::memory_order_acq_rel);
  // The closing bit is masked out, leaving the number of users. It is never cleared again here, so
  // later copies and requests are refused.
  while ((memUsers_.load(std::memory_order_acquire) & ~kMemClosing) != 0) {
    std::this_thread::yield();
  }
  if (part != nullptr && mem) {
    keep(platform_->call<Proc::UnmapGpaRange>(part, memGPA, memSize));
  }
  if (mem) {
    auto release = platform_->get<Proc::VirtualFree>();
    if (!release) {
      keep(release.error());
    } else if ((*release)(reinterpret_cast<void*>(mem->addr), 0, kMemRelease) == 0) {
      keep(lastSystemError());
    }
    mem.reset();
  }
  if (part != nullptr) {
    keep(platform_->call<Proc::DeletePartition>(part));
    part = nullptr;
  }
  return first;
}

// Gives direct access to the RAM, or an empty span once it is gone. The span is not counted as a
// memUse, so its holder must be done with it before Close runs.
std::span<uint8_t> VM::Memory() {
  if (!mem) return {};
  return std::span<uint8_t>(ram(), memSize);
}

// Copies out of guest memory, with addr used as an offset into the block. The copy belongs to the
// caller and stays valid after Close.
base::Result<std::vector<uint8_t>> VM::ReadIPA(uint64_t addr, size_t size) {
  const memUse use(*this);
  if (!use || !mem) return base::Error::New("guest memory is not mapped");
  // Subtracting instead of adding addr and size avoids an overflow. With memSize 0x1000 and addr
  // 0xFFF one byte is left, so a size of 2 is refused; addr 0x1000 passes with size 0.
  if (addr > memSize || memSize - addr < size) {
    return base::Errorf("read ipa %#x size %d out of range %#x", addr, size, memSize);
  }
  return std::vector<uint8_t>(ram() + addr, ram() + addr + size);
}

base::Error VM::WriteIPA(uint64_t addr, std::span<const uint8_t> data) {
  const memUse use(*this);
  if (!use || !mem) return base::Error::New("guest memory is not mapped");
  if (addr > memSize || memSize - addr < data.size()) {
    return base::Errorf("write ipa %#x size %d out of range %#x", addr, data.size(), memSize);
  }
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(ram() + addr, data.data(), data.size());
  return base::Error();
}

// Writes an identity map of the first count GiB in 2 MiB pages. The top table lies at pagingBase,
// the next level at +0x1000, and one directory per GiB from +0x2000 on. pagingBase must be 4 KiB
// aligned, because the low bits of an entry hold flags.
base::Error VM::setupPageTables(uint64_t pagingBase, uint32_t count) {
  const uint64_t end = pagingBase + uint64_t{count} * 4096 + 0x3000;
  // pagingBase is tested by itself as well, since one near the top of the 64-bit range would wrap
  // end to a small number that passes. For count 4, end lies 0x7000 past pagingBase.
  if (!mem || pagingBase > memSize || end > memSize) {
    return base::Errorf("paging structures require %#x bytes, memory size %#x", end, memSize);
  }
  uint8_t* base = ram();
  std::memset(base + pagingBase, 0, end - pagingBase);
  // The 7 marks an entry present, writable and open to user mode. The processor combines these
  // bits across levels, so the upper tables must grant what the pages are to allow.
  base::PutLE<uint64_t>(base + pagingBase, (pagingBase + 0x1000) | 7);
  for (uint64_t g = 0; g < count; g++) {
    const uint64_t directory = pagingBase + 0x2000 + g * 0x1000;
    base::PutLE<uint64_t>(base + pagingBase + 0x1000 + g * 8, directory | 7);
    for (uint64_t i = 0; i < 512; i++) {
      // 0x87 adds the bit that makes the entry a 2 MiB page instead of a pointer to another table.
      // For g 1 and i 3 the entry is 0x40600087, mapping address 0x40600000 to itself.
      base::PutLE<uint64_t>(base + directory + i * 8, (g << 30) | (i << 21) | 0x87);
    }
  }
  return base::Error();
}

// Puts processor 0 straight into 64-bit mode at entry, with paging on and no real-mode start. The
// four directories identity-map the first 4 GiB, so entry, zeroPage and stack have to lie below
// that to be reachable.
base::Error VM::SetLongMode(uint64_t entry, uint64_t zeroPage, uint64_t stack,
                            uint64_t pagingBase) {
  if (auto err = setupPageTables(pagingBase, 4)) return err;
  static constexpr registerName names[] = {
      kRegisterCr3, kRegisterCr4, kRegisterCr0, kRegisterEfer, kRegisterCs,
      kRegisterDs,  kRegisterEs,  kRegisterFs,  kRegisterGs,   kRegisterSs,
      kRegisterRip, kRegisterRsi, kRegisterRsp, kRegisterRflags,
  };
  registerValue values[std::size(names)] = {};
  // The old values are read because the control registers below are extended by OR and keep the
  // bits already set.
  if (auto err = getVirtualProcessorRegisters(0, names, values)) {
    return base::Errorf("get long-mode registers: %w", err);
  }
  const registerValue code = segment(0x10, 0xA09B);
  const registerValue data = segment(0x18, 0xC093);
  // The order must match names entry for entry, as values are paired by position: values[1], [2]
  // and [3] are CR4, CR0 and EFER. They gain PAE; protection, paging and related bits; and long
  // mode enabled and active. RFLAGS becomes 2, its fixed bit alone, so the guest starts with
  // interrupts off.
  const registerValue set[std::size(names)] = {
      {pagingBase, 0},
      {values[1].Low | 0x20, 0},
      {values[2].Low | 0x80050033, 0},
      {values[3].Low | 0x500, 0},
      code, data, data, data, data, data,
      {entry, 0},
      {zeroPage, 0},
      {stack, 0},
      {2, 0},
  };
  // One call sets the whole list, so paging, long mode and the code segment change together.
  if (auto err = setVirtualProcessorRegisters(0, names, set)) {
    return base::Errorf("set long-mode registers: %w", err);
  }
  return base::Error();
}

// Makes one run of processor 0 and fills exit from the raw context. A non-empty error means exit
// may not have been written.
base::Error VM::runWithCancel(const base::Context& token, runVPExitContext& exitContext,
                              Exit& exit) {
  // The token's end cancels the run from whichever thread ends it; a token
  // that has already ended cancels at once, and the platform keeps that
  // request for the run that follows.
  base::Context::Registration watcher = token.OnDone([this] {
    (void)platform_->call<Proc::CancelRunVirtualProcessor>(part, 0u, 0u);
  });
  // Offered on the running thread just before entry, while the processor is stopped and its
  // registers can be read and written.
  if (pendingExtInt_.load() >= 0) {
    if (auto err = offerExtInt()) {
      watcher.Stop();
      return base::Errorf("deliver 8259 interrupt: %w", err);
    }
  }
  base::Error err = platform_->call<Proc::RunVirtualProcessor>(
      part, 0u, static_cast<void*>(&exitContext), uint32_t{sizeof exitContext});
  watcher.Stop();
  if (err) {
    // A run that fails after the token ended is reported as the token's error, which is the cause
    // the caller knows.
    if (token.Done()) return token.Err();
    return base::Errorf("run virtual processor: %w", err);
  }
  exit = Exit{exitContext.ExitReason, exitContext.VpContext.Rip, exitContext.VpContext.Rflags};
  // Other exits are still returned as results even when the token has ended, so that a real exit
  // is not lost; the cancelled one carries nothing to handle.
  if (token.Done() && exitContext.ExitReason == kExitCanceled) return token.Err();
  return base::Error();
}

base::Error VM::RequestInterrupt(uint32_t vector) {
  return RequestInterruptWithTrigger(vector, false);
}

// Sends a fixed interrupt to the local APIC with physical id 0. The control word holds the type
// from bit 0, the destination mode from bit 8 and the trigger mode from bit 12.
base::Error VM::RequestInterruptWithTrigger(uint32_t vector, bool level) {
  const memUse use(*this);
  if (!use || part == nullptr) return base::Error::New("partition is closed");
  const uint32_t trigger = level ? kInterruptTriggerLevel : kInterruptTriggerEdge;
  const interruptControl control{
      kInterruptTypeFixed | (kInterruptDestinationPhysical << 8) | (uint64_t{trigger} << 12), 0,
      vector};
  return platform_->call<Proc::RequestInterrupt>(part, &control, uint32_t{sizeof control});
}

// Parks the vector for runWithCancel to deliver. There is one slot, so a second request made
// before delivery replaces the first.
base::Error VM::RequestExtInt(uint8_t vector) {
  const memUse use(*this);
  if (!use || part == nullptr) return base::Error::New("partition is closed");
  // Stored before the cancel, so that the run entered after the cancelled one finds the vector.
  pendingExtInt_.store(vector);
  // A halted or running processor would otherwise take it only at its next exit.
  return platform_->call<Proc::CancelRunVirtualProcessor>(part, 0u, 0u);
}

// The processor takes an external interrupt only with interrupts enabled,
// outside an interrupt shadow and with no other delivery under way; until then
// the platform is asked for an exit at the first moment it could.
base::Error VM::offerExtInt() {
  const registerName names[] = {kRegisterRflags, kRegisterInterruptState,
                                kRegisterPendingInterruption};
  registerValue values[std::size(names)]{};
  if (auto err = getVirtualProcessorRegisters(0, names, values)) return err;
  // The values follow names by position: interrupt flag set, no shadow, nothing already pending.
  // If one of these fails, the vector stays parked.
  const bool open = (values[0].Low & kRflagsIF) && !(values[1].Low & kInterruptStateShadow) &&
                    !(values[2].Low & kPendingInterruptionPending);
  if (!open) {
    const registerName notify[] = {kRegisterDeliverabilityNotifications};
    const registerValue window[] = {{kNotifyInterruptWindow, 0}};
    // The window exit brings control back to the caller, and the next runWithCancel tries the
    // offer again.
    return setVirtualProcessorRegisters(0, notify, window);
  }
  // Taking and clearing in one atomic step means a request stored meanwhile is either delivered
  // here or left for the next run, not erased unseen.
  const int vector = pendingExtInt_.exchange(-1);
  if (vector < 0) return base::Error();
  const registerName event[] = {kRegisterPendingEvent};
  // Packs the pending flag, the event type and the vector into the low half; the high half stays
  // zero.
  const registerValue extInt[] = {{kPendingEventPending |
                                       kPendingEventExtInt << kPendingEventTypeShift |
                                       uint64_t(vector) << kPendingEventVectorShift,
                                   0}};
  return setVirtualProcessorRegisters(0, event, extInt);
}

// Fills values in the order of names. Surplus values are left alone, and an empty list succeeds
// without reaching the platform.
base::Error VM::getVirtualProcessorRegisters(uint32_t index, std::span<const registerName> names,
                                             std::span<registerValue> values) {
  if (values.size() < names.size()) return base::Error::New("register values slice too small");
  if (names.empty()) return base::Error();
  return platform_->call<Proc::GetVirtualProcessorRegisters>(
      part, index, names.data(), static_cast<uint32_t>(names.size()), values.data());
}

base::Error VM::setVirtualProcessorRegisters(uint32_t index, std::span<const registerName> names,
                                             std::span<const registerValue> values) {
  // The platform is told just the number of names, so a shorter values span would have it read
  // past the end.
  if (values.size() < names.size()) return base::Error::New("register values slice too small");
  if (names.empty()) return base::Error();
  return platform_->call<Proc::SetVirtualProcessorRegisters>(
      part, index, names.data(), static_cast<uint32_t>(names.size()), values.data());
}

// An empty error means only that the query ran. Whether the address translates is told by
// ResultCode, which callers must check before they use GPA.
base::Result<Translation> VM::translateGVA(uint64_t gva, uint32_t flags) {
  translateGVAResult result{};
  Translation out;
  if (auto err = platform_->call<Proc::TranslateGva>(part, 0u, gva, flags, &result, &out.GPA)) {
    return err;
  }
  out.ResultCode = result.ResultCode;
  return out;
}

}  // namespace whp
