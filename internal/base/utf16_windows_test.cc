#include "internal/base/utf16_windows.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UTF16Test, RoundTrips) {
  struct {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", std::wstring()},
      {"plain", L"plain"},
      {"caf\xc3\xa9", L"caf\u00e9"},
      // Past the basic plane: one rune, two UTF-16 units.
      {"\xf0\x9f\x98\x80", std::wstring{wchar_t(0xd83d), wchar_t(0xde00)}},
      // An embedded NUL is part of the text, not its end.
      {std::string{'a', '\0', 'b'}, std::wstring{L'a', L'\0', L'b'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Narrow(c.utf16), c.utf8) << c.utf8;
  }
}

}  // namespace
}  // namespace base
