#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "internal/oci/dirlock.h"

namespace oci {
namespace {

// flock's lock belongs to the open file: another open of the file, in this
// process or another, does not share it.
class flockLock final : public hostFileLock {
 public:
  explicit flockLock(int fd) : fd_(fd) {}
  ~flockLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<hostFileLock>> tryLockHostFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathError("open", path, base::Error::FromErrno(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<hostFileLock>();
    return base::PathError("lock", path, base::Error::FromErrno(err));
  }
  return std::unique_ptr<hostFileLock>(std::make_unique<flockLock>(fd));
}

}  // namespace oci
