#include "internal/hostfs/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <utility>

#include "internal/base/owned_fd_linux.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfs/resolve_linux.h"

namespace hostfs {
namespace {

std::atomic<bool> openat2Enabled{true};

std::string joinPath(std::string_view root, std::string_view rel) {
  std::string p(root);
  if (rel.empty()) return p;
  if (p.empty() || p.back() != '/') p += '/';
  p.append(rel);
  return p;
}

base::Error pathErr(std::string_view op, std::string_view root, std::string_view rel, int e) {
  return base::PathError(op, joinPath(root, rel), base::Error::FromErrno(e));
}

// Every element must name an entry: empty, "." and ".." elements could climb
// out of the root or alias another path.
bool validRel(std::string_view rel) {
  if (rel.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = rel.find('/', start);
    std::string_view e = rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
    if (e.empty() || e == "." || e == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Splits rel into its parent and last element.
std::pair<std::string_view, std::string_view> splitLast(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

uint32_t fileModeFromStat(mode_t m) {
  uint32_t mode = m & 0777;
  switch (m & S_IFMT) {
    case S_IFDIR: mode |= fsmeta::ModeDir; break;
    case S_IFLNK: mode |= fsmeta::ModeSymlink; break;
    case S_IFIFO: mode |= fsmeta::ModeNamedPipe; break;
    case S_IFCHR: mode |= fsmeta::ModeDevice | fsmeta::ModeCharDevice; break;
    case S_IFBLK: mode |= fsmeta::ModeDevice; break;
    case S_IFSOCK: mode |= fsmeta::ModeSocket; break;
    default: break;
  }
  if (m & S_ISUID) mode |= fsmeta::ModeSetuid;
  if (m & S_ISGID) mode |= fsmeta::ModeSetgid;
  if (m & S_ISVTX) mode |= fsmeta::ModeSticky;
  return mode;
}

FileInfo infoFromStat(const struct stat& st) {
  FileInfo info;
  info.Mode = fileModeFromStat(st.st_mode);
  info.Size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  info.ModTime = {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  return info;
}

int dupFd(int fd) {
  int r = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return r >= 0 ? r : -errno;
}

// Opens the root folder itself (through a link when the root path is one: the
// root is the caller's choice). Returns the descriptor or -errno.
int openRoot(std::string_view root) {
  if (root.empty()) return -ENOENT;
  std::string path(root);
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

// Opens rel beneath dirfd without following any link; a link as the last
// element opens the link itself with O_PATH and fails with ELOOP otherwise.
// Returns the descriptor or -errno.
int openBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  // openat2 takes one path text, which PATH_MAX bounds; deeper trees take the
  // chain.
  if (openat2Enabled.load(std::memory_order_relaxed) && path.size() < PATH_MAX) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -errno;
    openat2Enabled.store(false, std::memory_order_relaxed);
  }
  // Kernels without openat2: one O_PATH step per element, each checked to be a
  // real directory before the next is opened beneath it.
  int copy = dupFd(dirfd);
  if (copy < 0) return copy;
  base::OwnedFD cur(copy);
  auto [parent, last] = splitLast(path);
  size_t start = 0;
  while (start < parent.size()) {
    size_t end = parent.find('/', start);
    if (end == std::string_view::npos) end = parent.size();
    std::string elem(parent.substr(start, end - start));
    start = end + 1;
    base::OwnedFD next(::openat(cur.get(), elem.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -errno;
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) return -ELOOP;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    cur = std::move(next);
  }
  std::string name(last);
  int fd = ::openat(cur.get(), name.c_str(), flags, mode);
  return fd >= 0 ? fd : -errno;
}

// Opens the directory at rel as an O_PATH descriptor; a link there is ELOOP.
int openDirBeneath(int rootfd, std::string_view rel) {
  int opened = openBeneath(rootfd, rel, O_PATH, 0);
  if (opened < 0) return opened;
  base::OwnedFD fd(opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  return fd.release();
}

}  // namespace

struct RootAccess {
  // The root's descriptor, opened now if it is not yet, or -errno. It stays
  // the Root's: callers never close it.
  static int fd(const Root& r) {
    intptr_t held = r.handle_.load(std::memory_order_acquire);
    if (held != Root::kNotOpen) return static_cast<int>(held);
    int opened = openRoot(r.path_);
    if (opened < 0) return opened;
    base::OwnedFD fd(opened);
    if (r.handle_.compare_exchange_strong(held, fd.get(), std::memory_order_acq_rel)) return fd.release();
    // Another call opened it first; theirs is the one kept.
    return static_cast<int>(held);
  }
};

Root::~Root() {
  intptr_t held = handle_.load(std::memory_order_acquire);
  if (held != kNotOpen) ::close(static_cast<int>(held));
}

namespace {

// The directory parent beneath rootfd: rootfd itself for the root, otherwise
// a descriptor opened into held. Returns it or -errno.
int parentDir(int rootfd, std::string_view parent, base::OwnedFD& held) {
  if (parent.empty()) return rootfd;
  int fd = openDirBeneath(rootfd, parent);
  if (fd >= 0) held = base::OwnedFD(fd);
  return fd;
}

// Runs op(parentfd, lastName) on the parent directory of rel. An empty rel,
// the root itself, answers rootErr.
template <class Op>
base::Error atParent(std::string_view opName, const Root& root, std::string_view rel, int rootErr,
                     Op op) {
  if (!validRel(rel)) return pathErr(opName, root.Path(), rel, EINVAL);
  int rootfd = RootAccess::fd(root);
  if (rootfd < 0) return pathErr(opName, root.Path(), rel, -rootfd);
  if (rel.empty()) return pathErr(opName, root.Path(), rel, rootErr);
  auto [parent, last] = splitLast(rel);
  base::OwnedFD held;
  int dir = parentDir(rootfd, parent, held);
  if (dir < 0) return pathErr(opName, root.Path(), rel, -dir);
  std::string name(last);
  if (op(dir, name.c_str()) != 0) return pathErr(opName, root.Path(), rel, errno);
  return base::Error();
}

// Opens rel beneath the root with flags. Returns the descriptor or -errno.
int openRel(const Root& root, std::string_view rel, int flags, mode_t mode) {
  if (!validRel(rel)) return -EINVAL;
  int rootfd = RootAccess::fd(root);
  if (rootfd < 0) return rootfd;
  return openBeneath(rootfd, rel, flags, mode);
}

// The bits of perm an entry may take: never set-user-id, and set-group-id
// only on a folder (where it passes the folder's group on), as a write by
// another user would leave a file.
mode_t permOf(uint32_t perm, bool dir) {
  return static_cast<mode_t>(perm & (dir ? 03777 : 01777));
}

// A file opened for writing loses set-user-id and set-group-id, as a write by
// another user takes them: this process may be root, whose writes keep them.
// Best effort: where this process may not change the mode, its writes are
// not privileged and the kernel takes the bits itself.
void dropSetID(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 06000) == 0) return;
  (void)::fchmod(fd, st.st_mode & 01777);
}

}  // namespace

void setOpenat2Enabled(bool enabled) { openat2Enabled.store(enabled); }

Time Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

File::~File() { ::close(static_cast<int>(handle_)); }

base::Result<size_t> File::ReadAt(std::span<uint8_t> buf, uint64_t off) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf.data() + done, buf.size() - done,
                        static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path_, base::Error::FromErrno(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Result<size_t> File::WriteAt(std::span<const uint8_t> data, uint64_t off) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), data.data() + done, data.size() - done,
                         static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path_, base::Error::FromErrno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Result<size_t> File::Append(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path_, base::Error::FromErrno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Error File::Truncate(uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    return base::PathError("truncate", path_, base::Error::FromErrno(EFBIG));
  }
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) {
    return base::PathError("truncate", path_, base::Error::FromErrno(errno));
  }
  return base::Error();
}

base::Error File::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) {
    return base::PathError("sync", path_, base::Error::FromErrno(errno));
  }
  return base::Error();
}

base::Result<FileInfo> File::Stat() {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return base::PathError("stat", path_, base::Error::FromErrno(errno));
  }
  return infoFromStat(st);
}

base::Result<FileInfo> Lstat(const Root& root, std::string_view rel) {
  if (!validRel(rel)) return pathErr("lstat", root.Path(), rel, EINVAL);
  int rootfd = RootAccess::fd(root);
  if (rootfd < 0) return pathErr("lstat", root.Path(), rel, -rootfd);
  struct stat st;
  if (rel.empty()) {
    if (::fstat(rootfd, &st) != 0) return pathErr("lstat", root.Path(), rel, errno);
    return infoFromStat(st);
  }
  // One element below the root passes no link on its way: a single call that
  // leaves a link there unfollowed is enough.
  if (rel.find('/') == std::string_view::npos) {
    std::string name(rel);
    if (::fstatat(rootfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return pathErr("lstat", root.Path(), rel, errno);
    }
    return infoFromStat(st);
  }
  int opened = openBeneath(rootfd, rel, O_PATH, 0);
  if (opened < 0) return pathErr("lstat", root.Path(), rel, -opened);
  base::OwnedFD fd(opened);
  if (::fstat(fd.get(), &st) != 0) return pathErr("lstat", root.Path(), rel, errno);
  return infoFromStat(st);
}

base::Result<std::string> Readlink(const Root& root, std::string_view rel) {
  int opened = openRel(root, rel, O_PATH, 0);
  if (opened < 0) return pathErr("readlink", root.Path(), rel, -opened);
  base::OwnedFD fd(opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return pathErr("readlink", root.Path(), rel, errno);
  if (!S_ISLNK(st.st_mode)) return pathErr("readlink", root.Path(), rel, EINVAL);
  std::string target(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
    if (n < 0) return pathErr("readlink", root.Path(), rel, errno);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

namespace {

// The folder's entries, sorted. With typesOnly an entry's status is its type
// as the listing gives it, and a host that gives none is asked per entry.
base::Result<std::vector<DirEntry>> readDir(const Root& root, std::string_view rel, bool typesOnly) {
  if (!validRel(rel)) return pathErr("open", root.Path(), rel, EINVAL);
  int rootfd = RootAccess::fd(root);
  if (rootfd < 0) return pathErr("open", root.Path(), rel, -rootfd);
  int opened = openDirBeneath(rootfd, rel);
  if (opened < 0) return pathErr("open", root.Path(), rel, -opened);
  base::OwnedFD pathfd(opened);
  // Reopening "." of the checked O_PATH descriptor lists exactly that folder.
  base::OwnedFD fd(::openat(pathfd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return pathErr("open", root.Path(), rel, errno);
  struct closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, closer> dir(::fdopendir(fd.get()));
  if (!dir) return pathErr("readdirent", root.Path(), rel, errno);
  fd.release();  // the listing's now, closed with it
  struct listed {
    std::string name;
    unsigned char type;
    bool operator<(const listed& o) const { return name < o.name; }
  };
  std::vector<listed> names;
  while (true) {
    errno = 0;
    struct dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return pathErr("readdirent", root.Path(), rel, errno);
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    names.push_back({std::string(name), d->d_type});
  }
  std::sort(names.begin(), names.end());
  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (listed& l : names) {
    if (typesOnly && l.type != DT_UNKNOWN) {
      FileInfo info;
      info.Mode = fileModeFromStat(DTTOIF(l.type));
      entries.push_back({std::move(l.name), info});
      continue;
    }
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      return pathErr("lstat", joinPath(root.Path(), rel), l.name, e);
    }
    entries.push_back({std::move(l.name), infoFromStat(st)});
  }
  return entries;
}

}  // namespace

base::Result<std::vector<DirEntry>> ReadDir(const Root& root, std::string_view rel) {
  return readDir(root, rel, false);
}

base::Result<std::vector<DirEntry>> ReadDirTypes(const Root& root, std::string_view rel) {
  return readDir(root, rel, true);
}

base::Result<std::unique_ptr<File>> Open(const Root& root, std::string_view rel, uint32_t flags,
                                         uint32_t perm) {
  int oflags = O_NONBLOCK | O_NOCTTY;
  switch (flags & OpenAccessMask) {
    case OpenWriteOnly: oflags |= O_WRONLY; break;
    case OpenReadWrite: oflags |= O_RDWR; break;
    default: oflags |= O_RDONLY; break;
  }
  if (flags & OpenCreate) oflags |= O_CREAT;
  if (flags & OpenExclusive) oflags |= O_EXCL;
  if (flags & OpenTruncate) oflags |= O_TRUNC;
  if (flags & OpenAppend) oflags |= O_APPEND;
  int fd = openRel(root, rel, oflags, permOf(perm, false));
  if (fd < 0) return pathErr("open", root.Path(), rel, -fd);
  if ((flags & OpenAccessMask) != OpenReadOnly) dropSetID(fd);
  return std::unique_ptr<File>(new File(fd, joinPath(root.Path(), rel)));
}

base::Error Mkdir(const Root& root, std::string_view rel, uint32_t perm) {
  return atParent("mkdir", root, rel, EEXIST, [perm](int dir, const char* name) {
    return ::mkdirat(dir, name, permOf(perm, true));
  });
}

base::Error Symlink(const Root& root, std::string_view rel, std::string_view target) {
  std::string t(target);
  return atParent("symlink", root, rel, EEXIST, [&t](int dir, const char* name) {
    return ::symlinkat(t.c_str(), dir, name);
  });
}

base::Error Unlink(const Root& root, std::string_view rel) {
  return atParent("unlink", root, rel, EBUSY,
                  [](int dir, const char* name) { return ::unlinkat(dir, name, 0); });
}

base::Error RmDir(const Root& root, std::string_view rel) {
  return atParent("rmdir", root, rel, EBUSY,
                  [](int dir, const char* name) { return ::unlinkat(dir, name, AT_REMOVEDIR); });
}

base::Error Rename(const Root& root, std::string_view oldRel, std::string_view newRel) {
  std::string both = joinPath(root.Path(), oldRel) + " " + joinPath(root.Path(), newRel);
  auto fail = [&both](int e) { return base::PathError("rename", both, base::Error::FromErrno(e)); };
  if (!validRel(oldRel) || !validRel(newRel)) return fail(EINVAL);
  if (oldRel.empty() || newRel.empty()) return fail(EBUSY);
  int rootfd = RootAccess::fd(root);
  if (rootfd < 0) return fail(-rootfd);
  auto [oldParent, oldLast] = splitLast(oldRel);
  auto [newParent, newLast] = splitLast(newRel);
  base::OwnedFD oldHeld, newHeld;
  int oldDir = parentDir(rootfd, oldParent, oldHeld);
  if (oldDir < 0) return fail(-oldDir);
  int newDir = parentDir(rootfd, newParent, newHeld);
  if (newDir < 0) return fail(-newDir);
  std::string o(oldLast), n(newLast);
  if (::renameat(oldDir, o.c_str(), newDir, n.c_str()) != 0) return fail(errno);
  return base::Error();
}

base::Error Truncate(const Root& root, std::string_view rel, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return pathErr("truncate", root.Path(), rel, EFBIG);
  int opened = openRel(root, rel, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (opened < 0) return pathErr("truncate", root.Path(), rel, -opened);
  base::OwnedFD fd(opened);
  dropSetID(fd.get());
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return pathErr("truncate", root.Path(), rel, errno);
  }
  return base::Error();
}

base::Error Chmod(const Root& root, std::string_view rel, uint32_t perm) {
  int opened = openRel(root, rel, O_PATH, 0);
  if (opened < 0) return pathErr("chmod", root.Path(), rel, -opened);
  base::OwnedFD fd(opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return pathErr("chmod", root.Path(), rel, errno);
  if (S_ISLNK(st.st_mode)) return pathErr("chmod", root.Path(), rel, ELOOP);
  // An O_PATH descriptor cannot be changed directly; its /proc name reaches
  // exactly the entry it holds, never a path that could have been swapped.
  std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(self.c_str(), permOf(perm, S_ISDIR(st.st_mode))) == 0) return base::Error();
  int e = errno;
  if (e != ENOENT) return pathErr("chmod", root.Path(), rel, e);
  // No /proc: open the entry itself, which takes read access, and judge the
  // entry that open reached.
  opened = openRel(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (opened < 0) return pathErr("chmod", root.Path(), rel, -opened);
  base::OwnedFD file(opened);
  if (::fstat(file.get(), &st) != 0 || ::fchmod(file.get(), permOf(perm, S_ISDIR(st.st_mode))) != 0) {
    return pathErr("chmod", root.Path(), rel, errno);
  }
  return base::Error();
}

base::Error SetTimes(const Root& root, std::string_view rel, std::optional<Time> atime,
                     std::optional<Time> mtime) {
  auto spec = [](std::optional<Time> t) {
    if (!t) return timespec{0, UTIME_OMIT};
    return timespec{static_cast<time_t>(t->Sec), static_cast<long>(t->Nsec)};
  };
  struct timespec ts[2] = {spec(atime), spec(mtime)};
  if (rel.empty()) {
    if (root.Path().empty()) return pathErr("chtimes", root.Path(), rel, ENOENT);
    const std::string& path = root.Path();
    if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return pathErr("chtimes", root.Path(), rel, errno);
    return base::Error();
  }
  return atParent("chtimes", root, rel, EINVAL, [&ts](int dir, const char* name) {
    return ::utimensat(dir, name, ts, AT_SYMLINK_NOFOLLOW);
  });
}

base::Result<VolumeStats> StatVolume(std::string_view path) {
  std::string p(path);
  struct statvfs st;
  if (::statvfs(p.c_str(), &st) != 0) {
    return base::PathError("statfs", path, base::Error::FromErrno(errno));
  }
  VolumeStats v;
  v.TotalBytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  v.FreeBytes = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  v.AvailableBytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return v;
}

int LinuxErrno(int hostErrno) { return hostErrno; }

}  // namespace hostfs
