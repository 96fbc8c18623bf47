// White space cut from both ends of a text. Callers differ in what counts as
// white space, and each keeps its own rule: free text from users and image
// files takes Unicode's, line-oriented files and switches ASCII's six, and
// HTTP fields only the blanks (space and tab) the protocol allows.
#pragma once

#include <string_view>

namespace base {

// Unicode white space: ASCII's six, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. An invalid byte is not white space.
std::string_view TrimSpace(std::string_view s);

// " \t\n\v\f\r" only.
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// Spaces and tabs only.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace base
