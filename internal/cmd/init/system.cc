/*
 * Makes the Linux system calls behind System and turns their failures into base::Error values.
 * Calls on mounts, the root, the working directory and the host name hand back the bare errno text
 * from lastErrno, while file operations go through pathErrno, which adds operation and path.
 * Loading a module returns the plain number instead. The one object comes from hostSystem and has
 * no fields, so its calls share only kernel state: after changeRoot, later absolute paths resolve
 * inside the new root.
 */
#include "internal/cmd/init/system.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/owned_fd_linux.h"

namespace init {

base::Error pathErrno(std::string_view op, std::string_view path, int errnum) {
  return base::PathError(op, path, base::Error::FromErrno(errnum));
}

namespace {

// Must run straight after the failed call, since a later library call may overwrite errno.
base::Error lastErrno() { return base::Error::FromErrno(errno); }

// The pointer leads into options, so the string must outlive the mount call that uses it.
const char* optionsOrNull(const std::string& options) {
  return options.empty() ? nullptr : options.c_str();
}

class LinuxSystem : public System {
 public:
  base::Error mount(const std::string& source, const std::string& target, const std::string& type,
                    const std::string& options) override {
    if (::mount(source.c_str(), target.c_str(), type.c_str(), 0, optionsOrNull(options)) != 0) {
      return lastErrno();
    }
    return base::Error();
  }
  base::Error bindMount(const std::string& source, const std::string& target) override {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return lastErrno();
    return base::Error();
  }
  base::Error unmount(const std::string& target) override {
    if (::umount2(target.c_str(), 0) != 0) return lastErrno();
    return base::Error();
  }
  // Recurses up to the nearest existing directory, then creates the levels on the way back. For
  // "/a/b/" the trailing slash is skipped, end is 4, slash is 2, and "/a" is made first.
  base::Error mkdirAll(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return base::Error();
      return pathErrno("mkdir", path, ENOTDIR);
    }
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
      if (base::Error err = mkdirAll(path.substr(0, slash))) return err;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
      int e = errno;
      // Another process may create the directory between the stat and the mkdir, so EEXIST is
      // success if a directory is there now. The errno is saved first because this stat can change
      // it.
      if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Error();
      return pathErrno("mkdir", path, e);
    }
    return base::Error();
  }
  base::Error changeRoot(const std::string& path) override {
    if (::chroot(path.c_str()) != 0) return lastErrno();
    return base::Error();
  }
  base::Error changeDir(const std::string& path) override {
    if (::chdir(path.c_str()) != 0) return lastErrno();
    return base::Error();
  }
  base::Error symlink(const std::string& target, const std::string& link) override {
    if (::symlink(target.c_str(), link.c_str()) != 0) return pathErrno("symlink", link, errno);
    return base::Error();
  }
  base::Error setHostname(const std::string& name) override {
    if (::sethostname(name.data(), name.size()) != 0) return lastErrno();
    return base::Error();
  }
  base::Error writeFile(const std::string& path, std::string_view data) override {
    base::OwnedFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return pathErrno("open", path, errno);
    // write may take only part of the data, so the view shrinks by n until it is empty.
    while (!data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno, so EIO is reported in its place.
      if (n <= 0) return pathErrno("write", path, n < 0 ? errno : EIO);
      data.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only at close.
    if (base::Error err = fd.close()) return pathErrno("close", path, err.Errno());
    return base::Error();
  }
  base::Result<std::string> readFile(const std::string& path) override {
    base::OwnedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return pathErrno("open", path, errno);
    std::string out;
    char buf[65536];
    // Reads to end of file without asking for the size, which is 0 for many files under /proc.
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return pathErrno("read", path, errno);
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int loadModule(std::string_view image, const std::string& params) override {
    if (::syscall(SYS_init_module, image.data(), image.size(), params.c_str()) != 0) return errno;
    return 0;
  }
  base::Result<FileStat> stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return pathErrno("stat", path, errno);
    return FileStat{st.st_mode};
  }
};

}  // namespace

System& hostSystem() {
  static LinuxSystem sys;
  return sys;
}

}  // namespace init
