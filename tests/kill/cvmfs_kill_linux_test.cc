// A CVMFS read into the client's cache, killed in the middle of an object,
// then read again.
#include <gtest/gtest.h>

#include "internal/base/sha256.h"
#include "internal/base/test_tempdir.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/cvmfs/mirror_linux.h"
#include "tests/kill/kill.h"

namespace {

bool isCacheTemp(const std::string& name) { return name.rfind("cvmfs-cache-", 0) == 0; }

TEST(CVMFSKill, ReadKilledMidObjectCompletesLaterAndLeavesNoTemporaryFile) {
  cvmfs::Mirror& m = cvmfs::Mirror::Get();
  m.reset();
  // The largest file of one object: its object stalls after half its body.
  const base::json::Value* big = nullptr;
  for (const base::json::Value& n : m.expect("fixture.test").find("nodes")->items) {
    if (n.find("kind")->text != "file" || n.find("objects")->items.size() != 1) continue;
    if (!big || std::stoll(n.find("size")->text) > std::stoll(big->find("size")->text)) big = &n;
  }
  ASSERT_NE(big, nullptr);
  ASSERT_GT(std::stoll(big->find("size")->text), 64 * 1024);
  const std::string path = big->find("path")->text;
  const std::string object = "/cvmfs" + big->find("objects")->items[0].text;
  base::testing::TempDir cache;
  auto client = [&] {
    auto c = std::make_unique<cvmfs::Client>();
    c->CacheDir = cache.path();
    c->HTTPClient = httpclient::NewClient(httpclient::Options{});
    return c;
  };
  // The catalogs come into the cache first, so that only the object is left.
  ASSERT_TRUE(client()->ReadDir(m.target("fixture.test", "/")).ok());
  m.fault(object, "stall", -1, "&delay=30");

  bool killed = killtest::killMidway(
      [&] { static_cast<void>(client()->ReadFile(m.target("fixture.test", path))); },
      [&] { return killtest::partWritten(cache.path(), isCacheTemp); });
  ASSERT_TRUE(killed) << "the read never had part of the object in the cache";

  m.reset();
  base::Result<std::vector<uint8_t>> data = client()->ReadFile(m.target("fixture.test", path));
  ASSERT_TRUE(data.ok()) << data.error().message();
  base::Sha256 h;
  h.Update(*data);
  EXPECT_EQ(base::HexDigest(h.Finish()), big->find("sha256")->text);
  EXPECT_EQ(killtest::filesBelow(cache.path(), isCacheTemp), std::vector<std::string>{});
}

// A client killed while it receives a catalog leaves its part in the cache;
// the next client to write there, in another process, takes it away.
TEST(CVMFSKill, CatalogKilledMidObjectLeavesNothingForTheNextClient) {
  cvmfs::Mirror& m = cvmfs::Mirror::Get();
  m.reset();
  const std::string object = "/cvmfs" + m.expect("fixture.test").find("catalogs")->find("/")->find("url")->text;
  base::testing::TempDir cache;
  auto client = [&] {
    auto c = std::make_unique<cvmfs::Client>();
    c->CacheDir = cache.path();
    c->HTTPClient = httpclient::NewClient(httpclient::Options{});
    return c;
  };
  auto anyTemp = [](const std::string& name) { return name.rfind("cvmfs-", 0) == 0; };
  m.fault(object, "stall", -1, "&delay=30");
  bool killed = killtest::killMidway(
      [&] { static_cast<void>(client()->ReadDir(m.target("fixture.test", "/"))); },
      [&] { return killtest::partWritten(cache.path(), anyTemp); });
  ASSERT_TRUE(killed) << "the listing never had part of the catalog in the cache";
  ASSERT_NE(killtest::filesBelow(cache.path(), anyTemp), std::vector<std::string>{});

  m.reset();
  base::Result<std::vector<cvmfs::DirEntry>> listed = client()->ReadDir(m.target("fixture.test", "/"));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(killtest::filesBelow(cache.path(), anyTemp), std::vector<std::string>{});
}

}  // namespace
