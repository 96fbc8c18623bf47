// The routes that fill and inspect the caches: images, the guest kernel and
// CVMFS repositories, with the capabilities and virtio-fs counters.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/qzvm/api.h"
#include "cmd/qzvm/daemon.h"
#include "cmd/qzvm/imageroutes.h"
#include "internal/base/text.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/httpclient/httpclient.h"

namespace qzvm {

namespace {

// Handlers here decode a path value or JSON body, call the shared state's managers or a CVMFS
// client made for the request, and answer in JSON. Two POST routes can stream progress records
// instead. A pull then runs on a detached thread and feeds a bounded queue that the handler drains
// to the client, while a kernel download reports from inside the handler's own call. A stream has
// sent status 200 before its work starts, so whatever deserves a 400 is checked first and later
// failures travel as records. This constant is the number of records at which a pull has to wait
// for the client.
constexpr size_t kPullQueueSize = 128;

// A string of slashes alone becomes empty, so callers must be ready to lose a root "/".
std::string trimTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// Progress records between a pull and the stream writing them; the producer
// closes it.
class progressQueue {
 public:
  // Waits while full; the record is dropped once ctx has ended.
  void Push(const base::Context& ctx, client::ProgressEvent ev) {
    std::unique_lock lock(mu_);
    while (items_.size() >= kPullQueueSize && !ctx.Done()) {
      // The context has no waker of ours, so waiting is in short steps.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Tested even when there was room: an ended context drops the record, a final error record
    // included. Together with the loop's test this lets a producer finish after its reader has
    // left a full queue.
    if (ctx.Done()) return;
    items_.push_back(std::move(ev));
    cv_.notify_all();
  }
  // None once closed and drained.
  std::optional<client::ProgressEvent> Pop() {
    std::unique_lock lock(mu_);
    // No context is watched here, so only a record or Close ends the wait; a producer that
    // finished without Close would leave the handler blocked.
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    // Empty after the wait means closed. Records queued before Close are still handed out first.
    if (items_.empty()) return std::nullopt;
    client::ProgressEvent ev = std::move(items_.front());
    items_.pop_front();
    // Wakes a Push waiting for room.
    cv_.notify_all();
    return ev;
  }
  void Close() {
    std::lock_guard lock(mu_);
    // Set under the lock, so a Pop that has just found the queue open and empty cannot miss the
    // wake-up.
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  // Serves both directions, room for Push and records for Pop, hence notify_all throughout.
  std::condition_variable cv_;
  std::deque<client::ProgressEvent> items_;
  bool closed_ = false;
};

// A blank request falls back to the daemon's folder; " /x " gives "/x".
std::string cvmfsRequestCacheDir(const server& state, const std::string& requested) {
  std::string dir(base::TrimASCIISpace(requested));
  return dir.empty() ? state.cvmfsCacheDir : dir;
}

base::Result<std::unique_ptr<cvmfs::Client>> newRequestCVMFSClient(const server& state, const Request& req,
                                                                   const std::string& cacheDir) {
  // The system would take the folder only up to its NUL.
  if (cacheDir.find('\0') != std::string::npos) return base::Errorf("cache_dir %q holds a NUL character", cacheDir);
  auto c = std::make_unique<cvmfs::Client>();
  c->HTTPClient = httpclient::DefaultClient();
  c->CacheDir = cvmfsRequestCacheDir(state, cacheDir);
  // A client that leaves ends the mirror's requests with it.
  c->Ctx = req.ctx;
  return c;
}

// The directory bit is tested first, and whatever is neither directory nor symlink is reported as
// a file.
std::string entryKind(uint32_t mode) {
  if (mode & fsmeta::ModeDir) return "directory";
  if (mode & fsmeta::ModeSymlink) return "symlink";
  return "file";
}

// Returning early on a failed write leaves the pull's thread running, so that thread holds copies
// or shared ownership of what it uses and never touches w or req.
void pullStream(ResponseWriter& w, Request& req, const std::shared_ptr<server>& state,
                const std::string& name, const std::string& source, oci::PullOptions opts) {
  w.header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  // Shared because either side may finish first: the handler on a failed write, or the producer
  // with records still to be drained.
  auto queue = std::make_shared<progressQueue>();
  base::Context ctx = req.ctx;
  // The producer owns the pull: after the client went away it runs on until
  // the request's context has cancelled the pull.
  std::thread([queue, state, ctx, name, source, opts]() mutable {
    // The references reach into the thread's own closure, so they hold while Pull runs; Report
    // must not be called after that.
    opts.Report = [&](client::ProgressEvent ev) {
      if (ev.Artifact.empty()) ev.Artifact = name;
      queue->Push(ctx, std::move(ev));
    };
    base::Result<client::ImageState> st = state->images->Pull(ctx, name, source, opts);
    if (!st) {
      client::ProgressEvent fail;
      fail.Status = "error";
      fail.Artifact = name;
      fail.Error = st.error().message();
      queue->Push(ctx, std::move(fail));
    }
    // Comes after the error record, so that the reader gets that record before the end of the
    // stream.
    queue->Close();
  }).detach();
  while (std::optional<client::ProgressEvent> ev = queue->Pop()) {
    if (writeProgressEvent(w, *ev)) return;  // the client went away; its context stops the pull
  }
}

// Needs no queue: the callback writes straight to w, which it holds by reference, so it must not
// be used once EnsureWithProgress has returned.
void kernelDownloadStream(ResponseWriter& w, Request& req, alpine::Manager& kernel) {
  w.header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  base::Error err = kernel.EnsureWithProgress(req.ctx, [&](client::ProgressEvent ev) {
    (void)writeProgressEvent(w, ev);  // the download goes on for a client that stopped reading
  });
  if (err) {
    client::ProgressEvent fail;
    fail.Status = "error";
    fail.Error = err.message();
    (void)writeProgressEvent(w, fail);  // nothing more to tell a client that went away
  }
}

}  // namespace

// Only the front is mended: "a/b" gives "/a/b" and blank gives "/", while inner or trailing
// slashes stay.
std::string ensureAbsolutePath(std::string_view value) {
  std::string p(base::TrimASCIISpace(value));
  if (p.empty()) return "/";
  if (p.starts_with('/')) return p;
  return "/" + p;
}

// One leading slash of name is dropped, so "a/b/" with "x" or "/x" gives "/a/b/x".
std::string pathJoin(std::string_view base, std::string_view name) {
  std::string b = ensureAbsolutePath(base);
  if (name.starts_with('/')) name.remove_prefix(1);
  if (b == "/") return "/" + std::string(name);
  return trimTrailingSlashes(b) + "/" + std::string(name);
}

// Applying it twice changes nothing more, since a path already ending in "/cvmfs" is kept.
std::string ensureCVMFSMirrorPath(std::string_view mirror) {
  std::string m = trimTrailingSlashes(std::string(base::TrimASCIISpace(mirror)));
  auto u = boost::urls::parse_uri(m);
  // Text that is no URI with a scheme is extended as plain text: "/srv/m" gives "/srv/m/cvmfs".
  if (!u) return m.ends_with("/cvmfs") ? m : m + "/cvmfs";
  // The parse result is only a view into m; changing the path needs an owning copy.
  boost::urls::url url(*u);
  std::string path = trimTrailingSlashes(std::string(url.path()));
  // Setting the path alone keeps a query behind it, where appending to the text would land inside
  // the query.
  if (!path.ends_with("/cvmfs")) url.set_path(path + "/cvmfs");
  return trimTrailingSlashes(std::string(url.buffer()));
}

std::string cvmfsTarget(std::string_view mirror, std::string_view repo, std::string_view path) {
  std::string r(base::TrimASCIISpace(repo));
  std::string p = ensureAbsolutePath(path);
  std::string m = trimTrailingSlashes(std::string(base::TrimASCIISpace(mirror)));
  if (!m.empty()) return base::Sprintf("%s/%s%s", ensureCVMFSMirrorPath(m), r, p);
  return base::Sprintf("cvmfs://%s%s", r, p);
}

// Each handler holds its own shared pointer to the state, so the state lives as long as the
// registered routes do.
void registerImageRoutes(const std::function<void(const std::string&, const std::string&, Handler)>& handle,
                         const std::shared_ptr<server>& state) {
  handle("GET", "/capabilities",
         [state](ResponseWriter& w, Request&) { writeJSON(w, 200, state->vms->Capabilities()); });

  handle("GET", "/debug/virtiofs", [state](ResponseWriter& w, Request& req) {
    writeJSON(w, 200, state->vms->VirtioFSStats(req.Query("id")));
  });

  handle("GET", "/kernel", [state](ResponseWriter& w, Request&) { writeJSON(w, 200, state->kernel->Status()); });

  handle("POST", "/kernel/download", [state](ResponseWriter& w, Request& req) {
    client::DownloadRequest body;  // the kernel's source is fixed by the manager's settings
    // Decoded only to refuse a bad body; no field of it is read afterwards.
    if (base::Error err = decodeOptionalJSON(req, body)) {
      writeError(w, 400, err);
      return;
    }
    if (wantsProgressStream(req)) {
      kernelDownloadStream(w, req, *state->kernel);
      return;
    }
    if (base::Error err = state->kernel->EnsureWithProgress(req.ctx, nullptr)) {
      writeError(w, 500, err);
      return;
    }
    // Read after the download, so the reply shows the state it left.
    writeJSON(w, 200, state->kernel->Status());
  });

  handle("GET", "/image", [state](ResponseWriter& w, Request&) {
    base::Result<std::vector<client::ImageState>> list = state->images->List();
    if (!list) {
      writeError(w, 500, list.error());
      return;
    }
    // Makes the reply's order independent of the order List returns.
    std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    writeJSON(w, 200, *list);
  });

  handle("GET", "/image/{image}", [state](ResponseWriter& w, Request& req) {
    base::Result<client::ImageState> st = state->images->Get(req.PathValue("image"));
    if (!st) {
      writeError(w, 404, st.error());
      return;
    }
    writeJSON(w, 200, *st);
  });

  handle("POST", "/image/{image}/metadata", [state](ResponseWriter& w, Request& req) {
    base::Result<oci::Image> img = state->images->Open(req.PathValue("image"));
    if (!img) {
      writeError(w, 400, img.error());
      return;
    }
    client::ImageMetadataState out;
    out.Name = img->Name;
    out.Status = "prepared";
    out.SourceKind = img->SourceKind;
    out.Architecture = img->Architecture;
    out.Env = img->Config.Env;
    writeJSON(w, 200, out);
  });

  handle("POST", "/image/{image}/qemu/download", [state](ResponseWriter& w, Request& req) {
    // Opening serves only as a check that the image can be used; the answer is then always
    // "skipped" and nothing is fetched.
    if (base::Result<oci::Image> img = state->images->Open(req.PathValue("image")); !img) {
      writeError(w, 400, img.error());
      return;
    }
    client::EmulatorState out;
    out.Status = "skipped";
    writeJSON(w, 200, out);
  });

  handle("POST", "/image/{image}", [state](ResponseWriter& w, Request& req) {
    std::string name = req.PathValue("image");
    client::PullImageRequest body;
    if (base::Error err = decodeRequiredJSON(req, body)) {
      writeError(w, 400, err);
      return;
    }
    // Resolved before the stream branch, while a bad source can still get a 400.
    base::Result<std::string> source = body.SourceString();
    if (!source) {
      writeError(w, 400, source.error());
      return;
    }
    oci::PullOptions opts;
    opts.Prefetch = body.Prefetch;
    // The 64-bit count is clamped before narrowing, so with a 32-bit int 5000000000 becomes
    // 2147483647 instead of wrapping. Negative values within range pass through.
    opts.PrefetchWorkers = static_cast<int>(
        std::clamp<int64_t>(body.PrefetchWorkers, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    if (wantsProgressStream(req)) {
      pullStream(w, req, state, name, *source, opts);
      return;
    }
    // Without a stream the pull runs inside the handler, under the request's context, and a
    // failure can still be a 500.
    base::Result<client::ImageState> st = state->images->Pull(req.ctx, name, *source, opts);
    if (!st) {
      writeError(w, 500, st.error());
      return;
    }
    writeJSON(w, 200, *st);
  });

  handle("POST", "/cvmfs/list", [state](ResponseWriter& w, Request& req) {
    client::CVMFSListRequest body;
    if (base::Error err = decodeRequiredJSON(req, body)) {
      writeError(w, 400, err);
      return;
    }
    base::Result<std::unique_ptr<cvmfs::Client>> c = newRequestCVMFSClient(*state, req, body.CacheDir);
    if (!c) {
      writeError(w, 400, c.error());
      return;
    }
    base::Result<std::vector<cvmfs::DirEntry>> entries = (*c)->ReadDir(cvmfsTarget(body.Mirror, body.Repo, body.Path));
    if (!entries) {
      writeError(w, 400, entries.error());
      return;
    }
    client::CVMFSListResponse out;
    // Engages the optional list up front, so an empty directory yields an empty list and not an
    // absent one.
    out.Entries.emplace();
    // Entry paths are relative to the repository, without mirror or repo name: path "sw" and entry
    // "gcc" give "/sw/gcc". The name hides the base namespace for the rest of this handler.
    std::string base = ensureAbsolutePath(body.Path);
    for (const cvmfs::DirEntry& e : *entries) {
      client::CVMFSDirectoryEntry ent;
      ent.Name = e.Name;
      ent.Path = pathJoin(base, e.Name);
      ent.Kind = entryKind(e.Mode);
      ent.Size = e.Size;
      out.Entries->push_back(std::move(ent));
    }
    writeJSON(w, 200, out);
  });

  handle("POST", "/cvmfs/read", [state](ResponseWriter& w, Request& req) {
    client::CVMFSReadRequest body;
    if (base::Error err = decodeRequiredJSON(req, body)) {
      writeError(w, 400, err);
      return;
    }
    base::Result<std::unique_ptr<cvmfs::Client>> c = newRequestCVMFSClient(*state, req, body.CacheDir);
    if (!c) {
      writeError(w, 400, c.error());
      return;
    }
    base::Result<cvmfs::RangeResult> got =
        (*c)->ReadFileRange(cvmfsTarget(body.Mirror, body.Repo, body.Path), body.Offset, body.Length);
    if (!got) {
      writeError(w, 400, got.error());
      return;
    }
    client::CVMFSReadResponse out;
    out.Path = ensureAbsolutePath(body.Path);
    // Echoes the offset asked for, next to the normalised path.
    out.Offset = body.Offset;
    out.Data = std::move(got->Data);
    out.Eof = got->EndReached;
    writeJSON(w, 200, out);
  });
}

}  // namespace qzvm
