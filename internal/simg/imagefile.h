// An image file opened for positioned reads. One handle serves one task at a
// time: the tree's readers open their own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace hostfile {
class File;
}

namespace simg {

class ImageFile {
 public:
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile();

  // Fills buf from off; fewer bytes only at the end of the file, none past it.
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off);
  // The size asked of the host when the file was opened.
  uint64_t Size() const { return size_; }
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<ImageFile>> OpenImageFile(std::string_view path);
  ImageFile(std::unique_ptr<hostfile::File> f, uint64_t size);
  std::unique_ptr<hostfile::File> f_;
  uint64_t size_;
};

// Opens the host file at path (UTF-8) for reading. Failures read
// "open <path>: <cause>" and carry the system's error number.
base::Result<std::unique_ptr<ImageFile>> OpenImageFile(std::string_view path);

}  // namespace simg
