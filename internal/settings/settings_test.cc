/*
 * Sets variables, calls the accessors and compares the results, mostly from tables in which
 * nullptr stands for an unset variable. Accessors that read at each call can share one process and
 * many values. The switches that keep their first answer get a separate test that works with
 * whatever that answer was.
 */
#include "internal/settings/settings.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/settings/test_env.h"

namespace settings {
namespace {

// Pairs a variable with its accessor, so one loop can put several switches through the same
// checks.
struct switchVariable {
  const char* name;
  bool (*read)();
};

TEST(SettingsTest, VMBootTimeout) {
  struct Case {
    const char* value;
    int64_t ms;
  };
  // " 1e-1 " is trimmed and read as 0.1 s, hence 100 ms. The last row puts a no-break space before
  // the 2; ASCII trimming leaves it there, the number does not parse and the default applies.
  const Case cases[] = {{nullptr, 5000}, {"", 5000},     {"  ", 5000},  {"2.5", 2500},   {" 1e-1 ", 100},
                        {"0", 5000},     {"-3", 5000},   {"abc", 5000}, {"0x10", 5000},  {"nan", 5000},
                        {"inf", 5000},   {"2.5s", 5000}, {"\xc2\xa0" "2", 5000}};
  testing::ScopedEnv env;
  for (const Case& c : cases) {
    env.Set("VELK_VM_BOOT_TIMEOUT", c.value);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(VMBootTimeout()).count(), c.ms)
        << (c.value ? c.value : "(unset)");
  }
  // A finite, positive number passes the checks, so the result is the longest duration and not the
  // default.
  env.Set("VELK_VM_BOOT_TIMEOUT", "1e300");
  EXPECT_EQ(VMBootTimeout(), base::Duration::max());
}

// The switches read at each call: any text but ASCII white space is on.
TEST(SettingsTest, SwitchesTakeAnyText) {
  // The no-break space row counts as on, since only ASCII white space is ignored.
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {" \t\r\n\v\f", false}, {"0", true}, {"false", true},
               {" x ", true},    {"\xc2\xa0", true}};
  const switchVariable switches[] = {
      {"VELK_PPROF", Pprof},
      {"VELK_DEBUG_VIRTIOFS", DebugVirtioFS},
      {"VELK_VIRTIOFS_ASYNC", VirtioFSAsync},
      {"VELK_VIRTIOFS_WRITEBACK", VirtioFSWriteback},
  };
  testing::ScopedEnv env;
  for (const auto& s : switches) {
    for (const auto& c : cases) {
      env.Set(s.name, c.value);
      EXPECT_EQ(s.read(), c.on) << s.name << "=" << (c.value ? c.value : "(unset)");
    }
  }
}

// Paths keep their inner blanks; the ends lose the white space of each
// variable's own rule.
TEST(SettingsTest, PathsTrimmed) {
  // The same leading no-break space stays for the runtime directory and goes for the image
  // store's, which shows the two trimming rules apart.
  const struct {
    const char* name;
    std::string (*read)();
    const char* value;
    const char* want;
  } cases[] = {
      {"VELK_RUNTIME_SHARED_CACHE_DIR", RuntimeSharedCacheDir, " /a b\t", "/a b"},
      {"VELK_RUNTIME_SHARED_CACHE_DIR", RuntimeSharedCacheDir, "\xc2\xa0/a ", "\xc2\xa0/a"},
      {"VELK_RUNTIME_SHARED_CACHE_DIR", RuntimeSharedCacheDir, nullptr, ""},
      {"VELK_OCI_SHARED_CACHE_DIR", OCISharedCacheDir, "\xc2\xa0/a b\xe3\x80\x80\n", "/a b"},
      {"VELK_OCI_SHARED_CACHE_DIR", OCISharedCacheDir, " \t", ""},
      {"VELK_CVMFS_LOG", CVMFSLog, "\xe2\x80\xa8/l.log ", "/l.log"},
      {"VELK_CVMFS_LOG", CVMFSLog, nullptr, ""},
      {"VELK_KERNEL_KEYS_DIR", KernelKeysDir, "\xe3\x80\x80/k eys\t", "/k eys"},
      {"VELK_KERNEL_KEYS_DIR", KernelKeysDir, nullptr, ""},
  };
  testing::ScopedEnv env;
  for (const auto& c : cases) {
    env.Set(c.name, c.value);
    EXPECT_EQ(c.read(), c.want) << c.name << "=" << (c.value ? c.value : "(unset)");
  }
}

// Neither the capital letter nor the surrounding blanks may be changed.
TEST(SettingsTest, CacheModeAsGiven) {
  testing::ScopedEnv env;
  env.Set("VELK_VIRTIOFS_CACHE", " Strict ");
  EXPECT_EQ(VirtioFSCache(), " Strict ");
  env.Set("VELK_VIRTIOFS_CACHE", nullptr);
  EXPECT_EQ(VirtioFSCache(), "");
}

// The start-up switches keep what they read first, whatever the environment
// says later.
TEST(SettingsTest, StartupSwitchesReadOnce) {
  const switchVariable switches[] = {
      {"VELK_DEBUG_TIMING", DebugTiming},
      {"VELK_DEBUG_PPROF", DebugPprof},
      {"VELK_DEBUG_ROOTFS_READS", DebugRootFSReads},
  };
  testing::ScopedEnv env;
  for (const auto& s : switches) {
    // The first answer depends on the environment the test process started with, so it is recorded
    // and not assumed.
    const bool first = s.read();
    // Sets the opposite of the first answer: unset if it was on, "1" if it was off. An accessor
    // that read again would then differ.
    env.Set(s.name, first ? nullptr : "1");
    EXPECT_EQ(s.read(), first) << s.name;
  }
}

}  // namespace
}  // namespace settings
