// The reader that inflates one zlib-wrapped object, over the fastest
// inflater the platform build has. Its failures wrap the causes of
// archive/errors.h behind "zlib: ", as archive's own zlib reader does.
#pragma once

#include <memory>

#include "internal/archive/reader.h"
#include "internal/base/error.h"

namespace cvmfs {

// Reads the stream's header at once. Bytes after the stream's end are left
// unread or ignored.
base::Result<std::unique_ptr<archive::Reader>> newObjectInflater(archive::Reader& src);

}  // namespace cvmfs
