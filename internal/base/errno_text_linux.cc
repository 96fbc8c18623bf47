/*
 * Passes on the C library's own strerror text unchanged.
 */
#include <cstring>

#include "internal/base/errno_text.h"

namespace base {

const char* ErrnoText(int errnum) { return std::strerror(errnum); }

}  // namespace base
