/*
 * Builds a MapDir by hand and checks what comes back from its listing and its lookups: order, kind
 * bits, replacement and the error for an absent name.
 */
#include "internal/imagefs/map_tree.h"

#include <gtest/gtest.h>

namespace imagefs {
namespace {

NodeAttrs withMode(uint32_t mode) {
  NodeAttrs a;
  a.Mode = mode;
  return a;
}

TEST(MapDirTest, ListsInByteOrderWithKindsAndReplaces) {
  MapDir d;
  auto sub = std::make_shared<MapDir>(withMode(fsmeta::ModeDir | 0700));
  d.Put("b", Entry{.Dir = sub});
  d.Put("a", Entry{.Symlink = std::make_shared<MapSymlink>(withMode(fsmeta::ModeSymlink | 0777), "b")});
  // In byte order 'B' (0x42) sorts before 'a' (0x61), so this name, put last, must be listed
  // first.
  d.Put("B", Entry{.Dir = sub});
  // A later entry of one name takes the place of the earlier.
  d.Put("B", Entry{.Symlink = std::make_shared<MapSymlink>(withMode(0755), "x")});

  auto list = d.ReadDir();
  ASSERT_TRUE(list.ok());
  // The link "B" was made with plain 0755, so the listing itself has to supply ModeSymlink.
  std::vector<DirEnt> want = {
      {"B", fsmeta::ModeSymlink | 0755}, {"a", fsmeta::ModeSymlink | 0777}, {"b", fsmeta::ModeDir | 0700}};
  EXPECT_EQ(*list, want);

  auto b = d.Lookup("B");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->Symlink);
  EXPECT_EQ(b->Symlink->Target(), "x");
  EXPECT_TRUE(d.Has("a"));
  EXPECT_FALSE(d.Has("c"));
  EXPECT_TRUE(base::Is(d.Lookup("c").error(), base::ErrNotExist));
}

}  // namespace
}  // namespace imagefs
