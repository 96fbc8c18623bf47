/*
 * Turns bytes into base64 text and back, three bytes to four characters. Encoding takes whole
 * groups first and then fills up the one or two bytes left. Decoding collects six bits per
 * character and writes bytes when a quantum of four is full or closed by fill, giving the position
 * in the input when it fails.
 */
#include "internal/base/base64.h"

#include "internal/base/format.h"

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error illegal(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Exact length, with a started group counted as a whole one: 4 bytes give 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero: "f" (0x66) gives the values 25 and 32, hence "Zg==".
    uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  size_t quantumStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (have == 0 && padding == 0) quantumStart = i;
    if (c == '=') {
      // Fill may only complete a quantum of two or three sextets.
      if (have < 2 || have + padding >= 4) return illegal(i);
      ++padding;
      if (have + padding == 4) {
        // Two sextets hold 12 bits, one byte and four spare; three hold 18, two bytes and two
        // spare. The spare bits are dropped.
        if (have == 2) {
          out.push_back(static_cast<uint8_t>(quantum >> 4));
        } else {
          out.push_back(static_cast<uint8_t>(quantum >> 10));
          out.push_back(static_cast<uint8_t>(quantum >> 2));
        }
        have = 4;  // marks the end: nothing may follow
      }
      continue;
    }
    int v = decodeChar(c);
    if (v < 0 || padding > 0 || have == 4) return illegal(i);
    quantum = quantum << 6 | uint32_t(v);
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(quantum >> 16));
      out.push_back(static_cast<uint8_t>(quantum >> 8));
      out.push_back(static_cast<uint8_t>(quantum));
      quantum = 0;
      have = 0;
    }
  }
  // 0 means the text stopped between quanta, 4 that fill closed the last one. Otherwise the error
  // points at the start of the unfinished quantum.
  if (have != 0 && have != 4) return illegal(quantumStart);
  return out;
}

}  // namespace base
