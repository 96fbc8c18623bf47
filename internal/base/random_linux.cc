#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "internal/base/format.h"

namespace base {

Error FillRandom(std::span<uint8_t> buf) {
  // Large requests come back short and a signal may interrupt one: go on until
  // the whole buffer is filled.
  while (!buf.empty()) {
    ssize_t n = getrandom(buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("getrandom: %w", Error::FromErrno(errno));
    }
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace base
