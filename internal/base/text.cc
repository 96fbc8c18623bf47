/*
 * Trims Unicode white space by decoding whole runes, first from the front, then backwards from the
 * end. The result is a view into the caller's text.
 */
#include "internal/base/text.h"

#include "internal/base/utf8.h"

namespace base {

namespace {

bool unicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    if (!unicodeSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Back to the start of the last rune; a rune is at most four bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    utf8::Decoded d = utf8::DecodeRune(s.substr(start));
    // The rune must reach exactly to the end. In "a \x80" start lands on the space, which decodes
    // to 1 byte of the 2 left, so the stray byte stays.
    if (d.size != s.size() - start || !unicodeSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

}  // namespace base
