/*
 * Puts entry paths in rooted form and cuts off their last element; the view parentOf gives points
 * into its argument or at a literal.
 */
#include "internal/cvmfs/path.h"

#include "internal/base/path.h"

namespace cvmfs {

std::string absClean(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string p = "/";
  p += path;
  return base::CleanSlash(p);
}

std::string_view parentOf(std::string_view absPath) {
  size_t slash = absPath.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return absPath.substr(0, slash);
}

}  // namespace cvmfs
