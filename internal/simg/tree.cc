#include "internal/simg/tree.h"

#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/imagefs/map_tree.h"
#include "internal/simg/squashfs.h"

namespace simg {
namespace {

// Deeper trees than this are taken as crafted: the tree is built by
// recursion, and no tool resolves paths that deep.
constexpr int kMaxDepth = 1024;

using nodeAttrs = imagefs::NodeAttrs;

class simgFile final : public imagefs::File {
 public:
  simgFile(nodeAttrs a, std::shared_ptr<const Reader> source, std::shared_ptr<const FileInode> inode)
      : a_(a), source_(std::move(source)), inode_(std::move(inode)) {}
  imagefs::Time ModTime() const override { return a_.ModTime; }
  imagefs::OwnerIDs Owner() const override { return a_.Owner; }
  uint32_t RDev() const override { return 0; }
  imagefs::FileStat Stat() const override { return {inode_->FileSize, a_.Mode & fsmeta::LinuxPermMask}; }
  base::Result<std::vector<uint8_t>> ReadAt(uint64_t offset, uint32_t size) const override {
    return source_->readFileRange(*inode_, offset, size);
  }

 private:
  nodeAttrs a_;
  std::shared_ptr<const Reader> source_;
  std::shared_ptr<const FileInode> inode_;
};

class builder {
 public:
  builder(std::shared_ptr<Reader> r, std::vector<uint32_t> ids, fsmeta::Metadata& meta)
      : r_(std::move(r)), ids_(std::move(ids)), meta_(meta) {}

  base::Error populateDir(imagefs::MapDir& node, const std::string& path, uint64_t ref, int depth) {
    auto inode = r_->ReadInode(ref);
    if (!inode) return inode.error();
    const DirInode* d = std::get_if<DirInode>(&*inode);
    if (!d) return base::Errorf("%q is not a directory", path);
    // A directory met again on its own path would recurse without end.
    if (ancestors_.count(ref)) return base::Errorf("squashfs directory cycle at %q", path);
    if (depth > kMaxDepth) return base::Errorf("squashfs directory tree deeper than %d levels at %q", kMaxDepth, path);
    auto a = attrs(d->Base, fsmeta::ModeDir);
    if (!a) return a.error();
    node.SetAttrs(*a);
    enter(path, *a);

    auto entries = r_->ReadDirectoryEntries(*d);
    if (!entries) return entries.error();
    std::sort(entries->begin(), entries->end(),
              [](const DirEntry& x, const DirEntry& y) { return x.Name < y.Name; });
    ancestors_.insert(ref);
    for (const DirEntry& e : *entries) {
      std::string child = base::RootedJoin(path, e.Name);
      if (node.Has(e.Name)) return base::Errorf("duplicate squashfs directory entry %q", child);
      auto ci = r_->ReadInode(e.InodeRef);
      if (!ci) return ci.error();
      imagefs::Entry out;
      if (auto* s = std::get_if<SymlinkInode>(&*ci)) {
        auto sa = attrs(s->Base, fsmeta::ModeSymlink);
        if (!sa) return sa.error();
        enter(child, *sa);
        out.Symlink = std::make_shared<imagefs::MapSymlink>(*sa, s->Target);
      } else if (auto* f = std::get_if<std::shared_ptr<const FileInode>>(&*ci)) {
        auto fa = attrs((*f)->Base, 0);
        if (!fa) return fa.error();
        enter(child, *fa);
        out.File = std::make_shared<simgFile>(*fa, r_, *f);
      } else {
        auto sub = std::make_shared<imagefs::MapDir>();
        if (base::Error err = populateDir(*sub, child, e.InodeRef, depth + 1)) return err;
        out.Dir = std::move(sub);
      }
      node.Put(e.Name, std::move(out));
    }
    ancestors_.erase(ref);
    return {};
  }

 private:
  base::Result<nodeAttrs> attrs(const InodeBase& b, uint32_t kind) {
    if (b.UID >= ids_.size() || b.GID >= ids_.size()) {
      return base::Errorf("squashfs id index %d out of range (%d ids)", std::max(b.UID, b.GID), ids_.size());
    }
    nodeAttrs a;
    a.Mode = kind | (b.Mode & fsmeta::LinuxPermMask);
    a.Owner = {ids_[b.UID], ids_[b.GID]};
    a.ModTime = imagefs::Time{static_cast<int64_t>(b.MTime), 0};
    return a;
  }

  // Set-user-id, set-group-id and sticky stay out of the table.
  void enter(const std::string& path, const nodeAttrs& a) {
    meta_[path] = fsmeta::Entry{a.Owner.UID, a.Owner.GID,
                                fsmeta::LinuxModeFromFileMode(a.Mode & (fsmeta::ModeType | fsmeta::ModePerm)), 0};
  }

  std::shared_ptr<Reader> r_;
  std::vector<uint32_t> ids_;
  fsmeta::Metadata& meta_;
  std::set<uint64_t> ancestors_;
};

base::Result<ImageFS> build(File& f) {
  auto r = OpenSquashFS(f);
  if (!r) return r.error();
  auto ids = (*r)->readIDTable();
  if (!ids) return ids.error();
  ImageFS out;
  out.Arch = f.SIFArch();
  auto root = std::make_shared<imagefs::MapDir>();
  builder b(*r, std::move(*ids), out.Meta);
  base::Error err = b.populateDir(*root, "/", (*r)->superblock().RootInode, 0);
  (*r)->dropMetadata();
  if (err) return err;
  out.Root = std::move(root);
  return out;
}

}  // namespace

base::Result<ImageFS> BuildImageFS(std::string_view path) {
  auto f = Open(path);
  if (!f) return f.error();
  auto out = build(*f);
  base::Error closeErr = f->Close();
  if (!out) return out.error();
  if (closeErr) return closeErr;
  return out;
}

}  // namespace simg
