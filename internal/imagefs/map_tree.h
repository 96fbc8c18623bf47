// Directories and symbolic links of trees built whole in memory, as image
// indexes and squashfs images are. A directory is filled before its tree is
// handed out and only read afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/imagefs/imagefs.h"

namespace imagefs {

struct NodeAttrs {
  uint32_t Mode = 0;  // node form
  OwnerIDs Owner;
  uint32_t RDev = 0;
  Time ModTime;
};

class MapDir final : public Directory {
 public:
  explicit MapDir(NodeAttrs a = {}) : a_(a) {}

  Time ModTime() const override { return a_.ModTime; }
  OwnerIDs Owner() const override { return a_.Owner; }
  uint32_t RDev() const override { return a_.RDev; }
  uint32_t Stat() const override { return a_.Mode & fsmeta::ModePerm; }
  base::Result<Entry> Lookup(std::string_view name) const override;
  // In byte order of the names.
  base::Result<std::vector<DirEnt>> ReadDir() const override;

  void SetAttrs(const NodeAttrs& a) { a_ = a; }
  bool Has(std::string_view name) const { return entries_.find(name) != entries_.end(); }
  // Replaces an entry of the same name.
  void Put(std::string name, Entry e) { entries_[std::move(name)] = std::move(e); }

 private:
  NodeAttrs a_;
  std::map<std::string, Entry, std::less<>> entries_;
};

class MapSymlink final : public Symlink {
 public:
  MapSymlink(NodeAttrs a, std::string target) : a_(a), target_(std::move(target)) {}

  Time ModTime() const override { return a_.ModTime; }
  OwnerIDs Owner() const override { return a_.Owner; }
  uint32_t RDev() const override { return a_.RDev; }
  uint32_t Stat() const override { return a_.Mode & fsmeta::ModePerm; }
  std::string Target() const override { return target_; }

 private:
  NodeAttrs a_;
  std::string target_;
};

}  // namespace imagefs
