/*
 * Holds a host file's lock on Windows as an exclusive lock on the file's first byte, taken through
 * a handle that the lock object owns and closes.
 */
#include <windows.h>

#include <cerrno>

#include "internal/base/utf16_windows.h"
#include "internal/oci/dirlock.h"

namespace oci {
namespace {

class lockFileLock final : public hostFileLock {
 public:
  explicit lockFileLock(HANDLE h) : h_(h) {}
  ~lockFileLock() override {
    // The range unlocked must be the one locked: one byte at offset 0, which the zeroed OVERLAPPED
    // gives.
    OVERLAPPED ov{};
    UnlockFileEx(h_, 0, 1, 0, &ov);
    CloseHandle(h_);
  }

 private:
  HANDLE h_;
};

// Reads the thread's last error, so no other system call may come between the failure and this
// one.
base::Error lastErr(const char* op, const std::string& path) {
  DWORD code = GetLastError();
  int errnum = code == ERROR_ACCESS_DENIED ? EACCES : (code == ERROR_PATH_NOT_FOUND ? ENOENT : EIO);
  return base::PathError(op, path, base::Error::FromErrno(errnum));
}

}  // namespace

base::Result<std::unique_ptr<hostFileLock>> tryLockHostFile(const std::string& path) {
  // Shared opens, so that a holder's handle keeps no one from the file: the
  // byte-range lock is what is held.
  HANDLE h = CreateFileW(base::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastErr("open", path);
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    // Saved before CloseHandle, which may change it, and put back below for lastErr.
    DWORD code = GetLastError();
    CloseHandle(h);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::unique_ptr<hostFileLock>();
    SetLastError(code);
    return lastErr("lock", path);
  }
  return std::unique_ptr<hostFileLock>(std::make_unique<lockFileLock>(h));
}

}  // namespace oci
