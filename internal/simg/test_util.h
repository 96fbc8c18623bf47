// Scratch folders and files for the simg tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/test_tempdir.h"

namespace simg::testutil {

// base's scratch folder, named as these tests use it.
class TempDir {
 public:
  std::string Path(const std::string& name = "") const { return name.empty() ? dir_.path() : dir_.join(name); }

 private:
  base::testing::TempDir dir_;
};

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace simg::testutil
