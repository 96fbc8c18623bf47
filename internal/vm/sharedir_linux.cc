#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/vm/sharedir.h"

namespace vm {
namespace {

class linuxDir final : public sharedDir {
 public:
  linuxDir(int fd, std::string real)
      : fd_(fd), path_(base::Sprintf("/proc/self/fd/%d", fd)), real_(std::move(real)) {}
  ~linuxDir() override { ::close(fd_); }
  const std::string& Path() const override { return path_; }
  const std::string& RealPath() const override { return real_; }

 private:
  int fd_;
  std::string path_, real_;
};

}  // namespace

base::Result<openedDir> openSharedDir(const std::string& source) {
  // O_PATH keeps the folder itself without read access to it; the magic link
  // in /proc reopens exactly this folder.
  int fd = ::open(source.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", source, base::Error::FromErrno(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return openedDir{};
  }
  char buf[PATH_MAX];
  std::string link = base::Sprintf("/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    int e = n < 0 ? errno : ENAMETOOLONG;
    ::close(fd);
    return base::PathError("readlink", link, base::Error::FromErrno(e));
  }
  return openedDir{std::make_shared<linuxDir>(fd, std::string(buf, static_cast<size_t>(n)))};
}

base::Result<std::string> canonicalDir(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return base::PathError("realpath", path, base::Error::FromErrno(errno));
  std::string out(real);
  ::free(real);
  return out;
}

bool isHostRoot(const std::string& canonical) { return canonical == "/"; }

bool pathWithin(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

}  // namespace vm
