/*
 * Runs CleanName over a table of names, comparing the cleaned name on success and the exact error
 * text on failure. The rows cover trimming, leading slashes, dot elements and climbing out, and
 * also names that only look like climbing, such as "..." and "..a/b..", which must pass unchanged.
 * A backslash counts as an ordinary character, so a row with "\..\" keeps it.
 */
#include "internal/archive/name.h"

#include <gtest/gtest.h>

namespace archive {
namespace {

TEST(CleanNameTest, MakesNamesRelativeAndRefusesClimbingOut) {
  struct Case {
    std::string_view name;
    // Failure texts quote the cleaned name, not the input: "/../x" is reported as "../x".
    std::string want;  // the cleaned name, or the failure's text
    bool ok;
  } cases[] = {
      {"/etc/passwd", "etc/passwd", true},
      {"./etc/passwd", "etc/passwd", true},
      {"etc//passwd ", "etc/passwd", true},
      {"//etc/passwd", "etc/passwd", true},
      {"\tusr/bin/../lib/./x/", "usr/lib/x", true},
      {"a/../b", "b", true},
      {"...", "...", true},
      {"..a/b..", "..a/b..", true},
      {"a\\..\\..\\b", "a\\..\\..\\b", true},
      {"", "empty archive path", false},
      {" \n", "empty archive path", false},
      {"./", "invalid archive path \".\"", false},
      {"/", "invalid archive path \".\"", false},
      {"a/..", "invalid archive path \".\"", false},
      {"..", "invalid archive path \"..\"", false},
      {"a/../..", "invalid archive path \"..\"", false},
      {"../x", "invalid archive path \"../x\"", false},
      {"/../x", "invalid archive path \"../x\"", false},
      {"a/../../x/y", "invalid archive path \"../x/y\"", false},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = CleanName(c.name);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace archive
