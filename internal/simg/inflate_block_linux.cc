/*
 * Inflates a block with libdeflate in one call, using a decompressor each thread makes on first
 * use and frees when it ends.
 */
#include <libdeflate.h>

#include <memory>

#include "internal/archive/errors.h"
#include "internal/base/format.h"
#include "internal/simg/inflate_block.h"

namespace simg {
namespace {

struct freeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

base::Result<size_t> inflateBlock(std::span<const uint8_t> stored, std::span<uint8_t> dst) {
  // A decompressor holds no state between calls but is not shared: one per
  // thread, made once.
  thread_local std::unique_ptr<libdeflate_decompressor, freeDecompressor> d(
      libdeflate_alloc_decompressor());
  // A failed allocation leaves d null for the thread's life, so its later calls fail here too.
  if (!d) return base::Error::New("zlib: out of memory");
  size_t made = 0;
  // Passing &made lets a stream shorter than dst succeed; with null, libdeflate would demand an
  // exact fill.
  switch (libdeflate_zlib_decompress(d.get(), stored.data(), stored.size(), dst.data(), dst.size(),
                                     &made)) {
    case LIBDEFLATE_SUCCESS:
      return made;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return base::Errorf("zlib: %w of %d bytes", archive::ErrTooLarge, dst.size());
    default:
      return base::Errorf("zlib: %w", archive::ErrCorrupt);
  }
}

}  // namespace simg
