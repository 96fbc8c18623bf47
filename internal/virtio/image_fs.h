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

// The most file data one image backend holds in memory. A file that would
// grow past it answers EFBIG; growth past it across all files answers ENOSPC.
inline constexpr uint64_t kImageFSMemoryLimit = uint64_t{4} << 30;

// A view of root (null: the tree of no host folder) whose StatFS reports the
// volume of statfsPath (empty: zero counts).
std::shared_ptr<FSBackend> NewImageFS(imagefs::DirPtr root, std::string statfsPath);

// With every node shown as owned by uid:gid when mapOwner is on, and another
// memory limit.
std::shared_ptr<FSBackend> newImageFS(imagefs::DirPtr root, std::string statfsPath, uint32_t uid,
                                      uint32_t gid, bool mapOwner,
                                      uint64_t memoryLimit = kImageFSMemoryLimit);

}  // namespace virtio
