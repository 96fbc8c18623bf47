#include "internal/virtio/mounted_fs.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/virtio/image_fs.h"
#include "internal/virtio/fuse_wire.h"

namespace virtio {
namespace {

std::string cleanMountPath(std::string_view text) {
  return fsmeta::Normalize(fsmeta::TrimSpace(text));
}

std::string parentPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// The last element of a name read as a rooted path; "" when it cleans to "/".
std::string lastElement(std::string_view name) {
  std::string clean = fsmeta::Normalize(name);
  return clean.substr(clean.rfind('/') + 1);
}

bool isBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return path != "/";
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

FuseAttr syntheticDirAttr(uint64_t id) {
  FuseAttr a;
  a.Ino = id;
  a.Mode = 040755;
  a.NLink = 2;
  a.BlkSize = 4096;
  return a;
}

template <class T>
T* offers(const std::shared_ptr<FSBackend>& b) {
  return dynamic_cast<T*>(b.get());
}

struct shareMount {
  std::string path;
  std::shared_ptr<FSBackend> backend;
  bool writable = false;
};

struct mountedNode {
  uint64_t id = 0;
  std::string path;
  std::shared_ptr<FSBackend> backend;
  uint64_t backendNodeID = 0;
  bool backendResolved = false;
};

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

struct resolved {
  std::shared_ptr<FSBackend> backend;
  uint64_t node = 0;
  std::optional<shareMount> mount;
  int32_t code = 0;
};

class mountedFS final : public FSBackend,
                        public ShareMounter,
                        public fsCreateBackend,
                        public fsFlushBackend,
                        public fsFsyncBackend,
                        public fsFsyncDirBackend,
                        public fsLseekBackend,
                        public fsMkdirBackend,
                        public fsRenameBackend,
                        public fsRmDirBackend,
                        public fsSetAttrBackend,
                        public fsSymlinkBackend,
                        public fsUnlinkBackend,
                        public fsWriteBackend,
                        public fsXattrBackend,
                        public fsWritebackCacheBackend {
 public:
  mountedFS(std::shared_ptr<FSBackend> root, std::vector<ShareMount> shares) : root_(std::move(root)) {
    if (!root_) root_ = NewImageFS(imagefs::NewHostFS("", nullptr), "");
    for (ShareMount& s : shares) {
      std::string path = cleanMountPath(s.GuestPath);
      if (path == "/" || !s.Backend) continue;
      mounts_.push_back({std::move(path), std::move(s.Backend), s.Writable});
    }
    sortMounts();
    nodes_[1] = mountedNode{1, "/", nullptr, 0, false};
    pathToNode_["/"] = 1;
  }

  base::Error AddShare(ShareMount share) override {
    std::string path = cleanMountPath(share.GuestPath);
    if (path == "/" || !share.Backend) return base::Error();
    bool writeback;
    {
      std::shared_lock lock(mu_);
      writeback = writebackCache_;
    }
    if (auto* wb = offers<fsWritebackCacheBackend>(share.Backend)) wb->SetWritebackCache(writeback);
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

  void SetWritebackCache(bool enabled) override {
    std::vector<std::shared_ptr<FSBackend>> backends;
    {
      std::unique_lock lock(mu_);
      writebackCache_ = enabled;
      for (const shareMount& m : mounts_) backends.push_back(m.backend);
    }
    if (auto* wb = offers<fsWritebackCacheBackend>(root_)) wb->SetWritebackCache(enabled);
    for (auto& b : backends) {
      if (auto* wb = offers<fsWritebackCacheBackend>(b)) wb->SetWritebackCache(enabled);
    }
  }

  InitReply Init() override { return root_->Init(); }

  AttrReply GetAttr(uint64_t node) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -linuxENOENT};
    return resolveAttr(node, *path);
  }

  EntryReply Lookup(uint64_t parent, std::string_view name) override {
    auto parentP = nodePath(parent);
    if (!parentP) return {.Code = -linuxENOENT};
    if (name == ".." || lastElement(name).empty()) {
      std::string target = name == ".." ? parentPath(*parentP) : *parentP;
      uint64_t id = target == *parentP ? parent : ensureNode(target);
      AttrReply a = resolveAttr(id, target);
      if (a.Code != 0) return {.Code = a.Code};
      return {id, a.Attr, 0};
    }
    std::string child = joinPath(*parentP, lastElement(name));
    if (isSyntheticPath(child)) {
      uint64_t id = ensureNode(child);
      return {id, syntheticDirAttr(id), 0};
    }
    resolved r = resolve(child);
    if (r.code != 0) return {.Code = r.code};
    AttrReply a = r.backend->GetAttr(r.node);
    if (a.Code != 0) return {.Code = a.Code};
    uint64_t id = ensureResolvedNode(child, r.backend, r.node);
    a.Attr.Ino = id;
    return {id, a.Attr, 0};
  }

  OpenReply Open(uint64_t node, uint32_t flags) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -linuxENOENT};
    resolved r = resolve(*path);
    if (r.code != 0) return {.Code = r.code};
    bool readOnly = r.mount && !r.mount->writable;
    if (readOnly && ((flags & linuxOAccMode) != 0 || (flags & linuxOTRUNC))) {
      return {.Code = -linuxEROFS};
    }
    OpenReply o = r.backend->Open(r.node, flags);
    if (o.Code != 0) return o;
    return {storeHandle({r.backend, r.node, o.Handle, false, readOnly, nullptr}), 0};
  }

  DataReply Read(uint64_t, uint64_t fh, uint64_t off, uint32_t size) override {
    auto h = handle(fh, false);
    if (!h) return {.Code = -linuxEBADF};
    return h->backend->Read(h->nodeID, h->fh, off, size);
  }

  WriteReply Write(uint64_t, uint64_t fh, uint64_t offset, std::span<const uint8_t> data,
                   uint32_t flags) override {
    auto h = handle(fh, false);
    if (!h) return {.Code = -linuxEBADF};
    auto* w = offers<fsWriteBackend>(h->backend);
    if (h->readOnly || !w) return {.Code = -linuxEROFS};
    return w->Write(h->nodeID, h->fh, offset, data, flags);
  }

  int32_t Flush(uint64_t, uint64_t fh, uint64_t lockOwner) override {
    auto h = handle(fh, false);
    if (!h) return -linuxEBADF;
    auto* f = offers<fsFlushBackend>(h->backend);
    return f ? f->Flush(h->nodeID, h->fh, lockOwner) : 0;
  }

  int32_t Fsync(uint64_t, uint64_t fh, uint32_t flags) override {
    auto h = handle(fh, false);
    if (!h) return -linuxEBADF;
    auto* f = offers<fsFsyncBackend>(h->backend);
    return f ? f->Fsync(h->nodeID, h->fh, flags) : 0;
  }

  LseekReply Lseek(uint64_t, uint64_t fh, uint64_t offset, uint32_t whence) override {
    auto h = handle(fh, false);
    if (!h) return {.Code = -linuxEBADF};
    auto* l = offers<fsLseekBackend>(h->backend);
    if (!l) return {.Code = -linuxEINVAL};
    return l->Lseek(h->nodeID, h->fh, offset, whence);
  }

  void Release(uint64_t, uint64_t fh) override {
    auto h = takeHandle(fh, false);
    if (h) h->backend->Release(h->nodeID, h->fh);
  }

  DataReply GetXattr(uint64_t node, std::string_view name) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -linuxENOENT};
    resolved r = resolve(*path);
    if (r.code != 0) return {.Code = r.code};
    auto* x = offers<fsXattrBackend>(r.backend);
    if (!x) return {.Code = -linuxENODATA};
    return x->GetXattr(r.node, name);
  }

  DataReply ListXattr(uint64_t node) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -linuxENOENT};
    resolved r = resolve(*path);
    if (r.code != 0) return {.Code = r.code};
    auto* x = offers<fsXattrBackend>(r.backend);
    if (!x) return {};
    return x->ListXattr(r.node);
  }

  ReadlinkReply Readlink(uint64_t node) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -linuxENOENT};
    resolved r = resolve(*path);
    if (r.code != 0) return {.Code = r.code};
    return r.backend->Readlink(r.node);
  }

  StatFSReply StatFS(uint64_t node) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -linuxENOENT};
    resolved r = resolve(*path);
    if (r.code != 0) return root_->StatFS(1);
    return r.backend->StatFS(r.node);
  }

  OpenReply OpenDir(uint64_t node, uint32_t flags) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -linuxENOENT};
    resolved r = resolve(*path);
    if (r.code == -linuxENOENT && isSyntheticPath(*path)) {
      return {storeHandle({nullptr, 0, 0, true, false, nullptr}), 0};
    }
    if (r.code != 0) return {.Code = r.code};
    OpenReply o = r.backend->OpenDir(r.node, flags);
    if (o.Code != 0) return o;
    return {storeHandle({r.backend, r.node, o.Handle, true, false, nullptr}), 0};
  }

  DataReply ReadDir(uint64_t node, uint64_t fh, uint64_t off, uint32_t maxBytes) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -linuxENOENT};
    auto h = handle(fh, true);
    if (!h) return {.Code = -linuxEBADF};
    std::shared_ptr<const std::vector<dirEntry>> listing = h->listing;
    if (off == 0 || !listing) {
      auto built = std::make_shared<std::vector<dirEntry>>();
      if (int32_t code = buildListing(node, *path, *h, built.get())) return {.Code = code};
      listing = built;
      std::unique_lock lock(mu_);
      auto it = handles_.find(fh);
      if (it != handles_.end()) it->second.listing = listing;
    }
    return {encodeDirEntries(*listing, off, maxBytes), 0};
  }

  int32_t FsyncDir(uint64_t, uint64_t fh, uint32_t flags) override {
    auto h = handle(fh, true);
    if (!h) return -linuxEBADF;
    if (!h->backend) return 0;
    auto* f = offers<fsFsyncDirBackend>(h->backend);
    return f ? f->FsyncDir(h->nodeID, h->fh, flags) : 0;
  }

  void ReleaseDir(uint64_t, uint64_t fh) override {
    auto h = takeHandle(fh, true);
    if (h && h->backend) h->backend->ReleaseDir(h->nodeID, h->fh);
  }

  EntryReply Mkdir(uint64_t parent, std::string_view name, uint32_t mode) override {
    auto parentP = nodePath(parent);
    if (!parentP) return {.Code = -linuxENOENT};
    std::string child = joinPath(*parentP, lastElement(name));
    resolved r = resolve(*parentP);
    if (r.code != 0) return {.Code = r.code};
    if (r.mount && !r.mount->writable) return {.Code = -linuxEROFS};
    auto* mk = offers<fsMkdirBackend>(r.backend);
    if (!mk) return {.Code = -linuxEROFS};
    EntryReply e = mk->Mkdir(r.node, name, mode);
    if (e.Code != 0) return e;
    uint64_t id = ensureResolvedNode(child, r.backend, e.NodeID);
    e.Attr.Ino = id;
    return {id, e.Attr, 0};
  }

  EntryReply Symlink(uint64_t parent, std::string_view name, std::string_view target) override {
    std::string clean, child;
    resolved r;
    if (int32_t code = prepareNew(parent, name, &clean, &child, &r)) return {.Code = code};
    auto* sl = offers<fsSymlinkBackend>(r.backend);
    if (!sl) return {.Code = -linuxEROFS};
    EntryReply e = sl->Symlink(r.node, clean, target);
    if (e.Code != 0) return e;
    uint64_t id = ensureResolvedNode(child, r.backend, e.NodeID);
    e.Attr.Ino = id;
    return {id, e.Attr, 0};
  }

  CreateReply Create(uint64_t parent, std::string_view name, uint32_t flags, uint32_t mode) override {
    std::string clean, child;
    resolved r;
    if (int32_t code = prepareNew(parent, name, &clean, &child, &r)) return {.Code = code};
    auto* cr = offers<fsCreateBackend>(r.backend);
    if (!cr) return {.Code = -linuxEROFS};
    CreateReply c = cr->Create(r.node, clean, flags, mode);
    if (c.Code != 0) return c;
    uint64_t id = ensureResolvedNode(child, r.backend, c.NodeID);
    uint64_t fh = storeHandle({r.backend, c.NodeID, c.Handle, false, false, nullptr});
    c.Attr.Ino = id;
    return {id, fh, c.Attr, 0};
  }

  int32_t Unlink(uint64_t parent, std::string_view name) override {
    std::string child;
    resolved r;
    if (int32_t code = prepareRemoval(parent, name, &child, &r)) return code;
    auto* un = offers<fsUnlinkBackend>(r.backend);
    if (!un) return -linuxEROFS;
    if (int32_t code = un->Unlink(r.node, name)) return code;
    removeNode(child);
    return 0;
  }

  int32_t RmDir(uint64_t parent, std::string_view name) override {
    std::string child;
    resolved r;
    if (int32_t code = prepareRemoval(parent, name, &child, &r)) return code;
    auto* rm = offers<fsRmDirBackend>(r.backend);
    if (!rm) return -linuxEROFS;
    if (int32_t code = rm->RmDir(r.node, name)) return code;
    removeNode(child);
    return 0;
  }

  int32_t Rename(uint64_t oldParent, std::string_view oldName, uint64_t newParent,
                 std::string_view newName, uint32_t flags) override {
    auto oldP = nodePath(oldParent);
    auto newP = nodePath(newParent);
    if (!oldP || !newP) return -linuxENOENT;
    std::string from = joinPath(*oldP, lastElement(oldName));
    std::string to = joinPath(*newP, lastElement(newName));
    if (isMountOrSynthetic(from) || isMountOrSynthetic(to)) return -linuxEBUSY;
    resolved ro = resolve(*oldP);
    if (ro.code != 0) return ro.code;
    resolved rn = resolve(*newP);
    if (rn.code != 0) return rn.code;
    // As the kernel orders its checks: another mount first, then read-only.
    if (ro.mount.has_value() != rn.mount.has_value()) return -linuxEXDEV;
    if (ro.mount && ro.mount->path != rn.mount->path) return -linuxEXDEV;
    if (ro.backend != rn.backend) return -linuxEXDEV;
    if (ro.mount && !ro.mount->writable) return -linuxEROFS;
    auto* rnm = offers<fsRenameBackend>(ro.backend);
    if (!rnm) return -linuxEROFS;
    if (int32_t code = rnm->Rename(ro.node, oldName, rn.node, newName, flags)) return code;
    renameNode(from, to);
    return 0;
  }

  AttrReply SetAttr(uint64_t node, uint32_t valid, uint64_t fh, uint64_t size, uint32_t mode,
                    uint32_t uid, uint32_t gid, Time atime, Time mtime) override {
    auto path = nodePath(node);
    if (!path) return {.Code = -linuxENOENT};
    resolved r = resolve(*path);
    if (r.code != 0) return {.Code = r.code};
    if (r.mount && !r.mount->writable) return {.Code = -linuxEROFS};
    auto* sa = offers<fsSetAttrBackend>(r.backend);
    if (!sa) return {.Code = -linuxEROFS};
    uint64_t backendFH = 0;
    if (valid & fattrFH) {
      auto h = handle(fh, false);
      if (!h) return {.Code = -linuxEBADF};
      backendFH = h->fh;
    }
    AttrReply a = sa->SetAttr(r.node, valid, backendFH, size, mode, uid, gid, atime, mtime);
    if (a.Code != 0) return {.Code = a.Code};
    a.Attr.Ino = node;
    return a;
  }

 private:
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
      if (!best || m.path.size() > best->path.size()) best = &m;
    }
    if (!best) return std::nullopt;
    return *best;
  }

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

  bool isMountOrSynthetic(const std::string& path) {
    if (path == "/") return false;
    std::shared_lock lock(mu_);
    for (const shareMount& m : mounts_) {
      if (m.path == path || isBelow(m.path, path)) return true;
    }
    return false;
  }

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
    if (path == "/") return {root_, 1, std::nullopt, 0};
    std::optional<shareMount> mount = mountForPath(path);
    std::shared_ptr<FSBackend> serving = mount ? mount->backend : root_;
    {
      std::shared_lock lock(mu_);
      auto it = pathToNode_.find(path);
      if (it != pathToNode_.end()) {
        const mountedNode& n = nodes_.at(it->second);
        // A binding made through another backend (before a mount covered the
        // path) must not hide the mount.
        if (n.backendResolved && n.backend == serving) return {serving, n.backendNodeID, mount, 0};
      }
    }
    std::string rel = path;
    if (mount) {
      rel = path.substr(mount->path.size());
      if (rel.empty()) return {serving, 1, mount, 0};
    }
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
    if (!parentP) return -linuxENOENT;
    auto c = cleanChildName(name);
    if (!c) return -linuxEINVAL;
    *clean = *c;
    *child = joinPath(*parentP, lastElement(*c));
    if (isMountOrSynthetic(*child)) return -linuxEEXIST;
    *r = resolve(*parentP);
    if (r->code != 0) return r->code;
    if (r->mount && !r->mount->writable) return -linuxEROFS;
    return 0;
  }

  int32_t prepareRemoval(uint64_t parent, std::string_view name, std::string* child, resolved* r) {
    auto parentP = nodePath(parent);
    if (!parentP) return -linuxENOENT;
    *child = joinPath(*parentP, lastElement(name));
    if (isMountOrSynthetic(*child)) return -linuxEBUSY;
    *r = resolve(*parentP);
    if (r->code != 0) return r->code;
    if (r->mount && !r->mount->writable) return -linuxEROFS;
    return 0;
  }

  // The whole listing of a directory: the backend's entries, every one of
  // them however many replies that takes, merged with the mount children.
  int32_t buildListing(uint64_t node, const std::string& path, const mountedHandle& h,
                       std::vector<dirEntry>* out) {
    uint64_t parentID = path == "/" ? 1 : ensureNode(parentPath(path));
    std::vector<dirEntry> fromBackend;
    if (h.backend) {
      uint64_t off = 0;
      while (true) {
        DataReply r = h.backend->ReadDir(h.nodeID, h.fh, off, 1 << 20);
        if (r.Code != 0) return r.Code;
        uint64_t next = off;
        std::vector<dirEntry> part = decodeDirEntries(r.Data, &next);
        if (part.empty() || next <= off) break;
        std::move(part.begin(), part.end(), std::back_inserter(fromBackend));
        off = next;
      }
    }
    std::map<std::string, dirEntry> merged;
    {
      std::unique_lock lock(mu_);
      for (dirEntry& e : fromBackend) {
        if (e.name == "." || e.name == "..") continue;
        uint64_t id = ensureResolvedNodeLocked(joinPath(path, e.name), h.backend, e.ino);
        merged[e.name] = {e.name, e.typ, id};
      }
    }
    for (const std::string& name : mountChildren(path)) {
      merged[name] = {name, dirTypeDir, ensureNode(joinPath(path, name))};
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
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return it->second.path;
  }

  uint64_t ensureNode(const std::string& path) {
    std::unique_lock lock(mu_);
    return ensureResolvedNodeLocked(cleanMountPath(path), nullptr, 0);
  }

  uint64_t ensureResolvedNode(const std::string& path, std::shared_ptr<FSBackend> backend,
                              uint64_t backendNode) {
    std::unique_lock lock(mu_);
    return ensureResolvedNodeLocked(cleanMountPath(path), std::move(backend), backendNode);
  }

  uint64_t ensureResolvedNodeLocked(const std::string& path, std::shared_ptr<FSBackend> backend,
                                    uint64_t backendNode) {
    auto it = pathToNode_.find(path);
    if (it != pathToNode_.end()) {
      mountedNode& n = nodes_.at(it->second);
      if (backend) {
        n.backend = std::move(backend);
        n.backendNodeID = backendNode;
        n.backendResolved = true;
      }
      return n.id;
    }
    uint64_t id = nextNodeID_++;
    bool bound = backend != nullptr;
    nodes_[id] = mountedNode{id, path, std::move(backend), backendNode, bound};
    pathToNode_[path] = id;
    return id;
  }

  void removeNode(const std::string& path) {
    std::unique_lock lock(mu_);
    auto it = pathToNode_.find(path);
    if (it == pathToNode_.end()) return;
    nodes_.erase(it->second);
    pathToNode_.erase(it);
  }

  // Moves the node of from and every node below it, so that the nodes below a
  // renamed directory name their new paths. A node the new path had stays
  // reachable by its id alone.
  void renameNode(const std::string& from, const std::string& to) {
    if (from == to) return;
    std::unique_lock lock(mu_);
    std::vector<std::pair<std::string, uint64_t>> moved;
    auto it = pathToNode_.find(from);
    if (it != pathToNode_.end()) {
      moved.emplace_back(to, it->second);
      pathToNode_.erase(it);
    }
    std::string prefix = from + "/";
    for (auto c = pathToNode_.lower_bound(prefix);
         c != pathToNode_.end() && c->first.compare(0, prefix.size(), prefix) == 0;) {
      moved.emplace_back(to + c->first.substr(from.size()), c->second);
      c = pathToNode_.erase(c);
    }
    for (auto& [path, id] : moved) {
      nodes_.at(id).path = path;
      pathToNode_[path] = id;
    }
  }

  // ---- Handle table ----

  uint64_t storeHandle(mountedHandle h) {
    std::unique_lock lock(mu_);
    uint64_t id = nextHandle_++;
    handles_[id] = std::move(h);
    return id;
  }

  std::optional<mountedHandle> handle(uint64_t id, bool dir) {
    std::shared_lock lock(mu_);
    auto it = handles_.find(id);
    if (it == handles_.end() || it->second.dir != dir) return std::nullopt;
    return it->second;
  }

  std::optional<mountedHandle> takeHandle(uint64_t id, bool dir) {
    std::unique_lock lock(mu_);
    auto it = handles_.find(id);
    if (it == handles_.end() || it->second.dir != dir) return std::nullopt;
    mountedHandle h = std::move(it->second);
    handles_.erase(it);
    return h;
  }

  std::shared_ptr<FSBackend> root_;
  std::shared_mutex mu_;
  std::vector<shareMount> mounts_;
  bool writebackCache_ = false;
  uint64_t nextNodeID_ = 2;
  uint64_t nextHandle_ = 1;
  std::unordered_map<uint64_t, mountedNode> nodes_;
  // Ordered, so that the nodes below a renamed directory are one range.
  std::map<std::string, uint64_t> pathToNode_;
  std::unordered_map<uint64_t, mountedHandle> handles_;
};

}  // namespace

std::shared_ptr<FSBackend> NewMountedFS(std::shared_ptr<FSBackend> root,
                                        std::vector<ShareMount> shares) {
  return std::make_shared<mountedFS>(std::move(root), std::move(shares));
}

}  // namespace virtio
