// The read-only image tree every served or inspected file tree is seen
// through: directories look names up and list, files read at an offset,
// symbolic links give their target, and every node reports owner, device
// number, modification time and a node-form mode (fsmeta). A node's kind is
// the interface it implements, never its mode's type flags.
//
// Trees are built once and then only read; they are safe for concurrent
// readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfs/hostfs.h"

namespace imagefs {

using Time = hostfs::Time;

struct OwnerIDs {
  uint32_t UID = 0;
  uint32_t GID = 0;
  friend bool operator==(const OwnerIDs&, const OwnerIDs&) = default;
};

struct FileStat {
  uint64_t Size = 0;
  // The whole node-form mode, type flags included.
  uint32_t Mode = 0;
};

class File;
class Directory;
class Symlink;

// One directory entry as Lookup gives it: exactly one member is set.
struct Entry {
  std::shared_ptr<const imagefs::File> File = nullptr;
  std::shared_ptr<const imagefs::Directory> Dir = nullptr;
  std::shared_ptr<const imagefs::Symlink> Symlink = nullptr;
};

// One element of a listing. Only the type flags of Mode mean the same to
// every producer.
struct DirEnt {
  std::string Name;
  uint32_t Mode = 0;
  friend bool operator==(const DirEnt&, const DirEnt&) = default;
};

class File {
 public:
  virtual ~File() = default;
  virtual Time ModTime() const = 0;
  virtual OwnerIDs Owner() const = 0;
  virtual uint32_t RDev() const = 0;
  // At most size bytes from offset; fewer at the end, none past it. The end is
  // not an error.
  virtual base::Result<std::vector<uint8_t>> ReadAt(uint64_t offset, uint32_t size) const = 0;
  virtual FileStat Stat() const = 0;
};

class Directory {
 public:
  virtual ~Directory() = default;
  // A missing name fails with a cause that Is base::ErrNotExist.
  virtual base::Result<Entry> Lookup(std::string_view name) const = 0;
  virtual Time ModTime() const = 0;
  virtual OwnerIDs Owner() const = 0;
  virtual uint32_t RDev() const = 0;
  // Every entry, without "." and "..".
  virtual base::Result<std::vector<DirEnt>> ReadDir() const = 0;
  // The permission bits (07777) only.
  virtual uint32_t Stat() const = 0;
};

class Symlink {
 public:
  virtual ~Symlink() = default;
  virtual Time ModTime() const = 0;
  virtual OwnerIDs Owner() const = 0;
  virtual uint32_t RDev() const = 0;
  // The permission bits (07777) only.
  virtual uint32_t Stat() const = 0;
  virtual std::string Target() const = 0;
};

// A positioned reader over one open file, safe for concurrent reads. After
// Close, reads fail.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Fills buf from off; fewer bytes only at the end of the file.
  virtual base::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) = 0;
  virtual base::Error Close() = 0;
};

// Optional second interface of a File that serves many reads from one open.
class OpenReaderFile {
 public:
  virtual ~OpenReaderFile() = default;
  virtual base::Result<std::shared_ptr<FileReader>> OpenReader() const = 0;
};

// A directory's entries as one list in byte order of their names, so that a
// caller can name an entry by its place instead of keeping its name. The list
// never changes.
class SortedEntries {
 public:
  virtual ~SortedEntries() = default;
  virtual size_t Size() const = 0;
  // Unique, ascending; a view that lives as long as the list (listings
  // built from it keep the list instead of copying the names).
  virtual std::string_view Name(size_t i) const = 0;
  // The node-form kind (fsmeta::ModeDir, fsmeta::ModeSymlink, none for a
  // file), with the permission bits where the tree knows them without reading
  // the node: a listing need not read every entry's node. ReadDir gives the
  // bits always.
  virtual uint32_t Mode(size_t i) const = 0;
  // Exactly one member is set. A tree may make the node anew at each call,
  // and fail where reading it fails.
  virtual base::Result<Entry> At(size_t i) const = 0;
};

// Optional second interface of a Directory that keeps its entries sorted.
// Entries fails where ReadDir would, and then every Lookup fails too.
class ListedDirectory {
 public:
  virtual ~ListedDirectory() = default;
  virtual base::Result<std::shared_ptr<const SortedEntries>> Entries() const = 0;
};

using DirPtr = std::shared_ptr<const Directory>;

// A read-only tree over a host folder. Owners, device numbers and modes come
// from meta by guest path (meta may be null). Never fails; host failures
// surface when the tree is read. An empty root names no folder.
DirPtr NewHostFS(std::string root, std::shared_ptr<const fsmeta::Metadata> meta);

// The entry at a guest path, links never followed; "/" is root itself.
base::Result<Entry> LookupPath(const DirPtr& root, std::string_view path);

// The command with its first word resolved along PATH of env (default
// "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin").
base::Result<std::vector<std::string>> ResolveCommand(const DirPtr& root,
                                                      const std::vector<std::string>& command,
                                                      const std::vector<std::string>& env);

class overlayDir;

// Directories added over a base tree, for the guest's runtime mount points.
// AddDir is not safe beside readers; add everything before handing Root out.
class Overlay {
 public:
  // No overlay: AddDir fails with "overlay is nil".
  Overlay() = default;

  // Adds the directories of path (trimmed, made absolute, cleaned) with the
  // permission bits of mode, wrapping the base's directories where they exist.
  base::Error AddDir(std::string_view path, uint32_t mode);
  DirPtr Root() const;

 private:
  friend Overlay NewOverlay(DirPtr base);
  std::shared_ptr<overlayDir> root_;
};

// An overlay over base (may be null) with no added directories.
Overlay NewOverlay(DirPtr base);

}  // namespace imagefs
