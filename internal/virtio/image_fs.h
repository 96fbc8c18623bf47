// The in-memory copy-on-write view of a read-only image tree: the guest may
// change anything, every change stays in memory and is gone with the backend.
// Files are read from the tree until their first change, then copied into
// memory whole.
#pragma once

#include <memory>
#include <string>

#include "internal/imagefs/imagefs.h"
#include "internal/virtio/fs_backend.h"

namespace virtio {

// The most one image backend holds in memory of the guest's changes: file
// data as allocated, and the entries, names and link targets the guest makes.
// A file that would grow past it answers EFBIG; growth past it across all
// files, and any entry made past it, answer ENOSPC.
inline constexpr uint64_t kImageFSMemoryLimit = uint64_t{4} << 30;

// The most file and directory handles one image backend keeps open at once;
// past it Open, Create and OpenDir answer EMFILE, so a guest that never
// releases its handles cannot grow the daemon's memory without end.
inline constexpr uint64_t kImageFSMaxHandles = 65536;

// A view of root (null: the tree of no host folder) whose StatFS reports the
// volume of statfsPath (empty: zero counts).
std::shared_ptr<FSBackend> NewImageFS(imagefs::DirPtr root, std::string statfsPath);

// With every node shown as owned by uid:gid when mapOwner is on, and other
// limits.
std::shared_ptr<FSBackend> newImageFS(imagefs::DirPtr root, std::string statfsPath, uint32_t uid,
                                      uint32_t gid, bool mapOwner,
                                      uint64_t memoryLimit = kImageFSMemoryLimit,
                                      uint64_t maxHandles = kImageFSMaxHandles);

}  // namespace virtio
