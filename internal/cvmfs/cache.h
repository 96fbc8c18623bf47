// The on-disk cache under a client's cache root:
//
//   state/REPO/manifest       the last manifest fetched for that repository
//   objects/k[0:2]/k[2:4]/k[4:]   compressed objects, k the lower-case hash
//                                 and the suffix
//   files/REPO/h[0:2]/h[2:4]/h[4:]  whole files, h the SHA-256 of
//                                   "REPO\n/abs/path"
//
// Entries appear only by the rename of a completely written temporary file
// (the manifest alone is rewritten in place), so readers never see a part.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/hostfile/hostfile.h"

namespace cvmfs {

// One plain path component that names no directory of its own.
bool usableRepoName(std::string_view repo);

// The entry paths, or "" when there is none (no root, or unusable names).
std::string cvmfsFileCachePath(std::string_view cacheRoot, std::string_view repo,
                               std::string_view path);
std::string cvmfsObjectCachePath(std::string_view cacheRoot, std::string_view hash,
                                 std::string_view suffix);
// Under the cache root as given, untrimmed.
std::string cvmfsManifestCachePath(std::string_view cacheDir, std::string_view repo);

// One cache entry being written: Close commits it, Discard abandons it; the
// first of the two decides and later calls do nothing.
class atomicFile final : public Writer {
 public:
  ~atomicFile() override;
  base::Error Write(std::span<const uint8_t> data) override;
  base::Error Close();
  void Discard();
  const std::string& tempPath() const { return file_->Name(); }

 private:
  friend base::Result<std::unique_ptr<atomicFile>> createAtomicFile(const std::string& path,
                                                                     std::string_view dirContext);
  atomicFile(std::unique_ptr<hostfile::File> file, std::string target)
      : file_(std::move(file)), targetPath_(std::move(target)) {}
  std::unique_ptr<hostfile::File> file_;
  std::string targetPath_;
  bool closed_ = false;
};

base::Result<std::unique_ptr<atomicFile>> createAtomicFile(const std::string& entryPath);
// The same, a failure to make the entry's directory wrapped with dirContext.
base::Result<std::unique_ptr<atomicFile>> createAtomicFile(const std::string& entryPath,
                                                           std::string_view dirContext);

// The names of a catalog object being received and of a catalog database
// inflated beside the cache entry.
inline constexpr std::string_view kObjectTempPrefix = "cvmfs-object-";
inline constexpr std::string_view kCatalogTempPrefix = "cvmfs-catalog-";

// A new temporary file in the directory of the entry, its name prefix, this
// process's id and a dash, then a number: once its writer is dead, the first
// client of another process to write into that directory removes it. A
// failure to make the directory is wrapped with dirContext.
base::Result<std::unique_ptr<hostfile::File>> createCacheTemp(const std::string& entryPath,
                                                              std::string_view prefix,
                                                              std::string_view dirContext);

using contentWriter = std::function<base::Error(Writer&)>;
base::Error writeAtomicFile(const std::string& entryPath, const contentWriter& content);

// The cached whole file of the target, base::ErrNotExist when there is none.
base::Result<std::vector<uint8_t>> readCachedFile(const Client& c, const Target& t);
base::Error writeCachedFile(const Client& c, std::span<const uint8_t> data, const Target& t);

// Passes everything on and counts what the destination took.
class countingWriter final : public Writer {
 public:
  explicit countingWriter(Writer& w) : w_(w) {}
  base::Error Write(std::span<const uint8_t> data) override;
  int64_t count() const { return n_; }

 private:
  Writer& w_;
  int64_t n_ = 0;
};

// Passes on at most n bytes and silently drops the rest.
class limitedWriter final : public Writer {
 public:
  limitedWriter(Writer& w, int64_t n) : w_(w), n_(n) {}
  base::Error Write(std::span<const uint8_t> data) override;

 private:
  Writer& w_;
  int64_t n_;
};

// Collects bytes in memory.
class bufferWriter final : public Writer {
 public:
  base::Error Write(std::span<const uint8_t> data) override {
    buf.insert(buf.end(), data.begin(), data.end());
    return base::Error();
  }
  std::vector<uint8_t> buf;
};

}  // namespace cvmfs
