/*
 * Fits archive's zlib reader to the archive::Reader interface behind newObjectInflater.
 */
#include "internal/archive/inflate.h"
#include "internal/cvmfs/inflate.h"

namespace cvmfs {

namespace {

class zlibReader final : public archive::Reader {
 public:
  explicit zlibReader(archive::ZlibReader z) : z_(std::move(z)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return z_.Read(buf); }

 private:
  archive::ZlibReader z_;
};

}  // namespace

base::Result<std::unique_ptr<archive::Reader>> newObjectInflater(archive::Reader& src) {
  base::Result<archive::ZlibReader> z = archive::NewZlibReader(src);
  // A failed setup returns before a wrapper is made; on success the reader is moved in, and the
  // wrapper owns it.
  if (!z) return z.error();
  return std::unique_ptr<archive::Reader>(new zlibReader(std::move(*z)));
}

}  // namespace cvmfs
