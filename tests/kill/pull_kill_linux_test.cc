// A pull from the loopback registry killed in the middle of a blob, then the
// same pull again.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/test_tempdir.h"
#include "internal/oci/store.h"
#include "tests/kill/kill.h"
#include "tests/registry/registry_fixture.h"

namespace {

// Temporary files and directories below dir.
std::vector<std::string> temps(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads do not throw: a missing dir or a failed step sets ec and ends the
  // walk with what was found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // No is_regular_file check here, unlike killtest::filesBelow, so a directory ending in .tmp is
    // listed too.
    if (killtest::isTemp(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

TEST(PullKill, PullKilledMidBlobCompletesLaterWithoutLeftovers) {
  const registryfixture::Fixture* fx = registryfixture::Get();
  if (fx == nullptr) return;
  fx->Reset();
  const registryfixture::Image& img = fx->Details.at("oci");
  // Every layer is stalled, so it does not matter which one the pull fetches first.
  for (const std::string& layer : img.Layers) fx->StallBlob(layer, 30);
  base::testing::TempDir dir;
  // Both trees lie below dir, so partWritten and temps see temporaries in either. The variable is
  // set before the fork, which lets the child inherit the same cache path.
  const std::string shared = dir.join("shared"), images = dir.join("images");
  ::setenv("VELK_OCI_SHARED_CACHE_DIR", shared.c_str(), 1);
  // Called once in the child and once here, so no client crosses the fork.
  auto store = [&] {
    httpclient::Options o;
    o.CABundle = fx->CABundle;
    return std::make_unique<oci::Store>(images, httpclient::NewClient(o));
  };

  bool killed = killtest::killMidway(
      [&] { static_cast<void>(store()->Pull(base::Context::Background(), "img", img.Reference)); },
      [&] { return killtest::partWritten(dir.path(), killtest::isTemp); });
  ASSERT_TRUE(killed) << "the pull never wrote part of a blob";

  fx->Reset();
  auto again = store();
  base::Result<client::ImageState> st = again->Pull(base::Context::Background(), "img", img.Reference);
  ::unsetenv("VELK_OCI_SHARED_CACHE_DIR");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Status, "downloaded");
  base::Result<std::vector<client::ImageState>> list = again->List();
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Both pulls use the name "img", so the repeat must not add a second entry.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "img");
  EXPECT_EQ((*list)[0].Status, "downloaded");
  EXPECT_TRUE(again->Open("img").ok());
  EXPECT_EQ(temps(dir.path()), std::vector<std::string>{});
}

}  // namespace
