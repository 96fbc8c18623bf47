#include "internal/simg/tree.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <variant>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/imagefs/map_tree.h"
#include "internal/simg/squashfs.h"

namespace simg {
namespace {

// Deeper trees than this are taken as crafted: no tool resolves paths that
// deep.
constexpr int kMaxDepth = 1024;

using nodeAttrs = imagefs::NodeAttrs;

class simgFile final : public imagefs::File {
 public:
  simgFile(imagefs::OwnerIDs owner, std::shared_ptr<const Reader> source, FileInode inode)
      : owner_(owner), source_(std::move(source)), inode_(std::move(inode)) {}
  imagefs::Time ModTime() const override { return imagefs::Time{static_cast<int64_t>(inode_.Base.MTime), 0}; }
  imagefs::OwnerIDs Owner() const override { return owner_; }
  uint32_t RDev() const override { return 0; }
  imagefs::FileStat Stat() const override {
    return {inode_.FileSize, uint32_t{inode_.Base.Mode} & fsmeta::LinuxPermMask};
  }
  base::Result<std::vector<uint8_t>> ReadAt(uint64_t offset, uint32_t size) const override {
    return source_->readFileRange(inode_, offset, size);
  }

 private:
  imagefs::OwnerIDs owner_;
  std::shared_ptr<const Reader> source_;
  FileInode inode_;
};

// What every directory of one tree reads its listing through.
struct treeSource {
  std::shared_ptr<Reader> r;
  std::vector<uint32_t> ids;
  // The reader's metadata tables and caches serve one task at a time.
  std::mutex mu;

  base::Result<nodeAttrs> attrs(const InodeBase& b, uint32_t kind) const {
    if (b.UID >= ids.size() || b.GID >= ids.size()) {
      return base::Errorf("squashfs id index %d out of range (%d ids)", std::max(b.UID, b.GID), ids.size());
    }
    nodeAttrs a;
    a.Mode = kind | (b.Mode & fsmeta::LinuxPermMask);
    a.Owner = {ids[b.UID], ids[b.GID]};
    a.ModTime = imagefs::Time{static_cast<int64_t>(b.MTime), 0};
    return a;
  }

  // The node of a file or link inode.
  base::Result<imagefs::Entry> leaf(Inode& in) const {
    if (auto* s = std::get_if<SymlinkInode>(&in)) {
      auto sa = attrs(s->Base, fsmeta::ModeSymlink);
      if (!sa) return sa.error();
      return imagefs::Entry{.Symlink = std::make_shared<imagefs::MapSymlink>(*sa, std::move(s->Target))};
    }
    auto* f = std::get_if<FileInode>(&in);
    if (!f) return base::Error::New("squashfs inode changed its kind");
    auto fa = attrs(f->Base, 0);
    if (!fa) return fa.error();
    return imagefs::Entry{.File = std::make_shared<simgFile>(fa->Owner, r, std::move(*f))};
  }
};

// The node form a listing gives an entry, before its inode is read; none
// for a type no listing may hold.
std::optional<uint32_t> listedKind(uint16_t type) {
  switch (type) {
    case inodeTypeBasicDir:
    case inodeTypeLDir:
      return fsmeta::ModeDir;
    case inodeTypeBasicFile:
    case inodeTypeLFile:
      return 0;
    case inodeTypeBasicSym:
    case inodeTypeLSym:
      return fsmeta::ModeSymlink;
    default:
      return std::nullopt;
  }
}

// Producers store listings in byte order; one that is not is put in order,
// names and all, so that its entries stay in one buffer.
void sortByName(DirListing& l) {
  size_t i = 1;
  while (i < l.Size() && !(l.Name(i) < l.Name(i - 1))) ++i;
  if (i >= l.Size()) return;
  std::vector<size_t> order(l.Size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&l](size_t a, size_t b) { return l.Name(a) < l.Name(b); });
  DirListing sorted;
  sorted.Entries.reserve(l.Size());
  sorted.Names.reserve(l.Names.size());
  for (size_t at : order) {
    DirListing::Entry e = l.Entries[at];
    e.NameAt = static_cast<uint32_t>(sorted.Names.size());
    sorted.Names += l.Name(at);
    sorted.Entries.push_back(e);
  }
  l = std::move(sorted);
}

// The first entry of a sorted listing whose name is not before name.
size_t firstNotBefore(const DirListing& l, std::string_view name) {
  size_t lo = 0, hi = l.Size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (l.Name(mid) < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

uint32_t kindOf(const Inode& in) {
  if (std::holds_alternative<DirInode>(in)) return fsmeta::ModeDir;
  if (std::holds_alternative<SymlinkInode>(in)) return fsmeta::ModeSymlink;
  return 0;
}

// A directory whose entries are read from the image when it is first looked
// into, so that opening a tree costs the same whatever its size. A listing
// reads no inode: an entry's inode is decoded when the entry is taken.
class simgDir final : public imagefs::Directory,
                      public imagefs::ListedDirectory,
                      public std::enable_shared_from_this<simgDir> {
 public:
  // parent's entry at is this directory; no parent for the root.
  simgDir(nodeAttrs a, DirInode inode, uint64_t ref, std::weak_ptr<const simgDir> parent, uint32_t at,
          std::shared_ptr<treeSource> src)
      : a_(a), inode_(inode), ref_(ref), parent_(std::move(parent)), at_(at), src_(std::move(src)) {}

  imagefs::Time ModTime() const override { return a_.ModTime; }
  imagefs::OwnerIDs Owner() const override { return a_.Owner; }
  uint32_t RDev() const override { return 0; }
  uint32_t Stat() const override { return a_.Mode & fsmeta::ModePerm; }
  base::Result<imagefs::Entry> Lookup(std::string_view name) const override {
    auto c = children();
    if (!c) return c.error();
    const childList& l = **c;
    size_t i = firstNotBefore(l.l, name);
    if (i == l.Size() || l.Name(i) != name) return base::ErrNotExist;
    return l.At(i);
  }
  // Decodes every entry's inode, for the permission bits.
  base::Result<std::vector<imagefs::DirEnt>> ReadDir() const override {
    auto c = children();
    if (!c) return c.error();
    const childList& l = **c;
    std::vector<imagefs::DirEnt> out;
    out.reserve(l.Size());
    for (size_t i = 0; i < l.Size(); ++i) {
      auto e = l.At(i);
      if (!e) return e.error();
      uint32_t mode = e->Dir ? fsmeta::ModeDir | e->Dir->Stat()
                      : e->Symlink ? fsmeta::ModeSymlink | e->Symlink->Stat()
                                   : e->File->Stat().Mode;
      out.push_back({std::string(l.Name(i)), mode});
    }
    return out;
  }
  base::Result<std::shared_ptr<const imagefs::SortedEntries>> Entries() const override {
    auto c = children();
    if (!c) return c.error();
    return std::shared_ptr<const imagefs::SortedEntries>(std::move(*c));
  }

  const nodeAttrs& attrs() const { return a_; }
  uint64_t ref() const { return ref_; }

  // Built from the parents only when an error text needs it, so that a
  // directory holds no path. A tree already let go of gives its name alone.
  std::string path() const {
    auto p = parent_.lock();
    if (!p) return "/";
    auto c = p->children();
    if (!c) return p->path();
    return base::RootedJoin(p->path(), (*c)->Name(at_));
  }

  // The listing in byte order of its names. A directory's node is kept once
  // made, so that its own listing is read once; a file or link is decoded
  // again from its inode when asked for, so that a walk of the tree holds
  // little more than names.
  struct childList final : imagefs::SortedEntries {
    DirListing l;
    // A node for each directory entry, by entry index, made when first
    // taken; apart from the entries, as most entries are no directory.
    struct dirSlot {
      uint32_t at = 0;
      // Guarded by the source's lock.
      mutable std::shared_ptr<const simgDir> node;
    };
    std::vector<dirSlot> dirs;
    std::shared_ptr<treeSource> src;
    std::weak_ptr<const simgDir> owner;
    size_t Size() const override { return l.Size(); }
    std::string_view Name(size_t i) const override { return l.Name(i); }
    // Every listed type was checked when the listing was read.
    uint32_t Mode(size_t i) const override { return listedKind(l.Entries[i].InodeType).value_or(0); }
    base::Result<imagefs::Entry> At(size_t i) const override {
      const uint64_t ref = l.Entries[i].InodeRef;
      const uint32_t kind = Mode(i);
      const dirSlot* slot = nullptr;
      if (kind == fsmeta::ModeDir) {
        slot = &*std::lower_bound(dirs.begin(), dirs.end(), i,
                                  [](const dirSlot& d, size_t at) { return d.at < at; });
      }
      std::lock_guard lock(src->mu);
      if (slot && slot->node) return imagefs::Entry{.Dir = slot->node};
      auto in = src->r->ReadInode(ref);
      if (!in) return in.error();
      // The listing promised a kind the guest may already have acted on.
      if (kindOf(*in) != kind) return base::Error::New("squashfs inode changed its kind");
      const DirInode* d = std::get_if<DirInode>(&*in);
      if (!d) return src->leaf(*in);
      auto da = src->attrs(d->Base, fsmeta::ModeDir);
      if (!da) return da.error();
      slot->node = std::make_shared<simgDir>(*da, *d, ref, owner, static_cast<uint32_t>(i), src);
      return imagefs::Entry{.Dir = slot->node};
    }
  };

  // The entries in byte order of their names, read once. A failure is kept
  // too: the image does not change, and reading a listing again would count
  // it twice against the overlap checks.
  base::Result<std::shared_ptr<const childList>> children() const {
    std::lock_guard lock(mu_);
    if (!children_ && !err_) {
      auto c = readChildren();
      if (c) {
        children_ = std::move(*c);
      } else {
        err_ = c.error();
      }
    }
    if (err_) return err_;
    return children_;
  }

 private:
  base::Result<std::shared_ptr<const childList>> readChildren() const {
    auto out = std::make_shared<childList>();
    {
      std::lock_guard lock(src_->mu);
      auto listing = src_->r->ReadDirectoryListing(inode_);
      if (!listing) return listing.error();
      out->l = std::move(*listing);
    }
    DirListing& l = out->l;
    sortByName(l);
    size_t dirs = 0;
    for (size_t i = 0; i < l.Size(); ++i) {
      if (i > 0 && l.Name(i) == l.Name(i - 1)) {
        return base::Errorf("duplicate squashfs directory entry %q", base::RootedJoin(path(), l.Name(i)));
      }
      auto kind = listedKind(l.Entries[i].InodeType);
      if (!kind) return base::Errorf("unsupported inode type %d", l.Entries[i].InodeType);
      if (*kind == fsmeta::ModeDir) dirs++;
    }
    out->dirs.reserve(dirs);
    for (size_t i = 0; i < l.Size(); ++i) {
      if (listedKind(l.Entries[i].InodeType) == fsmeta::ModeDir) {
        out->dirs.push_back({static_cast<uint32_t>(i), nullptr});
      }
    }
    out->src = src_;
    out->owner = weak_from_this();
    return std::shared_ptr<const childList>(std::move(out));
  }

  nodeAttrs a_;
  DirInode inode_;
  uint64_t ref_;
  std::weak_ptr<const simgDir> parent_;
  uint32_t at_;
  std::shared_ptr<treeSource> src_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const childList> children_;
  mutable base::Error err_;
};

// Set-user-id, set-group-id and sticky stay out of the table.
void enter(fsmeta::Metadata& meta, const std::string& path, uint32_t mode, imagefs::OwnerIDs owner) {
  meta[path] = fsmeta::Entry{owner.UID, owner.GID,
                             fsmeta::LinuxModeFromFileMode(mode & (fsmeta::ModeType | fsmeta::ModePerm)), 0};
}

// Reads every directory below dir, entering each node in meta.
class walker {
 public:
  explicit walker(fsmeta::Metadata& meta) : meta_(meta) {}

  base::Error walk(const simgDir& dir, const std::string& path, int depth) {
    // A directory met again on its own path would recurse without end.
    if (ancestors_.count(dir.ref())) return base::Errorf("squashfs directory cycle at %q", path);
    if (depth > kMaxDepth) {
      return base::Errorf("squashfs directory tree deeper than %d levels at %q", kMaxDepth, path);
    }
    enter(meta_, path, dir.attrs().Mode, dir.attrs().Owner);
    auto c = dir.children();
    if (!c) return c.error();
    const simgDir::childList& l = **c;
    ancestors_.insert(dir.ref());
    for (size_t i = 0; i < l.Size(); ++i) {
      auto ent = l.At(i);
      if (!ent) return ent.error();
      imagefs::Entry* e = &*ent;
      std::string child = base::RootedJoin(path, l.Name(i));
      if (e->Dir) {
        if (base::Error err = walk(static_cast<const simgDir&>(*e->Dir), child, depth + 1)) return err;
      } else if (e->Symlink) {
        enter(meta_, child, e->Symlink->Stat() | fsmeta::ModeSymlink, e->Symlink->Owner());
      } else {
        enter(meta_, child, e->File->Stat().Mode, e->File->Owner());
      }
    }
    ancestors_.erase(dir.ref());
    return {};
  }

 private:
  fsmeta::Metadata& meta_;
  std::set<uint64_t> ancestors_;
};

// The root of f's file system, its directories not read yet.
base::Result<std::shared_ptr<simgDir>> openRoot(File& f) {
  auto r = OpenSquashFS(f);
  if (!r) return r.error();
  auto src = std::make_shared<treeSource>();
  src->r = *r;
  auto ids = src->r->readIDTable();
  if (!ids) return ids.error();
  src->ids = std::move(*ids);
  uint64_t ref = src->r->superblock().RootInode;
  auto inode = src->r->ReadInode(ref);
  if (!inode) return inode.error();
  const DirInode* d = std::get_if<DirInode>(&*inode);
  if (!d) return base::Errorf("%q is not a directory", "/");
  auto a = src->attrs(d->Base, fsmeta::ModeDir);
  if (!a) return a.error();
  return std::make_shared<simgDir>(*a, *d, ref, std::weak_ptr<const simgDir>(), 0, src);
}

template <typename Build>
base::Result<ImageFS> withFile(std::string_view path, Build build) {
  auto f = Open(path);
  if (!f) return f.error();
  base::Result<ImageFS> out = build(*f);
  base::Error closeErr = f->Close();
  if (!out) return out.error();
  if (closeErr) return closeErr;
  return out;
}

}  // namespace

base::Result<ImageFS> BuildImageFS(std::string_view path) {
  return withFile(path, [](File& f) -> base::Result<ImageFS> {
    auto root = openRoot(f);
    if (!root) return root.error();
    ImageFS out;
    out.Arch = f.SIFArch();
    // The tables stay: files and links are decoded again when looked up.
    if (base::Error err = walker(out.Meta).walk(**root, "/", 0)) return err;
    out.Root = std::move(*root);
    return out;
  });
}

base::Result<ImageFS> OpenImageTree(std::string_view path) {
  return withFile(path, [](File& f) -> base::Result<ImageFS> {
    auto root = openRoot(f);
    if (!root) return root.error();
    return ImageFS{.Root = std::move(*root), .Meta = {}, .Arch = f.SIFArch()};
  });
}

}  // namespace simg
