/*
 * Fills a buffer from the system-preferred BCrypt generator, piece by piece, stopping at the first
 * failure.
 */
#include "internal/base/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

#include "internal/base/format.h"

namespace base {

Error FillRandom(std::span<uint8_t> buf) {
  // BCryptGenRandom takes a 32-bit length.
  while (!buf.empty()) {
    // Pieces of at most 1 GiB fit a ULONG: 2.5 GiB takes three calls, of 1, 1 and 0.5 GiB.
    size_t n = std::min<size_t>(buf.size(), 1u << 30);
    NTSTATUS status = BCryptGenRandom(nullptr, buf.data(), static_cast<ULONG>(n),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return Errorf("BCryptGenRandom: status 0x%08x", static_cast<uint32_t>(status));
    }
    buf = buf.subspan(n);
  }
  return Error();
}

}  // namespace base
