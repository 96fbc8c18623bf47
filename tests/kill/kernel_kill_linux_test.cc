// The kernel package download killed in the middle, then fetched again.
#include <gtest/gtest.h>

#include "internal/base/test_tempdir.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/kernel/alpine/mirror_linux.h"
#include "tests/kill/kill.h"

namespace {

TEST(KernelKill, DownloadKilledMidwayIsFetchedAgainWhole) {
  alpine::Mirror& m = alpine::Mirror::Get();
  m.reset();
  const std::string apk = m.expectText("apk");
  m.fault(alpine::Mirror::path("good", apk), "stall", "30");
  base::testing::TempDir root;
  // Each call builds its own client and manager, so the two attempts share nothing but root.
  auto manager = [&] {
    alpine::Settings s;
    s.Mirror = m.base("good");
    s.HTTPClient = httpclient::NewClient(httpclient::Options{});
    return alpine::NewManager(root.path(), s);
  };
  bool killed = killtest::killMidway(
      [&] { static_cast<void>(manager()->Ensure(base::Context::Background())); },
      [&] { return killtest::partWritten(root.path(), killtest::isTemp); });
  ASSERT_TRUE(killed) << "the download never wrote part of the package";

  m.reset();
  auto again = manager();
  // Checked before Ensure: the killed attempt's partial bytes must not count as a download.
  EXPECT_NE(again->Status().Status, "downloaded");
  base::Error err = again->Ensure(base::Context::Background());
  ASSERT_FALSE(err) << err.message();
  client::KernelState st = again->Status();
  EXPECT_EQ(st.Status, "downloaded");
  EXPECT_EQ(st.Version, m.expectText("version"));
  base::Result<std::vector<uint8_t>> kernel = again->ReadKernel();
  EXPECT_TRUE(kernel.ok() && !kernel->empty());
  EXPECT_EQ(killtest::filesBelow(root.path(), killtest::isTemp), std::vector<std::string>{});
}

}  // namespace
