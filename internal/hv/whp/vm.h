// One hypervisor partition with exactly one virtual processor and one flat block
// of guest RAM at guest-physical address 0, over the platform's procedures.
//
// One task runs the processor (runWithCancel, the emulation calls and, through
// them, the emulator callbacks); the board's and the devices' tasks may inject
// interrupts and use the guest-memory operations concurrently. The VM keeps no
// lock: its fields change only while it is made, when emulation is enabled, and
// in Close, which its owner calls after the run loop has returned; the waiting
// 8259 vector is atomic. A device task may still be copying, or a timer task
// requesting an interrupt, when Close comes: both count themselves in and out,
// and the RAM and the partition are released only after the last one, while
// one that starts later fails without touching either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hv/whp/abi.h"
#include "internal/hv/whp/emulator.h"
#include "internal/hv/whp/interrupt_sink.h"
#include "internal/hv/whp/platform.h"
#include "internal/virtio/guest_memory.h"

namespace whp {

// 512 MiB, for a request that gives no memory size.
inline constexpr uint64_t kDefaultMemorySize = 0x20000000;

// The support probe: no error when the hypervisor is present.
base::Error Supports();
base::Error Supports(Platform& platform);

// The rate of a guest's time-stamp counter in hertz, as the platform tells
// it; an error when it cannot (a platform that does not know the capability,
// or one that answers 0).
base::Result<uint64_t> PlatformCounterFrequency(Platform& platform);
// The host's time-stamp counter against its monotonic clock, measured once per
// process (about 50 ms the first time).
uint64_t MeasuredCounterFrequency();
// The platform's answer, else the measured rate.
uint64_t CounterFrequency(Platform& platform);

// "MemoryAccess", "X64Halt", ..., or "Unknown(%d)".
std::string reasonText(uint32_t reason);

// Guest RAM on the host.
struct allocation {
  uintptr_t addr = 0;
  uint64_t size = 0;
};

// One run's result: the exit reason and the processor's state at the exit.
struct Exit {
  uint32_t Reason = kExitNone;
  uint64_t RIP = 0;
  uint64_t RFLAGS = 0;
};

struct Translation {
  uint32_t ResultCode = 0;
  uint64_t GPA = 0;
};

class VM;

// A partition with processor count 1, xAPIC emulation when localAPIC is set,
// memorySize bytes of RAM mapped at 0 and virtual processor 0; whole or not at
// all.
base::Result<std::unique_ptr<VM>> newVM(uint64_t memorySize, bool localAPIC);
base::Result<std::unique_ptr<VM>> newVM(std::shared_ptr<Platform> platform, uint64_t memorySize,
                                        bool localAPIC);

class VM final : public virtio::GuestMemory, public interruptSink {
 public:
  ~VM() override;
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // Releases everything in a fixed order, each step whatever the earlier ones
  // returned; the first error met is returned. A second Close does nothing.
  base::Error Close();

  // All of guest RAM, empty once it is released.
  std::span<uint8_t> Memory();

  base::Result<std::vector<uint8_t>> ReadIPA(uint64_t addr, size_t size) override;
  base::Error WriteIPA(uint64_t addr, std::span<const uint8_t> data) override;

  // Identity tables at pagingBase mapping the first count GiB with 2 MiB pages.
  base::Error setupPageTables(uint64_t pagingBase, uint32_t count);
  // Page tables for 4 GiB and the 64-bit start state of processor 0.
  base::Error SetLongMode(uint64_t entry, uint64_t zeroPage, uint64_t stack, uint64_t pagingBase);

  // One run of processor 0 into exitContext; a run the token cancels is
  // reported with the token's error. On success, and on a cancelled run that
  // ended with reason Canceled, exit holds the processor's state.
  base::Error runWithCancel(const base::Context& token, runVPExitContext& exitContext, Exit& exit);

  // A fixed, physically addressed interrupt for processor 0, edge-triggered or
  // level-triggered; safe while the processor runs and against Close.
  base::Error RequestInterrupt(uint32_t vector);
  base::Error RequestInterruptWithTrigger(uint32_t vector, bool level) override;
  // Held until the processor can take it, and given at the start of a run
  // (the running one is cancelled so that the next run begins at once). A
  // second one before the first is taken replaces it, as a later edge would
  // win at the 8259's output.
  base::Error RequestExtInt(uint8_t vector) override;

  base::Error getVirtualProcessorRegisters(uint32_t index, std::span<const registerName> names,
                                           std::span<registerValue> values);
  base::Error setVirtualProcessorRegisters(uint32_t index, std::span<const registerName> names,
                                           std::span<const registerValue> values);
  base::Result<Translation> translateGVA(uint64_t gva, uint32_t flags);

  // Creates the instruction emulator once; later calls keep the first board.
  base::Error EnableEmulation(platformDevice* platform);
  // Complete one port-access or memory-access exit of the last run.
  base::Error emulateIO(const runVPExitContext& exit);
  base::Error emulateMMIO(const runVPExitContext& exit);

 private:
  friend base::Result<std::unique_ptr<VM>> newVM(std::shared_ptr<Platform>, uint64_t, bool);
  explicit VM(std::shared_ptr<Platform> platform) : platform_(std::move(platform)) {}

  static hresult emulatorIOCallback(void* context, emulatorIOAccessInfo* request) noexcept;
  static hresult emulatorMemoryCallback(void* context, emulatorMemoryAccessInfo* request) noexcept;
  static hresult emulatorGetRegistersCallback(void* context, const registerName* names,
                                              uint32_t count, registerValue* values) noexcept;
  static hresult emulatorSetRegistersCallback(void* context, const registerName* names,
                                              uint32_t count, const registerValue* values) noexcept;
  static hresult emulatorTranslateGVACallback(void* context, uint64_t gva, uint32_t flags,
                                              uint32_t* resultCode, uint64_t* gpa) noexcept;
  uint8_t* ram() { return reinterpret_cast<uint8_t*>(mem->addr); }
  class memUse;
  base::Error offerExtInt();

  std::shared_ptr<Platform> platform_;
  partitionHandle part = nullptr;
  std::optional<allocation> mem;
  uint64_t memGPA = 0;
  uint64_t memSize = 0;
  bool vcpuCreated = false;
  emulatorHandle emulator = nullptr;
  emulatorCallbacks emuCallbacks{};
  std::unique_ptr<emulatorContext> emuContext;
  base::Error emuErr;
  std::atomic<int> pendingExtInt_{-1};
  // Guest-memory copies and interrupt requests under way, with kMemClosing set
  // once Close has begun.
  static constexpr uint64_t kMemClosing = uint64_t{1} << 63;
  std::atomic<uint64_t> memUsers_{0};
};

}  // namespace whp
