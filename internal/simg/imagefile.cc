#include "internal/simg/imagefile.h"

#include <limits>

#include "internal/hostfile/hostfile.h"

namespace simg {

ImageFile::ImageFile(std::unique_ptr<hostfile::File> f, uint64_t size) : f_(std::move(f)), size_(size) {}

// Read-only: closing loses nothing a caller could act on.
ImageFile::~ImageFile() { (void)Close(); }

base::Result<std::unique_ptr<ImageFile>> OpenImageFile(std::string_view path) {
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenRead(std::string(path));
  if (!f) return f.error();
  base::Result<int64_t> size = (*f)->Size();
  if (!size) return size.error();
  return std::unique_ptr<ImageFile>(new ImageFile(std::move(*f), static_cast<uint64_t>(*size)));
}

base::Error ImageFile::Close() { return f_->Close(); }

base::Result<size_t> ImageFile::ReadAt(std::span<uint8_t> buf, uint64_t off) {
  // Offsets past what the host can address lie past the end of any file.
  if (off > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return size_t{0};
  return f_->ReadAt(buf, static_cast<int64_t>(off));
}

}  // namespace simg
