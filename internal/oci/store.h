// The image store: named container images kept on the host disk, each in a
// directory of its own under the store's root, handed out as read-only trees.
// Every source is downloaded at most once into the shared image cache, keyed
// by the source, and named images are copies of those entries.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/httpclient/httpclient.h"
#include "internal/imagefs/imagefs.h"

namespace cvmfs {
class Client;
}

namespace oci {

inline constexpr std::string_view kKindOCI = "oci";
inline constexpr std::string_view kKindSIMG = "simg";
inline constexpr std::string_view kKindCVMFS = "cvmfs";

struct RuntimeConfig {
  std::vector<std::string> Env;  // "NAME=value"
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::string WorkingDir;
  std::string User;
  std::map<std::string, std::string> Labels;  // empty when the image has none
};

// An opened image; owned by the caller.
struct Image {
  std::string Name;
  std::string Source;
  std::string SourceKind;
  std::string Architecture;
  std::string RootFSDir;
  fsmeta::Metadata FSMetadata;
  imagefs::DirPtr RootFS;
  RuntimeConfig Config;
};

struct SourceSpec {
  std::string Kind;  // "oci", "simg" or "cvmfs"
  std::string Raw;   // the source trimmed, letter case kept
};

struct PullOptions {
  bool Prefetch = false;
  int PrefetchWorkers = 0;  // below 1: the default count
  std::function<void(client::ProgressEvent)> Report;
};

base::Result<SourceSpec> ParseSource(std::string_view source);

struct labelPair {
  std::string Key;
  std::string Value;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("key", s.Key, base::json::Always);
    v("value", s.Value, base::json::Always);
  }
};

// The image record, image.json.
struct metadata {
  std::string Name;
  std::string Source;
  std::string SourceKind;
  std::string CVMFSRootHash;
  std::string Architecture;
  std::string RootFSDir;
  std::string MetadataPath;
  std::string IndexPath;
  std::string PackedContentsPath;
  std::vector<std::string> Env;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::string WorkingDir;
  std::string User;
  std::vector<labelPair> Labels;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::json::Always;
    using base::json::Omit;
    v("name", s.Name, Always);
    v("source", s.Source, Always);
    v("source_kind", s.SourceKind, Omit);
    v("cvmfs_root_hash", s.CVMFSRootHash, Omit);
    v("architecture", s.Architecture, Omit);
    v("rootfs_dir", s.RootFSDir, Always);
    v("metadata_path", s.MetadataPath, Omit);
    v("index_path", s.IndexPath, Omit);
    v("packed_contents_path", s.PackedContentsPath, Omit);
    v("env", s.Env, Omit);
    v("entrypoint", s.Entrypoint, Omit);
    v("cmd", s.Cmd, Omit);
    v("working_dir", s.WorkingDir, Omit);
    v("user", s.User, Omit);
    v("labels", s.Labels, Omit);
  }
};

std::vector<labelPair> labelPairsFromMap(const std::map<std::string, std::string>& labels);
std::map<std::string, std::string> labelsFromPairs(const std::vector<labelPair>& pairs);

// The 32-hex-digit key of a source in the shared image cache.
std::string sharedImageKey(const SourceSpec& spec);
// VELK_OCI_SHARED_CACHE_DIR, else the user's cache directory's velk/oci, else
// velk-oci-cache in the temporary directory; looked up at each call.
std::string sharedRoot();
std::string cvmfsCacheDir(const std::string& root);

class Store {
 public:
  // Touches no disk. A null client means the shared default client.
  explicit Store(std::string root, std::shared_ptr<httpclient::Client> httpClient = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Result<std::vector<client::ImageState>> List();
  base::Result<client::ImageState> Get(const std::string& name);
  // Rebuilds the image from disk at each call; takes no lock.
  base::Result<Image> Open(const std::string& name);
  // Makes name hold the image of source, downloading it into the shared cache
  // only when the cache lacks it.
  base::Result<client::ImageState> Pull(const base::Context& ctx, const std::string& name,
                                        const std::string& source,
                                        const std::optional<PullOptions>& options = std::nullopt);

  // Removes what writers killed mid-way left: build directories of names
  // ("NAME.tmp") and the half-written files of dead processes in images.
  void SweepTemporaries();

  const std::string& root() const { return root_; }
  const std::shared_ptr<httpclient::Client>& httpClient() const { return httpClient_; }

  std::string imageDir(const std::string& name) const;
  base::Result<metadata> readMetadata(const std::string& name) const;
  base::Error writeMetadata(const std::string& name, const metadata& record) const;

 private:
  base::Result<client::ImageState> getLocked(const std::string& name);
  // Whether the directory of name is the build directory of another name.
  bool isBuildDir(const std::string& name) const;
  base::Error pull(const base::Context& ctx, const std::string& name, const SourceSpec& spec,
                   const PullOptions& options);
  // Where a build keeps what it may share: registry blobs and the CVMFS
  // cache. With the shared cache unwritable, blobs stay in the build's own
  // directory and CVMFS runs without a cache.
  struct buildCaches {
    std::string blobDir;
    std::string cvmfsCacheDir;
  };
  base::Error pullDirect(const base::Context& ctx, const std::string& name, const SourceSpec& spec,
                         const PullOptions& options, const buildCaches& caches);
  base::Error pullOCIDirect(const base::Context& ctx, const std::string& name, const SourceSpec& spec,
                            const std::string& blobDir);
  base::Error pullSIMGDirect(const base::Context& ctx, const std::string& name, const SourceSpec& spec);
  base::Error finalizeSIMGImage(const std::string& name, const SourceSpec& spec, const std::string& dir,
                                const std::string& tmp, const std::string& simgPath);
  base::Error pullCVMFSDirect(const base::Context& ctx, const std::string& name, const SourceSpec& spec,
                              const PullOptions& options, const std::string& cacheDir);
  // Its requests end with ctx.
  std::shared_ptr<cvmfs::Client> newCVMFSClient(const std::string& cacheDir,
                                                const base::Context& ctx = base::Context()) const;
  // The record fields every download sets for the directory of name.
  metadata newRecord(const std::string& name, const SourceSpec& spec) const;
  // Moves the finished build tmp over the directory of name and writes its
  // record there.
  base::Error activate(const std::string& name, const std::string& tmp, const metadata& record) const;
  struct existing {
    bool found = false;
    client::ImageState state;
  };
  base::Result<existing> existingState(const base::Context& ctx, const std::string& name, const SourceSpec& spec);
  base::Result<bool> restoreFromSharedCache(const base::Context& ctx, const std::string& name,
                                            const SourceSpec& spec);
  base::Result<std::string> currentCVMFSRootHash(const base::Context& ctx, const SourceSpec& spec);
  base::Error cloneFromStore(const base::Context& ctx, const Store& src, const std::string& srcName,
                             const std::string& dstName, const SourceSpec& spec);
  base::Error maybePrefetchCVMFSImage(const base::Context& ctx, const std::string& name,
                                      const SourceSpec& spec, const PullOptions& options);

  std::string root_;
  std::shared_ptr<httpclient::Client> httpClient_;
  std::mutex mu_;
  std::set<std::string> downloading_;
  std::map<std::string, base::Error> lastErr_;
};

std::unique_ptr<Store> NewStore(std::string root);

}  // namespace oci
