// A text's bytes as the devices take them, for the device tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace virtio::testing {

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace virtio::testing
