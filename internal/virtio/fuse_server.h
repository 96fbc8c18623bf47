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
  // What a request answers when the backend lacks the operation it needs.
  struct missingAnswer {
    // The reply's code; when there is an error text, only without Strict.
    int32_t code = 0;
    // A device error instead: a format taking the node id and then the
    // handler's details.
    std::string_view error = {};
    // The device error whatever Strict says.
    bool always = false;
  };
  using handler = FUSEResult (*)(FUSEServer&, fuseRequest);
  struct opEntry {
    uint32_t opcode;
    std::string_view name;
    // The header and the operation's record.
    size_t minLen;
    // Receives the request with its record taken off the payload.
    handler handle;
    // The optional operation the request needs. None for requests that need
    // none, and for the few no backend has: their handler answers `without`
    // every time.
    std::optional<FSOp> needs;
    missingAnswer without;
  };
  // The row of a handler, whose record gives the minimum length.
  template <auto H>
  static constexpr opEntry row(uint32_t opcode, std::string_view name,
                               std::optional<FSOp> needs, missingAnswer without);
  template <auto H>
  static constexpr opEntry row(uint32_t opcode, std::string_view name);
  static const opEntry kOpTable[];
  static const opEntry* findOp(uint32_t opcode);
  friend std::string_view fuseOpcodeName(uint32_t opcode);

  // Whether the backend has the operation the request's row needs.
  bool offered(const fuseRequest& r) const;
  // The row's answer without that operation.
  template <typename... A>
  FUSEResult missing(const fuseRequest& r, const A&... details) const;

  FUSEResult lookup(const fuseRequest& r);
  FUSEResult forget(const fuseRequest& r);
  FUSEResult getattr(const fuseRequest& r);
  FUSEResult setattr(const fuseRequest& r, const fuseSetattrIn& in);
  FUSEResult readlink(const fuseRequest& r);
  FUSEResult symlink(const fuseRequest& r);
  FUSEResult mkdir(const fuseRequest& r, const fuseMkdirIn& in);
  FUSEResult unlink(const fuseRequest& r);
  FUSEResult rmdir(const fuseRequest& r);
  FUSEResult rename(const fuseRequest& r, const fuseRenameIn& in);
  FUSEResult open(const fuseRequest& r, const fuseOpenIn& in);
  FUSEResult read(const fuseRequest& r, const fuseReadIn& in);
  FUSEResult write(const fuseRequest& r, const fuseWriteIn& in);
  FUSEResult statfs(const fuseRequest& r);
  FUSEResult release(const fuseRequest& r, const fuseReleaseIn& in);
  FUSEResult fsync(const fuseRequest& r, const fuseFsyncIn& in);
  FUSEResult getxattr(const fuseRequest& r, const fuseGetxattrIn& in);
  FUSEResult listxattr(const fuseRequest& r, const fuseGetxattrIn& in);
  FUSEResult flush(const fuseRequest& r, const fuseFlushIn& in);
  FUSEResult init(const fuseRequest& r, const fuseInitIn& in);
  FUSEResult opendir(const fuseRequest& r, const fuseOpenIn& in);
  FUSEResult readdir(const fuseRequest& r, const fuseReadIn& in);
  FUSEResult releasedir(const fuseRequest& r, const fuseReleaseIn& in);
  FUSEResult fsyncdir(const fuseRequest& r, const fuseFsyncIn& in);
  FUSEResult getlk(const fuseRequest& r, const fuseLkIn& in);
  FUSEResult setlk(const fuseRequest& r, const fuseLkIn& in);
  FUSEResult create(const fuseRequest& r, const fuseCreateIn& in);
  FUSEResult ioctl(const fuseRequest& r);
  FUSEResult poll(const fuseRequest& r);
  FUSEResult lseek(const fuseRequest& r, const fuseLseekIn& in);
  FUSEResult tmpfile(const fuseRequest& r);
  FUSEResult statx(const fuseRequest& r, const fuseStatxIn& in);
  FUSEResult answerZero(const fuseRequest& r);
  // MKNOD and ACCESS: no backend has them.
  FUSEResult unsupported(const fuseRequest& r);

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
