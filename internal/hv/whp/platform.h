// The platform's 21 procedures, each looked up by name on its first use (its
// library loaded on the first use of any of its procedures). A lookup that
// fails is tried again on the next use; one that succeeds is kept.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hv/whp/abi.h"
#include "internal/hv/whp/library.h"

namespace whp {

// The procedures: enumerator, exported name (its type is the name with Fn
// appended, from abi.h) and the library it is loaded from. The loader and the
// Windows build's check against the platform's own declarations read it.
#define QZVM_WHP_PROCEDURES(X)                                                  \
  X(GetCapability, WHvGetCapability, platform)                                  \
  X(CreatePartition, WHvCreatePartition, platform)                              \
  X(SetPartitionProperty, WHvSetPartitionProperty, platform)                    \
  X(SetupPartition, WHvSetupPartition, platform)                                \
  X(DeletePartition, WHvDeletePartition, platform)                              \
  X(MapGpaRange, WHvMapGpaRange, platform)                                      \
  X(UnmapGpaRange, WHvUnmapGpaRange, platform)                                  \
  X(CreateVirtualProcessor, WHvCreateVirtualProcessor, platform)                \
  X(DeleteVirtualProcessor, WHvDeleteVirtualProcessor, platform)                \
  X(RunVirtualProcessor, WHvRunVirtualProcessor, platform)                      \
  X(CancelRunVirtualProcessor, WHvCancelRunVirtualProcessor, platform)          \
  X(GetVirtualProcessorRegisters, WHvGetVirtualProcessorRegisters, platform)    \
  X(SetVirtualProcessorRegisters, WHvSetVirtualProcessorRegisters, platform)    \
  X(RequestInterrupt, WHvRequestInterrupt, platform)                            \
  X(TranslateGva, WHvTranslateGva, platform)                                    \
  X(EmulatorCreateEmulator, WHvEmulatorCreateEmulator, emulation)               \
  X(EmulatorDestroyEmulator, WHvEmulatorDestroyEmulator, emulation)             \
  X(EmulatorTryIoEmulation, WHvEmulatorTryIoEmulation, emulation)               \
  X(EmulatorTryMmioEmulation, WHvEmulatorTryMmioEmulation, emulation)           \
  X(VirtualAlloc, VirtualAlloc, kernel)                                         \
  X(VirtualFree, VirtualFree, kernel)

enum class Proc {
#define QZVM_WHP_ENUMERATOR(proc, name, library) proc,
  QZVM_WHP_PROCEDURES(QZVM_WHP_ENUMERATOR)
#undef QZVM_WHP_ENUMERATOR
};
inline constexpr size_t kProcCount = 21;

template <Proc P> struct procType;
#define QZVM_WHP_PROC_TYPE(proc, name, library) \
  template <> struct procType<Proc::proc> { using type = name##Fn; };
QZVM_WHP_PROCEDURES(QZVM_WHP_PROC_TYPE)
#undef QZVM_WHP_PROC_TYPE

// The error convention of every HRESULT procedure: a value with the top bit of
// its low 32 bits set is "HRESULT 0x%08x: %s", any other value is success.
base::Error callHRESULT(hresult hr);

// The thread's last system error as text, for the procedures that report
// failure by a zero result.
base::Error lastSystemError();

class Platform {
 public:
  explicit Platform(LibraryFiles files) : files_(std::move(files)) {}
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The host's own platform, shared by every VM of the process.
  static std::shared_ptr<Platform> System();

  base::Result<void*> find(Proc p);

  template <Proc P>
  base::Result<typename procType<P>::type*> get() {
    auto address = find(P);
    if (!address) return address.error();
    return reinterpret_cast<typename procType<P>::type*>(*address);
  }

  // Calls an HRESULT procedure: the loader's error when it cannot be found, else
  // its result under the error convention.
  template <Proc P, class... A>
  base::Error call(A... args) {
    auto fn = get<P>();
    if (!fn) return fn.error();
    return callHRESULT((*fn)(args...));
  }

 private:
  base::Result<Library*> library(size_t index);

  LibraryFiles files_;
  std::mutex mu_;
  std::array<std::unique_ptr<Library>, 3> libraries_;
  std::array<std::atomic<void*>, kProcCount> procs_{};
};

}  // namespace whp
