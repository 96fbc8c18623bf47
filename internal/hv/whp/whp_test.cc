#include <gtest/gtest.h>

#include "internal/hv/whp/platform.h"
#include "internal/hv/whp/vm.h"

namespace whp {
namespace {

TEST(CallHRESULT, TopBitOfLow32BitsIsFailure) {
  for (hresult hr : {0x00000000u, 0x00000001u, 0x7FFFFFFFu}) {
    EXPECT_FALSE(callHRESULT(hr)) << hr;
  }
  // A code the system has no text for prints its signed number.
  EXPECT_EQ(callHRESULT(0xA0DEAD01).message(),
            "HRESULT 0xa0dead01: winapi error #-1596019455");
}

TEST(ReasonText, NamesAndUnknown) {
  const struct {
    uint32_t reason;
    const char* text;
  } cases[] = {
      {0, "None"},
      {1, "MemoryAccess"},
      {2, "X64IoPortAccess"},
      {3, "Unknown(3)"},
      {4, "UnrecoverableException"},
      {5, "InvalidVpRegisterValue"},
      {6, "UnsupportedFeature"},
      {7, "X64InterruptWindow"},
      {8, "X64Halt"},
      {9, "X64ApicEoi"},
      {0x1000, "X64MsrAccess"},
      {0x1001, "X64Cpuid"},
      {0x1002, "Exception"},
      {0x2001, "Canceled"},
      {0x2002, "Unknown(8194)"},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonText(c.reason), c.text);
}

TEST(NewVM, ZeroSizeCallsNothing) {
  // A platform that cannot even be loaded shows that nothing was called.
  auto platform = std::make_shared<Platform>(LibraryFiles{"", "", ""});
  auto vm = newVM(platform, 0, true);
  ASSERT_FALSE(vm.ok());
  EXPECT_EQ(vm.error().message(), "memory size must be non-zero");
}

}  // namespace
}  // namespace whp
