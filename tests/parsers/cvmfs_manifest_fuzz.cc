// libFuzzer target: a repository manifest. Besides crashes it stops when the
// root catalog hash it finds is empty, spans lines, or is not the text after
// a "C" of the manifest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/cvmfs/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<std::string> hash = cvmfs::parseManifest(std::span(data, size));
  if (!hash) return 0;
  if (hash->empty()) __builtin_trap();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (hash->find('\n') != std::string::npos || text.find("C" + *hash) == std::string_view::npos) {
    __builtin_trap();
  }
  return 0;
}
