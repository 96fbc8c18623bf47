// The namespace behind the "rootfs" device: a root backend with further
// backends mounted at guest paths, given at construction or added while the
// guest runs. The directories on the way to a mount point are made up.
#pragma once

#include <memory>
#include <vector>

#include "internal/virtio/fs_backend.h"

namespace virtio {

// A namespace also takes mounts while the guest runs.
class MountedFS : public FSBackend, public ShareMounter {};

// Serves root (null: an image backend over no host folder) with each share
// mounted at its cleaned guest path; shares at "/" or without a backend are
// left out. Under a read-only mount every change is refused with EROFS.
std::shared_ptr<MountedFS> NewMountedFS(std::shared_ptr<FSBackend> root,
                                        std::vector<ShareMount> shares);

}  // namespace virtio
