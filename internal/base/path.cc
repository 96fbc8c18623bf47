/*
 * Works on slash-separated paths as text alone. CleanSlash splits the path into elements, resolves
 * them on a stack and joins what is left; CleanRooted is the same with a root forced in front.
 * RootedParent and RootedJoin expect paths already in that rooted form.
 */
#include "internal/base/path.h"

#include <vector>

namespace base {

std::string CleanSlash(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // For "a/../../b" the first ".." removes a, the second finds nothing to remove and is kept,
      // giving "../b". Under a root it is dropped instead.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanRooted(std::string_view path) {
  std::string p = "/";
  p += path;
  return CleanSlash(p);
}

bool ClimbsAboveStart(std::string_view path) {
  int depth = 0;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem == "..") {
      // Checked at every step, not at the end: "../a" finishes at depth 0 but has already been
      // outside.
      if (--depth < 0) return true;
    } else if (!elem.empty() && elem != ".") {
      ++depth;
    }
  }
  return false;
}

std::string_view RootedParent(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RootedJoin(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (name.empty()) return p;
  if (p != "/") p += '/';
  p += name;
  return p;
}

}  // namespace base
