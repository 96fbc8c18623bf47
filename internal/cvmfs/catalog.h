// Manifests and catalogs: the parsing of the manifest's fields, the loading
// of a catalog database and the path rules of walks over them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/cvmfs/store.h"
#include "internal/sqlite/sqlite.h"

namespace cvmfs {

inline constexpr int64_t flagDir = 1;
inline constexpr int64_t flagSymlink = 8;
inline constexpr int64_t flagChunkedFile = 64;
inline constexpr int64_t flagExternalFile = 128;

// A visitor returns it to end a walk early; walkers take it for success.
inline const base::Error errStopWalk = base::Error::New("stop walk");

// The two halves of the MD5 of a path, as catalogs key their entries.
struct pathKey {
  int64_t hi = 0;
  int64_t lo = 0;
  friend bool operator==(const pathKey&, const pathKey&) = default;
};
struct pathKeyHash {
  size_t operator()(const pathKey& k) const {
    return static_cast<size_t>(static_cast<uint64_t>(k.hi) * 0x9E3779B97F4A7C15ull ^
                               static_cast<uint64_t>(k.lo));
  }
};
// "hi:lo" in lower-case hex, negative values with a minus sign.
std::string keyText(const pathKey& k);

struct catalogChunk {
  int64_t Md5Path1 = 0, Md5Path2 = 0;
  int64_t Offset = 0;
  int64_t Size = 0;
  std::vector<uint8_t> Hash;
};

struct catalogEntry {
  int64_t Md5Path1 = 0, Md5Path2 = 0;
  int64_t Parent1 = 0, Parent2 = 0;
  std::vector<uint8_t> Hash;
  int64_t Size = 0;
  int64_t Mode = 0;
  int64_t Mtime = 0;
  int64_t MtimeNS = 0;
  int64_t Flags = 0;
  std::string Name;
  std::string Symlink;
  int64_t UID = 0, GID = 0;
  // Set on the copies a walk or lookup hands out.
  std::string FullPath;
  // Sorted by offset; only for entries with flagChunkedFile.
  std::vector<catalogChunk> Chunks;

  pathKey pathHash() const { return {Md5Path1, Md5Path2}; }
  pathKey parentHash() const { return {Parent1, Parent2}; }
  bool isDir() const { return (Flags & flagDir) != 0; }
  bool isSymlink() const { return (Flags & flagSymlink) != 0; }
  bool isChunked() const { return (Flags & (flagChunkedFile | flagExternalFile)) != 0; }
};

struct nestedCatalog {
  std::string Path;
  std::string Sha1;
};

// What a path rebuild reads of an entry.
struct entryHead {
  pathKey key;
  pathKey parent;
  std::string name;
};

// A file may have at most this many chunks; real ones have thousands.
inline constexpr size_t kMaxChunksPerFile = size_t{1} << 18;

// Never changed once loaded; shared by every walk. The rows are kept as
// records in stores of the catalog's own, not as the database has them.
class catalog {
 public:
  uint64_t entryCount() const { return entries_.count(); }
  // Entry i in the order of the table's rows, without its chunks.
  base::Result<catalogEntry> entry(uint64_t i) const;
  base::Error head(uint64_t i, entryHead& out) const;
  // The last entry whose own key is k.
  base::Result<std::optional<uint64_t>> findKey(const pathKey& k) const;
  // Whether two entries have one key.
  bool keysRepeat() const { return keysRepeat_; }
  // Gives a chunked file its chunks, sorted by offset.
  base::Error attachChunks(catalogEntry& e) const;
  uint64_t nestedCount() const { return nested_.count(); }
  // What the rows take in their stores.
  uint64_t rowBytes() const { return entries_.footprint() + chunks_.footprint() + nested_.footprint(); }
  base::Result<nestedCatalog> nested(uint64_t i) const;

 private:
  friend base::Result<std::shared_ptr<const catalog>> loadCatalog(const sqlite::SQLiteDatabase& db,
                                                                  const storeSpace& space,
                                                                  uint64_t maxRowBytes);
  catalog(const storeSpace& rows, const storeSpace& tables);

  recordList entries_;
  keyTable byKey_;
  // Each chunk record names the one before it of the same file.
  recordList chunks_;
  keyTable lastChunk_;
  recordList nested_;
  bool keysRepeat_ = false;
};

// The root catalog hash: the last "C" line before "--".
base::Result<std::string> parseManifest(std::span<const uint8_t> data);

// The column names of a CREATE TABLE text, constraint clauses left out.
std::vector<std::string> tableColumnNames(std::string_view sql);

// The tables "chunks", "catalog" and "nested_catalogs" of a catalog database,
// kept in a share of space, refused once their records pass maxRowBytes.
// Entry names that are not one path element are refused.
base::Result<std::shared_ptr<const catalog>> loadCatalog(const sqlite::SQLiteDatabase& db,
                                                         const storeSpace& space,
                                                         uint64_t maxRowBytes = UINT64_MAX);

// Path rules of the walks; both arguments are put in normal form first.
bool hasCommonFragment(std::string_view path, std::string_view prefix);
bool shouldWalkNestedCatalog(std::string_view mount, std::string_view prefix);
bool isWithinPrefix(std::string_view candidate, std::string_view prefix);
bool shouldWalkNestedCatalogForWalk(std::string_view mount, std::string_view prefix);

// The same over paths already in normal form.
bool hasCommonFragmentNormal(std::string_view path, std::string_view prefix);
bool shouldWalkNestedCatalogNormal(std::string_view mount, std::string_view prefix);
bool isWithinPrefixNormal(std::string_view candidate, std::string_view prefix);
bool shouldWalkNestedCatalogForWalkNormal(std::string_view mount, std::string_view prefix);

}  // namespace cvmfs
