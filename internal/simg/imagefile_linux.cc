/*
 * Opens an image and reads it with pread, which leaves the descriptor's position alone. A negative
 * handle_ marks a closed file: Close then succeeds and ReadAt fails with EBADF.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/simg/imagefile.h"

namespace simg {

base::Result<std::unique_ptr<ImageFile>> OpenImageFile(std::string_view path) {
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", p, base::Error::FromErrno(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // The error is built first, since close may change errno.
    base::Error err = base::PathError("stat", p, base::Error::FromErrno(errno));
    ::close(fd);
    return err;
  }
  return std::unique_ptr<ImageFile>(new ImageFile(fd, std::move(p), static_cast<uint64_t>(st.st_size)));
}

ImageFile::~ImageFile() { Close(); }

base::Error ImageFile::Close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  // Cleared before closing, so the destructor after an explicit Close cannot close a number the
  // system has since reused.
  handle_ = -1;
  // Linux has released the descriptor even when close is interrupted.
  if (::close(fd) != 0 && errno != EINTR) return base::PathError("close", path_, base::Error::FromErrno(errno));
  return {};
}

base::Result<size_t> ImageFile::ReadAt(std::span<uint8_t> buf, uint64_t off) {
  if (handle_ < 0) return base::PathError("read", path_, base::Error::FromErrno(EBADF));
  size_t got = 0;
  // pread may return less than asked before the end of the file.
  while (got < buf.size()) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf.data() + got, buf.size() - got,
                        static_cast<off_t>(off + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path_, base::Error::FromErrno(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace simg
