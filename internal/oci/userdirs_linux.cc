#include <cstdlib>
#include <string>

#include "internal/oci/userdirs.h"

namespace oci {

std::string userCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/.cache";
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

// Every name the store admits otherwise; stored caches may hold any of them.
bool hostStoresName(std::string_view) { return true; }

}  // namespace oci
