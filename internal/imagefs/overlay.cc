/*
 * Lays added directories over an existing tree without changing that tree. AddDir walks a path
 * from the root and makes one node for each component not yet overlaid, and each node keeps the
 * base directory found at the same place, if there is one. Reads look at a node's own additions
 * first and then at its base. Nothing here locks the maps, so adding must not run alongside
 * reading.
 */
#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/imagefs/imagefs.h"

namespace imagefs {

// One directory of an overlay: its base's attributes and entries (when there
// is a base) with the added directories laid over them.
class overlayDir final : public Directory {
 public:
  overlayDir(DirPtr base, uint32_t mode, Time modTime)
      : base_(std::move(base)), mode_(mode), modTime_(modTime) {}

  Time ModTime() const override { return base_ ? base_->ModTime() : modTime_; }
  OwnerIDs Owner() const override { return base_ ? base_->Owner() : OwnerIDs{uid_, gid_}; }
  uint32_t RDev() const override { return base_ ? base_->RDev() : rdev_; }
  uint32_t Stat() const override { return base_ ? base_->Stat() : mode_ & fsmeta::LinuxPermMask; }

  base::Result<Entry> Lookup(std::string_view name) const override {
    auto it = overrides_.find(name);
    if (it != overrides_.end()) return it->second;
    if (!base_) return base::ErrNotExist;
    return base_->Lookup(name);
  }

  base::Result<std::vector<DirEnt>> ReadDir() const override {
    std::vector<DirEnt> out;
    if (base_) {
      auto listed = base_->ReadDir();
      if (!listed) return listed.error();
      out = std::move(*listed);
    }
    for (const auto& [name, entry] : overrides_) {
      // AddDir puts nothing but directories into overrides_, so Dir is used without a check.
      DirEnt ent{name, entry.Dir->Stat() | fsmeta::ModeDir};
      auto same = std::find_if(out.begin(), out.end(), [&](const DirEnt& d) { return d.Name == name; });
      if (same != out.end()) {
        *same = std::move(ent);
      } else {
        out.push_back(std::move(ent));
      }
    }
    // New names were appended behind the base's, so the merged list has to be sorted again.
    std::sort(out.begin(), out.end(), [](const DirEnt& a, const DirEnt& b) { return a.Name < b.Name; });
    return out;
  }

 private:
  friend class Overlay;
  DirPtr base_;
  uint32_t mode_;
  uint32_t uid_ = 0, gid_ = 0, rdev_ = 0;
  Time modTime_;
  std::map<std::string, Entry, std::less<>> overrides_;
};

Overlay NewOverlay(DirPtr base) {
  Overlay o;
  // The mode and the time show only when base is null; otherwise the root reports the base's own.
  o.root_ = std::make_shared<overlayDir>(std::move(base), fsmeta::ModeDir | 0755, hostfs::Now());
  return o;
}

DirPtr Overlay::Root() const { return root_; }

base::Error Overlay::AddDir(std::string_view path, uint32_t mode) {
  if (!root_) return base::Error::New("overlay is nil");
  std::string clean = fsmeta::Normalize(base::TrimSpace(path));
  if (clean == "/") return base::Error();
  uint32_t dirMode = (mode & fsmeta::LinuxPermMask) | fsmeta::ModeDir;
  overlayDir* cur = root_.get();
  // Drops the leading slash, then takes one component a turn: "/a/b" gives "a/b", then name "a"
  // with rest "b", then name "b" with an empty rest, which ends the loop.
  std::string_view rest = std::string_view(clean).substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // A directory added earlier is reused as it is: adding "/a/b" after "/a" leaves the mode of
    // "/a" alone.
    auto it = cur->overrides_.find(name);
    if (it != cur->overrides_.end()) {
      auto next = std::dynamic_pointer_cast<const overlayDir>(it->second.Dir);
      if (!next) return base::Errorf("%q is not an overlay directory", "/" + name);
      // Built here as non-const; only readers see it as const.
      cur = const_cast<overlayDir*>(next.get());
      continue;
    }
    // Stays null when the base lacks the name, which makes a wholly new directory. Any other
    // lookup failure ends the walk, and nodes already added for earlier components remain.
    DirPtr base;
    if (cur->base_) {
      auto found = cur->base_->Lookup(name);
      if (!found) {
        if (!base::Is(found.error(), base::ErrNotExist)) return found.error();
      } else if (!found->Dir) {
        return base::Errorf("%q is not a directory", "/" + name);
      } else {
        base = found->Dir;
      }
    }
    // Missing parents get the same mode as the last component. Over a base directory dirMode has
    // no visible effect, since the node answers with the base's attributes.
    auto added = std::make_shared<overlayDir>(std::move(base), dirMode, hostfs::Now());
    overlayDir* raw = added.get();
    cur->overrides_.emplace(name, Entry{.Dir = std::move(added)});
    cur = raw;
  }
  return base::Error();
}

}  // namespace imagefs
