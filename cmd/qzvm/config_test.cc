#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/qzvm/daemon.h"
#include "internal/base/test_tempdir.h"

namespace qzvm {
namespace {

TEST(FlagsTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, cacheDir, error;
  };
  const Case cases[] = {
      {{}, "localhost:0", "", ""},
      {{"-addr", "127.0.0.1:9"}, "127.0.0.1:9", "", ""},
      {{"--addr=:9", "-cache-dir", " c "}, ":9", " c ", ""},
      {{"-addr=a", "rest", "-cache-dir", "x"}, "a", "", ""},
      {{"-addr=a", "--", "-cache-dir", "x"}, "a", "", ""},
      {{"-nope"}, "", "", "flag provided but not defined: -nope"},
      {{"-cache-dir"}, "", "", "flag needs an argument: -cache-dir"},
      {{"-h"}, "", "", "flag: help requested"},
      {{"---addr"}, "", "", "bad flag syntax: ---addr"},
  };
  for (const Case& c : cases) {
    std::FILE* sink = std::tmpfile();
    base::Result<options> got = parseFlags("qzvm", c.args, sink);
    std::fclose(sink);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->addr, c.addr);
    EXPECT_EQ(got->cacheDir, c.cacheDir);
  }
}

// An empty value stands for an unset variable, as it does to the daemon.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  setenv(name, value ? value : "", 1);
#endif
}

class EnvTest : public ::testing::Test {
 protected:
  void set(const char* name, const char* value) { setEnv(name, value); }
  void TearDown() override {
    setEnv("VELK_VM_BOOT_TIMEOUT", nullptr);
    setEnv("VELK_RUNTIME_SHARED_CACHE_DIR", nullptr);
  }
};

TEST_F(EnvTest, BootTimeout) {
  struct Case {
    const char* value;
    int64_t ms;
  };
  const Case cases[] = {{nullptr, 5000}, {"", 5000}, {"  ", 5000}, {"2.5", 2500}, {" 1e-1 ", 100},
                        {"0", 5000},     {"-3", 5000}, {"abc", 5000}, {"0x10", 5000}, {"nan", 5000}};
  for (const Case& c : cases) {
    set("VELK_VM_BOOT_TIMEOUT", c.value);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(resolveVMBootTimeout()).count(), c.ms)
        << (c.value ? c.value : "(unset)");
  }
}

TEST_F(EnvTest, SharedRuntimeRootIsTrimmed) {
  set("VELK_RUNTIME_SHARED_CACHE_DIR", "  /some/where \t");
  EXPECT_EQ(sharedRuntimeRoot(), "/some/where");
}

TEST(CacheDirTest, GivenDirectoryIsCreatedWithItsBlanks) {
  base::testing::TempDir tmp;
  std::string dir = tmp.join(" a/b ");
  base::Result<std::string> got = resolveCacheDir(dir);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  std::FILE* f = std::fopen(tmp.join("file").c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(resolveCacheDir(tmp.join("file/below")));
}

}  // namespace
}  // namespace qzvm
