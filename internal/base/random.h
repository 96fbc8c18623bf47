// The operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace base {

// Fills buf entirely, or returns why it could not.
Error FillRandom(std::span<uint8_t> buf);

}  // namespace base
