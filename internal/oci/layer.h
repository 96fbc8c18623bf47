// Layers of an OCI image stored as uncompressed tar files and merged into one
// index without extracting anything: a regular file's node points at its data
// inside the stored tar file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/archive/reader.h"
#include "internal/base/error.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/oci/index.h"

namespace oci {

// How much of a layer file is written so far, so that the file is indexed
// while it is still being stored. The writer's thread advances it; another
// reads what is written.
class tarProgress {
 public:
  // Writer: the file exists and holds size bytes.
  void advance(uint64_t size);
  // Writer: nothing more comes, whether or not the file is whole.
  void finish();
  struct state {
    uint64_t size = 0;
    bool finished = false;
  };
  // Waits until the file holds at least n bytes or nothing more comes.
  state await(uint64_t n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  state st_;
  bool created_ = false;
};

// Streams one layer blob into an uncompressed tar file at dstPath, creating
// its directory. A blob whose media type mentions gzip or that begins with the
// gzip magic is inflated on the way. With progress, each write is told to it
// (finishing it is the caller's).
base::Error WriteLayerTar(const std::string& dstPath, std::string_view mediaType, archive::Reader& blob,
                          tarProgress* progress = nullptr);

// Merges the stored tar file at tarPath into the index table and the
// ownership table; tarRef is the file's path relative to the image directory,
// recorded in the layer's file nodes. Whiteouts remove what lower layers left.
// With growing, the file is read as WriteLayerTar writes it, and its final
// size is the one when growing finishes.
base::Error ApplyIndexedLayer(const std::string& tarPath, const std::string& tarRef, IndexTable& merged,
                              fsmeta::Metadata& entries, tarProgress* growing = nullptr);

// Adds the directories that the tables' paths need and no layer recorded,
// 040755 and owned by 0:0, and the root node when absent. Fails, naming an
// entry, when those directories would take more than 64 MiB of index.
base::Error EnsureIndexedParents(IndexTable& merged, fsmeta::Metadata& entries);

}  // namespace oci
