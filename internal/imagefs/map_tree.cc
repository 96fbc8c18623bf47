/*
 * Looks up and lists the entries of an in-memory directory straight from its name-ordered map,
 * which gives listings their order without sorting.
 */
#include "internal/imagefs/map_tree.h"

namespace imagefs {

base::Result<Entry> MapDir::Lookup(std::string_view name) const {
  // The map's transparent comparison finds a string_view without building a string.
  auto it = entries_.find(name);
  if (it == entries_.end()) return base::ErrNotExist;
  return it->second;
}

base::Result<std::vector<DirEnt>> MapDir::ReadDir() const {
  std::vector<DirEnt> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_) {
    // Stat of a directory or link has no type flags, so they are added here, while a file's mode
    // already carries its own. An entry with no member set would dereference a null File.
    uint32_t mode = e.Dir       ? e.Dir->Stat() | fsmeta::ModeDir
                    : e.Symlink ? e.Symlink->Stat() | fsmeta::ModeSymlink
                                : e.File->Stat().Mode;
    out.push_back({name, mode});
  }
  return out;
}

}  // namespace imagefs
