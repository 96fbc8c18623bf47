// Helpers shared by the archive tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/archive/reader.h"

namespace archive {

// Hands out its bytes at most chunk at a time and counts what it handed out,
// as the short reads of pipes and decompressors do.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t count() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

inline std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// A fixture from testdata/ (the tests run in this folder).
inline std::vector<uint8_t> readFixture(const std::string& name) {
  std::ifstream f("testdata/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::vector<std::vector<std::string>> readTable(const std::string& name) {
  std::vector<uint8_t> raw = readFixture(name);
  std::vector<std::vector<std::string>> rows;
  std::string text(raw.begin(), raw.end());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

}  // namespace archive
