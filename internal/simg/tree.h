// A container image file as a read-only image tree. The directory structure
// is read whole when the tree is built; file bytes are read block by block
// from the image file, which must stay at its path while the tree is used.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/imagefs/imagefs.h"

namespace simg {

struct ImageFS {
  imagefs::DirPtr Root;
  // Ownership and Linux mode by absolute guest path.
  fsmeta::Metadata Meta;
  // The SIF architecture; "" for a bare SquashFS file.
  std::string Arch;
};

// Opens a SIF or bare SquashFS file and builds its tree; the file is closed
// again before this returns.
base::Result<ImageFS> BuildImageFS(std::string_view path);

}  // namespace simg
