#include "internal/virtio/image_fs.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <variant>

#include "internal/base/free_memory.h"
#include "internal/virtio/file_blocks.h"
#include "internal/virtio/fuse_wire.h"

namespace virtio {
namespace {

constexpr uint64_t kMaxFileEnd = (uint64_t{1} << 63) - 1;
// Copy-up reads the image file in chunks of this size.
constexpr uint32_t kCopyChunk = 64u << 20;
// A view that held this much gives it back to the system when it goes: the
// allocator would keep it for the daemon's other work.
constexpr uint64_t kReleaseAfter = uint64_t{16} << 20;

// The state of a place in a sorted image listing.
enum : uint8_t { kUnseen, kSeen, kGone };

// A listing the open handles of a directory share. Names of image entries
// stay in the tree's sorted list, which the listing keeps alive; the
// guest's own names are copied into names, made once at their final size.
struct dirListing {
  std::shared_ptr<const imagefs::SortedEntries> sorted;
  std::string names;
  std::vector<dirEntryView> entries;
  // Of an image directory the guest has not changed: after entries ("." and
  // "..") come every place of sorted in order, node placeBase + i each, given
  // by the list itself rather than by an entry apiece.
  size_t places = 0;
  uint64_t placeBase = 0;
};

// The listing type of an image entry of mode.
uint32_t dirTypeOfMode(uint32_t mode) {
  if (mode & fsmeta::ModeDir) return dirTypeDir;
  if (mode & fsmeta::ModeSymlink) return kDirTypeSymlink;
  return kDirTypeFile;
}

// What only a directory needs.
struct dirState {
  // Sorted, so that listings come in byte order of the names. Of a sorted
  // image directory only the names the guest made or moved in; no such name
  // keeps a live place in the listing below.
  std::map<std::string, uint64_t, std::less<>> entries;
  std::set<std::string, std::less<>> whiteouts;
  bool entriesDone = false;
  // The listing a directory's open handles share, made at the first OpenDir
  // after a change; a change drops it, so handles opened before keep what
  // they saw. It goes with the last handle holding it.
  std::weak_ptr<const dirListing> listing;
  // Of an image directory that keeps its entries sorted: the entry at place i
  // is node base + i, its name kept by the tree alone. A place is seen once
  // the guest has been given its id, and gone once its name was removed or
  // taken by another node.
  std::shared_ptr<const imagefs::SortedEntries> sorted;
  uint64_t base = 0;
  std::vector<uint8_t> places;
  uint64_t seen = 0;
  // The image directory keeps no sorted list: entries holds every known name.
  bool unsorted = false;
  // A node made from a place had its kind set by the guest: only then can a
  // listing's type differ from the one the tree gives for the place.
  bool placeKindChanged = false;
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
  // Made from a place in a sorted listing only for its open handles: it goes
  // with the last of them unless the node was changed meanwhile.
  bool transient = false;
  // The image tree's node this one stands for, if any.
  std::variant<std::monostate, std::shared_ptr<const imagefs::File>, imagefs::DirPtr,
               std::shared_ptr<const imagefs::Symlink>>
      image;
  FileBlocks data;
  // What the node counts against the memory limit beside its data: a
  // guest-made or moved entry's record, name and link target.
  uint64_t charge = 0;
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
  uint64_t entryCount() const { return dirPart ? dirPart->entries.size() + dirPart->seen : 0; }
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

// Takes the kind, mode, size, owner, device number and time of an image
// entry; false for an entry of no kind.
bool fillFromEntry(imageNode& n, const imagefs::Entry& entry) {
  auto takeCommon = [&n](const auto& node) {
    n.modTime = node->ModTime();
    imagefs::OwnerIDs o = node->Owner();
    n.uid = o.UID;
    n.gid = o.GID;
    n.rdev = node->RDev();
  };
  if (entry.Dir) {
    n.image = entry.Dir;
    n.mode = entry.Dir->Stat() | fsmeta::ModeDir;
    takeCommon(entry.Dir);
  } else if (entry.File) {
    n.image = entry.File;
    imagefs::FileStat st = entry.File->Stat();
    n.size = st.Size;
    n.mode = st.Mode;
    takeCommon(entry.File);
  } else if (entry.Symlink) {
    n.image = entry.Symlink;
    n.mode = (entry.Symlink->Stat() & 0777) | fsmeta::ModeSymlink;
    n.size = entry.Symlink->Target().size();
    takeCommon(entry.Symlink);
  } else {
    return false;
  }
  return true;
}

// What a guest's entry costs beside its data: its record, the record's place
// in the node table and its name's in its directory, the name itself, a
// link's target with its own text, and a directory's own part.
uint64_t entryCost(std::string_view name, bool dir, uint64_t targetSize) {
  return sizeof(imageNode) + 192 + name.size() + targetSize + (dir ? sizeof(dirState) : 0);
}

constexpr size_t kNoPlace = SIZE_MAX;

// The place of name in d's sorted list, or kNoPlace.
size_t placeOf(const dirState& d, std::string_view name) {
  size_t lo = 0, hi = d.places.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (d.sorted->Name(mid) < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < d.places.size() && d.sorted->Name(lo) == name ? lo : kNoPlace;
}

void seePlace(dirState& d, size_t i) {
  if (d.places[i] != kUnseen) return;
  d.places[i] = kSeen;
  d.seen++;
}

void dropPlace(dirState& d, size_t i) {
  if (d.places[i] == kSeen) d.seen--;
  d.places[i] = kGone;
}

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
    fillFromEntry(*n, imagefs::Entry{.Dir = std::move(tree)});
    nodes_[1] = std::move(n);
  }

  ~imageFS() override {
    if (memoryPeak_ < kReleaseAfter) return;
    handles_.clear();
    dirHandles_.clear();
    nodes_.clear();
    base::ReleaseFreeMemory();
  }

  InitReply Init() override { return {kBackendMaxWrite, fuseCapPosixLocks}; }

  AttrReply GetAttr(uint64_t node) override {
    std::lock_guard lock(mu_);
    AttrReply r;
    if (!attrOfLocked(node, &r.Attr)) return {.Code = -kLinuxENOENT};
    return r;
  }

  EntryReply Lookup(uint64_t parent, std::string_view name) override {
    std::lock_guard lock(mu_);
    imageNode* p = findLocked(parent);
    if (!p) return {.Code = -kLinuxENOENT};
    std::string n = normalizeName(name);
    if (n.size() > kNameMax) return {.Code = -kLinuxENAMETOOLONG};
    if (int32_t code = prepareDirLocked(*p)) return {.Code = code};
    if (p->dirPart) {
      dirState& d = *p->dirPart;
      auto it = d.entries.find(n);
      if (it != d.entries.end()) {
        imageNode* child = recordLocked(it->second);
        if (!child) return {.Code = -kLinuxENOENT};
        return {child->id, attrLocked(*child), 0};
      }
      if (d.sorted) {
        size_t i = placeOf(d, n);
        if (i == kNoPlace || d.places[i] == kGone) return {.Code = -kLinuxENOENT};
        seePlace(d, i);
        EntryReply r{.NodeID = d.base + i};
        if (!attrOfLocked(r.NodeID, &r.Attr)) return {.Code = -kLinuxENOENT};
        return r;
      }
      if (d.whiteouts.count(n)) return {.Code = -kLinuxENOENT};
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
    if (!findLocked(node, true)) return {.Code = -kLinuxENOENT};
    NodePtr n = nodes_.at(node);
    // A record made for this open alone goes again when the open fails.
    struct idle {
      imageFS* fs;
      NodePtr n;
      ~idle() {
        if (n->transient && n->openHandles == 0) fs->nodes_.erase(n->id);
      }
    } unused{this, n};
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
      if (--n->openHandles == 0) {
        if (n->unlinked) {
          dropNodeLocked(*n);
        } else if (n->transient) {
          nodes_.erase(n->id);
        }
      }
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
        uint64_t end = std::min<uint64_t>({off + size, n.size, n.data.Size()});
        if (size == 0 || off >= end || off + size < off) return {};
        return {n.data.Read(off, end - off), 0};
      }
      file = std::get<FilePtr>(n.image);
      reader = h->reader;
    }
    // Bounded by the size the image gives, never by the size asked for.
    uint64_t fileSize = file->Stat().Size;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, fileSize > off ? fileSize - off : 0));
    if (want == 0) return {};
    if (reader) {
      // Room for the reply header saves the reply a buffer of its own.
      std::vector<uint8_t> buf;
      buf.reserve(kFuseOutHeaderSize + want);
      buf.resize(want);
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
    if (int32_t code = growDataLocked(n.data, end, false)) return {.Code = code};
    n.data.Write(offset, data);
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
    if (int32_t code = listAllLocked(*n)) return {.Code = code};
    dirState& d = n->dir();
    std::shared_ptr<const dirListing> shared = d.listing.lock();
    if (!shared) {
      auto listing = std::make_shared<dirListing>();
      listing->sorted = d.sorted;
      listing->entries = {{".", dirTypeDir, n->id}, {"..", dirTypeDir, n->parent}};
      // Unchanged, a sorted image directory lists as its tree's list does.
      if (d.sorted && d.entries.empty() && d.seen == d.places.size() && !d.placeKindChanged) {
        listing->places = d.places.size();
        listing->placeBase = d.base;
      } else {
        mergeListingLocked(d, *listing);
      }
      shared = std::move(listing);
      d.listing = shared;
    }
    uint64_t fh = nextHandle_++;
    dirHandles_[fh] = std::move(shared);
    return {fh, 0};
  }

  DataReply ReadDir(uint64_t, uint64_t fh, uint64_t off, uint32_t maxBytes) override {
    std::shared_ptr<const dirListing> listing;
    {
      std::lock_guard lock(mu_);
      auto it = dirHandles_.find(fh);
      if (it == dirHandles_.end()) return {.Code = -kLinuxEBADF};
      listing = it->second;
    }
    const dirListing& l = *listing;
    if (l.places == 0) return {encodeDirEntries(std::span<const dirEntryView>(l.entries), off, maxBytes), 0};
    auto at = [&l, first = l.entries.size()](uint64_t i) {
      if (i < first) return l.entries[i];
      const size_t place = i - first;
      return dirEntryView{l.sorted->Name(place), dirTypeOfMode(l.sorted->Mode(place)), l.placeBase + place};
    };
    return {encodeDirEntriesOf(l.entries.size() + l.places, at, off, maxBytes), 0};
  }

  void ReleaseDir(uint64_t, uint64_t fh) override {
    std::lock_guard lock(mu_);
    dirHandles_.erase(fh);
  }

  ReadlinkReply Readlink(uint64_t node) override {
    std::lock_guard lock(mu_);
    imageNode* n = recordLocked(node);
    if (!n) {
      placeRef at = placeLocked(node);
      if (!at.dir) return {.Code = -kLinuxENOENT};
      auto e = at.dir->dirPart->sorted->At(at.index);
      if (!e) return {.Code = -kLinuxENOENT};
      if (!e->Symlink) return {.Code = -kLinuxEINVAL};
      return {e->Symlink->Target(), 0};
    }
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
    if (int32_t code = newEntryLocked(parent, name, fsmeta::ModeSymlink | 0777, &n, target.size())) {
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
    if (int32_t code = prepareDirLocked(*p)) return code;
    uint64_t id = knownLocked(*p, n);
    imageNode* child = id ? findLocked(id) : nullptr;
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
    if (int32_t code = prepareDirLocked(*p)) return code;
    uint64_t id = knownLocked(*p, n);
    imageNode* child = id ? findLocked(id) : nullptr;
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
    if (int32_t code = prepareDirLocked(*p)) return code;
    if (int32_t code = prepareDirLocked(*np)) return code;
    uint64_t movedID = knownLocked(*p, from);
    imageNode* moved = movedID ? findLocked(movedID) : nullptr;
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
    const bool renamed = p != np || from != to;
    // A moved name is the guest's own from now on, and counts.
    const uint64_t charge = renamed ? entryCost(to, moved->isDir(), moved->symlinkTarget ? moved->symlinkTarget->size() : 0)
                                    : moved->charge;
    if (charge > moved->charge && !fitsLocked(moved->charge, charge)) return -kLinuxENOSPC;
    uint64_t targetID = knownLocked(*np, to);
    if (targetID && targetID != moved->id) {
      if (imageNode* old = findLocked(targetID)) {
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
    if (renamed) {
      dropNameLocked(*p, from);
      enterNameLocked(*np, to, moved->id);
      moved->parent = np->id;
      moved->dropListing();  // its ".." moved
      memoryUsed_ = memoryUsed_ - moved->charge + charge;
      moved->charge = charge;
    }
    moved->modTime = hostfs::Now();
    moved->transient = false;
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
    n->transient = false;
    if (valid & kFattrMode) {
      if ((mode & fsmeta::LinuxIFMT) == 0) {
        n->mode = (n->mode & ~fsmeta::LinuxPermMask) | (mode & fsmeta::LinuxPermMask);
      } else {
        n->mode = nodeFormFromLinux(mode);
      }
      // The entry's type in the parent's listing may change with the kind.
      if (imageNode* p = recordLocked(n->parent)) {
        p->dropListing();
        if (p->dirPart) p->dirPart->placeKindChanged = true;
      }
    }
    if (valid & kFattrUID) n->uid = uid;
    if (valid & kFattrGID) n->gid = gid;
    if (valid & kFattrSize) {
      if (size > kMaxFileEnd) return {.Code = -kLinuxEFBIG};
      if (size < n->data.Size()) {
        resizeDataLocked(n->data, size, false);
      } else if (int32_t code = growDataLocked(n->data, size, false)) {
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
  imageNode* recordLocked(uint64_t id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second.get();
  }

  // A seen place of a sorted image listing, by the node id it gives.
  struct placeRef {
    imageNode* dir = nullptr;
    size_t index = 0;
  };
  placeRef placeLocked(uint64_t id) {
    auto it = std::upper_bound(byBase_.begin(), byBase_.end(), id,
                               [](uint64_t v, const std::pair<uint64_t, uint64_t>& b) { return v < b.first; });
    if (it == byBase_.begin()) return {};
    --it;
    if (it->second == 0) return {};
    imageNode* d = recordLocked(it->second);
    if (!d || !d->dirPart || !d->dirPart->sorted) return {};
    uint64_t i = id - d->dirPart->base;
    if (i >= d->dirPart->places.size() || d->dirPart->places[i] != kSeen) return {};
    return {d, static_cast<size_t>(i)};
  }

  // The record of node id, made from its place when it has none yet. A
  // transient one goes again with its last open handle.
  imageNode* findLocked(uint64_t id, bool transient = false) {
    if (imageNode* n = recordLocked(id)) return n;
    auto n = std::make_shared<imageNode>();
    if (!fromPlaceLocked(id, *n)) return nullptr;
    n->transient = transient && !n->isDir();
    imageNode* out = n.get();
    nodes_.emplace(id, std::move(n));
    return out;
  }

  // The attributes of node id, without making a record for it.
  bool attrOfLocked(uint64_t id, FuseAttr* out) {
    if (imageNode* n = recordLocked(id)) {
      *out = attrLocked(*n);
      return true;
    }
    imageNode place;
    if (!fromPlaceLocked(id, place)) return false;
    *out = attrLocked(place);
    return true;
  }

  // Fills n as node id of a seen place; false when id names none.
  bool fromPlaceLocked(uint64_t id, imageNode& n) {
    placeRef at = placeLocked(id);
    if (!at.dir) return false;
    n.id = id;
    n.parent = at.dir->id;
    auto e = at.dir->dirPart->sorted->At(at.index);
    return e && fillFromEntry(n, *e);
  }

  // Of an image directory that keeps its entries sorted, takes the list and
  // the ids of its places, once.
  int32_t prepareDirLocked(imageNode& n) {
    const imagefs::Directory* image = n.abstractDir();
    if (!image) return 0;
    dirState& d = n.dir();
    if (d.sorted || d.unsorted) return 0;
    const auto* listed = dynamic_cast<const imagefs::ListedDirectory*>(image);
    if (!listed) {
      d.unsorted = true;
      return 0;
    }
    auto entries = listed->Entries();
    if (!entries) return -kLinuxENOENT;
    d.sorted = std::move(*entries);
    d.places.assign(d.sorted->Size(), kUnseen);
    d.base = nextNodeID_;
    nextNodeID_ += d.places.size();
    if (!d.places.empty()) byBase_.emplace_back(d.base, n.id);
    return 0;
  }

  // The id of a name of p the guest knows (its own names, looked-up and
  // listed ones), or 0.
  uint64_t knownLocked(const imageNode& p, std::string_view name) {
    if (!p.dirPart) return 0;
    const dirState& d = *p.dirPart;
    if (auto it = d.entries.find(name); it != d.entries.end()) return it->second;
    if (!d.sorted) return 0;
    size_t i = placeOf(d, name);
    return i != kNoPlace && d.places[i] == kSeen ? d.base + i : 0;
  }

  void dropNameLocked(imageNode& p, const std::string& name) {
    dirState& d = p.dir();
    d.listing.reset();
    if (d.entries.erase(name)) {
      // Only a name of the image needs hiding: the guest's own names would
      // pile up here for the view's life.
      if (p.abstractDir() && !d.sorted) {
        auto held = p.abstractDir()->Lookup(name);
        if (held || !base::Is(held.error(), base::ErrNotExist)) d.whiteouts.insert(name);
      }
      return;
    }
    if (d.sorted) {
      if (size_t i = placeOf(d, name); i != kNoPlace) dropPlace(d, i);
    }
  }

  void enterNameLocked(imageNode& p, const std::string& name, uint64_t id) {
    dirState& d = p.dir();
    d.whiteouts.erase(name);
    if (d.sorted) {
      if (size_t i = placeOf(d, name); i != kNoPlace) dropPlace(d, i);
    }
    d.entries[name] = id;
    d.listing.reset();
  }

  // Appends the guest's names and the image's seen places, merged in name
  // order, to a listing that holds "." and "..".
  void mergeListingLocked(const dirState& d, dirListing& listing) {
    size_t nameBytes = 0;
    for (const auto& e : d.entries) nameBytes += e.first.size();
    listing.names.reserve(nameBytes);
    std::vector<dirEntryView>& out = listing.entries;
    out.reserve(out.size() + d.entries.size() + d.seen);
    auto it = d.entries.begin();
    size_t i = 0;
    while (it != d.entries.end() || i < d.places.size()) {
      if (i < d.places.size() && d.places[i] != kSeen) {
        ++i;
        continue;
      }
      if (i < d.places.size() && (it == d.entries.end() || d.sorted->Name(i) < it->first)) {
        out.push_back({d.sorted->Name(i), placeTypeLocked(d, i), d.base + i});
        ++i;
        continue;
      }
      imageNode* child = recordLocked(it->second);
      size_t at = listing.names.size();
      listing.names += it->first;
      out.push_back({std::string_view(listing.names).substr(at, it->first.size()),
                     child ? dirTypeLocked(*child) : kDirTypeFile, it->second});
      ++it;
    }
  }

  // Makes every entry of an image directory known, once.
  int32_t listAllLocked(imageNode& n) {
    if (int32_t code = prepareDirLocked(n)) return code;
    dirState& d = n.dir();
    if (d.entriesDone || !n.abstractDir()) return 0;
    if (!d.sorted) return materializeDirEntriesLocked(n);
    for (size_t i = 0; i < d.places.size(); ++i) seePlace(d, i);
    d.entriesDone = true;
    return 0;
  }

  uint32_t placeTypeLocked(const dirState& d, size_t i) {
    // A record per place would cost a hash lookup per listed entry.
    if (d.placeKindChanged) {
      if (imageNode* n = recordLocked(d.base + i)) return dirTypeLocked(*n);
    }
    return dirTypeOfMode(d.sorted->Mode(i));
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
    if (!fillFromEntry(*n, entry)) return -kLinuxENOENT;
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
    if (int32_t code = listAllLocked(dir)) return code;
    *empty = dir.entryCount() == 0;
    return 0;
  }

  // A new guest-made node in parent.
  int32_t newEntryLocked(uint64_t parent, std::string_view name, uint32_t mode, imageNode** out,
                         uint64_t targetSize = 0) {
    imageNode* p = findLocked(parent);
    if (!p) return -kLinuxENOENT;
    if (!p->isDir()) return -kLinuxENOTDIR;
    std::string n = normalizeName(name);
    if (n == "/") return -kLinuxEINVAL;
    if (n.size() > kNameMax) return -kLinuxENAMETOOLONG;
    if (int32_t code = prepareDirLocked(*p)) return code;
    if (knownLocked(*p, n)) return -kLinuxEEXIST;
    const uint64_t charge = entryCost(n, mode & fsmeta::ModeDir, targetSize);
    if (!fitsLocked(0, charge)) return -kLinuxENOSPC;
    auto node = std::make_shared<imageNode>();
    node->charge = charge;
    memoryUsed_ += charge;
    memoryPeak_ = std::max(memoryPeak_, memoryUsed_);
    node->id = nextNodeID_++;
    node->parent = p->id;
    node->mode = mode;
    node->modTime = hostfs::Now();
    enterNameLocked(*p, n, node->id);
    *out = node.get();
    nodes_[node->id] = std::move(node);
    return 0;
  }

  void removeEntryLocked(imageNode& parent, const std::string& name, imageNode& child) {
    dropNameLocked(parent, name);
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
    memoryUsed_ -= n.data.Reserved() + n.charge;
    if (n.dirPart && !n.dirPart->places.empty()) {
      auto it = std::lower_bound(byBase_.begin(), byBase_.end(), std::pair<uint64_t, uint64_t>(n.dirPart->base, 0));
      if (it != byBase_.end() && it->first == n.dirPart->base) it->second = 0;
    }
    nodes_.erase(n.id);
  }

  void dropDataLocked(imageNode& n) {
    memoryUsed_ -= n.data.Reserved();
    n.data.Clear();
  }

  // Takes a file still read from the image into memory, whole.
  int32_t copyUpFileLocked(imageNode& n) {
    if (n.abstractDir()) return -kLinuxEISDIR;
    if (n.abstractLink()) return -kLinuxEINVAL;
    const imagefs::File* file = n.abstractFile();
    if (!file) return 0;
    imagefs::FileStat st = file->Stat();
    FileBlocks bytes;
    if (int32_t code = growDataLocked(bytes, st.Size, true)) return code;
    uint64_t done = 0;
    while (done < st.Size) {
      uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(kCopyChunk, st.Size - done));
      auto got = file->ReadAt(done, chunk);
      if (!got) {
        memoryUsed_ -= bytes.Reserved();
        return errnoFromError(got.error());
      }
      size_t take = std::min<size_t>(got->size(), chunk);
      bytes.Write(done, std::span<const uint8_t>(*got).first(take));
      done += take;
      if (take < chunk) break;
    }
    resizeDataLocked(bytes, done, true);
    memoryUsed_ -= n.data.Reserved();
    n.data = std::move(bytes);
    n.size = n.data.Size();
    n.mode = st.Mode;
    n.image = std::monostate{};
    n.transient = false;
    return 0;
  }

  bool handlesFullLocked() const { return handles_.size() + dirHandles_.size() >= maxHandles_; }

  // Grows data to size (never shrinks), new bytes reading as zero, with room
  // to grow further while the limit leaves it, or with none when tight.
  int32_t growDataLocked(FileBlocks& data, uint64_t size, bool tight) {
    if (data.Size() >= size) return 0;
    if (size > kMaxFileEnd || size > memoryLimit_) return -kLinuxEFBIG;
    if (!tight && !fitsLocked(data.Reserved(), data.ReservedFor(size, false))) tight = true;
    if (!fitsLocked(data.Reserved(), data.ReservedFor(size, true))) return -kLinuxENOSPC;
    return resizeDataLocked(data, size, tight);
  }

  int32_t resizeDataLocked(FileBlocks& data, uint64_t size, bool tight) {
    const uint64_t had = data.Reserved();
    const bool done = data.Resize(size, tight);
    memoryUsed_ = memoryUsed_ - had + data.Reserved();
    memoryPeak_ = std::max(memoryPeak_, memoryUsed_);
    return done ? 0 : -kLinuxENOMEM;
  }

  // Whether memory that holds had now may hold want instead.
  bool fitsLocked(uint64_t had, uint64_t want) const { return memoryUsed_ - had + want <= memoryLimit_; }

  const std::string root_;
  const uint32_t ownerUID_, ownerGID_;
  const bool mapOwner_;
  const uint64_t memoryLimit_;
  const uint64_t maxHandles_;
  std::mutex mu_;
  uint64_t nextNodeID_ = 2;
  uint64_t nextHandle_ = 1;
  // What the guest's data and entries hold, within memoryLimit_, and the
  // most they held.
  uint64_t memoryUsed_ = 0;
  uint64_t memoryPeak_ = 0;
  std::unordered_map<uint64_t, NodePtr> nodes_;
  // The first node id of each sorted listing and the directory's id, in
  // order of the first ids (they are handed out in increasing order); a
  // directory dropped leaves id 0, as its ids are never handed out again.
  std::vector<std::pair<uint64_t, uint64_t>> byBase_;
  std::unordered_map<uint64_t, imageHandle> handles_;
  std::unordered_map<uint64_t, std::shared_ptr<const dirListing>> dirHandles_;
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
