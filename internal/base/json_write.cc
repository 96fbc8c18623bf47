/*
 * Turns strings, numbers and nested containers into JSON text appended to one buffer. Each Writer
 * method that emits a key or value first calls beforeValue, which uses the stack of open levels to
 * decide on a comma and a new line. Key leaves a flag that makes the next value follow its colon
 * directly, so a key must be followed by exactly one value. Strings and keys go through
 * AppendQuoted, and doubles through FormatNumber.
 */
#include <charconv>
#include <cmath>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool plain(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

// Bytes that need no change are copied in runs: start marks the first byte not yet written, and
// each escape flushes the run before it. Forgetting to move start past an escape would write the
// original byte as well.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (plain(c)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // The size tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // copied as it is.
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Valid JSON, but they end lines in JavaScript.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[d.rune & 0xF];
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out += '"';
}

Result<std::string> FormatNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return Errorf("json: unsupported value: %v", v);
  }
  char buf[64];
  double abs = std::fabs(v);
  // Without exponent form the largest double would need 309 digits and overflow buf. Between these
  // limits the shortest exact form fits easily.
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, end);
  if (exp) {
    // "1e-07" is written "1e-7".
    size_t n = s.size();
    // to_chars writes at least two exponent digits. In "1e-07" the 0 goes; "1e-10" has a 1 in that
    // place and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

void Writer::newline() {
  out_ += '\n';
  out_.append(levels_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  // The comma and indent were already written before the key.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (!levels_.back().empty) out_ += ',';
  levels_.back().empty = false;
  if (indent_ > 0) newline();
}

void Writer::open(char c) {
  beforeValue();
  out_ += c;
  levels_.push_back(Level{});
}

void Writer::close(char c) {
  bool empty = levels_.empty() || levels_.back().empty;
  // Popped before the new line, so the closing bracket lines up with the line that opened the
  // container.
  if (!levels_.empty()) levels_.pop_back();
  if (!empty && indent_ > 0) newline();
  out_ += c;
}

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::Float(double v) {
  beforeValue();
  Result<std::string> s = FormatNumber(v);
  if (!s) {
    Fail(s.error());
    // Stands in for the number so that the key or comma already written still has a value after
    // it; the recorded error is what marks the output as failed.
    out_ += "null";
    return;
  }
  out_ += *s;
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Bytes(std::span<const uint8_t> b) {
  beforeValue();
  out_ += '"';
  out_ += Base64Encode(b);
  out_ += '"';
}

// The text is copied unchecked, so the caller must pass exactly one complete JSON value.
void Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
}

}  // namespace base::json
