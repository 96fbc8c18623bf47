#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "internal/archive/reader.h"

namespace archive {

namespace {

// The CRT's wide open is the one that reaches every name a UTF-8 path can
// hold; it also keeps errno, so failures match the Linux ones.
bool widen(const std::string& s, std::wstring* out) {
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

base::Result<std::unique_ptr<FileReader>> NewFileReader(std::string_view path) {
  std::string p(path);
  std::wstring wide;
  if (!widen(p, &wide)) return base::PathError("open", p, base::Error::FromErrno(EINVAL));
  int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return base::PathError("open", p, base::Error::FromErrno(errno));
  return std::unique_ptr<FileReader>(new FileReader(fd, std::move(p)));
}

FileReader::~FileReader() { _close(fd_); }

base::Result<size_t> FileReader::Read(std::span<uint8_t> buf) {
  unsigned count = static_cast<unsigned>(std::min<size_t>(buf.size(), 1u << 30));
  int n = _read(fd_, buf.data(), count);
  if (n < 0) return base::PathError("read", path_, base::Error::FromErrno(errno));
  return static_cast<size_t>(n);
}

}  // namespace archive
