/*
 * Joins several file system backends into one tree for the guest, by mapping guest node ids to
 * paths and paths to the backend and backend node that serve them. A request on a node turns the
 * id into a path, resolves it against the mount table, calls the backend with the backend's own id
 * and puts the guest id into returned attributes. Reads, writes and other requests on an open file
 * go through the handle table instead. Mounts, nodes and handles share one lock, which is dropped
 * before a backend is called.
 */
#include "internal/virtio/mounted_fs.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/virtio/image_fs.h"
#include "internal/virtio/fuse_wire.h"
#include "internal/virtio/path_nodes.h"

namespace virtio {
namespace {

// Gives mount points and looked-up paths one spelling, so that plain string comparison can decide
// whether they match.
std::string cleanMountPath(std::string_view text) {
  return fsmeta::Normalize(base::TrimSpace(text));
}

// The last element of a name read as a rooted path; "" when it cleans to "/".
std::string lastElement(std::string_view name) {
  std::string clean = fsmeta::Normalize(name);
  // For "/a/b" the last slash is at 2, so the result starts at 3 and is "b". For "/" the start
  // equals the length, which substr accepts and answers with an empty string.
  return clean.substr(clean.rfind('/') + 1);
}

// Strictly below: a path is not below itself. The slash test separates names with a common start:
// against "/data", "/data2" has '2' at index 5 and fails, "/data/x" has '/' there and passes. The
// size test comes first and keeps that index in range. "/" needs its own case because it already
// ends in the slash.
bool isBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return path != "/";
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Attributes for a directory that exists only because a mount lies below it. The mode is the
// directory type bit plus rwxr-xr-x.
FuseAttr syntheticDirAttr(uint64_t id) {
  FuseAttr a;
  a.Ino = id;
  a.Mode = 040755;
  a.NLink = 2;
  a.BlkSize = 4096;
  return a;
}

// Asked before optional calls, so that each caller picks the answer for a backend without the
// operation: EROFS for changes, success for flush and sync, ENODATA for reading an attribute.
bool offers(const std::shared_ptr<FSBackend>& b, FSOp op) { return b->Offers().has(op); }

// An entry of the mount table. The path is clean and never "/", and the backend is never null; the
// constructor and AddShare both filter for that.
struct shareMount {
  std::string path;
  std::shared_ptr<FSBackend> backend;
  bool writable = false;
};

// What a guest node id stands for. The path is the lasting identity; the backend fields are a
// shortcut that counts only while backendResolved is set. Without it the path is walked again on
// each request.
struct mountedNode {
  uint64_t id = 0;
  std::string path;
  std::shared_ptr<FSBackend> backend;
  uint64_t backendNodeID = 0;
  bool backendResolved = false;
};

// Ties a guest handle number to the backend that opened it, so an open file stays with that
// backend even if a later mount covers its path. A directory handle with a null backend belongs to
// a made-up directory.
struct mountedHandle {
  std::shared_ptr<FSBackend> backend;
  uint64_t nodeID = 0;
  uint64_t fh = 0;
  bool dir = false;
  // Opened under a read-only mount: writes through it are refused.
  bool readOnly = false;
  // The merged listing of a directory handle, built when a reading starts
  // at offset 0 and kept for the rest of that reading.
  std::shared_ptr<const std::vector<dirEntry>> listing;
};

// The result of resolving a path. With a nonzero code the node is not usable. An empty mount means
// the root backend serves the path; otherwise it is a copy, valid after the lock is dropped.
struct resolved {
  std::shared_ptr<FSBackend> backend;
  uint64_t node = 0;
  std::optional<shareMount> mount;
  int32_t code = 0;
};

class mountedFS final : public MountedFS {
 public:
  // Whether a backend can do an operation depends on the path, so that is tested per request and
  // not here.
  FSOps Offers() const override { return FSOps::All().without(FSOp::DebugPath); }

  // Works without the lock, as no other thread can have the object yet.
  mountedFS(std::shared_ptr<FSBackend> root, std::vector<ShareMount> shares) : root_(std::move(root)) {
    if (!root_) root_ = NewImageFS(imagefs::NewHostFS("", nullptr), "");
    for (ShareMount& s : shares) {
      std::string path = cleanMountPath(s.GuestPath);
      if (path == "/" || !s.Backend) continue;
      mounts_.push_back({std::move(path), std::move(s.Backend), s.Writable});
    }
    sortMounts();
  }

  // Repeating a mount with the same backend and access succeeds and changes nothing, while
  // anything else at a taken path is an error. A share at "/" or without a backend is ignored and
  // reported as success.
  base::Error AddShare(ShareMount share) override {
    std::string path = cleanMountPath(share.GuestPath);
    if (path == "/" || !share.Backend) return base::Error();
    bool writeback;
    {
      std::shared_lock lock(mu_);
      writeback = writebackCache_;
    }
    // Done before the mount is entered in the table, so a request routed through it finds the
    // backend already told. The flag was copied out first to keep the lock off during the call.
    share.Backend->SetWritebackCache(writeback);
    std::unique_lock lock(mu_);
    for (const shareMount& m : mounts_) {
      if (m.path != path) continue;
      if (m.backend == share.Backend && m.writable == share.Writable) return base::Error();
      return base::Errorf("mount path %q is already in use", path);
    }
    mounts_.push_back({path, std::move(share.Backend), share.Writable});
    sortMounts();
    return base::Error();
  }

  // The flag is stored in the same locked section that copies the backends: mounts present now are
  // told below, and AddShare reads the flag for later ones. The copied pointers keep the backends
  // alive while they are called without the lock.
  void SetWritebackCache(bool enabled) override {
    std::vector<std::shared_ptr<FSBackend>> backends;
    {
      std::unique_lock lock(mu_);
      writebackCache_ = enabled;
      for (const shareMount& m : mounts_) backends.push_back(m.backend);
    }
    root_->SetWritebackCache(enabled);
    for (auto& b : backends) {
      b->SetWritebackCache(enabled);
    }
  }

  // Only the root backend is asked; mounted backends take no part in this reply.
  InitReply Init() override { return root_->Init(); }

  AttrReply GetAttr(uint64_t node) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    return resolveAttr(node, *path);
  }

  EntryReply Lookup(uint64_t parent, std::string_view name) override {
    auto parentP = nodePath(parent);
    if (!parentP) return {.Code = -kLinuxENOENT};
    if (nameTooLong(name)) return {.Code = -kLinuxENAMETOOLONG};
    // Names that stay in the directory or go up are answered from paths alone, without asking a
    // backend for a child. A name such as "." cleans to nothing and means the parent itself.
    if (name == ".." || lastElement(name).empty()) {
      std::string target = name == ".." ? std::string(base::RootedParent(*parentP)) : *parentP;
      // When the target is the parent itself its id is reused; otherwise the directory above may
      // need a new one.
      uint64_t id = target == *parentP ? parent : ensureNode(target);
      AttrReply a = resolveAttr(id, target);
      if (a.Code != 0) return {.Code = a.Code};
      return {id, a.Attr, 0};
    }
    std::string child = base::RootedJoin(*parentP, lastElement(name));
    // Tested before any backend: with a mount at "/mnt/data", looking up "mnt" in "/" gives
    // made-up attributes even if the root backend has such a directory.
    if (isSyntheticPath(child)) {
      uint64_t id = ensureNode(child);
      return {id, syntheticDirAttr(id), 0};
    }
    resolved r = resolve(child);
    if (r.code != 0) return {.Code = r.code};
    AttrReply a = r.backend->GetAttr(r.node);
    if (a.Code != 0) return {.Code = a.Code};
    // Binds the path to its backend node, so later requests on this id skip the walk in resolve.
    // The inode number is then replaced, because backends number their nodes independently and the
    // guest must see the id used here.
    uint64_t id = ensureResolvedNode(child, r.backend, r.node);
    a.Attr.Ino = id;
    return {id, a.Attr, 0};
  }

  OpenReply Open(uint64_t node, uint32_t flags) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    resolved r = resolve(*path);
    if (r.code != 0) return {.Code = r.code};
    bool readOnly = r.mount && !r.mount->writable;
    // A nonzero access mode asks for writing. Truncation is tested separately because it changes
    // the file even when the access mode is read-only.
    if (readOnly && ((flags & kLinuxOAccMode) != 0 || (flags & linuxOTRUNC))) {
      return {.Code = -kLinuxEROFS};
    }
    OpenReply o = r.backend->Open(r.node, flags);
    if (o.Code != 0) return o;
    // The guest gets a number from the table here; the backend's own handle number stays in the
    // record, since two backends may use the same one.
    return {storeHandle({r.backend, r.node, o.Handle, false, readOnly, nullptr}), 0};
  }

  // The node argument is unused, as the handle already names the backend node. The handle is a
  // copy whose shared pointer keeps the backend object alive during the call, even if another
  // thread releases the handle meanwhile.
  DataReply Read(uint64_t, uint64_t fh, uint64_t off, uint32_t size) override {
    auto h = handle(fh, false);
    if (!h) return {.Code = -kLinuxEBADF};
    return h->backend->Read(h->nodeID, h->fh, off, size);
  }

  WriteReply Write(uint64_t, uint64_t fh, uint64_t offset, std::span<const uint8_t> data,
                   uint32_t flags) override {
    auto h = handle(fh, false);
    if (!h) return {.Code = -kLinuxEBADF};
    // The read-only state was fixed when the file was opened, so no path or mount lookup is needed
    // for each write.
    if (h->readOnly || !offers(h->backend, FSOp::Write)) return {.Code = -kLinuxEROFS};
    return h->backend->Write(h->nodeID, h->fh, offset, data, flags);
  }

  int32_t Flush(uint64_t, uint64_t fh, uint64_t lockOwner) override {
    auto h = handle(fh, false);
    if (!h) return -kLinuxEBADF;
    return offers(h->backend, FSOp::Flush) ? h->backend->Flush(h->nodeID, h->fh, lockOwner) : 0;
  }

  int32_t Fsync(uint64_t, uint64_t fh, uint32_t flags) override {
    auto h = handle(fh, false);
    if (!h) return -kLinuxEBADF;
    return offers(h->backend, FSOp::Fsync) ? h->backend->Fsync(h->nodeID, h->fh, flags) : 0;
  }

  LseekReply Lseek(uint64_t, uint64_t fh, uint64_t offset, uint32_t whence) override {
    auto h = handle(fh, false);
    if (!h) return {.Code = -kLinuxEBADF};
    if (!offers(h->backend, FSOp::Lseek)) return {.Code = -kLinuxEINVAL};
    return h->backend->Lseek(h->nodeID, h->fh, offset, whence);
  }

  // An unknown handle is ignored, since this request has no result to carry an error. The backend
  // is called after takeHandle has dropped the lock.
  void Release(uint64_t, uint64_t fh) override {
    auto h = takeHandle(fh, false);
    if (h) h->backend->Release(h->nodeID, h->fh);
  }

  DataReply GetXattr(uint64_t node, std::string_view name) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    resolved r = resolve(*path);
    if (r.code != 0) return {.Code = r.code};
    if (!offers(r.backend, FSOp::Xattr)) return {.Code = -kLinuxENODATA};
    return r.backend->GetXattr(r.node, name);
  }

  DataReply ListXattr(uint64_t node) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    resolved r = resolve(*path);
    if (r.code != 0) return {.Code = r.code};
    // A backend without extended attributes gives an empty list and success, whereas asking for
    // one by name gives ENODATA.
    if (!offers(r.backend, FSOp::Xattr)) return {};
    return r.backend->ListXattr(r.node);
  }

  ReadlinkReply Readlink(uint64_t node) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    resolved r = resolve(*path);
    if (r.code != 0) return {.Code = r.code};
    return r.backend->Readlink(r.node);
  }

  StatFSReply StatFS(uint64_t node) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    resolved r = resolve(*path);
    // A made-up directory may be unknown to every backend, yet the guest can ask for its figures.
    // The root backend's top directory, node 1, answers for it, and for any other path that fails
    // to resolve.
    if (r.code != 0) return root_->StatFS(1);
    return r.backend->StatFS(r.node);
  }

  OpenReply OpenDir(uint64_t node, uint32_t flags) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    resolved r = resolve(*path);
    // The backend is tried first, so a real directory above a mount is opened there and its
    // entries can be merged with the mounts. Only when it reports ENOENT does a directory above a
    // mount get a handle without a backend.
    if (r.code == -kLinuxENOENT && isSyntheticPath(*path)) {
      return {storeHandle({nullptr, 0, 0, true, false, nullptr}), 0};
    }
    if (r.code != 0) return {.Code = r.code};
    OpenReply o = r.backend->OpenDir(r.node, flags);
    if (o.Code != 0) return o;
    return {storeHandle({r.backend, r.node, o.Handle, true, false, nullptr}), 0};
  }

  DataReply ReadDir(uint64_t node, uint64_t fh, uint64_t off, uint32_t maxBytes) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    auto h = handle(fh, true);
    if (!h) return {.Code = -kLinuxEBADF};
    std::shared_ptr<const std::vector<dirEntry>> listing = h->listing;
    // Offset 0 starts a new reading and builds the listing afresh. Later offsets refer to
    // positions in the stored one, so entries added or removed meanwhile do not shift them. A
    // first reading at another offset has nothing stored and builds one too.
    if (off == 0 || !listing) {
      auto built = std::make_shared<std::vector<dirEntry>>();
      if (int32_t code = buildListing(node, *path, *h, built.get())) return {.Code = code};
      listing = built;
      std::unique_lock lock(mu_);
      // Looked up again because the listing was built without the lock and the handle may have
      // been released since. In that case the listing serves just this reply.
      if (mountedHandle* open = handles_.find(fh, true)) open->listing = listing;
    }
    return {encodeDirEntries(*listing, off, maxBytes), 0};
  }

  int32_t FsyncDir(uint64_t, uint64_t fh, uint32_t flags) override {
    auto h = handle(fh, true);
    if (!h) return -kLinuxEBADF;
    // A made-up directory has nothing to write back.
    if (!h->backend) return 0;
    return offers(h->backend, FSOp::FsyncDir) ? h->backend->FsyncDir(h->nodeID, h->fh, flags) : 0;
  }

  void ReleaseDir(uint64_t, uint64_t fh) override {
    auto h = takeHandle(fh, true);
    if (h && h->backend) h->backend->ReleaseDir(h->nodeID, h->fh);
  }

  EntryReply Mkdir(uint64_t parent, std::string_view name, uint32_t mode) override {
    auto parentP = nodePath(parent);
    if (!parentP) return {.Code = -kLinuxENOENT};
    if (nameTooLong(name)) return {.Code = -kLinuxENAMETOOLONG};
    std::string child = base::RootedJoin(*parentP, lastElement(name));
    // The parent is resolved, not the new entry, which has no backend node yet. The parent's mount
    // also decides whether the change is allowed.
    resolved r = resolve(*parentP);
    if (r.code != 0) return {.Code = r.code};
    if (r.mount && !r.mount->writable) return {.Code = -kLinuxEROFS};
    if (!offers(r.backend, FSOp::Mkdir)) return {.Code = -kLinuxEROFS};
    EntryReply e = r.backend->Mkdir(r.node, name, mode);
    if (e.Code != 0) return e;
    uint64_t id = ensureResolvedNode(child, r.backend, e.NodeID);
    e.Attr.Ino = id;
    return {id, e.Attr, 0};
  }

  EntryReply Symlink(uint64_t parent, std::string_view name, std::string_view target) override {
    std::string clean, child;
    resolved r;
    if (int32_t code = prepareNew(parent, name, &clean, &child, &r)) return {.Code = code};
    if (!offers(r.backend, FSOp::Symlink)) return {.Code = -kLinuxEROFS};
    EntryReply e = r.backend->Symlink(r.node, clean, target);
    if (e.Code != 0) return e;
    uint64_t id = ensureResolvedNode(child, r.backend, e.NodeID);
    e.Attr.Ino = id;
    return {id, e.Attr, 0};
  }

  CreateReply Create(uint64_t parent, std::string_view name, uint32_t flags, uint32_t mode) override {
    std::string clean, child;
    resolved r;
    if (int32_t code = prepareNew(parent, name, &clean, &child, &r)) return {.Code = code};
    if (!offers(r.backend, FSOp::Create)) return {.Code = -kLinuxEROFS};
    CreateReply c = r.backend->Create(r.node, clean, flags, mode);
    if (c.Code != 0) return c;
    uint64_t id = ensureResolvedNode(child, r.backend, c.NodeID);
    // The handle can be marked writable without a check, because prepareNew has already refused
    // read-only mounts. It keeps the backend's node id, not the guest id returned beside it.
    uint64_t fh = storeHandle({r.backend, c.NodeID, c.Handle, false, false, nullptr});
    c.Attr.Ino = id;
    return {id, fh, c.Attr, 0};
  }

  int32_t Unlink(uint64_t parent, std::string_view name) override {
    std::string child;
    resolved r;
    if (int32_t code = prepareRemoval(parent, name, &child, &r)) return code;
    if (!offers(r.backend, FSOp::Unlink)) return -kLinuxEROFS;
    if (int32_t code = r.backend->Unlink(r.node, name)) return code;
    // The node table changes only after the backend has succeeded, so a failed removal leaves the
    // path and its binding as they were.
    removeNode(child);
    return 0;
  }

  int32_t RmDir(uint64_t parent, std::string_view name) override {
    std::string child;
    resolved r;
    if (int32_t code = prepareRemoval(parent, name, &child, &r)) return code;
    if (!offers(r.backend, FSOp::RmDir)) return -kLinuxEROFS;
    if (int32_t code = r.backend->RmDir(r.node, name)) return code;
    removeNode(child);
    return 0;
  }

  int32_t Rename(uint64_t oldParent, std::string_view oldName, uint64_t newParent,
                 std::string_view newName, uint32_t flags) override {
    auto oldP = nodePath(oldParent);
    auto newP = nodePath(newParent);
    if (!oldP || !newP) return -kLinuxENOENT;
    if (nameTooLong(newName)) return -kLinuxENAMETOOLONG;
    std::string from = base::RootedJoin(*oldP, lastElement(oldName));
    std::string to = base::RootedJoin(*newP, lastElement(newName));
    // Mount points and the directories above them must keep their names: the mount table stores
    // full paths and is not rewritten here. With a mount at "/mnt/data", neither "/mnt" nor
    // "/mnt/data" can be moved or replaced.
    if (isMountOrSynthetic(from) || isMountOrSynthetic(to)) return -kLinuxEBUSY;
    resolved ro = resolve(*oldP);
    if (ro.code != 0) return ro.code;
    resolved rn = resolve(*newP);
    if (rn.code != 0) return rn.code;
    // As the kernel orders its checks: another mount first, then read-only.
    if (ro.mount.has_value() != rn.mount.has_value()) return -kLinuxEXDEV;
    // The test above leaves both sides with a mount or both without, so checking one is enough
    // before reading both. Two mounts of the same backend at different paths still count as
    // different file systems.
    if (ro.mount && ro.mount->path != rn.mount->path) return -kLinuxEXDEV;
    if (ro.backend != rn.backend) return -kLinuxEXDEV;
    if (ro.mount && !ro.mount->writable) return -kLinuxEROFS;
    if (!offers(ro.backend, FSOp::Rename)) return -kLinuxEROFS;
    if (int32_t code = ro.backend->Rename(ro.node, oldName, rn.node, newName, flags)) return code;
    // Later requests start from the path stored for an id, so the table has to follow the move.
    renameNode(from, to);
    return 0;
  }

  AttrReply SetAttr(uint64_t node, uint32_t valid, uint64_t fh, uint64_t size, uint32_t mode,
                    uint32_t uid, uint32_t gid, Time atime, Time mtime) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -kLinuxENOENT};
    resolved r = resolve(*path);
    if (r.code != 0) return {.Code = r.code};
    if (r.mount && !r.mount->writable) return {.Code = -kLinuxEROFS};
    if (!offers(r.backend, FSOp::SetAttr)) return {.Code = -kLinuxEROFS};
    uint64_t backendFH = 0;
    // The guest's handle number means nothing to the backend and is translated to the backend's
    // own. Without this bit the argument is not read and the backend gets 0.
    if (valid & fattrFH) {
      auto h = handle(fh, false);
      if (!h) return {.Code = -kLinuxEBADF};
      backendFH = h->fh;
    }
    AttrReply a = r.backend->SetAttr(r.node, valid, backendFH, size, mode, uid, gid, atime, mtime);
    if (a.Code != 0) return {.Code = a.Code};
    a.Attr.Ino = node;
    return a;
  }

 private:
  // Shorter paths come first, so a mount stands before those nested in it; equal paths keep the
  // order they were added in. Outside the constructor, the caller must hold the lock exclusively.
  void sortMounts() {
    std::stable_sort(mounts_.begin(), mounts_.end(), [](const shareMount& a, const shareMount& b) {
      if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
      return a.path < b.path;
    });
  }

  // ---- Mount table (read lock) ----

  std::optional<shareMount> mountForPath(const std::string& path) {
    std::shared_lock lock(mu_);
    const shareMount* best = nullptr;
    for (const shareMount& m : mounts_) {
      if (path != m.path && !isBelow(path, m.path)) continue;
      // The deepest mount wins: with mounts at "/a" and "/a/b", the path "/a/b/c" belongs to
      // "/a/b". Among equal paths the first one stays, since only a longer path replaces it.
      if (!best || m.path.size() > best->path.size()) best = &m;
    }
    if (!best) return std::nullopt;
    // Returned as a copy, since the pointer into the vector may dangle once the lock is dropped
    // and a mount is added.
    return *best;
  }

  // True for a directory that lies above a mount without being one. With mounts at "/a" and
  // "/a/b/c", "/a/b" is made up but "/a" is not, as its backend serves it. That is why the loop
  // goes on after finding a mount below.
  bool isSyntheticPath(const std::string& path) {
    if (path == "/") return false;
    std::shared_lock lock(mu_);
    bool below = false;
    for (const shareMount& m : mounts_) {
      if (m.path == path) return false;
      if (isBelow(m.path, path)) below = true;
    }
    return below;
  }

  // Unlike isSyntheticPath this also counts mount points themselves. It guards names that must not
  // be created, removed or renamed through a backend.
  bool isMountOrSynthetic(const std::string& path) {
    if (path == "/") return false;
    std::shared_lock lock(mu_);
    for (const shareMount& m : mounts_) {
      if (m.path == path || isBelow(m.path, path)) return true;
    }
    return false;
  }

  // Names directly under dir that lead to mounts. For "/mnt" and a mount at "/mnt/a/x", start is 5
  // and end is 6, giving "a"; a mount at "/mnt/b" has no further slash and gives "b". Several
  // mounts below one name yield it once.
  std::vector<std::string> mountChildren(const std::string& dir) {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const shareMount& m : mounts_) {
      if (!isBelow(m.path, dir)) continue;
      size_t start = dir == "/" ? 1 : dir.size() + 1;
      size_t end = m.path.find('/', start);
      out.push_back(m.path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // ---- Resolution ----

  resolved resolve(const std::string& rawPath) {
    std::string path = cleanMountPath(rawPath);
    // No mount can sit at "/", so it belongs to the root backend. Node 1 is taken as the top
    // directory of every backend.
    if (path == "/") return {root_, 1, std::nullopt, 0};
    std::optional<shareMount> mount = mountForPath(path);
    std::shared_ptr<FSBackend> serving = mount ? mount->backend : root_;
    {
      std::shared_lock lock(mu_);
      // A binding made through another backend (before a mount covered the
      // path) must not hide the mount.
      const mountedNode* n = nodes_.atPath(path);
      // A usable binding spares the walk below. The result of a walk is not stored here; callers
      // that want it kept bind it through ensureResolvedNode.
      if (n && n->backendResolved && n->backend == serving) {
        return {serving, n->backendNodeID, mount, 0};
      }
    }
    std::string rel = path;
    if (mount) {
      rel = path.substr(mount->path.size());
      // The path is the mount point itself, which is the top directory of the mounted backend.
      if (rel.empty()) return {serving, 1, mount, 0};
    }
    // Walks one name at a time from the backend's top. For a mount at "/mnt/data" and the path
    // "/mnt/data/a/b", rel is "/a/b": start 1 and end 2 give "a", start 3 and end 4 give "b", and
    // start 5 is past the size of 4 and ends the loop. The first name that fails ends it with that
    // error.
    uint64_t cur = 1;
    size_t start = 1;
    while (start <= rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      EntryReply e = serving->Lookup(cur, std::string_view(rel).substr(start, end - start));
      if (e.Code != 0) return {serving, 0, mount, e.Code};
      cur = e.NodeID;
      start = end + 1;
    }
    return {serving, cur, mount, 0};
  }

  // Shows the guest id as inode number in every successful case. Made-up directories are tested
  // before resolving, as in Lookup, so both report the same attributes for a path.
  AttrReply resolveAttr(uint64_t id, const std::string& path) {
    if (path == "/") {
      AttrReply a = root_->GetAttr(1);
      if (a.Code != 0) return {.Code = a.Code};
      a.Attr.Ino = id;
      return a;
    }
    if (isSyntheticPath(path)) return {syntheticDirAttr(id), 0};
    resolved r = resolve(path);
    if (r.code != 0) return {.Code = r.code};
    AttrReply a = r.backend->GetAttr(r.node);
    if (a.Code != 0) return {.Code = a.Code};
    a.Attr.Ino = id;
    return a;
  }

  // Parent, clean child name and resolution of a new entry (Symlink, Create).
  int32_t prepareNew(uint64_t parent, std::string_view name, std::string* clean, std::string* child,
                     resolved* r) {
    auto parentP = nodePath(parent);
    if (!parentP) return -kLinuxENOENT;
    auto c = cleanChildName(name);
    if (!c) return -kLinuxEINVAL;
    if (nameTooLong(*c)) return -kLinuxENAMETOOLONG;
    *clean = *c;
    *child = base::RootedJoin(*parentP, lastElement(*c));
    // The guest sees this name in listings through the mount table, even if the backend holds no
    // such entry, so it must count as existing.
    if (isMountOrSynthetic(*child)) return -kLinuxEEXIST;
    *r = resolve(*parentP);
    if (r->code != 0) return r->code;
    if (r->mount && !r->mount->writable) return -kLinuxEROFS;
    return 0;
  }

  // Shared checks for Unlink and RmDir. On 0 the parent is resolved and child holds the path whose
  // node is to be dropped afterwards. The mount test comes before the read-only test, so a mount
  // point gives EBUSY in either case.
  int32_t prepareRemoval(uint64_t parent, std::string_view name, std::string* child, resolved* r) {
    auto parentP = nodePath(parent);
    if (!parentP) return -kLinuxENOENT;
    *child = base::RootedJoin(*parentP, lastElement(name));
    if (isMountOrSynthetic(*child)) return -kLinuxEBUSY;
    *r = resolve(*parentP);
    if (r->code != 0) return r->code;
    if (r->mount && !r->mount->writable) return -kLinuxEROFS;
    return 0;
  }

  // The whole listing of a directory: the backend's entries, every one of
  // them however many replies that takes, merged with the mount children.
  int32_t buildListing(uint64_t node, const std::string& path, const mountedHandle& h,
                       std::vector<dirEntry>* out) {
    // The root is its own parent, and its id is fixed at 1.
    uint64_t parentID = path == "/" ? 1 : ensureNode(std::string(base::RootedParent(path)));
    std::vector<dirEntry> fromBackend;
    if (h.backend) {
      uint64_t off = 0;
      while (true) {
        DataReply r = h.backend->ReadDir(h.nodeID, h.fh, off, 1 << 20);
        if (r.Code != 0) return r.Code;
        uint64_t next = off;
        std::vector<dirEntry> part = decodeDirEntries(r.Data, &next);
        // An empty part is the normal end. The offset must also move forward, or a backend
        // repeating the same position would keep this loop running forever.
        if (part.empty() || next <= off) break;
        std::move(part.begin(), part.end(), std::back_inserter(fromBackend));
        off = next;
      }
    }
    // Holds one entry per name, in name order. Mount children are put in last and so replace
    // backend entries of the same name.
    std::map<std::string, dirEntry> merged;
    {
      std::unique_lock lock(mu_);
      for (dirEntry& e : fromBackend) {
        // These carry the backend's ids; both are added below with the guest's.
        if (e.name == "." || e.name == "..") continue;
        // The listed inode number is recorded as the backend's node id and used as such by later
        // calls. The variant without locking is needed because the lock is already held for the
        // whole batch.
        uint64_t id = ensureResolvedNodeLocked(base::RootedJoin(path, e.name), h.backend, e.ino);
        merged[e.name] = {e.name, e.typ, id};
      }
    }
    // Runs after the lock is dropped, because mountChildren and ensureNode take it themselves and
    // a shared_mutex must not be locked twice by one thread.
    for (const std::string& name : mountChildren(path)) {
      merged[name] = {name, dirTypeDir, ensureNode(base::RootedJoin(path, name))};
    }
    out->clear();
    out->reserve(merged.size() + 2);
    out->push_back({".", dirTypeDir, node});
    out->push_back({"..", dirTypeDir, parentID});
    for (auto& [name, e] : merged) out->push_back(std::move(e));
    return 0;
  }

  // ---- Node table ----

  std::optional<std::string> nodePath(uint64_t id) {
    std::shared_lock lock(mu_);
    const mountedNode* n = nodes_.find(id);
    if (!n) return std::nullopt;
    return n->path;
  }

  // Gives the path an id without tying it to a backend; a binding it already has is kept.
  uint64_t ensureNode(const std::string& path) {
    std::unique_lock lock(mu_);
    return ensureResolvedNodeLocked(cleanMountPath(path), nullptr, 0);
  }

  uint64_t ensureResolvedNode(const std::string& path, std::shared_ptr<FSBackend> backend,
                              uint64_t backendNode) {
    std::unique_lock lock(mu_);
    return ensureResolvedNodeLocked(cleanMountPath(path), std::move(backend), backendNode);
  }

  // The caller must hold the lock exclusively and pass a clean path. A given backend overwrites an
  // older binding, so a path newly covered by a mount moves to that mount's backend under the same
  // id. A null backend leaves an existing node untouched.
  uint64_t ensureResolvedNodeLocked(const std::string& path, std::shared_ptr<FSBackend> backend,
                                    uint64_t backendNode) {
    const bool bound = backend != nullptr;
    const uint64_t id = nodes_.ensure(path, [&](uint64_t id) {
      return mountedNode{id, path, backend, backendNode, bound};
    });
    mountedNode& n = *nodes_.find(id);
    if (bound) {
      n.backend = std::move(backend);
      n.backendNodeID = backendNode;
      n.backendResolved = true;
    }
    return id;
  }

  void removeNode(const std::string& path) {
    std::unique_lock lock(mu_);
    nodes_.remove(path);
  }

  // A node the new path had stays reachable by its id alone.
  void renameNode(const std::string& from, const std::string& to) {
    std::unique_lock lock(mu_);
    nodes_.move(from, to, true);
  }

  // ---- Handle table ----

  uint64_t storeHandle(mountedHandle h) {
    std::unique_lock lock(mu_);
    return handles_.add(std::move(h));
  }

  // Returns a copy, so that callers can use it without the lock. Changes to the copy do not reach
  // the table, which is why ReadDir stores its listing through the table entry.
  std::optional<mountedHandle> handle(uint64_t id, bool dir) {
    std::shared_lock lock(mu_);
    const mountedHandle* h = handles_.find(id, dir);
    if (!h) return std::nullopt;
    return *h;
  }

  std::optional<mountedHandle> takeHandle(uint64_t id, bool dir) {
    std::unique_lock lock(mu_);
    return handles_.take(id, dir);
  }

  // Never null and never replaced after construction, so it is read without the lock.
  std::shared_ptr<FSBackend> root_;
  // Guards all the members below. Methods that lock it must not be called while it is held.
  std::shared_mutex mu_;
  std::vector<shareMount> mounts_;
  bool writebackCache_ = false;
  // Seeded with id 1 for "/", so the guest's first request has a node to start from. It is left
  // unbound because resolve handles "/" before looking at bindings.
  pathNodes<mountedNode> nodes_{mountedNode{1, "/", nullptr, 0, false}};
  handleTable<mountedHandle> handles_;
};

}  // namespace

std::shared_ptr<MountedFS> NewMountedFS(std::shared_ptr<FSBackend> root,
                                        std::vector<ShareMount> shares) {
  return std::make_shared<mountedFS>(std::move(root), std::move(shares));
}

}  // namespace virtio
