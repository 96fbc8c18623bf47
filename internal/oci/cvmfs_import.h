// A container tree published in a CVMFS repository as index nodes: its root
// found, walked through the CVMFS client without reading file contents, the
// result cached by repository root hash; and the prefetch that packs every
// file into one local file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/oci/index.h"
#include "internal/oci/index_stream.h"

namespace oci {

base::Result<std::string> joinCVMFSTarget(std::string_view base, std::string_view rel);
// The container's root: the source itself when it ends in ".simg", else its
// NAME.simg subdirectory.
base::Result<std::string> resolveCVMFSRootTarget(cvmfs::Client& client, const std::string& source);
std::string cvmfsGuestPath(std::string_view rootPath, std::string_view entryPath);

struct cvmfsDirectoryIndex {
  std::vector<IndexedNode> Nodes;
  fsmeta::Metadata Entries;
  std::string Architecture;  // "amd64", "arm64" or ""
};

// Stops with ctx's error once ctx ends.
base::Result<cvmfsDirectoryIndex> buildCVMFSDirectoryIndex(const base::Context& ctx, cvmfs::Client& client,
                                                           const std::string& rootTarget);
// A walk kept in path order in scratch files below scratchDir, for a tree of
// any size: its nodes, without their targets, and its architecture.
struct cvmfsWalk {
  cvmfs::Target Root;
  std::unique_ptr<sortedNodes> Nodes;
  std::string Architecture;
};
base::Result<cvmfsWalk> walkCVMFSDirectoryIndex(const base::Context& ctx, cvmfs::Client& client,
                                                const std::string& rootTarget, const std::string& scratchDir);
// The walk's rootfs.index.json and rootfs.metadata.json in dir, the bytes
// EncodeIndexedNodes gives for its nodes sorted by path and MarshalMetadata
// for its table of entries; seen, when given,
// gets each node as it is written. The walk's nodes are given up.
base::Error writeCVMFSWalk(cvmfsWalk& walk, const std::string& dir,
                           const std::function<void(const IndexedNode&)>& seen);
// The first of a few well-known executables that is an ELF file of a known
// machine decides.
base::Result<std::string> detectCVMFSArchitecture(cvmfs::Client& client,
                                                  const std::map<std::string, std::string>& fileTargets);

std::string cvmfsIndexCacheKey(std::string_view rootHash, std::string_view rootTarget);
std::string cvmfsIndexCacheDir(const std::string& cacheDir, std::string_view rootHash, std::string_view rootTarget);
// Nothing found is an empty optional, not an error.
base::Result<std::optional<cvmfsDirectoryIndex>> loadCVMFSDirectoryIndexCache(const std::string& cacheDir,
                                                                              const std::string& rootHash,
                                                                              const std::string& rootTarget);
base::Error saveCVMFSDirectoryIndexCache(const std::string& cacheDir, const std::string& rootHash,
                                         const std::string& rootTarget, const cvmfsDirectoryIndex& index);

// The index files writeCVMFSWalk wrote into fromDir, copied as they are
// into the cache entry saveCVMFSDirectoryIndexCache makes.
base::Error saveCVMFSIndexFiles(const std::string& cacheDir, const std::string& rootHash,
                                const std::string& rootTarget, const std::string& architecture,
                                const std::string& fromDir);
// A cache entry whose index file is there, with its architecture, as
// loadCVMFSDirectoryIndexCache finds one, its files left to be read.
struct cvmfsIndexCacheEntry {
  std::string Dir;
  std::string Architecture;
};
base::Result<std::optional<cvmfsIndexCacheEntry>> findCVMFSDirectoryIndexCache(const std::string& cacheDir,
                                                                                const std::string& rootHash,
                                                                                const std::string& rootTarget);

using ProgressReport = std::function<void(client::ProgressEvent)>;

int resolvePrefetchWorkers(int requested, int cpus);
std::string formatPrefetchBytes(uint64_t bytes);
// Fetches every file node with a CVMFS target into contentsPath, in node
// order without gaps, and returns the nodes marked packed. A failed or
// cancelled prefetch leaves no file behind.
base::Result<std::vector<IndexedNode>> prefetchCVMFSFiles(const base::Context& ctx, cvmfs::Client& client,
                                                          const std::vector<IndexedNode>& nodes, int workers,
                                                          const std::string& contentsPath,
                                                          const std::string& imageName, const ProgressReport& report);

}  // namespace oci
