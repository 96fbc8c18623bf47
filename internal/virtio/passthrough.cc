/*
 * Serves a host folder to the guest as a file system backend. A node ID stands for a guest path in
 * nodes_; a request turns its ID into a path with nodePath, makes the host call relative to root_,
 * and then records what changed in nodes_ or handles_. Open files and directory listings live in
 * handles_ until they are released. mu_ guards these tables, the use of the metadata map and the
 * writeback flag, and host calls run without it, so a slow one does not block the tables. Failures
 * come back as negative Linux error numbers.
 */
#include "internal/virtio/passthrough.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "internal/base/path.h"
#include "internal/virtio/fuse_wire.h"
#include "internal/virtio/path_nodes.h"

namespace virtio {
namespace {

struct pathNode {
  std::string path;
};

// dir tells which fields count: file and append for an open file, listing for an open directory.
struct passthroughHandle {
  uint64_t nodeID = 0;
  bool dir = false;
  // A file handle's open host file.
  std::shared_ptr<hostfs::File> file = {};
  // Writes go to the end of the file whatever their offset.
  bool append = false;
  // A directory handle's listing, read from the host when it was opened.
  std::vector<dirEntry> listing = {};
};

// A guest path's place beneath the root: the guest path without its "/".
std::string_view relOf(const std::string& guestPath) { return std::string_view(guestPath).substr(1); }

// A Linux name may hold a backslash, but Windows reads it as a separator, which would split one
// name into two path parts. Callers refuse such names with EINVAL.
bool hasBackslash(std::string_view name) { return name.find('\\') != std::string_view::npos; }

uint64_t timeSec(const Time& t) { return static_cast<uint64_t>(t.Sec); }

class passthroughFS final : public FSBackend {
 public:
  FSOps Offers() const override { return FSOps::All(); }

  passthroughFS(std::string root, std::shared_ptr<fsmeta::Metadata> meta)
      : root_(std::move(root)), meta_(std::move(meta)) {}

  InitReply Init() override { return {kBackendMaxWrite, fuseCapPosixLocks}; }

  // Lstat describes a symbolic link itself and does not follow it.
  AttrReply GetAttr(uint64_t node) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    auto info = hostfs::Lstat(root_, relOf(*path));
    if (!info) return {.Code = errnoFromError(info.error())};
    return {fileAttr(node, *path, *info), 0};
  }

  EntryReply Lookup(uint64_t parent, std::string_view name) override {
    auto parentPath = nodePath(parent);
    if (!parentPath) return {.Code = -kLinuxENOENT};
    auto clean = cleanChildName(name);
    // A name that cleans to nothing means the directory itself, so the parent's own ID and
    // attributes are the answer.
    if (!clean) {
      AttrReply self = GetAttr(parent);
      if (self.Code != 0) return {.Code = self.Code};
      return {parent, self.Attr, 0};
    }
    if (hasBackslash(*clean)) return {.Code = -kLinuxEINVAL};
    return entryFor(base::RootedJoin(*parentPath, *clean));
  }

  EntryReply Mkdir(uint64_t parent, std::string_view name, uint32_t mode) override {
    auto child = childPath(parent, name);
    if (child.Code != 0) return {.Code = child.Code};
    if (auto err = hostfs::Mkdir(root_, relOf(child.path), mode & 07777)) {
      return {.Code = errnoFromError(err)};
    }
    if (int32_t code = restoreCreateMode(relOf(child.path), mode)) return {.Code = code};
    if (meta_) {
      // The block ends the lock before entryFor, which takes mu_ itself; a shared_mutex is not
      // recursive.
      std::unique_lock lock(mu_);
      meta_->try_emplace(child.path, fsmeta::Entry{0, 0, (mode & 07777) | fsmeta::LinuxIFDIR, 0});
    }
    return entryFor(child.path);
  }

  EntryReply Symlink(uint64_t parent, std::string_view name, std::string_view target) override {
    auto child = childPath(parent, name);
    if (child.Code != 0) return {.Code = child.Code};
    if (auto err = hostfs::Symlink(root_, relOf(child.path), target)) {
      return {.Code = errnoFromError(err)};
    }
    return entryFor(child.path);
  }

  // The first try adds OpenExclusive, so success proves the file is new. If it exists and the
  // guest did not ask for O_EXCL, a second open takes the existing file; with O_EXCL the guest
  // gets EEXIST.
  CreateReply Create(uint64_t parent, std::string_view name, uint32_t flags,
                     uint32_t mode) override {
    auto child = childPath(parent, name);
    if (child.Code != 0) return {.Code = child.Code};
    auto [hostFlags, append] = hostOpenFlags(flags);
    const std::string_view rel = relOf(child.path);
    // Only a file this call makes takes the mode, so find out which it is.
    auto file = hostfs::Open(root_, rel, hostFlags | hostfs::OpenCreate | hostfs::OpenExclusive,
                             mode & 07777);
    const bool made = static_cast<bool>(file);
    if (!made && !(hostFlags & hostfs::OpenExclusive) &&
        errnoFromError(file.error()) == -kLinuxEEXIST) {
      // Without OpenCreate, a file that vanished since the first try gives an error and is not
      // made anew with mode 0.
      file = hostfs::Open(root_, rel, hostFlags & ~uint32_t{hostfs::OpenCreate}, 0);
    }
    if (!file) return {.Code = errnoFromError(file.error())};
    std::shared_ptr<hostfs::File> f = std::move(*file);
    if (made) {
      if (int32_t code = restoreCreateMode(rel, mode)) return {.Code = code};
    }
    // Asking the open file, not the path, gives the attributes of the file the handle holds even
    // if the name now belongs to another.
    auto info = f->Stat();
    if (!info) return {.Code = errnoFromError(info.error())};
    uint64_t id = ensureNode(child.path);
    uint64_t fh = storeHandle({.nodeID = id, .file = std::move(f), .append = append});
    return {id, fh, fileAttr(id, child.path, *info), 0};
  }

  OpenReply Open(uint64_t node, uint32_t flags) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    auto info = hostfs::Lstat(root_, relOf(*path));
    if (!info) return {.Code = errnoFromError(info.error())};
    if (info->Mode & fsmeta::ModeDir) return {.Code = -kLinuxEISDIR};
    auto [hostFlags, append] = hostOpenFlags(flags);
    auto file = hostfs::Open(root_, relOf(*path), hostFlags, 0);
    if (!file) return {.Code = errnoFromError(file.error())};
    return {storeHandle({.nodeID = node, .file = std::move(*file), .append = append}), 0};
  }

  DataReply Read(uint64_t node, uint64_t fh, uint64_t off, uint32_t size) override {
    auto file = handleFile(node, fh);
    if (!file) return {.Code = -kLinuxEBADF};
    // Checked before the buffer is allocated, as size comes with the request.
    if (size > kMaxReadSize) return {.Code = -kLinuxENOMEM};
    std::vector<uint8_t> buf(size);
    auto n = file->file->ReadAt(buf, off);
    if (!n) return {.Code = errnoFromError(n.error())};
    buf.resize(*n);
    return {std::move(buf), 0};
  }

  WriteReply Write(uint64_t node, uint64_t fh, uint64_t offset, std::span<const uint8_t> data,
                   uint32_t) override {
    auto h = handleFile(node, fh);
    if (!h) return {.Code = -kLinuxEBADF};
    base::Result<size_t> n = size_t{0};
    if (h->append) {
      n = h->file->Append(data);
    } else {
      // Subtracting keeps the check itself from overflowing: for 5 bytes the highest offset
      // allowed is INT64_MAX - 5.
      if (offset > static_cast<uint64_t>(INT64_MAX) - data.size()) return {.Code = -kLinuxEFBIG};
      n = h->file->WriteAt(data, offset);
    }
    if (!n) return {.Code = errnoFromError(n.error())};
    return {static_cast<uint32_t>(*n), 0};
  }

  // Write hands its data to the host file at once, so nothing is left to push out here and only
  // the handle is checked.
  int32_t Flush(uint64_t, uint64_t fh, uint64_t) override {
    std::shared_lock lock(mu_);
    return handles_.find(fh, false) ? 0 : -kLinuxEBADF;
  }

  int32_t Fsync(uint64_t, uint64_t fh, uint32_t) override {
    // The shared pointer keeps the file open after the lock is gone, even if Release runs during
    // Sync.
    std::shared_ptr<hostfs::File> file;
    {
      std::shared_lock lock(mu_);
      const passthroughHandle* h = handles_.find(fh, false);
      if (!h) return -kLinuxEBADF;
      file = h->file;
    }
    return errnoFromError(file->Sync());
  }

  // Only SEEK_DATA and SEEK_HOLE are handled; other values give EINVAL. The file counts as one
  // stretch of data: with size 3, data from offset 1 is at 1, the hole after it is at 3, and
  // looking for data at 3 gives ENXIO.
  LseekReply Lseek(uint64_t node, uint64_t fh, uint64_t offset, uint32_t whence) override {
    if (!handleFile(node, fh)) return {.Code = -kLinuxEBADF};
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    auto info = hostfs::Lstat(root_, relOf(*path));
    if (!info) return {.Code = errnoFromError(info.error())};
    if (info->Mode & fsmeta::ModeDir) return {.Code = -kLinuxEISDIR};
    uint64_t size = info->Size;
    switch (whence) {
      case 3:  // SEEK_DATA: one stretch of data, no holes
        if (offset < size) return {offset, 0};
        return {.Code = -kLinuxENXIO};
      case 4:  // SEEK_HOLE
        return {offset < size ? size : offset, 0};
      default:
        return {.Code = -kLinuxEINVAL};
    }
  }

  void Release(uint64_t, uint64_t fh) override {
    // Declared outside the block so that the handle is destroyed after mu_ is released, as that
    // may close the host file.
    std::optional<passthroughHandle> h;
    {
      std::unique_lock lock(mu_);
      h = handles_.take(fh, false);
    }
    // The host file closes once no read or write still holds it.
  }

  // Takes a snapshot of the directory. ReadDir pages through it, so offsets stay valid while the
  // host folder changes, and changes show only after another OpenDir.
  OpenReply OpenDir(uint64_t node, uint32_t) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    auto entries = hostfs::ReadDirTypes(root_, relOf(*path));
    if (!entries) return {.Code = errnoFromError(entries.error())};
    std::vector<dirEntry> listing;
    listing.reserve(entries->size() + 2);
    listing.push_back({".", dirTypeDir, node});
    listing.push_back({"..", dirTypeDir, node});
    // One lock covers the loop and the new handle. ensureNode would lock mu_ again and deadlock,
    // hence ensureNodeLocked.
    std::unique_lock lock(mu_);
    for (const hostfs::DirEntry& e : *entries) {
      // Giving each entry a node now makes the listed ID the same one a later Lookup finds.
      uint64_t id = ensureNodeLocked(base::RootedJoin(*path, e.Name));
      listing.push_back({e.Name, dirTypeFromFileMode(e.Info.Mode), id});
    }
    return {handles_.add({.nodeID = node, .dir = true, .listing = std::move(listing)}), 0};
  }

  DataReply ReadDir(uint64_t, uint64_t fh, uint64_t off, uint32_t maxBytes) override {
    std::shared_lock lock(mu_);
    const passthroughHandle* h = handles_.find(fh, true);
    if (!h) return {.Code = -kLinuxEBADF};
    return {encodeDirEntries(h->listing, off, maxBytes), 0};
  }

  void ReleaseDir(uint64_t, uint64_t fh) override {
    std::unique_lock lock(mu_);
    handles_.take(fh, true);
  }

  int32_t FsyncDir(uint64_t, uint64_t fh, uint32_t) override {
    std::shared_lock lock(mu_);
    return handles_.find(fh, true) ? 0 : -kLinuxEBADF;
  }

  ReadlinkReply Readlink(uint64_t node) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    auto target = hostfs::Readlink(root_, relOf(*path));
    if (!target) return {.Code = errnoFromError(target.error())};
    return {std::move(*target), 0};
  }

  // The host goes first: if it refuses, the node must stay. Forgetting the path afterwards keeps a
  // later file of that name from taking over the removed one's node.
  int32_t Unlink(uint64_t parent, std::string_view name) override {
    auto child = removalPath(parent, name);
    if (child.Code != 0) return child.Code;
    if (auto err = hostfs::Unlink(root_, relOf(child.path))) return errnoFromError(err);
    std::unique_lock lock(mu_);
    forgetPathLocked(child.path);
    return 0;
  }

  int32_t RmDir(uint64_t parent, std::string_view name) override {
    auto child = removalPath(parent, name);
    if (child.Code != 0) return child.Code;
    if (auto err = hostfs::RmDir(root_, relOf(child.path))) return errnoFromError(err);
    std::unique_lock lock(mu_);
    forgetPathLocked(child.path);
    // A leftover entry would pass the old owner and mode on to a later directory of this name,
    // since Mkdir does not replace entries.
    if (meta_) meta_->erase(child.path);
    return 0;
  }

  // Both ends are checked before the host is touched, and the nodes move only once the host rename
  // has worked. They keep their IDs, so the guest can go on using nodes it looked up under the old
  // name.
  int32_t Rename(uint64_t oldParent, std::string_view oldName, uint64_t newParent,
                 std::string_view newName, uint32_t) override {
    auto from = removalPath(oldParent, oldName);
    if (from.Code != 0) return from.Code;
    auto to = removalPath(newParent, newName);
    if (to.Code != 0) return to.Code;
    if (auto err = hostfs::Rename(root_, relOf(from.path), relOf(to.path))) {
      return errnoFromError(err);
    }
    std::unique_lock lock(mu_);
    // A node the target path had named the entry the rename replaced.
    nodes_.move(from.path, to.path, false);
    return 0;
  }

  // valid selects the fields to change, applied in the order size, mode, owner, times. The first
  // failure returns at once, and earlier steps stay done. Times must follow the size, because
  // truncating a file sets its modification time anew and would undo the guest's value.
  AttrReply SetAttr(uint64_t node, uint32_t valid, uint64_t fh, uint64_t size, uint32_t mode,
                    uint32_t uid, uint32_t gid, Time atime, Time mtime) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    std::shared_ptr<hostfs::File> file;
    if (valid & fattrFH) {
      auto h = handleFile(node, fh);
      if (!h) return {.Code = -kLinuxEBADF};
      file = h->file;
    }
    std::string_view rel = relOf(*path);
    if (valid & kFattrSize) {
      base::Error err = file ? file->Truncate(size) : hostfs::Truncate(root_, rel, size);
      if (err) return {.Code = errnoFromError(err)};
    }
    if (valid & kFattrMode) {
      if (auto err = hostfs::Chmod(root_, rel, mode & 07777)) return {.Code = errnoFromError(err)};
    }
    if (valid & (kFattrUID | kFattrGID)) {
      // Owners cannot be changed here; asking for the ones the node already
      // shows changes nothing and is no failure (cp -a and tar x as root).
      auto info = hostfs::Lstat(root_, rel);
      if (!info) return {.Code = errnoFromError(info.error())};
      const FuseAttr now = fileAttr(node, *path, *info);
      // Only the IDs the guest named are compared: on a node that shows UID 0, a change to 0
      // passes and one to 1000 gives EIO.
      if (((valid & kFattrUID) && uid != now.UID) || ((valid & kFattrGID) && gid != now.GID)) {
        return {.Code = -kLinuxEIO};
      }
    }
    if (valid & (kFattrATime | kFattrMTime)) {
      // A time the guest leaves out stays as it is (touch -a keeps the
      // modification time make and backups read).
      std::optional<Time> a, m;
      if (valid & kFattrATime) a = atime;
      if (valid & kFattrMTime) m = mtime;
      if (auto err = hostfs::SetTimes(root_, rel, a, m)) return {.Code = errnoFromError(err)};
    }
    auto info = hostfs::Lstat(root_, rel);
    if (!info) return {.Code = errnoFromError(info.error())};
    return {fileAttr(node, *path, *info), 0};
  }

  StatFSReply StatFS(uint64_t) override {
    if (root_.Path().empty()) return emptyStatFS();
    return hostStatFS(root_.Path());
  }

  DataReply GetXattr(uint64_t, std::string_view) override { return {.Code = -kLinuxENODATA}; }
  DataReply ListXattr(uint64_t) override { return {}; }

  // Affects later opens only; handles already stored keep the flags they were opened with.
  void SetWritebackCache(bool enabled) override {
    std::unique_lock lock(mu_);
    writebackCache_ = enabled;
  }

  std::string DebugPath(uint64_t node) override {
    std::shared_lock lock(mu_);
    const pathNode* n = nodes_.find(node);
    return n ? n->path : std::string();
  }

 private:
  // path is meaningful only when Code is 0.
  struct pathResult {
    std::string path = {};
    int32_t Code = 0;
  };

  // Returns a copy, as a rename may change the node once the lock is gone. No value means that the
  // ID is unknown or the root has no path; callers answer ENOENT.
  std::optional<std::string> nodePath(uint64_t node) {
    if (root_.Path().empty()) return std::nullopt;
    std::shared_lock lock(mu_);
    const pathNode* n = nodes_.find(node);
    if (!n) return std::nullopt;
    return n->path;
  }

  // The guest path of a new child, for Mkdir, Symlink and Create.
  pathResult childPath(uint64_t parent, std::string_view name) {
    auto parentPath = nodePath(parent);
    if (!parentPath) return {{}, -kLinuxENOENT};
    auto clean = cleanChildName(name);
    if (!clean || hasBackslash(*clean)) return {{}, -kLinuxEINVAL};
    return {base::RootedJoin(*parentPath, *clean), 0};
  }

  // The guest path an Unlink, RmDir or Rename names.
  pathResult removalPath(uint64_t parent, std::string_view name) {
    auto parentPath = nodePath(parent);
    if (!parentPath) return {{}, -kLinuxENOENT};
    // CleanRooted returns a path with a leading slash: "d" becomes "/d", and "/" means that no
    // name is left.
    std::string clean = base::CleanRooted(name);
    if (clean == "/" || hasBackslash(clean)) return {{}, -kLinuxEINVAL};
    return {base::RootedJoin(*parentPath, std::string_view(clean).substr(1)), 0};
  }

  // The host applies this process's umask to a new entry's mode, on top of
  // the guest's own, which its kernel has already applied: put back the
  // bits that took. Bits the host added (a set-group-id parent's) stay.
  int32_t restoreCreateMode(std::string_view rel, uint32_t mode) {
    auto info = hostfs::Lstat(root_, rel);
    if (!info) return errnoFromError(info.error());
    const uint32_t have = fsmeta::LinuxModeFromFileMode(info->Mode) & 07777;
    // With umask 022 a requested 0775 arrives as 0755; the OR gives 0775 and Chmod follows. A
    // requested 0755 under a set-group-id parent may arrive as 02755, which already has the bits
    // asked for, so nothing is done.
    const uint32_t want = have | (mode & 07777);
    if (want == have) return 0;
    return errnoFromError(hostfs::Chmod(root_, rel, want));
  }

  // Must be called without mu_, which ensureNode and fileAttr take. A missing path returns before
  // a node is made for it.
  EntryReply entryFor(const std::string& path) {
    auto info = hostfs::Lstat(root_, relOf(path));
    if (!info) return {.Code = errnoFromError(info.error())};
    uint64_t id = ensureNode(path);
    return {id, fileAttr(id, path, *info), 0};
  }

  // The guest's open flags as the host open takes them, and whether writes
  // append. With the writeback cache the guest's kernel reads pages of
  // write-only files and places appended data itself, sending real offsets;
  // an appending host file would put that data at the end a second time.
  std::pair<uint32_t, bool> hostOpenFlags(uint32_t flags) {
    bool writeback;
    {
      std::shared_lock lock(mu_);
      writeback = writebackCache_;
    }
    uint32_t out = hostfs::OpenReadOnly;
    switch (flags & kLinuxOAccMode) {
      case kLinuxOWronly: out = writeback ? hostfs::OpenReadWrite : hostfs::OpenWriteOnly; break;
      case kLinuxORdwr: out = hostfs::OpenReadWrite; break;
      default: break;
    }
    if (flags & kLinuxOCREAT) out |= hostfs::OpenCreate;
    if (flags & kLinuxOEXCL) out |= hostfs::OpenExclusive;
    if (flags & linuxOTRUNC) out |= hostfs::OpenTruncate;
    // O_WRONLY with O_APPEND gives a write-only appending file and true; under the writeback cache
    // it gives a read-write file and false, so that Write uses the offsets sent.
    bool append = (flags & kLinuxOAPPEND) && !writeback;
    if (append) out |= hostfs::OpenAppend;
    return {out, append};
  }

  FuseAttr fileAttr(uint64_t id, const std::string& path, const hostfs::FileInfo& info) {
    FuseAttr a;
    a.Ino = id;
    a.Size = info.Size;
    // Size in 512-byte units, rounded up: 0 bytes give 0, 7 give 1 and 513 give 2.
    a.Blocks = (info.Size + 511) / 512;
    a.ATimeSec = a.MTimeSec = a.CTimeSec = timeSec(info.ModTime);
    a.ATimeNsec = a.MTimeNsec = a.CTimeNsec = info.ModTime.Nsec;
    a.Mode = fsmeta::LinuxModeFromFileMode(info.Mode);
    a.NLink = (info.Mode & fsmeta::ModeDir) ? 2 : 1;
    a.BlkSize = 4096;
    if (meta_) {
      std::shared_lock lock(mu_);
      auto it = meta_->find(path);
      if (it != meta_->end()) {
        const fsmeta::Entry& e = it->second;
        a.UID = e.UID;
        a.GID = e.GID;
        // A zero RDev or Mode in the metadata leaves the value set above; the owner IDs are taken
        // even when zero.
        if (e.RDev != 0) a.RDev = e.RDev;
        if (e.Mode != 0) a.Mode = fsmeta::NormalizeLinuxMode(e.Mode, info.Mode);
      }
    }
    return a;
  }

  uint64_t ensureNode(const std::string& path) {
    std::unique_lock lock(mu_);
    return ensureNodeLocked(path);
  }

  // The caller holds mu_ exclusively, since this may add a node.
  uint64_t ensureNodeLocked(const std::string& path) {
    return nodes_.ensure(path, [&](uint64_t) { return pathNode{path}; });
  }

  void forgetPathLocked(const std::string& path) { nodes_.remove(path); }

  uint64_t storeHandle(passthroughHandle h) {
    std::unique_lock lock(mu_);
    return handles_.add(std::move(h));
  }

  // The file handle fh when it was opened for node.
  std::optional<passthroughHandle> handleFile(uint64_t node, uint64_t fh) {
    std::shared_lock lock(mu_);
    const passthroughHandle* h = handles_.find(fh, false);
    // A handle opened for another node counts as unknown, so callers answer EBADF.
    if (!h || h->nodeID != node) return std::nullopt;
    return *h;
  }

  // Held open so that each request resolves only the path below it.
  const hostfs::Root root_;
  std::shared_ptr<fsmeta::Metadata> meta_;
  std::shared_mutex mu_;
  bool writebackCache_ = false;
  pathNodes<pathNode> nodes_{pathNode{"/"}};
  // Files and directories share this table; the flag passed to find and take says which kind the
  // caller expects, so a handle of the other kind is not found.
  handleTable<passthroughHandle> handles_;
};

}  // namespace

std::shared_ptr<FSBackend> NewPassthroughFS(std::string root,
                                            std::shared_ptr<fsmeta::Metadata> meta) {
  return std::make_shared<passthroughFS>(std::move(root), std::move(meta));
}

}  // namespace virtio
