/*
 * Runs tables of paths through the cleaning, parent and join functions and compares the exact
 * text.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Each input goes through both functions, as they differ where a path climbs: "a/../../b" cleans
// to "../b" but becomes "/b" when rooted.
TEST(PathTest, Clean) {
  struct {
    std::string in, clean, rooted;
  } cases[] = {
      {"", ".", "/"},
      {".", ".", "/"},
      {"/", "/", "/"},
      {"a/b/", "a/b", "/a/b"},
      {"/a//b/.", "/a/b", "/a/b"},
      {"/../a", "/a", "/a"},
      {"../a", "../a", "/a"},
      {"a/../../b", "../b", "/b"},
      {"/a/./b/../c", "/a/c", "/a/c"},
      {"//x", "/x", "/x"},
      {"a//b/../c/", "a/c", "/a/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanSlash(c.in), c.clean) << c.in;
    EXPECT_EQ(CleanRooted(c.in), c.rooted) << c.in;
  }
}

TEST(PathTest, ParentAndJoin) {
  struct {
    std::string path, parent;
  } parents[] = {{"/a/b", "/a"}, {"/a", "/"}, {"/", "/"}, {"/a/b/c", "/a/b"}};
  for (const auto& c : parents) EXPECT_EQ(RootedParent(c.path), c.parent) << c.path;

  // The root already ends in a slash, so joining "a" to it must give "/a", not "//a".
  struct {
    std::string dir, name, joined;
  } joins[] = {{"/", "a", "/a"}, {"/a", "b", "/a/b"}, {"/a", "", "/a"}, {"/", "", "/"}};
  for (const auto& c : joins) EXPECT_EQ(RootedJoin(c.dir, c.name), c.joined) << c.dir << " " << c.name;
}

}  // namespace
}  // namespace base
