/*
 * Implements the host file interface over Linux system calls. Status calls turn a struct stat into
 * an Info, and the open calls wrap a close-on-exec descriptor in an fdFile that does its reads and
 * writes on it. pathErr builds the errors that name an operation and a path from an errno value,
 * which has to be picked up before another call can change it. Directory making tries mkdir first
 * and falls back to a checked walk that settles the error. Pin keeps a descriptor open and offers
 * a /proc path that leads to it.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>

#include "internal/base/format.h"
#include "internal/base/owned_fd_linux.h"
#include "internal/base/random.h"
#include "internal/hostfile/hostfile.h"
#include "internal/base/path.h"
#include "internal/fsmeta/fsmeta.h"

namespace hostfile {

const char kSeparator = '/';

namespace {

base::Error pathErr(std::string_view op, std::string_view path, int errnum) {
  return base::PathError(op, path, base::Error::FromErrno(errnum));
}

// Permission bits carry over as they are, while the file type and the three special bits become
// host-form flags: 0104755 turns into 0755 | ModeSetuid. A regular file gets no type flag.
uint32_t hostMode(const struct stat& st) {
  uint32_t mode = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: mode |= fsmeta::ModeDir; break;
    case S_IFLNK: mode |= fsmeta::ModeSymlink; break;
    case S_IFIFO: mode |= fsmeta::ModeNamedPipe; break;
    case S_IFSOCK: mode |= fsmeta::ModeSocket; break;
    case S_IFBLK: mode |= fsmeta::ModeDevice; break;
    // A character device carries both flags, so a test for ModeDevice alone matches block and
    // character devices.
    case S_IFCHR: mode |= fsmeta::ModeDevice | fsmeta::ModeCharDevice; break;
    default: break;
  }
  if (st.st_mode & S_ISUID) mode |= fsmeta::ModeSetuid;
  if (st.st_mode & S_ISGID) mode |= fsmeta::ModeSetgid;
  if (st.st_mode & S_ISVTX) mode |= fsmeta::ModeSticky;
  return mode;
}

// Callers that need the outcome of closing call Close; otherwise the
// descriptor closes with the file.
class fdFile final : public File {
 public:
  fdFile(base::OwnedFD fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  // A read interrupted by a signal before any data came is repeated. A short count goes straight
  // to the caller, and since 0 means the end, buf should not be empty.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return pathErr("read", name_, errno);
    }
  }

  // pread may return less than asked, so the loop goes on until buf is full or the file ends. With
  // a 100-byte file, off 90 and a 20-byte buf, the first call gives 10, the next gives 0, and the
  // result is 10.
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_.get(), buf.data() + done, buf.size() - done,
                          static_cast<off_t>(off + static_cast<int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return pathErr("read", name_, errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // write may take only part of the data, and the rest is offered again. After an error the parts
  // already taken stay in the file.
  base::Error Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return pathErr("write", name_, errno);
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return base::Error();
  }

  base::Error WriteAt(std::span<const uint8_t> data, int64_t off) override {
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return pathErr("write", name_, errno);
      }
      data = data.subspan(static_cast<size_t>(n));
      // The offset moves in step with the data: if 4 of 10 bytes go in at 100, the other 6 follow
      // at 104.
      off += n;
    }
    return base::Error();
  }

  base::Error Truncate(int64_t size) override {
    while (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return pathErr("truncate", name_, errno);
    }
    return base::Error();
  }

  base::Result<int64_t> Size() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return pathErr("stat", name_, errno);
    return static_cast<int64_t>(st.st_size);
  }

  base::Error Close() override {
    // Linux frees the descriptor even when interrupted: nothing is left to retry.
    if (base::Error err = fd_.close(); err && err.Errno() != EINTR) return pathErr("close", name_, err.Errno());
    return base::Error();
  }

  const std::string& Name() const override { return name_; }

 private:
  base::OwnedFD fd_;
  std::string name_;
};

}  // namespace

// The emptiness test comes first because front() on an empty view is undefined.
bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string Clean(std::string_view path) { return base::CleanSlash(path); }

// Nothing is cleaned: "/a" and "/a/" both join with "b" to "/a/b", an empty a gives b alone, and
// "/a" with "/b" gives "/a//b".
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". A trailing slash
// counts as a separator, so "/a/" gives "/a".
std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {

Info infoOf(const struct stat& st) {
  Info info;
  info.Mode = hostMode(st);
  info.Size = static_cast<int64_t>(st.st_size);
  info.ModTime = {static_cast<int64_t>(st.st_mtim.tv_sec),
                  static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  return info;
}

}  // namespace

base::Result<Info> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return pathErr("lstat", path, errno);
  return infoOf(st);
}

base::Result<Info> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathErr("stat", path, errno);
  return infoOf(st);
}

base::Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return pathErr("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be 0 before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      // closedir can overwrite errno, so it is saved first.
      int err = errno;
      ::closedir(d);
      if (err != 0) return pathErr("readdirent", path, err);
      return names;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
}

// readlink cuts a long target without an error and adds no terminator, so a result that fills the
// buffer may be incomplete. A 256-byte target fills the first buffer and is read again with 512.
base::Result<std::string> Readlink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return pathErr("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

// Makes path and its parents, parents first, looking each one up.
base::Error mkdirAllChecked(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a directory counts as a directory already there. Any failure
  // of stat falls through to mkdir, which then reports the cause.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return pathErr("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  // The root, "." and a path that is its own parent end the recursion.
  if (parent != path && parent != "." && parent != "/") {
    if (base::Error err = mkdirAllChecked(parent)) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // The stat below can change errno, and the first cause is the one to report.
    int err = errno;
    // Another writer may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return base::Error();
    }
    return pathErr("mkdir", path, err);
  }
  return base::Error();
}

}  // namespace

// Callers mostly make directories that are missing: trying mkdir first, and
// a missing parent before it, saves a look-up per level. Any other outcome
// goes the checked way, which tells the failure as it always has.
base::Error MkdirAll(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return base::Error();
  if (errno == ENOENT) {
    std::string parent = Dir(path);
    // An Error converts to true when it holds a failure, so !MkdirAll means the parent now exists.
    // A failure of the parent is dropped here, because the checked walk below meets it again and
    // returns it.
    if (parent != path && parent != "." && parent != "/" && !MkdirAll(parent) &&
        ::mkdir(path.c_str(), 0755) == 0) {
      return base::Error();
    }
  }
  // An existing path arrives here with EEXIST: a directory becomes success and a file becomes
  // ENOTDIR.
  return mkdirAllChecked(path);
}

base::Error MkdirPrivate(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return base::Error();
  if (errno == ENOENT) {
    std::string parent = Dir(path);
    if (parent != path && parent != "." && parent != "/") {
      // Parents are made with MkdirAll's 0755; only the last folder gets 0700. The process's umask
      // can clear further bits from both.
      if (base::Error err = MkdirAll(parent)) return err;
    }
    if (::mkdir(path.c_str(), 0700) == 0) return base::Error();
  }
  // A folder already there is accepted with whatever owner and mode it has; CheckPrivateDir is the
  // call that examines those.
  return mkdirAllChecked(path);
}

base::Error CheckPrivateDir(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a link to a suitable folder is refused as not being a
  // folder.
  if (::lstat(path.c_str(), &st) != 0) return pathErr("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%s is not a folder", path);
  if (st.st_uid != ::geteuid()) {
    return base::Errorf("%s belongs to user %d, not to %d", path, st.st_uid, ::geteuid());
  }
  // 022 is the write bit of the group and of others: 0755 passes and 0775 fails. Read access is
  // not tested.
  if ((st.st_mode & 022) != 0) return base::Errorf("%s is writable by others (mode %#o)", path, st.st_mode & 07777);
  return base::Error();
}

// The message names both paths, which pathErr has no place for.
base::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Errorf("rename %s %s: %w", from, to, base::Error::FromErrno(errno));
  }
  return base::Error();
}

// unlink does not remove directories; RemoveDir does that.
base::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return pathErr("remove", path, errno);
  return base::Error();
}

base::Error RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return pathErr("remove", path, errno);
  return base::Error();
}

base::Error Symlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return pathErr("symlink", path, errno);
  return base::Error();
}

namespace {

// Path is a link under /proc/self/fd, so it works in this process and only while fd_ is open. Keep
// the pin alive for as long as Path is in use.
class fdPin final : public Pinned {
 public:
  fdPin(base::OwnedFD fd, std::string path, std::string real, bool dir)
      : fd_(std::move(fd)), path_(std::move(path)), real_(std::move(real)), dir_(dir) {}
  const std::string& Path() const override { return path_; }
  const std::string& RealPath() const override { return real_; }
  bool IsDir() const override { return dir_; }

 private:
  base::OwnedFD fd_;
  std::string path_, real_;
  bool dir_;
};

}  // namespace

base::Result<std::unique_ptr<Pinned>> Pin(const std::string& path) {
  // O_PATH holds the file without reading it (a pipe does not block); the
  // magic link in /proc reopens exactly this file.
  base::OwnedFD fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return pathErr("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return pathErr("stat", path, errno);
  std::string link = base::Sprintf("/proc/self/fd/%d", fd.get());
  // The kernel answers this link with the path of the open file, its own links already resolved.
  base::Result<std::string> real = Readlink(link);
  if (!real) return real.error();
  // The link text was built from the descriptor's number, which stays the same when ownership
  // moves into the pin.
  return std::unique_ptr<Pinned>(
      new fdPin(std::move(fd), std::move(link), std::move(*real), S_ISDIR(st.st_mode)));
}

// Compares text only. The character after the prefix must be a slash, so "/a/b" is within "/a" but
// "/ab" is not. The root is handled apart because it already ends in the slash this test looks
// for.
bool PathWithin(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

base::Result<std::unique_ptr<File>> OpenRead(const std::string& path) {
  base::OwnedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pathErr("open", path, errno);
  return std::unique_ptr<File>(new fdFile(std::move(fd), path));
}

base::Result<std::unique_ptr<File>> OpenWrite(const std::string& path, bool append) {
  // The mode passed to open applies only when the file is created, less the umask; an existing
  // file keeps its own.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  base::OwnedFD fd(::open(path.c_str(), flags, 0644));
  if (!fd) return pathErr("open", path, errno);
  return std::unique_ptr<File>(new fdFile(std::move(fd), path));
}

base::Result<std::unique_ptr<File>> CreateNew(const std::string& path) {
  // O_EXCL makes the check and the creation one step, and it also refuses a symbolic link at path,
  // even a dangling one.
  base::OwnedFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return pathErr("open", path, errno);
  return std::unique_ptr<File>(new fdFile(std::move(fd), path));
}

namespace {

// Numbers from a generator seeded once per thread: a name need only be
// unlikely to be taken (the exclusive create settles it), and a system call
// per name shows where many small files are written.
base::Result<uint32_t> tempNumber() {
  thread_local std::optional<std::mt19937> gen;
  // If seeding fails the generator stays empty, so the next call on this thread tries again.
  if (!gen) {
    uint32_t seed = 0;
    if (base::Error err = base::FillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&seed),
                                                              sizeof seed))) {
      return err;
    }
    gen.emplace(seed);
  }
  // The generator's result type may be wider than 32 bits, but its values are not, so the cast
  // loses nothing.
  return static_cast<uint32_t>((*gen)());
}

}  // namespace

base::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    base::Result<uint32_t> r = tempNumber();
    if (!r) return r.error();
    std::string name = Join(dir, std::string(prefix) + std::to_string(*r));
    base::OwnedFD fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return std::unique_ptr<File>(new fdFile(std::move(fd), name));
    // Only a name already taken is worth another number; other errors, such as a missing
    // directory, return at once. Attempts count from 0, so the last of at most 10001 opens reports
    // its error.
    if (errno != EEXIST || attempt >= 10000) return pathErr("open", name, errno);
  }
}

}  // namespace hostfile
