// The fixture of the tests that run the bindings over the fake platform.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include "internal/hv/whp/fakewhp/fake_platform.h"
#include "internal/hv/whp/platform.h"
#include "internal/hv/whp/vm.h"

namespace whpfake {

// The fake's state, in the same loaded copy of the library the bindings use.
inline State& sharedState() {
  static State* state = [] {
    void* handle = dlopen(QZVM_FAKEWHP_LIBRARY, RTLD_NOW);
    if (handle == nullptr) return static_cast<State*>(nullptr);
    auto* get = reinterpret_cast<State* (*)()>(dlsym(handle, "fakeState"));
    return get != nullptr ? get() : nullptr;
  }();
  return *state;
}

inline whp::LibraryFiles fakeFiles() {
  return whp::LibraryFiles{QZVM_FAKEWHP_LIBRARY, QZVM_FAKEWHP_LIBRARY, QZVM_FAKEWHP_LIBRARY};
}

class FakePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.reset();
    platform = std::make_shared<whp::Platform>(fakeFiles());
  }

  // A VM whose making is done and forgotten by the call log.
  std::unique_ptr<whp::VM> makeVM(uint64_t size = 1 << 20) {
    auto vm = whp::newVM(platform, size, true);
    EXPECT_TRUE(vm.ok()) << vm.error().message();
    fake.takeCalls();
    return vm.ok() ? std::move(*vm) : nullptr;
  }

  State& fake = sharedState();
  std::shared_ptr<whp::Platform> platform;
};

}  // namespace whpfake
