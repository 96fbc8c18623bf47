// A file descriptor held by one owner, who closes it exactly once: an early
// return cannot leak it, and once closed its number is never used again, so
// a call can never reach a file that has since taken that number.
// Header-only, Linux only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace base {

class OwnedFD {
 public:
  OwnedFD() = default;
  // Takes fd; a negative number holds nothing.
  explicit OwnedFD(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~OwnedFD() { reset(); }
  OwnedFD(OwnedFD&& o) noexcept : fd_(o.release()) {}
  OwnedFD& operator=(OwnedFD&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  OwnedFD(const OwnedFD&) = delete;
  OwnedFD& operator=(const OwnedFD&) = delete;

  // The descriptor, or -1 once nothing is held.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

  // Closes now, for callers that need to know whether that failed. The
  // descriptor is gone either way (Linux frees it even when close fails).
  Error close() {
    if (fd_ < 0) return Error();
    if (::close(std::exchange(fd_, -1)) != 0) return Error::FromErrno(errno);
    return Error();
  }
  // Closes now, ignoring the outcome. Safe in a child after fork: it makes
  // no allocation.
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  OwnedFD read;
  OwnedFD write;
};

// A new pipe, both ends closed on exec; the error is the bare system error.
inline Result<Pipe> OpenPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::FromErrno(errno);
  return Pipe{OwnedFD(ends[0]), OwnedFD(ends[1])};
}

}  // namespace base
