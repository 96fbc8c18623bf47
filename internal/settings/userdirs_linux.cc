/*
 * Builds the cache and temporary directories from environment variables; a variable set to nothing
 * counts as unset.
 */
#include <cstdlib>
#include <string>

#include "internal/settings/settings.h"

namespace settings {

std::string UserCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  const char* home = std::getenv("HOME");
  // With no home either, the caller gets an empty string.
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/.cache";
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace settings
