// The virtio-fs settings the environment gives, read each time the devices
// are made.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/amd64vm/amd64vm.h"
#include "internal/virtio/mounted_fs.h"

namespace amd64vm {
namespace {

// Each row sets at most one variable and checks all four settings, so a variable that leaks into
// another setting fails too. The values "0" and "false" still switch their option on, whereas
// blank text counts as unset. The cache mode is trimmed and lowered: " Strict " becomes "strict".
TEST(FSDevicesEnvTest, EachVariableReachesTheDevice) {
  const struct {
    const char* name;
    const char* value;
    bool async, writeback, log;
    const char* cache;
  } cases[] = {
      {nullptr, nullptr, false, false, false, "normal"},
      {"VELK_VIRTIOFS_ASYNC", "0", true, false, false, "normal"},
      {"VELK_VIRTIOFS_WRITEBACK", "false", false, true, false, "normal"},
      {"VELK_VIRTIOFS_CACHE", " Strict ", false, false, false, "strict"},
      {"VELK_VIRTIOFS_CACHE", "aggressive", false, false, false, "aggressive"},
      {"VELK_DEBUG_VIRTIOFS", "1", false, false, true, "normal"},
      {"VELK_VIRTIOFS_ASYNC", " \t", false, false, false, "normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? std::string(c.name) + "=" + c.value : "none set");
    if (c.name) ::setenv(c.name, c.value, 1);
    RunRequest req;
    req.RootFS = virtio::NewMountedFS(nullptr, {});
    // A null trace leaves Log to the environment alone.
    auto devs = BuildFSDevices(nullptr, req);
    // Unset before the assertions, since a failing ASSERT returns at once and would leave the
    // variable set for later tests.
    if (c.name) ::unsetenv(c.name);
    ASSERT_TRUE(devs) << devs.error().message();
    ASSERT_EQ(devs->Devices.size(), 1u);
    const virtio::FS& dev = *devs->Devices[0];
    EXPECT_EQ(dev.Async, c.async);
    EXPECT_EQ(dev.writebackCache(), c.writeback);
    EXPECT_EQ(dev.cacheMode(), c.cache);
    EXPECT_EQ(static_cast<bool>(dev.Log), c.log);
  }
}

}  // namespace
}  // namespace amd64vm
