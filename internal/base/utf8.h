// UTF-8 decoding with the usual rules: overlong forms, surrogates and values
// past U+10FFFF are invalid, and each invalid byte counts as one error rune.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;  // kRuneError with size 1 for an invalid byte
  size_t size;    // 1 to 4; 0 only for empty input
};

Decoded DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool Valid(std::string_view s);
// s with each invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view s);

}  // namespace base::utf8
