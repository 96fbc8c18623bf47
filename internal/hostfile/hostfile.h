// Host files as the daemon's components use them: caches, stored images,
// downloads and traces.
// Paths are host paths in UTF-8. Failures read "op path: cause" and carry the
// system's error number, so a missing file matches base::ErrNotExist.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace hostfile {

extern const char kSeparator;

// Seconds and nanoseconds since the Unix epoch.
struct Time {
  int64_t Sec = 0;
  uint32_t Nsec = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// Absolute by the host's own rules (a drive or UNC path on Windows).
bool IsAbs(std::string_view path);
// Cleaned by the host's rules.
std::string Clean(std::string_view path);
// a and b joined with the separator.
std::string Join(std::string_view a, std::string_view b);
// The directory part of path.
std::string Dir(std::string_view path);

struct Info {
  // Host form: type flags, 0777, and set-user-id, set-group-id, sticky flags.
  uint32_t Mode = 0;
  int64_t Size = 0;
  Time ModTime;
  bool IsDir() const;
  bool IsSymlink() const;
};

// Status of path itself, a link not followed.
base::Result<Info> Lstat(const std::string& path);
// Status of what path names, links followed.
base::Result<Info> Stat(const std::string& path);
// The names in a directory, "." and ".." left out, in no order.
base::Result<std::vector<std::string>> ListDir(const std::string& path);
base::Result<std::string> Readlink(const std::string& path);
// Creates path and its missing parents with mode 0755.
base::Error MkdirAll(const std::string& path);
// Creates path and its missing parents as MkdirAll does, path itself for its
// owner alone (0700; on Windows the folder takes the user's inherited
// access). A folder already there is left as it is.
base::Error MkdirPrivate(const std::string& path);
// path is a folder, not a link, of this process's user and writable by no
// one else (Windows: a folder; its access list is the user's own profile's).
base::Error CheckPrivateDir(const std::string& path);
// Moves from onto to, replacing a file there.
base::Error Rename(const std::string& from, const std::string& to);
base::Error Remove(const std::string& path);
// Removes an empty directory.
base::Error RemoveDir(const std::string& path);
// Removes path and, for a directory, everything below it, links not
// followed; a missing path is no error.
base::Error RemoveAll(const std::string& path);
// Creates a symbolic link at path holding target.
base::Error Symlink(const std::string& target, const std::string& path);

// An existing file or folder held open: Path names exactly what was opened,
// whatever later becomes of the name; RealPath is its canonical path then.
class Pinned {
 public:
  virtual ~Pinned() = default;
  virtual const std::string& Path() const = 0;
  virtual const std::string& RealPath() const = 0;
  virtual bool IsDir() const = 0;
};

// Opens path, links followed.
base::Result<std::unique_ptr<Pinned>> Pin(const std::string& path);
// path is dir or below it; both canonical.
bool PathWithin(const std::string& path, const std::string& dir);

class File {
 public:
  virtual ~File() = default;
  // The next bytes; 0 at the end.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Fills buf from off; fewer bytes only where the file ends.
  virtual base::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) = 0;
  // Writes all of data.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // Writes all of data at off, leaving the file position alone; several
  // threads may write disjoint ranges at once.
  virtual base::Error WriteAt(std::span<const uint8_t> data, int64_t off) = 0;
  // Cuts or extends the file to size bytes; an extension reads as zeros.
  virtual base::Error Truncate(int64_t size) = 0;
  virtual base::Result<int64_t> Size() = 0;
  // Closes once; later calls do nothing.
  virtual base::Error Close() = 0;
  virtual const std::string& Name() const = 0;
};

base::Result<std::unique_ptr<File>> OpenRead(const std::string& path);
// Creates or truncates path with mode 0644; append keeps what is there and
// writes at its end.
base::Result<std::unique_ptr<File>> OpenWrite(const std::string& path, bool append);
// Creates path with mode 0644 for writing; fails when anything is there.
base::Result<std::unique_ptr<File>> CreateNew(const std::string& path);
// A new file "prefix" followed by a random decimal number in dir, created
// exclusively with mode 0600.
base::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view prefix);

// The whole file.
base::Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path);

}  // namespace hostfile
