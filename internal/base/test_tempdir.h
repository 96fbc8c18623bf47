// A fresh directory for one test, under the system's temporary directory and
// removed with its contents when the test ends. Header-only: tests include it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace base::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    auto base = std::filesystem::temp_directory_path();
    // The seed and a counter keep parallel test programs and repeated tests apart.
    for (int i = 0;; ++i) {
      auto p = base / ("qzvm-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                       std::to_string(seq++) + "-" + std::to_string(i));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        path_ = p.string();
        return;
      }
      // Only a name already taken is worth another try; anything else would
      // fail the same way for ever.
      if (ec && ec != std::errc::file_exists) {
        std::fprintf(stderr, "create temporary directory %s: %s\n", p.string().c_str(), ec.message().c_str());
        std::abort();
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string join(std::string_view rel) const { return (std::filesystem::path(path_) / rel).string(); }

 private:
  std::string path_;
};

// A whole file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

}  // namespace base::testing
