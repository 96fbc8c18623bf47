// The guest init program the daemon writes into each guest's initial RAM
// disk, one static copy per guest architecture, carried in the daemon itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace guestinit {

// A fresh copy of the program for "amd64" or "arm64" (exactly those names);
// the context and the cache directory are not used.
base::Result<std::vector<uint8_t>> BuildForArch(const base::Context& ctx, const std::string& cacheDir,
                                                std::string_view arch);

// The embedded images themselves.
std::span<const uint8_t> guestInitLinuxAMD64();
std::span<const uint8_t> guestInitLinuxARM64();

}  // namespace guestinit
