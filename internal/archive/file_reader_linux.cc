/*
 * Opens a path read-only and reads it through the raw descriptor, retrying both calls when a
 * signal interrupts them and wrapping other failures with the path.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/archive/reader.h"

namespace archive {

base::Result<std::unique_ptr<FileReader>> NewFileReader(std::string_view path) {
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", p, base::Error::FromErrno(errno));
  return std::unique_ptr<FileReader>(new FileReader(fd, std::move(p)));
}

FileReader::~FileReader() { ::close(fd_); }

base::Result<size_t> FileReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    // Zero, the end of the file for a non-empty buf, and short counts pass through as they are.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::PathError("read", path_, base::Error::FromErrno(errno));
  }
}

}  // namespace archive
