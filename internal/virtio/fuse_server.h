// The FUSE server behind a virtio-fs device: one request in, one reply out,
// answered from one filesystem backend. It keeps no state between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/virtio/fs_backend.h"
#include "internal/virtio/fuse_wire.h"

namespace virtio {

// How long the guest may keep names and attributes.
struct FSCachePolicy {
  // "strict", "normal" or "aggressive".
  std::string Mode = "normal";
  base::Duration EntryTTL = std::chrono::seconds(1);
  base::Duration AttrTTL = std::chrono::seconds(1);
};

// The policy named by text (case and surrounding blanks ignored); anything
// but "strict" and "aggressive" is "normal".
FSCachePolicy resolveFSCachePolicy(std::string_view text);

struct FUSEServerOptions {
  FSCachePolicy Cache;
  // Offer the guest a writeback cache; also pushed into the backend.
  bool WritebackCache = false;
  // Called after every request that held a header, with its opcode and the
  // time its dispatch took.
  std::function<void(uint32_t opcode, base::Duration)> OnDispatch;
};

// One dispatched request.
struct FUSEResult {
  // None: the request has no reply (FORGET, BATCH_FORGET).
  std::optional<std::vector<uint8_t>> Reply;
  // A device error instead of a reply.
  base::Error Err;
};

class FUSEServer {
 public:
  FUSEServer(std::shared_ptr<FSBackend> backend, FUSEServerOptions opts);

  // Set before the first request. Receives each trace line, newline included.
  std::function<void(std::string_view)> Log;
  // Missing optional operations fail the request instead of answering an
  // errno.
  bool Strict = false;

  // A malformed request is a device error, never a reply. Safe from any
  // thread; the backend guards its own state.
  FUSEResult Dispatch(std::span<const uint8_t> request);

  const FUSEServerOptions& options() const { return opts_; }
  FSBackend& backend() const { return *backend_; }

 private:
  using handler = FUSEResult (FUSEServer::*)(const fuseRequest&);
  struct opEntry {
    uint32_t opcode;
    std::string_view name;
    size_t minLen;
    handler handle;
  };
  static const opEntry kOpTable[];
  static const opEntry* findOp(uint32_t opcode);
  friend std::string_view fuseOpcodeName(uint32_t opcode);

  FUSEResult lookup(const fuseRequest& r);
  FUSEResult forget(const fuseRequest& r);
  FUSEResult getattr(const fuseRequest& r);
  FUSEResult setattr(const fuseRequest& r);
  FUSEResult readlink(const fuseRequest& r);
  FUSEResult symlink(const fuseRequest& r);
  FUSEResult mkdir(const fuseRequest& r);
  FUSEResult unlink(const fuseRequest& r);
  FUSEResult rmdir(const fuseRequest& r);
  FUSEResult rename(const fuseRequest& r);
  FUSEResult open(const fuseRequest& r);
  FUSEResult read(const fuseRequest& r);
  FUSEResult write(const fuseRequest& r);
  FUSEResult statfs(const fuseRequest& r);
  FUSEResult release(const fuseRequest& r);
  FUSEResult fsync(const fuseRequest& r);
  FUSEResult getxattr(const fuseRequest& r);
  FUSEResult listxattr(const fuseRequest& r);
  FUSEResult flush(const fuseRequest& r);
  FUSEResult init(const fuseRequest& r);
  FUSEResult opendir(const fuseRequest& r);
  FUSEResult readdir(const fuseRequest& r);
  FUSEResult releasedir(const fuseRequest& r);
  FUSEResult fsyncdir(const fuseRequest& r);
  FUSEResult getlk(const fuseRequest& r);
  FUSEResult setlk(const fuseRequest& r);
  FUSEResult access(const fuseRequest& r);
  FUSEResult create(const fuseRequest& r);
  FUSEResult ioctl(const fuseRequest& r);
  FUSEResult poll(const fuseRequest& r);
  FUSEResult lseek(const fuseRequest& r);
  FUSEResult tmpfile(const fuseRequest& r);
  FUSEResult statx(const fuseRequest& r);
  FUSEResult answerZero(const fuseRequest& r);
  FUSEResult answerENOSYS(const fuseRequest& r);

  FUSEResult entry(const fuseRequest& r, const EntryReply& e) const;
  FUSEResult attr(const fuseRequest& r, const AttrReply& a) const;
  FUSEResult data(const fuseRequest& r, DataReply d) const;
  FUSEResult xattr(const fuseRequest& r, DataReply d, uint32_t size) const;
  uint32_t fileOpenFlags(uint32_t openFlags) const;
  void logLine(std::string_view line) const;
  void logPathf(std::string_view op, uint64_t node, std::string_view suffix) const;
  // logPathf with the suffix formatted only when a log is set.
  template <typename... A>
  void tracef(std::string_view op, uint64_t node, std::string_view format, const A&... args) const {
    if (Log) logPathf(op, node, base::Sprintf(format, args...));
  }

  std::shared_ptr<FSBackend> backend_;
  FUSEServerOptions opts_;
  FSOps ops_;
  fuseValidity validity_;
};

// Upper-case name of a FUSE opcode, "UNKNOWN" for numbers without one.
std::string_view fuseOpcodeName(uint32_t opcode);
// The same in lower case.
std::string fuseOpcodeMetricName(uint32_t opcode);

}  // namespace virtio
