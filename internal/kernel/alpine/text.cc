/*
 * Cuts a byte stream into lines and turns two text formats into maps. Both parsers wrap their text
 * in a MemoryReader, pull lines through one lineScanner until it answers false, and stop at the
 * first error, so a caller gets a whole map or none. Between calls the scanner keeps the bytes not
 * yet handed out in buf_ from pos_ on, which lets a line span several reads.
 */
#include "internal/kernel/alpine/text.h"

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace alpine {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

}  // namespace

base::Result<bool> lineScanner::Next(std::string& line) {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    // At the end of the stream, bytes left without a newline still form a last line; a text ending
    // in "\n" gives no extra empty one.
    if (nl != std::string::npos || (eof_ && pos_ < buf_.size())) {
      size_t end = nl == std::string::npos ? buf_.size() : nl;
      // The limit counts a "\r" before the newline, as that is dropped only afterwards.
      if (end - pos_ > max_) return ErrLineTooLong;
      line.assign(buf_, pos_, end - pos_);
      pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // Checked before each further read, so a line that never ends cannot make the buffer grow
    // without bound.
    if (buf_.size() - pos_ > max_) return ErrLineTooLong;
    if (eof_) return false;
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t have = buf_.size();
    buf_.resize(have + 64 * 1024);
    base::Result<size_t> n =
        src_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()) + have, 64 * 1024));
    if (!n) return n.error();
    buf_.resize(have + *n);
    if (*n == 0) eof_ = true;
  }
}

base::Result<std::map<std::string, Tristate>> parseKernelConfig(std::string_view text) {
  constexpr std::string_view kNotSet = " is not set";
  archive::MemoryReader src(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  lineScanner lines(src, kTextLineMax);
  std::map<std::string, Tristate> out;
  std::string line;
  for (;;) {
    base::Result<bool> more = lines.Next(line);
    if (!more) return base::Errorf("scan kernel config: %w", more.error());
    if (!*more) break;
    std::string_view l = line;
    // "# CONFIG_FOO is not set" loses its first two bytes and the suffix, which leaves the key
    // "CONFIG_FOO". An option set twice keeps its later value.
    if (l.starts_with("# CONFIG_") && l.ends_with(kNotSet)) {
      std::string_view opt = l.substr(2);
      opt.remove_suffix(kNotSet.size());
      out[std::string(opt)] = TristateNo;
    } else if (l.starts_with("CONFIG_")) {
      size_t eq = l.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view value = l.substr(eq + 1);
      if (value == "m") {
        out[std::string(l.substr(0, eq))] = TristateModule;
      } else if (value == "y") {
        out[std::string(l.substr(0, eq))] = TristateYes;
      }
    }
  }
  return out;
}

base::Result<std::map<std::string, std::vector<std::string>>> parseModulesDep(std::string_view text) {
  archive::MemoryReader src(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  lineScanner lines(src, kTextLineMax);
  std::map<std::string, std::vector<std::string>> out;
  std::string line;
  for (;;) {
    base::Result<bool> more = lines.Next(line);
    if (!more) return base::Errorf("scan modules.dep: %w", more.error());
    if (!*more) break;
    std::string_view l = base::TrimASCIISpace(line);
    if (l.empty()) continue;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return base::Errorf("invalid modules.dep line %q", l);
    // The entry is made before any dependency is read, so "a.ko:" yields an empty list rather than
    // no entry. A path listed on two lines gathers the dependencies of both.
    std::vector<std::string>& deps = out[std::string(base::TrimASCIISpace(l.substr(0, colon)))];
    std::string_view rest = l.substr(colon + 1);
    for (;;) {
      size_t b = rest.find_first_not_of(kSpace);
      if (b == std::string_view::npos) break;
      size_t e = rest.find_first_of(kSpace, b);
      if (e == std::string_view::npos) e = rest.size();
      deps.emplace_back(rest.substr(b, e - b));
      rest = rest.substr(e);
    }
  }
  return out;
}

}  // namespace alpine
