/*
 * Opens an image through the CRT and reads it by seeking, then reading until the buffer is full or
 * the file ends. The path is widened from UTF-8 first, and the size is taken once at open. A
 * negative handle_ marks a closed file: Close then does nothing and ReadAt fails with EBADF.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "internal/simg/imagefile.h"

namespace simg {

namespace {

// The CRT's wide open reaches every name a UTF-8 path can hold and keeps
// errno, so failures read as on Linux.
bool widen(const std::string& s, std::wstring* out) {
  // MultiByteToWideChar fails on a zero length, so an empty path is passed on for _wopen to judge.
  if (s.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                      out->data(), n);
  return true;
}

}  // namespace

base::Result<std::unique_ptr<ImageFile>> OpenImageFile(std::string_view path) {
  std::string p(path);
  std::wstring wide;
  if (!widen(p, &wide)) return base::PathError("open", p, base::Error::FromErrno(EINVAL));
  // _O_BINARY keeps the bytes as stored: text mode would turn CR LF into LF and take Ctrl-Z for
  // the end.
  int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return base::PathError("open", p, base::Error::FromErrno(errno));
  __int64 size = _filelengthi64(fd);
  if (size < 0) {
    base::Error err = base::PathError("stat", p, base::Error::FromErrno(errno));
    _close(fd);
    return err;
  }
  return std::unique_ptr<ImageFile>(new ImageFile(fd, std::move(p), static_cast<uint64_t>(size)));
}

ImageFile::~ImageFile() { Close(); }

base::Error ImageFile::Close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  // Cleared even if _close fails, so no later call closes the number again.
  handle_ = -1;
  if (_close(fd) != 0) return base::PathError("close", path_, base::Error::FromErrno(errno));
  return {};
}

// Seek and read share the descriptor's position, which is why a handle serves
// one task at a time.
base::Result<size_t> ImageFile::ReadAt(std::span<uint8_t> buf, uint64_t off) {
  if (handle_ < 0) return base::PathError("read", path_, base::Error::FromErrno(EBADF));
  int fd = static_cast<int>(handle_);
  if (_lseeki64(fd, static_cast<__int64>(off), SEEK_SET) < 0) {
    return base::PathError("seek", path_, base::Error::FromErrno(errno));
  }
  size_t got = 0;
  while (got < buf.size()) {
    // _read returns an int, so one request stays within 1 GiB; a 3 GiB buffer takes at least three
    // reads.
    unsigned count = static_cast<unsigned>(std::min<size_t>(buf.size() - got, 1u << 30));
    int n = _read(fd, buf.data() + got, count);
    if (n < 0) return base::PathError("read", path_, base::Error::FromErrno(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace simg
