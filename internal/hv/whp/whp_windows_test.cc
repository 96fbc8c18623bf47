#include <windows.h>

#include <gtest/gtest.h>
#include <winhvemulation.h>
#include <winhvplatform.h>

#include <cstddef>

#include "internal/hv/whp/abi.h"
#include "internal/hv/whp/vm.h"

namespace whp {
namespace {

// Our layouts against the platform's own declarations.
static_assert(sizeof(runVPExitContext) == sizeof(WHV_RUN_VP_EXIT_CONTEXT));
static_assert(offsetof(runVPExitContext, VpContext) == offsetof(WHV_RUN_VP_EXIT_CONTEXT, VpContext));
static_assert(offsetof(runVPExitContext, Payload) ==
              offsetof(WHV_RUN_VP_EXIT_CONTEXT, MemoryAccess));
static_assert(offsetof(vpExitContext, Cs) == offsetof(WHV_VP_EXIT_CONTEXT, Cs));
static_assert(offsetof(vpExitContext, Rip) == offsetof(WHV_VP_EXIT_CONTEXT, Rip));
static_assert(offsetof(memoryAccessContext, InstructionBytes) ==
              offsetof(WHV_MEMORY_ACCESS_CONTEXT, InstructionBytes));
static_assert(offsetof(memoryAccessContext, GPA) == offsetof(WHV_MEMORY_ACCESS_CONTEXT, Gpa));
static_assert(offsetof(memoryAccessContext, GVA) == offsetof(WHV_MEMORY_ACCESS_CONTEXT, Gva));
static_assert(offsetof(x64IOPortAccessContext, Port) ==
              offsetof(WHV_X64_IO_PORT_ACCESS_CONTEXT, PortNumber));
static_assert(offsetof(x64IOPortAccessContext, Es) ==
              offsetof(WHV_X64_IO_PORT_ACCESS_CONTEXT, Es));
static_assert(sizeof(x64IOPortAccessContext) == sizeof(WHV_X64_IO_PORT_ACCESS_CONTEXT));
static_assert(offsetof(interruptControl, Vector) == offsetof(WHV_INTERRUPT_CONTROL, Vector));
static_assert(sizeof(emulatorCallbacks) == sizeof(WHV_EMULATOR_CALLBACKS));
static_assert(offsetof(emulatorCallbacks, TranslateGVAPage) ==
              offsetof(WHV_EMULATOR_CALLBACKS, WHvEmulatorTranslateGvaPage));
static_assert(offsetof(emulatorIOAccessInfo, Data) == offsetof(WHV_EMULATOR_IO_ACCESS_INFO, Data));
static_assert(sizeof(emulatorIOAccessInfo) == sizeof(WHV_EMULATOR_IO_ACCESS_INFO));
static_assert(offsetof(emulatorMemoryAccessInfo, Data) ==
              offsetof(WHV_EMULATOR_MEMORY_ACCESS_INFO, Data));
static_assert(sizeof(emulatorMemoryAccessInfo) == sizeof(WHV_EMULATOR_MEMORY_ACCESS_INFO));
static_assert(kRegisterEfer == WHvX64RegisterEfer && kRegisterCs == WHvX64RegisterCs &&
              kRegisterGdtr == WHvX64RegisterGdtr && kRegisterCr8 == WHvX64RegisterCr8 &&
              kRegisterApicBase == WHvX64RegisterApicBase);
static_assert(kPropertyProcessorCount == WHvPartitionPropertyCodeProcessorCount &&
              kPropertyLocalApicEmulationMode == WHvPartitionPropertyCodeLocalApicEmulationMode);
static_assert(uint32_t{kExitCanceled} == uint32_t{WHvRunVpExitReasonCanceled} &&
              uint32_t{kExitX64ApicEoi} == uint32_t{WHvRunVpExitReasonX64ApicEoi});

// The system has no hypervisor platform here (wine has none): loading it fails
// and the probe says so with the loader's text.
TEST(SupportsWindows, MissingPlatformLibrary) {
  base::Error err = Supports();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("whp unavailable: query hypervisor presence: load library "
                               "\"winhvplatform.dll\": "),
            std::string::npos)
      << err.message();
}

TEST(NewVMWindows, FailsAtCreatePartition) {
  auto vm = newVM(kDefaultMemorySize, true);
  ASSERT_FALSE(vm.ok());
  EXPECT_EQ(vm.error().message().rfind("create partition: load library", 0), 0u)
      << vm.error().message();
}

TEST(CallHRESULTWindows, SystemText) {
  // E_OUTOFMEMORY is a Win32 code in HRESULT form, which every system knows.
  base::Error err = callHRESULT(0x8007000E);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("HRESULT 0x8007000e: ", 0), 0u);
  EXPECT_EQ(err.message().find("winapi error"), std::string::npos) << err.message();
  EXPECT_NE(err.message().back(), '\n');
}

}  // namespace
}  // namespace whp
