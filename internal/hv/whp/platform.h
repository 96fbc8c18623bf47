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

enum class Proc {
  GetCapability,
  CreatePartition,
  SetPartitionProperty,
  SetupPartition,
  DeletePartition,
  MapGpaRange,
  UnmapGpaRange,
  CreateVirtualProcessor,
  DeleteVirtualProcessor,
  RunVirtualProcessor,
  CancelRunVirtualProcessor,
  GetVirtualProcessorRegisters,
  SetVirtualProcessorRegisters,
  RequestInterrupt,
  TranslateGva,
  EmulatorCreateEmulator,
  EmulatorDestroyEmulator,
  EmulatorTryIoEmulation,
  EmulatorTryMmioEmulation,
  VirtualAlloc,
  VirtualFree,
};
inline constexpr size_t kProcCount = 21;

template <Proc P> struct procType;
template <> struct procType<Proc::GetCapability> { using type = WHvGetCapabilityFn; };
template <> struct procType<Proc::CreatePartition> { using type = WHvCreatePartitionFn; };
template <> struct procType<Proc::SetPartitionProperty> { using type = WHvSetPartitionPropertyFn; };
template <> struct procType<Proc::SetupPartition> { using type = WHvSetupPartitionFn; };
template <> struct procType<Proc::DeletePartition> { using type = WHvDeletePartitionFn; };
template <> struct procType<Proc::MapGpaRange> { using type = WHvMapGpaRangeFn; };
template <> struct procType<Proc::UnmapGpaRange> { using type = WHvUnmapGpaRangeFn; };
template <> struct procType<Proc::CreateVirtualProcessor> { using type = WHvCreateVirtualProcessorFn; };
template <> struct procType<Proc::DeleteVirtualProcessor> { using type = WHvDeleteVirtualProcessorFn; };
template <> struct procType<Proc::RunVirtualProcessor> { using type = WHvRunVirtualProcessorFn; };
template <> struct procType<Proc::CancelRunVirtualProcessor> { using type = WHvCancelRunVirtualProcessorFn; };
template <> struct procType<Proc::GetVirtualProcessorRegisters> { using type = WHvGetVirtualProcessorRegistersFn; };
template <> struct procType<Proc::SetVirtualProcessorRegisters> { using type = WHvSetVirtualProcessorRegistersFn; };
template <> struct procType<Proc::RequestInterrupt> { using type = WHvRequestInterruptFn; };
template <> struct procType<Proc::TranslateGva> { using type = WHvTranslateGvaFn; };
template <> struct procType<Proc::EmulatorCreateEmulator> { using type = WHvEmulatorCreateEmulatorFn; };
template <> struct procType<Proc::EmulatorDestroyEmulator> { using type = WHvEmulatorDestroyEmulatorFn; };
template <> struct procType<Proc::EmulatorTryIoEmulation> { using type = WHvEmulatorTryIoEmulationFn; };
template <> struct procType<Proc::EmulatorTryMmioEmulation> { using type = WHvEmulatorTryMmioEmulationFn; };
template <> struct procType<Proc::VirtualAlloc> { using type = VirtualAllocFn; };
template <> struct procType<Proc::VirtualFree> { using type = VirtualFreeFn; };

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
