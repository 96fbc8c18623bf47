#include "internal/hostfs/hostfs.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

namespace hostfs {
namespace {

TEST(VolumeTest, StatsOfTheTemporaryFolder) {
  auto v = StatVolume(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_GT(v->TotalBytes, 0u);
  EXPECT_LE(v->FreeBytes, v->TotalBytes);
  EXPECT_LE(v->AvailableBytes, v->FreeBytes);

  auto missing = StatVolume((std::filesystem::temp_directory_path() / "no-such-dir-hostfs").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(LinuxErrno(missing.error().Errno()), 2);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST(ErrnoTest, LinuxNumbers) {
  struct Case {
    int host, linux;
  } cases[] = {{ENOENT, 2},     {EEXIST, 17},  {ENOSYS, 38},      {ENOTEMPTY, 39},
               {ELOOP, 40},     {EINVAL, 22},  {ENAMETOOLONG, 36}, {ETIMEDOUT, 110}};
  for (const Case& c : cases) EXPECT_EQ(LinuxErrno(c.host), c.linux) << c.host;
}

TEST(ClockTest, NowIsAfter2020) {
  Time t = Now();
  EXPECT_GT(t.Sec, 1577836800);
  EXPECT_LT(t.Nsec, 1000000000u);
}

}  // namespace
}  // namespace hostfs
