// A read-only CernVM-FS client: repositories on an HTTP mirror (manifest,
// zlib-compressed content-addressed objects, SQLite catalogs with nested
// catalogs and chunked files) or in a host directory holding a mounted
// repository. Every operation takes a target text:
//
//   /cvmfs/REPO/PATH                      a repository mounted on the host
//   /data/tree, ./tree, C:\tree           a host directory
//   cvmfs://REPO/PATH                     the default public mirror
//   https://HOST/.../cvmfs/REPO/PATH      that mirror
//
// A Client keeps the manifest and catalogs of each repository it opened, may
// keep an on-disk cache shared with other clients, and may trace every
// operation and request as JSON lines. It is safe to use from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hostfile/hostfile.h"
#include "internal/httpclient/httpclient.h"

namespace cvmfs {

// The host of the default public mirror endpoint, https://HOST/cvmfs.
inline constexpr std::string_view kDefaultMirrorHost = "cvmfs-stratum-one.cern.ch";
std::string DefaultMirror();

struct Target {
  // The target text, trimmed.
  std::string Raw;
  // Remote only: the mirror's base URL, ending in the segment "cvmfs".
  std::string Mirror;
  // Remote targets and "/cvmfs/" mounts; empty for other host directories.
  std::string Repo;
  // The place inside the repository, absolute and cleaned.
  std::string Path;
  // Local only: the host path to read.
  std::string LocalPath;
  bool Remote = false;
  // Local only: the host folder LocalPath must stay in, links followed: the
  // repository's folder ("/cvmfs/REPO", or DIR/cvmfs/REPO in a host mirror),
  // else LocalPath itself.
  std::string LocalRoot;
};

base::Result<Target> ParseTarget(std::string_view text);
// The target's text; a remote target in its http or https form.
base::Result<std::string> FormatTarget(const Target& target);

using Time = hostfile::Time;

// Mode: file-mode type flags with the Linux permission bits 07777 for
// repository entries, the host's own form for host entries.
struct DirEntry {
  std::string Name;
  uint32_t Mode = 0;
  int64_t Size = 0;
  Time ModTime;
};

struct WalkEntry {
  // Mirror targets: the full path in the repository. Host directories: "/"
  // for the walked directory, "/" and the relative path below it.
  std::string Path;
  uint32_t Mode = 0;
  int64_t Size = 0;
  Time ModTime;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t RDev = 0;
  std::string Symlink;
};

// An error ends the walk and is returned by Walk.
using Visitor = std::function<base::Error(const WalkEntry&)>;

// A byte sink. Write takes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
};

struct RangeResult {
  std::vector<uint8_t> Data;
  // Whether the range reached the end of the file.
  bool EndReached = false;
};

struct WriteResult {
  int64_t Written = 0;
  base::Error Err;
};

class repository;

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // For all mirror requests; absent means the shared default client, filled
  // in on the first use of a repository.
  std::shared_ptr<httpclient::Client> HTTPClient;
  // The on-disk cache root; blank means no cache.
  std::string CacheDir;
  // The request trace file; blank means VELK_CVMFS_LOG, else requests.log in
  // the cache root, else no trace.
  std::string TraceLogPath;
  // Every mirror request runs under it: once it ends, requests in flight
  // fail at once and no new one is sent.
  base::Context Ctx;

  // The entries of a directory, sorted by name.
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view target);
  base::Result<std::vector<uint8_t>> ReadFile(std::string_view target);
  // The bytes from offset, at most length of them (0: to the end).
  base::Result<RangeResult> ReadFileRange(std::string_view target, int64_t offset, int64_t length);
  // Streams the whole file into w. On a failure Written is 0, whatever w took.
  WriteResult WriteFileTo(std::string_view target, Writer& w);
  // Visits the target's root and every node below it.
  base::Error Walk(std::string_view target, const Visitor& visit);
  // The root catalog hash of a remote repository.
  base::Result<std::string> ManifestRootHash(std::string_view target);

 private:
  std::shared_ptr<repository> newRepository(const Target& target);

  std::mutex mu_;  // guards repos_ and the filling-in of HTTPClient
  std::map<std::string, std::shared_ptr<repository>> repos_;
};

// A client over the shared default HTTP client, with no cache and no trace.
std::unique_ptr<Client> NewClient();

}  // namespace cvmfs
