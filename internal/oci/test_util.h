// What the image store's tests share.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imagefs/imagefs.h"

namespace oci::testing {

// The whole content of a tree's file.
inline std::string readAll(const imagefs::File& f) {
  std::string out;
  for (uint64_t off = 0;;) {
    base::Result<std::vector<uint8_t>> b = f.ReadAt(off, 1 << 20);
    if (!b || b->empty()) return out;
    out.append(b->begin(), b->end());
    off += b->size();
  }
}

// The names in a host directory, sorted.
inline std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Writes text to path, making the folders above it.
inline void writeFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace oci::testing
