// Small helpers the tests share: temporary directories and file contents.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/test_tempdir.h"
#include "internal/base/json.h"
#include "internal/cvmfs/store.h"

namespace cvmfs {

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string textOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

using base::testing::TempDir;

// While it lives, the process's whole allowance of memory for catalog rows
// is taken: every catalog then keeps its rows in files, as a large one does.
class catalogMemoryTaken {
 public:
  catalogMemoryTaken() {
    for (uint64_t n = kCatalogMemory; n > 0; n /= 2) {
      while (all_->take(n)) taken_ += n;
    }
  }
  catalogMemoryTaken(const catalogMemoryTaken&) = delete;
  catalogMemoryTaken& operator=(const catalogMemoryTaken&) = delete;
  ~catalogMemoryTaken() { all_->give(taken_); }

 private:
  std::shared_ptr<memoryBudget> all_ = processCatalogMemory();
  uint64_t taken_ = 0;
};

// Names the two runs of a test whose parameter says whether every catalog's
// rows are in files.
inline std::string rowsPlaceName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "InFiles" : "InMemory";
}

inline std::string readText(const std::string& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every regular file below dir, as paths relative to it with "/".
inline std::vector<std::string> listFilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out.push_back(std::filesystem::relative(e.path(), dir).generic_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<base::json::Value> readJSONLines(const std::string& path) {
  std::vector<base::json::Value> out;
  std::istringstream in(readText(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    base::Result<base::json::Value> v = base::json::Parse(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace cvmfs
