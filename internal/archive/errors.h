// Causes the archive readers wrap behind their own prefix ("gzip: invalid
// header", "tar: invalid header: checksum mismatch", "zlib: corrupt input:
// ..."). A stream that ends early wraps base::ErrUnexpectedEOF instead.
#pragma once

#include "internal/base/error.h"

namespace archive {

inline const base::Error ErrInvalidHeader = base::Error::New("invalid header");
inline const base::Error ErrChecksum = base::Error::New("invalid checksum");
inline const base::Error ErrCorrupt = base::Error::New("corrupt input");
inline const base::Error ErrTooLarge = base::Error::New("inflated size exceeds limit");

}  // namespace archive
