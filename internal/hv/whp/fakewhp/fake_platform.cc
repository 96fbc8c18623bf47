/*
 * Exports the hypervisor, emulator and memory procedures as plain C symbols, all working on one
 * process-wide state that a test scripts and inspects. A call takes state.mu, logs itself through
 * record, and only when no queued failure comes back goes on to its own effect, which is often
 * none. Runs deliver queued exits first, then generated ones, and otherwise sleep until a cancel.
 * Memory from VirtualAlloc doubles as guest RAM, which the built-in address translation reads
 * together with the stored registers. Hooks supplied by a test run with the lock released, because
 * they may call back into these procedures.
 */
#include "internal/hv/whp/fakewhp/fake_platform.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

// C linkage keeps the names unmangled, so dlsym finds them as written; default visibility keeps
// them exported even in a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace whp;

namespace {

whpfake::State state;
std::map<void*, size_t> blocks;  // VirtualAlloc's blocks, under state.mu
// Only the addresses of the two tokens matter: they serve as non-null handles, and no procedure
// here reads through a handle or compares it.
int partitionToken;
int emulatorToken;
// Copy of the table from the last successful WHvEmulatorCreateEmulator, guarded by state.mu.
emulatorCallbacks callbacks;

// Zero prints as "0" without the prefix, which matters when a test compares log lines. The longest
// value takes 18 characters and the terminator, so the buffer has room.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

// Records the call and returns the next queued result; state.mu must be held.
hresult record(const std::string& name, const std::string& args = "") {
  // Logged before the result is looked up, so a call that is told to fail still shows in the log.
  state.calls.push_back(args.empty() ? name : name + " " + args);
  auto it = state.results.find(name);
  // With one failure queued for a name, the first call returns it and the second finds the queue
  // empty and succeeds.
  if (it == state.results.end() || it->second.empty()) return kOK;
  hresult hr = it->second.front();
  it->second.pop_front();
  return hr;
}

// The platform moves register values with aligned 16-byte loads and stores:
// where it would fault, the fake fails.
bool platformAligned(const void* values) {
  // The callers check this after record, so a misaligned call is logged and also uses up a queued
  // result.
  return reinterpret_cast<uintptr_t>(values) % 16 == 0;
}

// The platform's translation: a walk of the guest's four-level tables from
// Cr3 through guest RAM, where 1 GiB and 2 MiB pages end it early. state.mu
// must be held.
translateGVAResult walkPageTables(uint64_t gva, uint32_t flags, uint64_t* gpa) {
  constexpr uint64_t kPresent = 1, kWritable = 2, kLargePage = 0x80;
  constexpr uint64_t kFrame = 0x000FFFFFFFFFF000;
  // The mask keeps bits 12 to 51, dropping the flag bits below the table's address and the bits
  // above it.
  uint64_t table = state.registers[kRegisterCr3].Low & kFrame;
  for (int level = 3; level >= 0; level--) {
    // Levels 3 to 0 give shifts 39, 30, 21 and 12, each selecting nine bits. For gva 0x40201000
    // the indexes are 0, 1, 1 and 1.
    const int shift = 12 + 9 * level;
    const uint64_t at = table + ((gva >> shift) & 0x1FF) * 8;
    // Guest addresses are offsets into state.ram. The whole 8-byte entry must fit, so a table
    // outside RAM reads as not present instead of touching host memory beyond the block.
    if (state.ram == nullptr || at + 8 > state.ramSize) return {kTranslatePageNotPresent, 0};
    uint64_t entry;
    std::memcpy(&entry, state.ram + at, sizeof entry);
    if (!(entry & kPresent)) return {kTranslatePageNotPresent, 0};
    // Checked at every level, so one read-only entry anywhere on the path refuses the write, even
    // if the final page is writable.
    if ((flags & kTranslateValidateWrite) && !(entry & kWritable)) {
      return {kTranslatePrivilegeViolation, 0};
    }
    // The large-page bit counts only at levels 2 and 1; at level 0 the entry always names the
    // page.
    if (level == 0 || ((level == 1 || level == 2) && (entry & kLargePage))) {
      // The offset covers all bits below the page size. At level 1 it is 0x1FFFFF, so entry
      // 0x600083 and gva 0x212345 give 0x600000 | 0x12345 = 0x612345.
      const uint64_t offset = (uint64_t{1} << shift) - 1;
      *gpa = (entry & kFrame & ~offset) | (gva & offset);
      return {kTranslateSuccess, 0};
    }
    table = entry & kFrame;
  }
  return {kTranslatePageNotPresent, 0};
}

}  // namespace

// Hands out the state without locking; callers must hold mu for direct access while other threads
// run, or use State's own locking methods.
FAKE_EXPORT whpfake::State* fakeState() { return &state; }

FAKE_EXPORT hresult WHvGetCapability(uint32_t code, void* buffer, uint32_t size,
                                     uint32_t* written) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (hresult hr = record("WHvGetCapability", hex(code) + " " + std::to_string(size)); failed(hr)) {
    return hr;
  }
  // As strict as the platform's documentation allows it to be.
  if (size < sizeof(capability)) return kErrInsufficientBuffer;
  switch (code) {
    case kCapabilityHypervisorPresent:
      // The reported length comes from the state, not from the field's size, so a test can choose
      // what the caller is told.
      static_cast<capability*>(buffer)->HypervisorPresent = state.hypervisorPresent;
      *written = state.capabilityWritten;
      return kOK;
    case kCapabilityProcessorClockFrequency:
      static_cast<capability*>(buffer)->ProcessorClockFrequency = state.clockFrequency;
      *written = 8;
      return kOK;
    default:
      return kErrUnknownCapability;
  }
}

FAKE_EXPORT hresult WHvCreatePartition(partitionHandle* partition) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (hresult hr = record("WHvCreatePartition"); failed(hr)) return hr;
  *partition = &partitionToken;
  return kOK;
}

FAKE_EXPORT hresult WHvSetPartitionProperty(partitionHandle, uint32_t code, const void* buffer,
                                            uint32_t size) {
  std::lock_guard<std::mutex> lock(state.mu);
  // Just the first four bytes are logged, whatever the property's width; a shorter buffer is
  // logged as 0 rather than read past its end.
  uint32_t value = size >= 4 ? *static_cast<const uint32_t*>(buffer) : 0;
  return record("WHvSetPartitionProperty", hex(code) + " " + std::to_string(value));
}

FAKE_EXPORT hresult WHvSetupPartition(partitionHandle) {
  std::lock_guard<std::mutex> lock(state.mu);
  return record("WHvSetupPartition");
}

FAKE_EXPORT hresult WHvDeletePartition(partitionHandle) {
  std::lock_guard<std::mutex> lock(state.mu);
  return record("WHvDeletePartition");
}

FAKE_EXPORT hresult WHvMapGpaRange(partitionHandle, void*, uint64_t gpa, uint64_t size,
                                   uint32_t flags) {
  std::lock_guard<std::mutex> lock(state.mu);
  // No mapping is kept: the page walk reads state.ram directly, with guest address 0 at the start
  // of the block.
  return record("WHvMapGpaRange", hex(gpa) + " " + hex(size) + " " + hex(flags));
}

FAKE_EXPORT hresult WHvUnmapGpaRange(partitionHandle, uint64_t gpa, uint64_t size) {
  std::lock_guard<std::mutex> lock(state.mu);
  return record("WHvUnmapGpaRange", hex(gpa) + " " + hex(size));
}

FAKE_EXPORT hresult WHvCreateVirtualProcessor(partitionHandle, uint32_t index, uint32_t flags) {
  std::lock_guard<std::mutex> lock(state.mu);
  return record("WHvCreateVirtualProcessor", std::to_string(index) + " " + std::to_string(flags));
}

FAKE_EXPORT hresult WHvDeleteVirtualProcessor(partitionHandle, uint32_t index) {
  std::lock_guard<std::mutex> lock(state.mu);
  return record("WHvDeleteVirtualProcessor", std::to_string(index));
}

FAKE_EXPORT hresult WHvRunVirtualProcessor(partitionHandle, uint32_t, void* exitContext,
                                           uint32_t size) {
  std::unique_lock<std::mutex> lock(state.mu);
  if (hresult hr = record("WHvRunVirtualProcessor"); failed(hr)) return hr;
  if (size < sizeof(runVPExitContext)) return kErrInsufficientBuffer;
  auto* out = static_cast<runVPExitContext*>(exitContext);
  // A pending cancel goes ahead of queued exits, which stay in place for the following run.
  if (!state.cancelPending && !state.exits.empty()) {
    *out = state.exits.front();
    state.exits.pop_front();
    return kOK;
  }
  if (!state.cancelPending && state.nextExit) {
    // The function is copied so that it survives a test replacing it or calling reset while it
    // runs unlocked.
    auto next = state.nextExit;
    lock.unlock();
    runVPExitContext generated{};
    const bool got = next(generated);
    // A cancel may have arrived meanwhile. If an exit was generated it is still delivered, and the
    // cancel stays pending for the next run.
    lock.lock();
    if (got) {
      *out = generated;
      return kOK;
    }
  }
  // Set under the lock before notifying, so waitRunning cannot miss the change; it shares this
  // condition variable with the cancel.
  state.running = true;
  state.changed.notify_all();
  // The wait releases state.mu, letting a cancel in. With a cancel already pending the predicate
  // holds at once and the run does not sleep.
  state.changed.wait(lock, [] { return state.cancelPending; });
  state.running = false;
  // One run consumes the flag, so several cancels before it count as one.
  state.cancelPending = false;
  *out = runVPExitContext{};
  out->ExitReason = kExitCanceled;
  return kOK;
}

FAKE_EXPORT hresult WHvCancelRunVirtualProcessor(partitionHandle, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (hresult hr = record("WHvCancelRunVirtualProcessor"); failed(hr)) return hr;
  // Kept as a flag, so a cancel issued while no run is active ends the next run instead of being
  // lost.
  state.cancelPending = true;
  state.changed.notify_all();
  return kOK;
}

FAKE_EXPORT hresult WHvGetVirtualProcessorRegisters(partitionHandle, uint32_t,
                                                    const registerName* names, uint32_t count,
                                                    registerValue* values) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (hresult hr = record("WHvGetVirtualProcessorRegisters", std::to_string(count)); failed(hr)) {
    return hr;
  }
  if (!platformAligned(values)) return kErrPointer;
  // A register never set gets a value-initialised entry on its first read, so reading also adds it
  // to the map.
  for (uint32_t i = 0; i < count; i++) values[i] = state.registers[names[i]];
  return kOK;
}

FAKE_EXPORT hresult WHvSetVirtualProcessorRegisters(partitionHandle, uint32_t,
                                                    const registerName* names, uint32_t count,
                                                    const registerValue* values) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (hresult hr = record("WHvSetVirtualProcessorRegisters", std::to_string(count)); failed(hr)) {
    return hr;
  }
  if (!platformAligned(values)) return kErrPointer;
  // When a name occurs twice in one call, the later value wins.
  for (uint32_t i = 0; i < count; i++) state.registers[names[i]] = values[i];
  return kOK;
}

FAKE_EXPORT hresult WHvRequestInterrupt(partitionHandle, const interruptControl* control,
                                        uint32_t size) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (hresult hr = record("WHvRequestInterrupt", std::to_string(size)); failed(hr)) return hr;
  state.interrupts.push_back(*control);
  return kOK;
}

FAKE_EXPORT hresult WHvTranslateGva(partitionHandle, uint32_t, uint64_t gva, uint32_t flags,
                                    translateGVAResult* result, uint64_t* gpa) {
  std::unique_lock<std::mutex> lock(state.mu);
  if (hresult hr = record("WHvTranslateGva", hex(gva)); failed(hr)) return hr;
  // Copied before unlocking, as in the run; a test's function then decides both the result and the
  // return value.
  if (auto translate = state.translate) {
    lock.unlock();
    return translate(gva, flags, result, gpa);
  }
  *result = walkPageTables(gva, flags, gpa);
  // A failed translation still returns success here: the outcome is in result, and gpa is written
  // only when the walk succeeds.
  return kOK;
}

FAKE_EXPORT hresult WHvEmulatorCreateEmulator(const emulatorCallbacks* table,
                                              emulatorHandle* emulator) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (hresult hr = record("WHvEmulatorCreateEmulator", std::to_string(table->Size)); failed(hr)) {
    return hr;
  }
  // The table is copied whole, so later emulation calls do not depend on the caller keeping its
  // own.
  callbacks = *table;
  *emulator = &emulatorToken;
  return kOK;
}

FAKE_EXPORT hresult WHvEmulatorDestroyEmulator(emulatorHandle) {
  std::lock_guard<std::mutex> lock(state.mu);
  return record("WHvEmulatorDestroyEmulator");
}

namespace {

// The callbacks call back into the program, which may call the platform: the
// test's emulator runs without the lock.
hresult tryEmulation(const char* name, void* context, const vpExitContext* vp,
                     uint32_t* status) {
  std::unique_lock<std::mutex> lock(state.mu);
  if (hresult hr = record(name); failed(hr)) return hr;
  // Both are copied while the lock is held, since either could be replaced once it is released.
  auto emulate = state.emulate;
  emulatorCallbacks table = callbacks;
  lock.unlock();
  // Steps back from the VpContext member to the exit holding it, giving the test the payload too.
  // This requires vp to point into a complete runVPExitContext, not to a separate copy of the
  // member.
  const auto* exit = reinterpret_cast<const runVPExitContext*>(
      reinterpret_cast<const uint8_t*>(vp) - offsetof(runVPExitContext, VpContext));
  *status = emulate ? emulate(context, table, *exit) : kEmulationSuccessful;
  return kOK;
}

}  // namespace

FAKE_EXPORT hresult WHvEmulatorTryIoEmulation(emulatorHandle, void* context,
                                              const vpExitContext* vp,
                                              const x64IOPortAccessContext*, uint32_t* status) {
  return tryEmulation("WHvEmulatorTryIoEmulation", context, vp, status);
}

FAKE_EXPORT hresult WHvEmulatorTryMmioEmulation(emulatorHandle, void* context,
                                                const vpExitContext* vp,
                                                const memoryAccessContext*, uint32_t* status) {
  return tryEmulation("WHvEmulatorTryMmioEmulation", context, vp, status);
}

FAKE_EXPORT void* VirtualAlloc(void*, size_t size, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> lock(state.mu);
  record("VirtualAlloc", hex(size));
  // The call is already logged, and ram and the block list stay as they were.
  if (state.allocFails) {
    errno = state.allocErrno;
    return nullptr;
  }
  // Anonymous memory starts zeroed, so page-table entries nobody has written read as not present.
  // The requested address and protection are ignored.
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // The size is kept because munmap needs it, and VirtualFree ignores the size it is passed.
  blocks[block] = size;
  state.ram = static_cast<uint8_t*>(block);
  state.ramSize = size;
  return block;
}

FAKE_EXPORT int32_t VirtualFree(void* address, size_t, uint32_t) {
  std::lock_guard<std::mutex> lock(state.mu);
  record("VirtualFree");
  auto it = blocks.find(address);
  // Covers null, foreign addresses and a second free of the same block.
  if (it == blocks.end()) {
    errno = EINVAL;
    return 0;
  }
  munmap(it->first, it->second);
  // Freeing an older block leaves ram alone, since it follows the most recent allocation.
  if (state.ram == it->first) {
    state.ram = nullptr;
    state.ramSize = 0;
  }
  blocks.erase(it);
  // The scripted failure comes after the block is really released, so trying again with the same
  // address gives EINVAL.
  if (state.freeFails) {
    errno = EFAULT;
    return 0;
  }
  return 1;
}

// Callers reach these procedures through pointers cast from dlsym, which the compiler cannot
// check; these asserts stop the build if a signature drifts from its declared type.
static_assert(std::is_same_v<decltype(WHvGetCapability), WHvGetCapabilityFn>);
static_assert(std::is_same_v<decltype(WHvRunVirtualProcessor), WHvRunVirtualProcessorFn>);
static_assert(std::is_same_v<decltype(WHvEmulatorTryIoEmulation), WHvEmulatorTryIoEmulationFn>);
static_assert(std::is_same_v<decltype(VirtualAlloc), VirtualAllocFn>);
static_assert(std::is_same_v<decltype(VirtualFree), VirtualFreeFn>);
