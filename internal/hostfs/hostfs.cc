#include "internal/hostfs/hostfs.h"

namespace hostfs {

// A path given for one call is held only for that call.

base::Result<FileInfo> Lstat(std::string_view root, std::string_view rel) {
  return Lstat(Root(std::string(root)), rel);
}

base::Result<std::string> Readlink(std::string_view root, std::string_view rel) {
  return Readlink(Root(std::string(root)), rel);
}

base::Result<std::vector<DirEntry>> ReadDir(std::string_view root, std::string_view rel) {
  return ReadDir(Root(std::string(root)), rel);
}

base::Result<std::unique_ptr<File>> Open(std::string_view root, std::string_view rel,
                                         uint32_t flags, uint32_t perm) {
  return Open(Root(std::string(root)), rel, flags, perm);
}

base::Error Mkdir(std::string_view root, std::string_view rel, uint32_t perm) {
  return Mkdir(Root(std::string(root)), rel, perm);
}

base::Error Symlink(std::string_view root, std::string_view rel, std::string_view target) {
  return Symlink(Root(std::string(root)), rel, target);
}

base::Error Unlink(std::string_view root, std::string_view rel) {
  return Unlink(Root(std::string(root)), rel);
}

base::Error RmDir(std::string_view root, std::string_view rel) {
  return RmDir(Root(std::string(root)), rel);
}

base::Error Rename(std::string_view root, std::string_view oldRel, std::string_view newRel) {
  return Rename(Root(std::string(root)), oldRel, newRel);
}

base::Error Truncate(std::string_view root, std::string_view rel, uint64_t size) {
  return Truncate(Root(std::string(root)), rel, size);
}

base::Error Chmod(std::string_view root, std::string_view rel, uint32_t perm) {
  return Chmod(Root(std::string(root)), rel, perm);
}

base::Error SetTimes(std::string_view root, std::string_view rel, std::optional<Time> atime,
                     std::optional<Time> mtime) {
  return SetTimes(Root(std::string(root)), rel, atime, mtime);
}

}  // namespace hostfs
