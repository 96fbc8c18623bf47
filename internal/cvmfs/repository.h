// One repository on one mirror, as a client sees it: its manifest, the
// catalogs loaded so far, and the reading of the objects they name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/archive/reader.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/cvmfs/catalog.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/cvmfs/store.h"
#include "internal/base/sha256.h"
#include "internal/hostfile/hostfile.h"
#include "internal/httpclient/httpclient.h"
#include "internal/sqlite/sqlite.h"

namespace cvmfs {

// Catalogs inflate to no more than this; real ones stay far below.
inline constexpr uint64_t kMaxCatalogBytes = uint64_t{512} << 20;
// How many catalogs a walk may stack from the root down. Real repositories
// nest a handful deep; a mirror may mint a new catalog at every level.
inline constexpr size_t kMaxCatalogDepth = 64;
// Catalogs loaded at once in the process: each takes a database file of up
// to kMaxCatalogBytes on disk while it loads.
inline constexpr int kCatalogLoadsAtOnce = 4;

struct manifest {
  std::string RootCatalogHash;
};

// Called with each entry and the full path rebuilt for it.
using entryVisitor = std::function<base::Error(const catalogEntry&, const std::string&)>;
// Whether to enter the nested catalog mounted at mount, for prefix; both in
// normal form.
using nestedPredicate = bool (*)(std::string_view mount, std::string_view prefix);

// Object names: 40 hex digits, the SHA-1 of the object's compressed bytes.
// Names of other hash algorithms ("-rmd160", "-shake128") are refused: an
// object this client cannot check could be anything a mirror likes.
base::Error checkObjectName(std::string_view name);
// Whether the compressed bytes of an object match its name.
base::Error verifyObject(std::string_view name, const base::Sha1::Digest& digest);
base::Error verifyObjectBytes(std::string_view name, std::span<const uint8_t> data);
// The lower-case hex of hash bytes.
std::string stringifyHash(const std::vector<uint8_t>& hash);

// A path may be at most this long: no longer one reaches a Linux guest.
inline constexpr size_t kMaxPathBytes = 4095;
// The paths rebuilt for one catalog may take at most this many bytes, and at
// most kPathBytesPerRowByte times what its rows take plus kPathBytesOver:
// real paths take about what their rows take.
inline constexpr uint64_t kMaxCatalogPathBytes = uint64_t{1} << 30;
inline constexpr uint64_t kPathBytesPerRowByte = 8;
inline constexpr uint64_t kPathBytesOver = uint64_t{1} << 20;
// The paths of every catalog the process holds at once, in memory or on disk.
inline constexpr uint64_t kProcessPathBytes = uint64_t{4} << 30;
std::shared_ptr<memoryBudget> processPathBytes();
// Catalogs, and the paths of catalogs, a repository keeps for later
// operations beside those a walk holds.
inline constexpr size_t kCatalogsKept = 16;

// The full paths that a walk rebuilds for the entries of one catalog. They
// depend only on the catalog and on the catalogs above it, so walks that
// reach it the same way share them instead of rebuilding every path.
struct catalogPaths {
  catalogPaths(const storeSpace& rows, const storeSpace& tables)
      : strings(rows), at(rows), index_(tables) {}
  catalogPaths(const catalogPaths&) = delete;
  catalogPaths& operator=(const catalogPaths&) = delete;
  ~catalogPaths();
  base::Error path(uint64_t i, std::string& out) const;
  // The first entry whose path is path, if any.
  base::Result<std::optional<uint64_t>> first(std::string_view path) const;

  // Each path once: whole, its length (4 bytes) first, or as the record of
  // its parent's path and its own name.
  byteStore strings;
  // Where the path of each entry starts in strings, plus one, 8 bytes each;
  // set for every entry before failAt.
  byteStore at;
  // The entry whose path could not be rebuilt; the entry count when none.
  uint64_t failAt = 0;
  base::Error err;
  // Taken from the process's allowance of path bytes.
  uint64_t taken = 0;
  // Whether failAt is where that allowance ran out.
  bool allowanceSpent = false;

 private:
  // The first entry of each path by the digest of the path, made by the
  // first lookup: walks that only list need none.
  base::Error makeIndex() const;
  mutable std::once_flag indexed_;
  mutable base::Error indexErr_;
  mutable keyTable index_;
};

// The few last used of something, by name.
template <class T>
class recentlyUsed {
 public:
  explicit recentlyUsed(size_t cap) : cap_(cap) {}
  std::shared_ptr<const T> find(const std::string& name) {
    auto it = items_.find(name);
    if (it == items_.end()) return nullptr;
    it->second.lastUse = ++uses_;
    return it->second.value;
  }
  // What name holds now; the one used longest ago is handed to gone, to be
  // let go of outside any lock.
  std::shared_ptr<const T> put(const std::string& name, std::shared_ptr<const T> v,
                               std::shared_ptr<const T>& gone) {
    auto it = items_.find(name);
    if (it != items_.end()) {
      it->second.lastUse = ++uses_;
      gone = std::move(v);
      return it->second.value;
    }
    it = items_.emplace(name, item{std::move(v), ++uses_}).first;
    std::shared_ptr<const T> out = it->second.value;
    if (items_.size() > cap_) {
      auto oldest = items_.begin();
      for (auto i = items_.begin(); i != items_.end(); ++i) {
        if (i->second.lastUse < oldest->second.lastUse) oldest = i;
      }
      gone = std::move(oldest->second.value);
      items_.erase(oldest);
    }
    return out;
  }

  // Everything held, handed to gone.
  void clear(std::vector<std::shared_ptr<const T>>& gone) {
    for (auto& [name, i] : items_) gone.push_back(std::move(i.value));
    items_.clear();
  }

 private:
  struct item {
    std::shared_ptr<const T> value;
    uint64_t lastUse;
  };
  const size_t cap_;
  uint64_t uses_ = 0;
  std::unordered_map<std::string, item> items_;
};

class repository {
 public:
  repository(Client* client, std::shared_ptr<httpclient::Client> http, std::string mirror,
             std::string repo);

  const std::string& mirror() const { return mirror_; }
  const std::string& repo() const { return repo_; }

  // Manifest and catalogs.
  base::Result<manifest> getManifest();
  base::Result<std::shared_ptr<const catalog>> rootCatalog();
  base::Result<std::shared_ptr<const catalog>> openCatalog(const std::string& hash);
  base::Error walkPrefixWithNested(std::string_view prefix, nestedPredicate enter,
                                   const entryVisitor& visit);
  // The catalogs a walk enters, in its order, each with its paths; a catalog
  // whose paths could not all be rebuilt ends the walk after its visit.
  using catalogVisitor = std::function<base::Error(const catalog&, const catalogPaths&)>;
  base::Error walkCatalogs(std::string_view prefix, nestedPredicate enter,
                           const catalogVisitor& visit);
  base::Error walkPrefix(std::string_view prefix, const entryVisitor& visit);
  // The entry of the file at an absolute, cleaned path, FullPath set.
  base::Result<catalogEntry> lookupFileEntry(const std::string& path);
  // The compressed object, verified: the cache entry, else fetched into it
  // (into a scratch file without a cache).
  base::Result<std::unique_ptr<objectFile>> fetchCompressedObject(const std::string& hash,
                                                                  std::string_view suffix);
  std::string objectURL(std::string_view name, std::string_view suffix) const;

  // Data objects.
  base::Result<std::vector<uint8_t>> readEntryData(const catalogEntry& e);
  base::Error streamEntryData(Writer& dst, bool cacheCompressed, const catalogEntry& e);
  base::Error streamEntryDataRange(int64_t offset, int64_t length, Writer& dst,
                                   const catalogEntry& e);

  // The client's operations on this repository.
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view path);
  base::Result<std::vector<uint8_t>> ReadFile(std::string_view path);
  base::Result<RangeResult> ReadFileRange(std::string_view path, int64_t offset, int64_t length);
  WriteResult WriteFileTo(std::string_view path, Writer& dst);
  base::Error Walk(std::string_view root, const Visitor& visit);

 private:
  base::Result<std::vector<uint8_t>> fetchManifest();
  base::Result<std::vector<uint8_t>> readCachedManifest();
  base::Error writeCachedManifest(const std::vector<uint8_t>& data);
  // The database of a catalog inflated into a scratch file, read from there;
  // *size is its size.
  base::Result<std::shared_ptr<const sqlite::ReaderAt>> fetchCatalogDB(const std::string& hash,
                                                                       const objectFile& compressed,
                                                                       uint64_t* size);
  base::Result<std::vector<uint8_t>> readCachedObject(std::string_view name,
                                                      std::string_view suffix);
  // A new file that is gone once closed, beside the cache entry at cachePath
  // or in the temporary directory without one.
  base::Result<std::unique_ptr<objectFile>> receiveObject(httpclient::BodyReader& body,
                                                          const std::string& hash,
                                                          const std::string& url,
                                                          const std::string& cachePath,
                                                          int64_t* n);
  base::Result<std::unique_ptr<objectFile>> scratchFileBeside(const std::string& cachePath,
                                                              std::string_view prefix);
  // One object inflated into dst; limit bounds the inflated bytes.
  base::Error streamDataObject(const std::string& name, bool partial, Writer& dst,
                               bool cacheCompressed, int64_t limit);
  base::Error streamDataObjectRange(const std::string& name, bool partial, int64_t offset,
                                    int64_t length, Writer& dst, int64_t limit);
  // The inflated object, cache first, handed to consume with the destination;
  // range selects the tracing and caching of range reads.
  using consumeFunc = std::function<base::Error(archive::Reader& inflated, Writer& dst)>;
  base::Error streamObject(const std::string& name, bool partial, bool range,
                           bool cacheCompressed, int64_t limit, Writer& dst,
                           const consumeFunc& consume);

  Client* client_;
  std::shared_ptr<httpclient::Client> http_;
  std::string mirror_;
  std::string repo_;

  std::mutex mu_;  // guards manifest_, catalogs_ and paths_, never held across I/O
  std::optional<manifest> manifest_;
  recentlyUsed<catalog> catalogs_{kCatalogsKept};
  // The paths of a catalog by the digest of the hashes of the catalogs above
  // it and its own.
  recentlyUsed<catalogPaths> paths_{kCatalogsKept};
};

}  // namespace cvmfs
