// Windows host files. Only the clock and the volume query exist so far; the
// beneath-the-root operations (reparse-point-aware resolution) are still to be
// written and fail with ENOSYS.
#include "internal/hostfs/hostfs.h"

#include <windows.h>

#include <cerrno>

#include "internal/base/utf16_windows.h"

namespace hostfs {
namespace {

std::string joinPath(std::string_view root, std::string_view rel) {
  std::string p(root);
  if (rel.empty()) return p;
  if (p.empty() || (p.back() != '\\' && p.back() != '/')) p += '\\';
  p.append(rel);
  return p;
}

base::Error notImplemented(std::string_view op, std::string_view path) {
  std::string text;
  text.append(op).append(" ").append(path).append(": not implemented on windows");
  return base::Error::Wrap(std::move(text), {base::Error::FromErrno(ENOSYS)});
}

base::Error notImplemented(std::string_view op, std::string_view root, std::string_view rel) {
  return notImplemented(op, joinPath(root, rel));
}

}  // namespace

Time Now() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  // 100-ns intervals since 1601-01-01.
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpochDelta = 116444736000000000ull;
  t -= kEpochDelta;
  return {static_cast<int64_t>(t / 10000000), static_cast<uint32_t>(t % 10000000) * 100};
}

File::~File() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

base::Result<size_t> File::ReadAt(std::span<uint8_t>, uint64_t) {
  return notImplemented("read", path_);
}
base::Result<size_t> File::WriteAt(std::span<const uint8_t>, uint64_t) {
  return notImplemented("write", path_);
}
base::Result<size_t> File::Append(std::span<const uint8_t>) {
  return notImplemented("write", path_);
}
base::Error File::Truncate(uint64_t) { return notImplemented("truncate", path_); }
base::Error File::Sync() { return notImplemented("sync", path_); }
base::Result<FileInfo> File::Stat() { return notImplemented("stat", path_); }

base::Result<FileInfo> Lstat(std::string_view root, std::string_view rel) {
  return notImplemented("lstat", root, rel);
}
base::Result<std::string> Readlink(std::string_view root, std::string_view rel) {
  return notImplemented("readlink", root, rel);
}
base::Result<std::vector<DirEntry>> ReadDir(std::string_view root, std::string_view rel) {
  return notImplemented("open", root, rel);
}
base::Result<std::unique_ptr<File>> Open(std::string_view root, std::string_view rel, uint32_t,
                                         uint32_t) {
  return notImplemented("open", root, rel);
}
base::Error Mkdir(std::string_view root, std::string_view rel, uint32_t) {
  return notImplemented("mkdir", root, rel);
}
base::Error Symlink(std::string_view root, std::string_view rel, std::string_view) {
  return notImplemented("symlink", root, rel);
}
base::Error Unlink(std::string_view root, std::string_view rel) {
  return notImplemented("unlink", root, rel);
}
base::Error RmDir(std::string_view root, std::string_view rel) {
  return notImplemented("rmdir", root, rel);
}
base::Error Rename(std::string_view root, std::string_view oldRel, std::string_view newRel) {
  return notImplemented("rename", joinPath(root, oldRel) + " " + joinPath(root, newRel));
}
base::Error Truncate(std::string_view root, std::string_view rel, uint64_t) {
  return notImplemented("truncate", root, rel);
}
base::Error Chmod(std::string_view root, std::string_view rel, uint32_t) {
  return notImplemented("chmod", root, rel);
}
base::Error SetTimes(std::string_view root, std::string_view rel, Time, Time) {
  return notImplemented("chtimes", root, rel);
}

base::Result<VolumeStats> StatVolume(std::string_view path) {
  std::wstring w = base::Widen(path);
  ULARGE_INTEGER avail, total, free;
  if (w.empty() || !GetDiskFreeSpaceExW(w.c_str(), &avail, &total, &free)) {
    DWORD code = w.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
    int e = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT
            : code == ERROR_ACCESS_DENIED                                ? EACCES
                                                                         : EIO;
    return base::PathError("statfs", path, base::Error::FromErrno(e));
  }
  return VolumeStats{total.QuadPart, free.QuadPart, avail.QuadPart};
}

int LinuxErrno(int hostErrno) {
  // The C runtime numbers agree with Linux up to ERANGE; the rest differ.
  switch (hostErrno) {
    case EDEADLK: return 35;
    case ENAMETOOLONG: return 36;
    case ENOLCK: return 37;
    case ENOSYS: return 38;
    case ENOTEMPTY: return 39;
    case ELOOP: return 40;
    case EILSEQ: return 84;
    case ENOTSUP: return 95;
    case ETIMEDOUT: return 110;
    default: return hostErrno <= 34 ? hostErrno : 5;
  }
}

}  // namespace hostfs
