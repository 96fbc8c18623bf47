// Inflating one whole stored block. SquashFS keeps every data, fragment and
// metadata block as one zlib stream of known bound, which a whole-buffer
// inflater decodes without the stream machinery: on Linux that is
// libdeflate (twice zlib's speed on image blocks); Windows keeps zlib.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/result.h"

namespace simg {

// Inflates the zlib stream in stored into dst; gives the bytes made. A
// stream making more than dst holds fails with archive::ErrTooLarge, damage
// with archive::ErrCorrupt (zlib may also say ErrInvalidHeader or
// ErrChecksum).
base::Result<size_t> inflateBlock(std::span<const uint8_t> stored, std::span<uint8_t> dst);

}  // namespace simg
