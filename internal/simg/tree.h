// A container image file as a read-only image tree. File bytes are read block
// by block from the image file, which the tree keeps open.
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

// Opens a SIF or bare SquashFS file and reads its whole directory structure,
// filling Meta; a damaged directory anywhere fails the build.
base::Result<ImageFS> BuildImageFS(std::string_view path);

// Opens the tree only: each directory is read when it is first looked into
// (a damaged one fails its lookups and listings, every time), so opening costs the same
// whatever the image's size. Meta stays empty.
base::Result<ImageFS> OpenImageTree(std::string_view path);

}  // namespace simg
