// Base64 with the standard alphabet and "=" fill.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace base {

std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Strict about fill and alphabet; line breaks (\r, \n) are skipped. Fails with
// "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace base
