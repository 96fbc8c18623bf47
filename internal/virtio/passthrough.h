// The writable host-folder backend: every change goes to the host folder at
// once, and attributes and listings are read from the host each time. No host
// link below the folder is ever followed.
#pragma once

#include <memory>
#include <string>

#include "internal/fsmeta/fsmeta.h"
#include "internal/virtio/fs_backend.h"

namespace virtio {

// A backend over the host folder root (used unchanged; empty names no folder)
// with owners and modes from meta (may be null; Mkdir and RmDir keep it up to
// date).
std::shared_ptr<FSBackend> NewPassthroughFS(std::string root,
                                            std::shared_ptr<fsmeta::Metadata> meta);

}  // namespace virtio
