// Line-oriented readers of the package's text files.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/reader.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/kernel/alpine/alpine.h"

namespace alpine {

inline const base::Error ErrLineTooLong = base::Error::New("token too long");

// Splits a stream into lines at "\n", dropping a "\r" before it. A line longer
// than maxLine bytes fails with ErrLineTooLong; stream errors come unchanged.
class lineScanner {
 public:
  lineScanner(archive::Reader& src, size_t maxLine) : src_(src), max_(maxLine) {}
  // The next line into line; false at the end.
  base::Result<bool> Next(std::string& line);

 private:
  archive::Reader& src_;
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

inline constexpr size_t kTextLineMax = 64 * 1024;

// A kernel build configuration: option name to value. Lines setting other
// values than y and m, and other lines, are ignored.
base::Result<std::map<std::string, Tristate>> parseKernelConfig(std::string_view text);
// modules.dep: module path to the paths it depends on, in listed order.
base::Result<std::map<std::string, std::vector<std::string>>> parseModulesDep(std::string_view text);

}  // namespace alpine
