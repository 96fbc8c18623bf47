/*
 * Lets the platform's instruction emulator complete port and memory exits for the guest.
 * EnableEmulation registers a callback table and a context holding the VM and the board; emulateIO
 * and emulateMMIO then pass an exit to the emulator, which calls back for data, registers and
 * translations. Port requests go to the board, memory requests to guest RAM or the board, and the
 * rest to the platform. emuErr links a callback's failure to the emulation call around it.
 */
#include <cstring>
#include <exception>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/le.h"
#include "internal/hv/whp/vm.h"

namespace whp {

// A null platform is refused even when an emulator exists. A second call with another board
// succeeds but changes nothing, so the first board stays in use.
base::Error VM::EnableEmulation(platformDevice* platform) {
  if (platform == nullptr) return base::Error::New("platform device is required");
  if (emulator != nullptr) return base::Error();
  // On the heap, so the address given to the emulator holds from one emulation call to the next.
  emuContext = std::make_unique<emulatorContext>(emulatorContext{this, platform});
  emuCallbacks = emulatorCallbacks{
      sizeof(emulatorCallbacks),     0,
      &emulatorIOCallback,           &emulatorMemoryCallback,
      &emulatorGetRegistersCallback, &emulatorSetRegistersCallback,
      &emulatorTranslateGVACallback,
  };
  emulatorHandle handle = nullptr;
  if (auto err = platform_->call<Proc::EmulatorCreateEmulator>(
          static_cast<const emulatorCallbacks*>(&emuCallbacks), &handle)) {
    // Leaves no context and a null emulator, so a later call can try again from the start.
    emuContext.reset();
    return err;
  }
  emulator = handle;
  return base::Error();
}

// Three results are checked in order: the platform call's error, the error a callback stored, then
// the status word.
base::Error VM::emulateIO(const runVPExitContext& exit) {
  if (emulator == nullptr) return base::Error::New("emulator is not enabled");
  uint32_t status = 0;
  base::Error err = platform_->call<Proc::EmulatorTryIoEmulation>(
      emulator, static_cast<void*>(emuContext.get()), &exit.VpContext,
      &exit.Payload.IoPortAccess, &status);
  // Emptied before any return; otherwise an old callback error would be reported by the next exit.
  base::Error stored = std::exchange(emuErr, base::Error());
  if (err) return err;
  // The device's own error reaches the loop, not the emulator's status.
  if (stored) return stored;
  // Success needs its own bit and no failure bit: status 0x1 passes, while 0, 0x3 and 0x81 come
  // back as errors.
  if ((status & kEmulationSuccessful) && !(status & kEmulationFailureMask)) return base::Error();
  return base::Errorf("WHvEmulatorTryIoEmulation status=%#x", status);
}

base::Error VM::emulateMMIO(const runVPExitContext& exit) {
  if (emulator == nullptr) return base::Error::New("emulator is not enabled");
  uint32_t status = 0;
  base::Error err = platform_->call<Proc::EmulatorTryMmioEmulation>(
      emulator, static_cast<void*>(emuContext.get()), &exit.VpContext,
      &exit.Payload.MemoryAccess, &status);
  base::Error stored = std::exchange(emuErr, base::Error());
  if (err) return err;
  if (stored) return stored;
  if ((status & kEmulationSuccessful) && !(status & kEmulationFailureMask)) return base::Error();
  return base::Errorf("WHvEmulatorTryMmioEmulation status=%#x", status);
}

// The callbacks run inside the emulation calls, on the run loop's task. A
// failure is kept in emuErr for the emulation call to return, and the emulator
// is told E_FAIL.
namespace {

// Overwrites what the slot held, so the last failure within one emulation call is the one
// reported.
hresult failWith(base::Error* slot, base::Error err) {
  *slot = std::move(err);
  return kErrFail;
}

}  // namespace

// Standard exceptions become stored errors here, because one leaving a noexcept function would end
// the process.
hresult VM::emulatorIOCallback(void* context, emulatorIOAccessInfo* request) noexcept {
  auto* ctx = static_cast<emulatorContext*>(context);
  VM* vm = ctx->vm;
  try {
    const unsigned size = request->AccessSize;
    if (size < 1 || size > 4) {
      return failWith(&vm->emuErr, base::Errorf("unsupported IO size %d", size));
    }
    uint8_t bytes[4] = {};
    base::Error err;
    if (request->Direction == kDirectionOut) {
      // Low byte first, so Data 0x11223344 with size 3 sends 44 33 22.
      base::PutLE(bytes, request->Data);
      err = ctx->platform->WriteIO(request->Port, std::span<const uint8_t>(bytes, size));
    } else {
      err = ctx->platform->ReadIO(request->Port, std::span<uint8_t>(bytes, size));
      // The buffer began as zeros, so a 2-byte read of FF FF makes Data 0x0000FFFF whatever it
      // held. On error Data is left alone.
      if (!err) request->Data = base::GetLE<uint32_t>(bytes);
    }
    if (err) return failWith(&vm->emuErr, std::move(err));
    return kOK;
  } catch (const std::exception& e) {
    return failWith(&vm->emuErr, base::Errorf("io callback: %s", e.what()));
  }
}

hresult VM::emulatorMemoryCallback(void* context, emulatorMemoryAccessInfo* request) noexcept {
  auto* ctx = static_cast<emulatorContext*>(context);
  VM* vm = ctx->vm;
  try {
    const unsigned size = request->AccessSize;
    if (size < 1 || size > 8) {
      return failWith(&vm->emuErr, base::Errorf("unsupported MMIO size %d", size));
    }
    const uint64_t gpa = request->GPA;
    const bool write = request->Direction == kDirectionOut;
    // Accesses wholly in RAM come from instructions such as string moves
    // between a device window and RAM.
    if (vm->mem && gpa < vm->memSize && vm->memSize - gpa >= size) {
      // Comparing gpa with memSize first keeps the subtraction from wrapping. With 0x100000 bytes
      // of RAM, 8 bytes at 0xFFFF8 are copied here; at 0xFFFFC just 4 remain, so the board gets
      // the whole access.
      if (write) {
        std::memcpy(vm->ram() + gpa, request->Data, size);
      } else {
        std::memcpy(request->Data, vm->ram() + gpa, size);
      }
      return kOK;
    }
    base::Error err =
        write ? ctx->platform->WriteMMIO(gpa, std::span<const uint8_t>(request->Data, size))
              : ctx->platform->ReadMMIO(gpa, std::span<uint8_t>(request->Data, size));
    if (err) return failWith(&vm->emuErr, std::move(err));
    return kOK;
  } catch (const std::exception& e) {
    return failWith(&vm->emuErr, base::Errorf("memory callback: %s", e.what()));
  }
}

// Works on virtual processor 0, as does the set callback.
hresult VM::emulatorGetRegistersCallback(void* context, const registerName* names, uint32_t count,
                                         registerValue* values) noexcept {
  VM* vm = static_cast<emulatorContext*>(context)->vm;
  try {
    if (auto err = vm->getVirtualProcessorRegisters(0, std::span<const registerName>(names, count),
                                                    std::span<registerValue>(values, count))) {
      return failWith(&vm->emuErr, std::move(err));
    }
    return kOK;
  } catch (const std::exception& e) {
    return failWith(&vm->emuErr, base::Errorf("get registers callback: %s", e.what()));
  }
}

hresult VM::emulatorSetRegistersCallback(void* context, const registerName* names, uint32_t count,
                                         const registerValue* values) noexcept {
  VM* vm = static_cast<emulatorContext*>(context)->vm;
  try {
    if (auto err = vm->setVirtualProcessorRegisters(
            0, std::span<const registerName>(names, count),
            std::span<const registerValue>(values, count))) {
      return failWith(&vm->emuErr, std::move(err));
    }
    return kOK;
  } catch (const std::exception& e) {
    return failWith(&vm->emuErr, base::Errorf("set registers callback: %s", e.what()));
  }
}

// Keeps two outcomes apart: a failed platform call returns E_FAIL, whereas a missing page or
// denied access arrives in resultCode with kOK. On failure resultCode is not written.
hresult VM::emulatorTranslateGVACallback(void* context, uint64_t gva, uint32_t flags,
                                         uint32_t* resultCode, uint64_t* gpa) noexcept {
  VM* vm = static_cast<emulatorContext*>(context)->vm;
  try {
    translateGVAResult result{};
    if (auto err = vm->platform_->call<Proc::TranslateGva>(vm->part, 0u, gva, flags, &result, gpa)) {
      return failWith(&vm->emuErr, std::move(err));
    }
    *resultCode = result.ResultCode;
    return kOK;
  } catch (const std::exception& e) {
    return failWith(&vm->emuErr, base::Errorf("translate callback: %s", e.what()));
  }
}

}  // namespace whp
