// Host directories with what only a Linux host makes here: symbolic links.
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace cvmfs
