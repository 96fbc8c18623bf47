#include "internal/virtio/image_fs.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <variant>

#include "internal/virtio/fuse_wire.h"

namespace virtio {
namespace {

constexpr uint64_t kMaxFileEnd = (uint64_t{1} << 63) - 1;
// Copy-up reads the image file in chunks of this size.
constexpr uint32_t kCopyChunk = 64u << 20;

// What only a directory needs.
struct dirState {
  // Sorted, so that listings come in byte order of the names.
  std::map<std::string, uint64_t, std::less<>> entries;
  std::set<std::string, std::less<>> whiteouts;
  bool entriesDone = false;
  // The listing a directory's open handles share, made at the first OpenDir
  // after a change; a change drops it, so handles opened before keep what
  // they saw. It goes with the last handle holding it.
  std::weak_ptr<const std::vector<dirEntry>> listing;
};

// Kept for every node the guest has seen, for the backend's life: what only
// some kinds need lives elsewhere, so that a walk of a large image stays
// small.
struct imageNode {
  uint64_t id = 0;
  uint64_t parent = 0;
  // Node form: 07777 permission bits plus the kind flags.
  uint32_t mode = 0;
  uint32_t uid = 0, gid = 0, rdev = 0;
  uint64_t size = 0;
  Time modTime;
  // File handles open on the node, and whether its name is gone: an unlinked
  // node stays until its last handle is released.
  uint32_t openHandles = 0;
  bool unlinked = false;
  // The image tree's node this one stands for, if any.
  std::variant<std::monostate, std::shared_ptr<const imagefs::File>, imagefs::DirPtr,
               std::shared_ptr<const imagefs::Symlink>>
      image;
  std::vector<uint8_t> data;
  // Of a link the guest made; the image's links keep their own.
  std::unique_ptr<const std::string> symlinkTarget;
  std::unique_ptr<dirState> dirPart;

  const imagefs::File* abstractFile() const { return image.index() == 1 ? std::get<1>(image).get() : nullptr; }
  const imagefs::Directory* abstractDir() const { return image.index() == 2 ? std::get<2>(image).get() : nullptr; }
  const imagefs::Symlink* abstractLink() const { return image.index() == 3 ? std::get<3>(image).get() : nullptr; }
  bool fromImage() const { return image.index() != 0; }
  bool isDir() const { return abstractDir() || (mode & fsmeta::ModeDir); }
  bool isSymlink() const { return abstractLink() || (mode & fsmeta::ModeSymlink); }
  // The directory part, made on first use (a file may become a directory
  // through SetAttr).
  dirState& dir() {
    if (!dirPart) dirPart = std::make_unique<dirState>();
    return *dirPart;
  }
  size_t entryCount() const { return dirPart ? dirPart->entries.size() : 0; }
  void dropListing() {
    if (dirPart) dirPart->listing.reset();
  }
};

using NodePtr = std::shared_ptr<imageNode>;

struct imageHandle {
  uint64_t nodeID = 0;
  NodePtr node;
  std::shared_ptr<imagefs::FileReader> reader;
};

using FilePtr = std::shared_ptr<const imagefs::File>;

// The one element a guest name stands for: a/b gives b; ".", "..", "/" and
// the empty name give "/".
std::string normalizeName(std::string_view name) {
  std::string clean = fsmeta::Normalize(name);
  if (clean == "/") return clean;
  return clean.substr(clean.rfind('/') + 1);
}

uint32_t nodeFormFromLinux(uint32_t mode) { return fsmeta::FileModeFromLinuxMode(mode); }

class imageFS final : public FSBackend {
 public:
  FSOps Offers() const override { return FSOps::All().without(FSOp::SetWritebackCache).without(FSOp::DebugPath); }

  imageFS(imagefs::DirPtr tree, std::string statfsPath, uint32_t uid, uint32_t gid, bool mapOwner,
          uint64_t memoryLimit, uint64_t maxHandles)
      : root_(std::move(statfsPath)),
        ownerUID_(uid),
        ownerGID_(gid),
        mapOwner_(mapOwner),
        memoryLimit_(memoryLimit),
        maxHandles_(maxHandles) {
    if (!tree) tree = imagefs::NewHostFS("", nullptr);
    auto n = std::make_shared<imageNode>();
    n->id = 1;
    n->parent = 1;
    n->mode = tree->Stat() | fsmeta::ModeDir;
    imagefs::OwnerIDs o = tree->Owner();
    n->uid = o.UID;
    n->gid = o.GID;
    n->rdev = tree->RDev();
    n->modTime = tree->ModTime();
    n->image = std::move(tree);
    nodes_[1] = std::move(n);
  }

  InitReply Init() override { return {kBackendMaxWrite, fuseCapPosixLocks}; }

  AttrReply GetAttr(uint64_t node) override {
    std::lock_guard lock(mu_);
    imageNode* n = findLocked(node);
    if (!n) return {.Code = -kLinuxENOENT};
    return {attrLocked(*n), 0};
  }

  EntryReply Lookup(uint64_t parent, std::string_view name) override {
    std::lock_guard lock(mu_);
    imageNode* p = findLocked(parent);
    if (!p) return {.Code = -kLinuxENOENT};
    std::string n = normalizeName(name);
    if (n.size() > kNameMax) return {.Code = -kLinuxENAMETOOLONG};
    if (p->dirPart) {
      auto it = p->dirPart->entries.find(n);
      if (it != p->dirPart->entries.end()) {
        imageNode* child = findLocked(it->second);
        if (!child) return {.Code = -kLinuxENOENT};
        return {child->id, attrLocked(*child), 0};
      }
      if (p->dirPart->whiteouts.count(n)) return {.Code = -kLinuxENOENT};
    }
    if (!p->abstractDir()) return {.Code = -kLinuxENOENT};
    auto entry = p->abstractDir()->Lookup(n);
    if (!entry) return {.Code = -kLinuxENOENT};
    imageNode* child = nullptr;
    if (int32_t code = createAbstractNodeLocked(*p, n, *entry, &child)) return {.Code = code};
    return {child->id, attrLocked(*child), 0};
  }

  OpenReply Open(uint64_t node, uint32_t flags) override {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return {.Code = -kLinuxENOENT};
    NodePtr n = it->second;
    if (n->isDir()) return {.Code = -kLinuxEISDIR};
    if (handlesFullLocked()) return {.Code = -kLinuxEMFILE};
    if ((flags & kLinuxOAccMode) != 0) {
      if (int32_t code = copyUpFileLocked(*n)) return {.Code = code};
      if (flags & linuxOTRUNC) {
        dropDataLocked(*n);
        n->size = 0;
        n->modTime = hostfs::Now();
      }
    }
    uint64_t fh = nextHandle_++;
    imageHandle h{node, n, nullptr};
    if (n->abstractFile()) {
      if (auto* opener = dynamic_cast<const imagefs::OpenReaderFile*>(n->abstractFile())) {
        auto reader = opener->OpenReader();
        if (!reader) return {.Code = errnoFromError(reader.error())};
        h.reader = std::move(*reader);
      }
    }
    n->openHandles++;
    handles_[fh] = std::move(h);
    return {fh, 0};
  }

  void Release(uint64_t, uint64_t fh) override {
    std::shared_ptr<imagefs::FileReader> reader;
    {
      std::lock_guard lock(mu_);
      auto it = handles_.find(fh);
      if (it == handles_.end()) return;
      NodePtr n = it->second.node;
      reader = std::move(it->second.reader);
      handles_.erase(it);
      if (--n->openHandles == 0 && n->unlinked) dropNodeLocked(*n);
    }
    if (reader) (void)reader->Close();
  }

  DataReply Read(uint64_t node, uint64_t fh, uint64_t off, uint32_t size) override {
    FilePtr file;
    std::shared_ptr<imagefs::FileReader> reader;
    {
      std::lock_guard lock(mu_);
      const imageHandle* h = handleLocked(node, fh);
      if (!h) return {.Code = -kLinuxEBADF};
      if (size > kMaxReadSize) return {.Code = -kLinuxENOMEM};
      const imageNode& n = *h->node;
      if (!n.abstractFile()) {
        uint64_t end = std::min<uint64_t>({off + size, n.size, n.data.size()});
        if (size == 0 || off >= end || off + size < off) return {};
        return {std::vector<uint8_t>(n.data.begin() + static_cast<ptrdiff_t>(off),
                                     n.data.begin() + static_cast<ptrdiff_t>(end)),
                0};
      }
      file = std::get<FilePtr>(n.image);
      reader = h->reader;
    }
    // Bounded by the size the image gives, never by the size asked for.
    uint64_t fileSize = file->Stat().Size;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, fileSize > off ? fileSize - off : 0));
    if (want == 0) return {};
    if (reader) {
      std::vector<uint8_t> buf(want);
      auto n = reader->ReadAt(buf, off);
      if (!n) return {.Code = errnoFromError(n.error())};
      buf.resize(*n);
      return {std::move(buf), 0};
    }
    auto got = file->ReadAt(off, want);
    if (!got) return {.Code = errnoFromError(got.error())};
    return {std::move(*got), 0};
  }

  WriteReply Write(uint64_t node, uint64_t fh, uint64_t offset, std::span<const uint8_t> data,
                   uint32_t) override {
    std::lock_guard lock(mu_);
    const imageHandle* h = handleLocked(node, fh);
    if (!h) return {.Code = -kLinuxEBADF};
    imageNode& n = *h->node;
    if (int32_t code = copyUpFileLocked(n)) return {.Code = code};
    uint64_t end = offset + data.size();
    if (end < offset || end > kMaxFileEnd) return {.Code = -kLinuxEFBIG};
    if (int32_t code = growImageNodeDataLocked(n, end)) return {.Code = code};
    std::copy(data.begin(), data.end(), n.data.begin() + static_cast<ptrdiff_t>(offset));
    n.size = std::max(n.size, end);
    n.modTime = hostfs::Now();
    return {static_cast<uint32_t>(data.size()), 0};
  }

  LseekReply Lseek(uint64_t node, uint64_t fh, uint64_t offset, uint32_t whence) override {
    uint64_t size;
    {
      std::lock_guard lock(mu_);
      const imageHandle* h = handleLocked(node, fh);
      if (!h) return {.Code = -kLinuxEBADF};
      size = h->node->abstractFile() ? h->node->abstractFile()->Stat().Size : h->node->size;
    }
    switch (whence) {
      case 3:  // SEEK_DATA: a file is one stretch of data
        if (offset < size) return {offset, 0};
        return {.Code = -kLinuxENXIO};
      case 4:  // SEEK_HOLE
        return {offset < size ? size : offset, 0};
      default:
        return {.Code = -kLinuxEINVAL};
    }
  }

  int32_t Flush(uint64_t, uint64_t, uint64_t) override { return 0; }
  int32_t Fsync(uint64_t, uint64_t, uint32_t) override { return 0; }
  int32_t FsyncDir(uint64_t, uint64_t, uint32_t) override { return 0; }

  OpenReply OpenDir(uint64_t node, uint32_t) override {
    std::lock_guard lock(mu_);
    imageNode* n = findLocked(node);
    if (!n) return {.Code = -kLinuxENOENT};
    if (!n->isDir()) return {.Code = -kLinuxENOTDIR};
    if (handlesFullLocked()) return {.Code = -kLinuxEMFILE};
    dirState& d = n->dir();
    if (n->abstractDir() && !d.entriesDone) {
      if (int32_t code = materializeDirEntriesLocked(*n)) return {.Code = code};
    }
    std::shared_ptr<const std::vector<dirEntry>> shared = d.listing.lock();
    if (!shared) {
      auto listing = std::make_shared<std::vector<dirEntry>>();
      listing->reserve(d.entries.size() + 2);
      listing->push_back({".", dirTypeDir, n->id});
      listing->push_back({"..", dirTypeDir, n->parent});
      for (const auto& [name, id] : d.entries) {
        imageNode* child = findLocked(id);
        listing->push_back({name, child ? dirTypeLocked(*child) : kDirTypeFile, id});
      }
      shared = std::move(listing);
      d.listing = shared;
    }
    uint64_t fh = nextHandle_++;
    dirHandles_[fh] = std::move(shared);
    return {fh, 0};
  }

  DataReply ReadDir(uint64_t, uint64_t fh, uint64_t off, uint32_t maxBytes) override {
    std::shared_ptr<const std::vector<dirEntry>> listing;
    {
      std::lock_guard lock(mu_);
      auto it = dirHandles_.find(fh);
      if (it == dirHandles_.end()) return {.Code = -kLinuxEBADF};
      listing = it->second;
    }
    return {encodeDirEntries(*listing, off, maxBytes), 0};
  }

  void ReleaseDir(uint64_t, uint64_t fh) override {
    std::lock_guard lock(mu_);
    dirHandles_.erase(fh);
  }

  ReadlinkReply Readlink(uint64_t node) override {
    std::lock_guard lock(mu_);
    imageNode* n = findLocked(node);
    if (!n) return {.Code = -kLinuxENOENT};
    if (!n->isSymlink()) return {.Code = -kLinuxEINVAL};
    if (const imagefs::Symlink* l = n->abstractLink()) return {l->Target(), 0};
    return {n->symlinkTarget ? *n->symlinkTarget : std::string(), 0};
  }

  CreateReply Create(uint64_t parent, std::string_view name, uint32_t, uint32_t mode) override {
    std::lock_guard lock(mu_);
    if (handlesFullLocked()) return {.Code = -kLinuxEMFILE};
    imageNode* n = nullptr;
    if (int32_t code = newEntryLocked(parent, name, mode & fsmeta::LinuxPermMask, &n)) {
      return {.Code = code};
    }
    uint64_t fh = nextHandle_++;
    NodePtr node = nodes_.at(n->id);
    node->openHandles++;
    handles_[fh] = imageHandle{n->id, node, nullptr};
    return {n->id, fh, attrLocked(*n), 0};
  }

  EntryReply Mkdir(uint64_t parent, std::string_view name, uint32_t mode) override {
    std::lock_guard lock(mu_);
    imageNode* n = nullptr;
    if (int32_t code = newEntryLocked(parent, name, (mode & fsmeta::LinuxPermMask) | fsmeta::ModeDir, &n)) {
      return {.Code = code};
    }
    return {n->id, attrLocked(*n), 0};
  }

  EntryReply Symlink(uint64_t parent, std::string_view name, std::string_view target) override {
    std::lock_guard lock(mu_);
    imageNode* n = nullptr;
    if (int32_t code = newEntryLocked(parent, name, fsmeta::ModeSymlink | 0777, &n)) {
      return {.Code = code};
    }
    n->symlinkTarget = std::make_unique<const std::string>(target);
    n->size = target.size();
    return {n->id, attrLocked(*n), 0};
  }

  int32_t Unlink(uint64_t parent, std::string_view name) override {
    std::lock_guard lock(mu_);
    imageNode* p = findLocked(parent);
    if (!p) return -kLinuxENOENT;
    std::string n = normalizeName(name);
    if (!p->dirPart) return -kLinuxENOENT;
    auto it = p->dirPart->entries.find(n);
    if (it == p->dirPart->entries.end()) return -kLinuxENOENT;
    imageNode* child = findLocked(it->second);
    if (!child) return -kLinuxENOENT;
    if (child->isDir()) return -kLinuxEISDIR;
    removeEntryLocked(*p, n, *child);
    return 0;
  }

  int32_t RmDir(uint64_t parent, std::string_view name) override {
    std::lock_guard lock(mu_);
    imageNode* p = findLocked(parent);
    if (!p) return -kLinuxENOENT;
    std::string n = normalizeName(name);
    if (!p->dirPart) return -kLinuxENOENT;
    auto it = p->dirPart->entries.find(n);
    if (it == p->dirPart->entries.end()) return -kLinuxENOENT;
    imageNode* child = findLocked(it->second);
    if (!child) return -kLinuxENOENT;
    if (!child->isDir()) return -kLinuxENOTDIR;
    bool empty = false;
    if (int32_t code = isEmptyLocked(*child, &empty)) return code;
    if (!empty) return -kLinuxENOTEMPTY;
    removeEntryLocked(*p, n, *child);
    return 0;
  }

  int32_t Rename(uint64_t oldParent, std::string_view oldName, uint64_t newParent,
                 std::string_view newName, uint32_t) override {
    std::lock_guard lock(mu_);
    imageNode* p = findLocked(oldParent);
    imageNode* np = findLocked(newParent);
    if (!p || !np) return -kLinuxENOENT;
    std::string from = normalizeName(oldName);
    std::string to = normalizeName(newName);
    if (!p->dirPart) return -kLinuxENOENT;
    auto it = p->dirPart->entries.find(from);
    if (it == p->dirPart->entries.end()) return -kLinuxENOENT;
    imageNode* moved = findLocked(it->second);
    if (!moved) return -kLinuxENOENT;
    if (to == "/") return -kLinuxEINVAL;
    if (to.size() > kNameMax) return -kLinuxENAMETOOLONG;
    if (!np->isDir()) return -kLinuxENOTDIR;
    // A directory moved below itself would leave the tree.
    if (moved->isDir()) {
      for (imageNode* a = np; a; a = a->id == 1 ? nullptr : findLocked(a->parent)) {
        if (a == moved) return -kLinuxEINVAL;
      }
    }
    dirState& nd = np->dir();
    auto target = nd.entries.find(to);
    if (target != nd.entries.end() && target->second != moved->id) {
      if (imageNode* old = findLocked(target->second)) {
        if (old->isDir() && !moved->isDir()) return -kLinuxEISDIR;
        if (!old->isDir() && moved->isDir()) return -kLinuxENOTDIR;
        if (old->isDir()) {
          bool empty = false;
          if (int32_t code = isEmptyLocked(*old, &empty)) return code;
          if (!empty) return -kLinuxENOTEMPTY;
        }
        unlinkNodeLocked(*old);
      }
    }
    if (p != np || from != to) {
      dirState& od = p->dir();
      od.entries.erase(from);
      if (p->abstractDir()) od.whiteouts.insert(from);
      nd.whiteouts.erase(to);
      nd.entries[to] = moved->id;
      moved->parent = np->id;
      od.listing.reset();
      nd.listing.reset();
      moved->dropListing();  // its ".." moved
    }
    moved->modTime = hostfs::Now();
    return 0;
  }

  AttrReply SetAttr(uint64_t node, uint32_t valid, uint64_t, uint64_t size, uint32_t mode,
                    uint32_t uid, uint32_t gid, Time, Time mtime) override {
    std::lock_guard lock(mu_);
    imageNode* n = findLocked(node);
    if (!n) return {.Code = -kLinuxENOENT};
    if (!n->isDir()) {
      if (int32_t code = copyUpFileLocked(*n)) return {.Code = code};
    }
    if (valid & kFattrMode) {
      if ((mode & fsmeta::LinuxIFMT) == 0) {
        n->mode = (n->mode & ~fsmeta::LinuxPermMask) | (mode & fsmeta::LinuxPermMask);
      } else {
        n->mode = nodeFormFromLinux(mode);
      }
      // The entry's type in the parent's listing may change with the kind.
      if (imageNode* p = findLocked(n->parent)) p->dropListing();
    }
    if (valid & kFattrUID) n->uid = uid;
    if (valid & kFattrGID) n->gid = gid;
    if (valid & kFattrSize) {
      if (size > kMaxFileEnd) return {.Code = -kLinuxEFBIG};
      if (size < n->data.size()) {
        n->data.resize(static_cast<size_t>(size));
      } else if (int32_t code = growImageNodeDataLocked(*n, size)) {
        return {.Code = code};
      }
      n->size = size;
    }
    n->modTime = (valid & kFattrMTime) ? mtime : hostfs::Now();
    return {attrLocked(*n), 0};
  }

  StatFSReply StatFS(uint64_t) override {
    if (root_.empty()) return emptyStatFS();
    return hostStatFS(root_);
  }

  DataReply GetXattr(uint64_t, std::string_view) override { return {.Code = -kLinuxENODATA}; }
  DataReply ListXattr(uint64_t) override { return {}; }

 private:
  imageNode* findLocked(uint64_t id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second.get();
  }

  // The handle fh when it was opened for node.
  const imageHandle* handleLocked(uint64_t node, uint64_t fh) {
    auto it = handles_.find(fh);
    if (it == handles_.end() || it->second.nodeID != node) return nullptr;
    return &it->second;
  }

  uint32_t dirTypeLocked(const imageNode& n) {
    if (n.isDir()) return dirTypeDir;
    if (n.isSymlink()) return kDirTypeSymlink;
    return kDirTypeFile;
  }

  FuseAttr attrLocked(imageNode& n) {
    uint64_t size = n.size;
    uint32_t perm = n.mode & fsmeta::LinuxPermMask;
    Time t = n.modTime;
    if (const imagefs::File* f = n.abstractFile()) {
      imagefs::FileStat st = f->Stat();
      size = st.Size;
      perm = st.Mode & fsmeta::LinuxPermMask;
      t = f->ModTime();
    } else if (const imagefs::Symlink* l = n.abstractLink()) {
      // size holds the target's length: an image's link does not change.
      perm = l->Stat() & 0777;
      t = l->ModTime();
    }
    FuseAttr a;
    a.Ino = n.id;
    a.Size = size;
    a.Blocks = (size + 511) / 512;
    a.ATimeSec = a.MTimeSec = a.CTimeSec = static_cast<uint64_t>(t.Sec);
    a.ATimeNsec = a.MTimeNsec = a.CTimeNsec = t.Nsec;
    if (n.isDir()) {
      a.Mode = fsmeta::LinuxIFDIR | perm | 0222;
      uint64_t links = 2 + n.entryCount();
      a.NLink = links > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(links);
    } else {
      a.Mode = (n.isSymlink() ? fsmeta::LinuxIFLNK : fsmeta::LinuxIFREG) | perm;
      a.NLink = n.unlinked ? 0 : 1;
    }
    a.UID = mapOwner_ ? ownerUID_ : n.uid;
    a.GID = mapOwner_ ? ownerGID_ : n.gid;
    a.RDev = n.rdev;
    a.BlkSize = 4096;
    return a;
  }

  int32_t createAbstractNodeLocked(imageNode& parent, const std::string& name,
                                   const imagefs::Entry& entry, imageNode** out) {
    dirState& pd = parent.dir();
    if (pd.whiteouts.count(name)) return -kLinuxENOENT;
    auto n = std::make_shared<imageNode>();
    n->id = nextNodeID_++;
    n->parent = parent.id;
    auto takeCommon = [&n](const auto& node) {
      n->modTime = node->ModTime();
      imagefs::OwnerIDs o = node->Owner();
      n->uid = o.UID;
      n->gid = o.GID;
      n->rdev = node->RDev();
    };
    if (entry.Dir) {
      n->image = entry.Dir;
      n->mode = entry.Dir->Stat() | fsmeta::ModeDir;
      takeCommon(entry.Dir);
    } else if (entry.File) {
      n->image = entry.File;
      imagefs::FileStat st = entry.File->Stat();
      n->size = st.Size;
      n->mode = st.Mode;
      takeCommon(entry.File);
    } else if (entry.Symlink) {
      n->image = entry.Symlink;
      n->mode = (entry.Symlink->Stat() & 0777) | fsmeta::ModeSymlink;
      n->size = entry.Symlink->Target().size();
      takeCommon(entry.Symlink);
    } else {
      return -kLinuxENOENT;
    }
    pd.entries.emplace_hint(pd.entries.end(), name, n->id);
    pd.listing.reset();
    *out = n.get();
    nodes_[n->id] = std::move(n);
    return 0;
  }

  int32_t materializeDirEntriesLocked(imageNode& n) {
    if (!n.abstractDir()) return 0;
    auto listed = n.abstractDir()->ReadDir();
    if (!listed) return -kLinuxENOENT;
    std::vector<imagefs::DirEnt> ents = std::move(*listed);
    std::sort(ents.begin(), ents.end(),
              [](const imagefs::DirEnt& a, const imagefs::DirEnt& b) { return a.Name < b.Name; });
    dirState& d = n.dir();
    for (const imagefs::DirEnt& e : ents) {
      if (e.Name == "." || e.Name == ".." || d.whiteouts.count(e.Name) || d.entries.count(e.Name)) {
        continue;
      }
      auto entry = n.abstractDir()->Lookup(e.Name);
      if (!entry) continue;
      imageNode* child = nullptr;
      if (int32_t code = createAbstractNodeLocked(n, e.Name, *entry, &child)) return code;
    }
    d.entriesDone = true;
    return 0;
  }

  int32_t isEmptyLocked(imageNode& dir, bool* empty) {
    if (dir.abstractDir() && !dir.dir().entriesDone) {
      if (int32_t code = materializeDirEntriesLocked(dir)) return code;
    }
    *empty = dir.entryCount() == 0;
    return 0;
  }

  // A new guest-made node in parent.
  int32_t newEntryLocked(uint64_t parent, std::string_view name, uint32_t mode, imageNode** out) {
    imageNode* p = findLocked(parent);
    if (!p) return -kLinuxENOENT;
    if (!p->isDir()) return -kLinuxENOTDIR;
    std::string n = normalizeName(name);
    if (n == "/") return -kLinuxEINVAL;
    if (n.size() > kNameMax) return -kLinuxENAMETOOLONG;
    dirState& pd = p->dir();
    if (pd.entries.count(n)) return -kLinuxEEXIST;
    pd.whiteouts.erase(n);
    auto node = std::make_shared<imageNode>();
    node->id = nextNodeID_++;
    node->parent = p->id;
    node->mode = mode;
    node->modTime = hostfs::Now();
    pd.entries[n] = node->id;
    pd.listing.reset();
    *out = node.get();
    nodes_[node->id] = std::move(node);
    return 0;
  }

  void removeEntryLocked(imageNode& parent, const std::string& name, imageNode& child) {
    dirState& pd = parent.dir();
    pd.entries.erase(name);
    pd.listing.reset();
    if (parent.abstractDir()) pd.whiteouts.insert(name);
    unlinkNodeLocked(child);
  }

  // The node's name is gone; the node itself stays while handles use it.
  void unlinkNodeLocked(imageNode& n) {
    if (n.openHandles > 0) {
      n.unlinked = true;
      return;
    }
    dropNodeLocked(n);
  }

  void dropNodeLocked(imageNode& n) {
    memoryUsed_ -= n.data.capacity();
    nodes_.erase(n.id);
  }

  void dropDataLocked(imageNode& n) {
    memoryUsed_ -= n.data.capacity();
    std::vector<uint8_t>().swap(n.data);
  }

  // Takes a file still read from the image into memory, whole.
  int32_t copyUpFileLocked(imageNode& n) {
    if (n.abstractDir()) return -kLinuxEISDIR;
    if (n.abstractLink()) return -kLinuxEINVAL;
    const imagefs::File* file = n.abstractFile();
    if (!file) return 0;
    imagefs::FileStat st = file->Stat();
    std::vector<uint8_t> bytes;
    if (int32_t code = reserveLocked(bytes, 0, st.Size)) return code;
    uint64_t done = 0;
    while (done < st.Size) {
      uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(kCopyChunk, st.Size - done));
      auto got = file->ReadAt(done, chunk);
      if (!got) {
        memoryUsed_ -= bytes.capacity();
        return errnoFromError(got.error());
      }
      size_t take = std::min<size_t>(got->size(), chunk);
      bytes.insert(bytes.end(), got->begin(), got->begin() + static_cast<ptrdiff_t>(take));
      done += take;
      if (take < chunk) break;
    }
    memoryUsed_ -= n.data.capacity();
    n.data = std::move(bytes);
    n.size = n.data.size();
    n.mode = st.Mode;
    n.image = std::monostate{};
    return 0;
  }

  bool handlesFullLocked() const { return handles_.size() + dirHandles_.size() >= maxHandles_; }

  // Grows the node's data to size (never shrinks); new bytes read as zero.
  int32_t growImageNodeDataLocked(imageNode& n, uint64_t size) {
    if (n.data.size() >= size) return 0;
    if (size > kMaxFileEnd) return -kLinuxEFBIG;
    if (size > n.data.capacity()) {
      uint64_t cap = std::max<uint64_t>(4096, n.data.capacity());
      while (cap < size) cap = cap > (uint64_t{1} << 62) - 1 ? size : cap * 2;
      // Doubling never reserves more than the limit allows when size fits.
      cap = std::min(cap, std::max(size, memoryLimit_));
      if (int32_t code = reserveLocked(n.data, n.data.capacity(), cap)) {
        if (code != -kLinuxENOSPC || cap == size) return code;
        if (int32_t exact = reserveLocked(n.data, n.data.capacity(), size)) return exact;
      }
    }
    n.data.resize(static_cast<size_t>(size));
    return 0;
  }

  // Reserves cap bytes for buf (holding oldCap now) within the memory limit.
  int32_t reserveLocked(std::vector<uint8_t>& buf, uint64_t oldCap, uint64_t cap) {
    if (cap > memoryLimit_) return -kLinuxEFBIG;
    if (memoryUsed_ - oldCap + cap > memoryLimit_) return -kLinuxENOSPC;
    try {
      buf.reserve(static_cast<size_t>(cap));
    } catch (const std::bad_alloc&) {
      return -kLinuxENOMEM;
    } catch (const std::length_error&) {
      return -kLinuxEFBIG;
    }
    memoryUsed_ = memoryUsed_ - oldCap + buf.capacity();
    return 0;
  }

  const std::string root_;
  const uint32_t ownerUID_, ownerGID_;
  const bool mapOwner_;
  const uint64_t memoryLimit_;
  const uint64_t maxHandles_;
  std::mutex mu_;
  uint64_t nextNodeID_ = 2;
  uint64_t nextHandle_ = 1;
  uint64_t memoryUsed_ = 0;
  std::unordered_map<uint64_t, NodePtr> nodes_;
  std::unordered_map<uint64_t, imageHandle> handles_;
  std::unordered_map<uint64_t, std::shared_ptr<const std::vector<dirEntry>>> dirHandles_;
};

}  // namespace

std::shared_ptr<FSBackend> NewImageFS(imagefs::DirPtr root, std::string statfsPath) {
  return newImageFS(std::move(root), std::move(statfsPath), 0, 0, false);
}

std::shared_ptr<FSBackend> newImageFS(imagefs::DirPtr root, std::string statfsPath, uint32_t uid,
                                      uint32_t gid, bool mapOwner, uint64_t memoryLimit,
                                      uint64_t maxHandles) {
  return std::make_shared<imageFS>(std::move(root), std::move(statfsPath), uid, gid, mapOwner,
                                   memoryLimit, maxHandles);
}

}  // namespace virtio
