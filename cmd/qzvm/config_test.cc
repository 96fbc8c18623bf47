/*
 * Checks the daemon's start-up inputs: command-line options, the shared runtime root taken from
 * the environment, and the cache directory. The option cases are a table run through parseFlags;
 * the other two tests call sharedRuntimeRoot and resolveCacheDir directly, the latter on real
 * temporary folders.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/qzvm/daemon.h"
#include "internal/base/test_tempdir.h"
#include "internal/settings/test_env.h"

namespace qzvm {
namespace {

TEST(FlagsTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, cacheDir, error;
  };
  // A plain word or "--" ends parsing, so the -cache-dir after it is ignored and cacheDir stays
  // empty.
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
    // On failure parseFlags prints its message and usage, which this temporary file keeps out of
    // the test's output.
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

TEST(EnvTest, SharedRuntimeRootIsTrimmed) {
  settings::testing::ScopedEnv env;
  env.Set("VELK_RUNTIME_SHARED_CACHE_DIR", "  /some/where \t");
  EXPECT_EQ(sharedRuntimeRoot(), "/some/where");
}

TEST(CacheDirTest, GivenDirectoryIsCreatedWithItsBlanks) {
  base::testing::TempDir tmp;
  std::string dir = tmp.join(" a/b ");
  base::Result<std::string> got = resolveCacheDir(dir);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  // A regular file stands where a parent folder would be needed, so the directory cannot be made.
  std::FILE* f = std::fopen(tmp.join("file").c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(resolveCacheDir(tmp.join("file/below")));
}

}  // namespace
}  // namespace qzvm
