// libFuzzer target: what a package mirror hands the kernel manager. The
// first byte picks the input: the package index text, the index archive
// (gzip and tar around it), a kernel build configuration or a modules.dep.
// Besides crashes in any of them it stops when an index keys a record by anything but its
// own non-empty name, when a name the file-name check accepts could leave a
// directory, or when an escaped path segment holds a byte outside the URL's
// unreserved set and does not unescape to the name.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/archive/reader.h"
#include "internal/kernel/alpine/index.h"
#include "internal/kernel/alpine/text.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void checkName(const std::string& s) {
  if (alpine::safeFileNamePart(s) &&
      (s.find_first_of("/\\") != std::string::npos || s.find("..") != std::string::npos)) {
    __builtin_trap();
  }
  std::string escaped = alpine::escapePathSegment(s);
  std::string back;
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c == '%') {
      if (i + 2 >= escaped.size()) __builtin_trap();
      int hi = hexValue(escaped[i + 1]), lo = hexValue(escaped[i + 2]);
      if (hi < 0 || lo < 0) __builtin_trap();
      back += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '-' || c == '.' || c == '_' || c == '~') {
      back += c;
    } else {
      __builtin_trap();
    }
  }
  if (back != s) __builtin_trap();
}

void checkIndex(const base::Result<alpine::apkIndex>& index) {
  if (!index) return;
  for (const auto& [key, e] : *index) {
    if (key.empty() || key != e.Name) __builtin_trap();
    checkName(e.Name);
    checkName(e.Version);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  archive::MemoryReader src(body);
  switch (data[0] % 4) {
    case 0: checkIndex(alpine::parseAPKIndex(src)); break;
    case 1: checkIndex(alpine::readAPKIndex(src)); break;
    // The kernel's own files: read without a crash is all they promise.
    case 2: static_cast<void>(alpine::parseKernelConfig(text)); break;
    case 3: static_cast<void>(alpine::parseModulesDep(text)); break;
  }
  return 0;
}
