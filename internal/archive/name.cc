/*
 * Reduces an entry name to a relative path by working on its text alone, with no look at the file
 * system. CleanName trims the name, has cleanRelative resolve its elements, then refuses results
 * that name the root or lie above it.
 */
#include "internal/archive/name.h"

#include <vector>

#include "internal/base/format.h"

namespace archive {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string cleanRelative(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view elem = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    // A ".." with nothing left to cancel is kept, so climbing out stays visible at the front:
    // "a/../../x" drops "a", keeps the second ".." and gives "../x".
    if (elem == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else {
      parts.push_back(elem);
    }
  }
  if (parts.empty()) return ".";
  std::string out;
  for (std::string_view e : parts) {
    if (!out.empty()) out += '/';
    out += e;
  }
  return out;
}

}  // namespace

base::Result<std::string> CleanName(std::string_view name) {
  while (!name.empty() && isSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
  if (name.empty()) return base::Error::New("empty archive path");
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string clean = cleanRelative(name);
  if (clean == "." || clean == ".." || clean.starts_with("../")) {
    return base::Errorf("invalid archive path %q", clean);
  }
  return clean;
}

}  // namespace archive
