// Layers of an OCI image stored as uncompressed tar files and merged into one
// index without extracting anything: a regular file's node points at its data
// inside the stored tar file.
#pragma once

#include <string>
#include <string_view>

#include "internal/archive/reader.h"
#include "internal/base/error.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/oci/index.h"

namespace oci {

// Streams one layer blob into an uncompressed tar file at dstPath, creating
// its directory. A blob whose media type mentions gzip or that begins with the
// gzip magic is inflated on the way.
base::Error WriteLayerTar(const std::string& dstPath, std::string_view mediaType, archive::Reader& blob);

// Merges the stored tar file at tarPath into the index table and the
// ownership table; tarRef is the file's path relative to the image directory,
// recorded in the layer's file nodes. Whiteouts remove what lower layers left.
base::Error ApplyIndexedLayer(const std::string& tarPath, const std::string& tarRef, IndexTable& merged,
                              fsmeta::Metadata& entries);

// Adds the directories that the tables' paths need and no layer recorded,
// 040755 and owned by 0:0, and the root node when absent.
void EnsureIndexedParents(IndexTable& merged, fsmeta::Metadata& entries);

}  // namespace oci
