#include <gtest/gtest.h>

#include "internal/hv/whp/abi.h"
#include "internal/hv/whp/vm.h"

namespace whp {
namespace {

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
