// Host directories with what only a Linux host makes here: symbolic links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "internal/base/format.h"
#include "internal/cvmfs/cache.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/hostfile/hostfile.h"
#include "internal/cvmfs/test_util.h"
#include "internal/fsmeta/fsmeta.h"

namespace cvmfs {
namespace {

TEST(LocalLinuxTest, LinksAreReportedNotFollowed) {
  TempDir dir;
  const std::string root = dir.path();
  writeText(hostfile::Join(root, "sub/file"), "abc");
  ASSERT_EQ(::symlink("sub", hostfile::Join(root, "link").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/target", hostfile::Join(root, "dangling").c_str()), 0);
  ASSERT_EQ(::chmod(hostfile::Join(root, "sub/file").c_str(), 04751), 0);

  Client c;
  base::Result<std::vector<DirEntry>> ls = c.ReadDir(root);
  ASSERT_TRUE(ls);
  ASSERT_EQ(ls->size(), 3u);
  EXPECT_EQ((*ls)[0].Name, "dangling");
  EXPECT_TRUE((*ls)[0].Mode & fsmeta::ModeSymlink);
  EXPECT_TRUE((*ls)[1].Mode & fsmeta::ModeSymlink);
  EXPECT_TRUE((*ls)[2].Mode & fsmeta::ModeDir);

  std::vector<std::pair<std::string, std::string>> seen;
  uint32_t fileMode = 0;
  ASSERT_FALSE(c.Walk(root, [&](const WalkEntry& e) {
    seen.emplace_back(e.Path, e.Symlink);
    if (e.Path == "/sub/file") fileMode = e.Mode;
    return base::Error();
  }));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/", ""}, {"/dangling", "/nonexistent/target"}, {"/link", "sub"}, {"/sub", ""},
      {"/sub/file", ""}};
  EXPECT_EQ(seen, want);
  // Host form: the special bits as flags beside 0777.
  EXPECT_EQ(fileMode, fsmeta::ModeSetuid | 0751u);

  // A path that does not begin with "/" or "." is no host path.
  EXPECT_FALSE(c.ReadDir("tmp"));
}

// A link in a host mirror's repository may lead inside it, never out of it,
// and a link swapped in after the check cannot redirect the read.
TEST(LocalLinuxTest, LinksStayInTheMirrorsRepository) {
  TempDir dir;
  const std::string repo = hostfile::Join(dir.path(), "cvmfs/r");
  writeText(hostfile::Join(repo, "sub/file"), "inside");
  writeText(hostfile::Join(dir.path(), "secret"), "outside");
  ASSERT_EQ(::symlink("sub", hostfile::Join(repo, "in").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), hostfile::Join(repo, "out").c_str()), 0);
  ASSERT_EQ(::symlink("../../secret", hostfile::Join(repo, "up").c_str()), 0);

  Client c;
  base::Result<std::vector<uint8_t>> in = c.ReadFile(repo + "/in/file");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(std::string(in->begin(), in->end()), "inside");
  ASSERT_TRUE(c.ReadDir(repo + "/in"));

  struct {
    std::string path;
    std::function<base::Error()> op;
  } refused[] = {
      {repo + "/out/secret", [&] { return c.ReadFile(repo + "/out/secret").error(); }},
      {repo + "/up", [&] { return c.ReadFileRange(repo + "/up", 0, 0).error(); }},
      {repo + "/out", [&] { return c.ReadDir(repo + "/out").error(); }},
      {repo + "/out", [&] { return c.Walk(repo + "/out", [](const WalkEntry&) { return base::Error(); }); }},
      {repo + "/up", [&] {
         bufferWriter w;
         return c.WriteFileTo(repo + "/up", w).Err;
       }},
  };
  for (const auto& r : refused) {
    base::Error err = r.op();
    EXPECT_EQ(err.message(), "CVMFS path " + base::Quote(r.path) + " leads out of " + base::Quote(repo)) << r.path;
  }
}

}  // namespace
}  // namespace cvmfs
