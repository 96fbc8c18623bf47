// Host files reached beneath a root folder. Every path below the root is
// resolved element by element and no host link (symbolic link, junction) is
// ever followed there: a link before the last element fails with ELOOP, and
// operations that act on the last element act on a link itself or refuse it.
//
// Paths below the root are "/"-separated relative texts ("a/b"); the empty text
// names the root folder. Failures carry the host's error number and read
// "op path: cause", as the host file layer reports them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace hostfs {

// A point in time as seconds and nanoseconds since 1970 UTC.
struct Time {
  int64_t Sec = 0;
  uint32_t Nsec = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// The wall clock.
Time Now();

// Status of one host entry, read without following a link.
struct FileInfo {
  // Host-form file mode (fsmeta): type flags, 0777 permissions, and set-user-id,
  // set-group-id and sticky as flags.
  uint32_t Mode = 0;
  uint64_t Size = 0;
  Time ModTime;
};

struct DirEntry {
  std::string Name;
  FileInfo Info;
};

// Open flags; the access mode is one of the first three.
enum OpenFlag : uint32_t {
  OpenReadOnly = 0,
  OpenWriteOnly = 1,
  OpenReadWrite = 2,
  OpenAccessMask = 3,
  OpenCreate = 1u << 4,
  OpenExclusive = 1u << 5,
  OpenTruncate = 1u << 6,
  OpenAppend = 1u << 7,
};

class Root;

// One open host file. Opening never blocks on a named pipe, and reads of one
// never wait for a writer. Closed when destroyed.
class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads at off into buf; fewer bytes only at the end of the file, none past it.
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off);
  base::Result<size_t> WriteAt(std::span<const uint8_t> data, uint64_t off);
  // Writes at the end of the file.
  base::Result<size_t> Append(std::span<const uint8_t> data);
  base::Error Truncate(uint64_t size);
  // Writes data and metadata to storage.
  base::Error Sync();
  base::Result<FileInfo> Stat();

 private:
  friend base::Result<std::unique_ptr<File>> Open(const Root&, std::string_view, uint32_t,
                                                  uint32_t);
  File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_;
  std::string path_;
};

// A root folder held open, so that each operation resolves only the path below
// it and not the root's own path again. Opened at first use; an open that
// fails is tried again at the next use. Once open it stays the folder it was
// then, even if another folder is later put at its path. Safe for concurrent
// use.
class Root {
 public:
  explicit Root(std::string path) : path_(std::move(path)) {}
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::string& Path() const { return path_; }

 private:
  friend struct RootAccess;
  static constexpr intptr_t kNotOpen = -1;
  const std::string path_;
  mutable std::atomic<intptr_t> handle_{kNotOpen};
};

// The operations below take the root as a held Root or as a path opened for
// that one call. None of them gives an entry set-user-id, nor set-group-id
// unless it is a folder, and a file opened for writing or truncated loses
// both: whoever reaches the folder could otherwise run what a writer put
// there as the owner of the file.

// Status of rel itself, a link included. The root folder's own status is read
// through the link when the root path is one.
base::Result<FileInfo> Lstat(std::string_view root, std::string_view rel);
base::Result<FileInfo> Lstat(const Root& root, std::string_view rel);
// The target text of the link at rel, unchanged.
base::Result<std::string> Readlink(std::string_view root, std::string_view rel);
base::Result<std::string> Readlink(const Root& root, std::string_view rel);
// The entries of the folder at rel, sorted by name, each with its own status.
base::Result<std::vector<DirEntry>> ReadDir(std::string_view root, std::string_view rel);
base::Result<std::vector<DirEntry>> ReadDir(const Root& root, std::string_view rel);
// The same entries, of whose status only the type (Mode & fsmeta::ModeType) is
// sure to be filled in: a host whose listing gives types is spared a status
// read per entry.
base::Result<std::vector<DirEntry>> ReadDirTypes(const Root& root, std::string_view rel);
// Opens rel; a link there fails with ELOOP. perm is used when a file is created.
base::Result<std::unique_ptr<File>> Open(std::string_view root, std::string_view rel,
                                         uint32_t flags, uint32_t perm);
base::Result<std::unique_ptr<File>> Open(const Root& root, std::string_view rel, uint32_t flags,
                                         uint32_t perm);
// perm holds Linux permission bits (03777).
base::Error Mkdir(std::string_view root, std::string_view rel, uint32_t perm);
base::Error Mkdir(const Root& root, std::string_view rel, uint32_t perm);
base::Error Symlink(std::string_view root, std::string_view rel, std::string_view target);
base::Error Symlink(const Root& root, std::string_view rel, std::string_view target);
// Removes a file or a link; a folder fails.
base::Error Unlink(std::string_view root, std::string_view rel);
base::Error Unlink(const Root& root, std::string_view rel);
// Removes an empty folder; anything else fails.
base::Error RmDir(std::string_view root, std::string_view rel);
base::Error RmDir(const Root& root, std::string_view rel);
// Moves an entry, replacing a file at the new path.
base::Error Rename(std::string_view root, std::string_view oldRel, std::string_view newRel);
base::Error Rename(const Root& root, std::string_view oldRel, std::string_view newRel);
// Sets the size of the file at rel; a link there fails with ELOOP.
base::Error Truncate(std::string_view root, std::string_view rel, uint64_t size);
base::Error Truncate(const Root& root, std::string_view rel, uint64_t size);
// Sets the permission bits (01777, and 02000 of a folder) of rel; a link
// there fails with ELOOP.
base::Error Chmod(std::string_view root, std::string_view rel, uint32_t perm);
base::Error Chmod(const Root& root, std::string_view rel, uint32_t perm);
// Sets the times of rel, of a link itself when rel is one; a time not given
// stays as the host has it.
base::Error SetTimes(std::string_view root, std::string_view rel, std::optional<Time> atime,
                     std::optional<Time> mtime);
base::Error SetTimes(const Root& root, std::string_view rel, std::optional<Time> atime,
                     std::optional<Time> mtime);

struct VolumeStats {
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  // Free bytes available to this process.
  uint64_t AvailableBytes = 0;
};

// Space on the volume that holds the folder at path (an ordinary host path).
base::Result<VolumeStats> StatVolume(std::string_view path);

// The Linux number of a host error number carried by this layer's failures.
int LinuxErrno(int hostErrno);

}  // namespace hostfs
