// An in-process registry for the tests: manifests and blobs from tables,
// anonymous bearer tokens from its own token endpoint, every request logged.
// The real registry peer covers the wire formats; this one lets a test shape
// each answer.
#pragma once

#include <zlib.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/sha256.h"
#include "internal/httpclient/testserver.h"

namespace oci::testing {

using httpclient::testing::Conn;
using httpclient::testing::Reply;
using httpclient::testing::Server;
using httpclient::testing::ServerRequest;

inline std::string digestOf(std::string_view data) { return "sha256:" + base::Sha256Hex(data); }

// A ustar archive of the given entries: a name ending in "/" is a directory,
// a link target makes a symbolic link, anything else a regular file.
struct TarEntry {
  std::string Name;
  std::string Data;
  std::string Link;
  unsigned Mode = 0644;
};

inline std::string makeTar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    char h[512];
    std::memset(h, 0, sizeof h);
    std::snprintf(h, 100, "%s", e.Name.c_str());
    std::snprintf(h + 100, 8, "%07o", e.Mode);
    std::snprintf(h + 108, 8, "%07o", 0u);
    std::snprintf(h + 116, 8, "%07o", 0u);
    bool dir = !e.Name.empty() && e.Name.back() == '/';
    size_t size = (dir || !e.Link.empty()) ? 0 : e.Data.size();
    std::snprintf(h + 124, 12, "%011zo", size);
    std::snprintf(h + 136, 12, "%011o", 1700000000u);
    h[156] = dir ? '5' : !e.Link.empty() ? '2' : '0';
    std::snprintf(h + 157, 100, "%s", e.Link.c_str());
    std::memcpy(h + 257, "ustar\00000", 8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, sizeof h);
    if (size > 0) {
      out += e.Data;
      out.append((512 - size % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

inline std::string gzipOf(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class FakeRegistry {
 public:
  struct Doc {
    std::string ContentType;
    std::string Body;
  };

  explicit FakeRegistry(httpclient::testing::StreamFactory factory = nullptr, std::string scheme = "http")
      : scheme_(std::move(scheme)),
        server_([this](const ServerRequest& r, Conn& c) { return handle(r, c); }, std::move(factory)) {}

  std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  std::string Endpoint() const { return scheme_ + "://" + Host() + "/v2"; }

  void SetManifest(const std::string& repo, const std::string& ref, Doc doc) {
    std::lock_guard lock(mu_);
    manifests_[repo + "@" + ref] = std::move(doc);
  }
  // Serves body under its own digest and returns that digest.
  std::string AddBlob(std::string body) {
    std::string d = digestOf(body);
    std::lock_guard lock(mu_);
    blobs_[d] = std::move(body);
    return d;
  }
  // Serves body under another blob's digest.
  void CorruptBlob(const std::string& digest, std::string body) {
    std::lock_guard lock(mu_);
    blobs_[digest] = std::move(body);
  }

  // An image of one config and these layers (media type, blob) under
  // repo:tag; returns the manifest's digest.
  std::string AddImage(const std::string& repo, const std::string& tag, const std::string& config,
                       const std::vector<std::pair<std::string, std::string>>& layers,
                       const std::string& mediaType = "application/vnd.oci.image.manifest.v1+json") {
    std::string m = manifestFor(config, layers, mediaType);
    SetManifest(repo, tag, {mediaType, m});
    SetManifest(repo, digestOf(m), {mediaType, m});
    return digestOf(m);
  }
  std::string manifestFor(const std::string& config,
                          const std::vector<std::pair<std::string, std::string>>& layers,
                          const std::string& mediaType) {
    std::string m = "{\"schemaVersion\":2,\"mediaType\":\"" + mediaType +
                    "\",\"config\":{\"mediaType\":"
                    "\"application/vnd.oci.image.config.v1+json\",\"digest\":\"" +
                    AddBlob(config) + "\",\"size\":" + std::to_string(config.size()) + "},\"layers\":[";
    for (size_t i = 0; i < layers.size(); ++i) {
      if (i) m += ",";
      m += "{\"mediaType\":\"" + layers[i].first + "\",\"digest\":\"" + AddBlob(layers[i].second) +
           "\",\"size\":" + std::to_string(layers[i].second.size()) + "}";
    }
    return m + "]}";
  }

  // Token handling: with RequireAuth, /v2/ requests need "Bearer " + the
  // current token; the token endpoint hands it out.
  void RequireAuth(bool on) {
    std::lock_guard lock(mu_);
    requireAuth_ = on;
  }
  // Tokens the endpoint hands out that the registry refuses.
  void HandOutBadTokens(bool on) {
    std::lock_guard lock(mu_);
    badTokens_ = on;
  }
  void SetChallenge(std::string challenge) {
    std::lock_guard lock(mu_);
    challenge_ = std::move(challenge);
  }
  std::string DefaultChallenge() const {
    return "Bearer realm=\"" + scheme_ + "://" + Host() +
           "/token\",service=\"fake registry\","
           "scope=\"repository:test/img:pull,push\"";
  }
  // Redirects blob requests to another server.
  void RedirectBlobsTo(std::string base) {
    std::lock_guard lock(mu_);
    blobRedirect_ = std::move(base);
  }
  // Called before a blob is served, outside the registry's lock.
  void OnBlob(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onBlob_ = std::move(hook);
  }

  // The next request of digest is answered with body (whatever is served
  // under it otherwise) and the connection dropped after cut of its bytes.
  void CutNextBlob(const std::string& digest, std::string body, size_t cut) {
    std::lock_guard lock(mu_);
    cuts_[digest].push_back({std::move(body), cut});
  }

  // "TARGET AUTHORIZATION" per request.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
  }

 private:
  bool handle(const ServerRequest& r, Conn& c) {
    std::unique_lock lock(mu_);
    log_.push_back(r.Target + " " + r.Header.Get("Authorization"));
    if (r.Target.starts_with("/token")) {
      lastQuery_ = r.Target;
      std::string tok = badTokens_ ? "bad" : token_;
      return c.Write(Reply("200 OK", "{\"token\":\"" + tok + "\"}", {"Content-Type: application/json"}));
    }
    std::string_view t = r.Target;
    if (!t.starts_with("/v2/")) return c.Write(Reply("404 Not Found", ""));
    t.remove_prefix(4);
    if (requireAuth_ && r.Header.Get("Authorization") != "Bearer " + token_) {
      std::string ch = challenge_.empty() ? DefaultChallenge() : challenge_;
      if (ch == "-") return c.Write(Reply("401 Unauthorized", "no challenge\n"));
      return c.Write(Reply("401 Unauthorized", "  {\"errors\":[{\"code\":\"UNAUTHORIZED\"}]}\n",
                           {"WWW-Authenticate: " + ch}));
    }
    if (size_t at = t.find("/manifests/"); at != std::string_view::npos) {
      std::string key = std::string(t.substr(0, at)) + "@" + std::string(t.substr(at + 11));
      auto it = manifests_.find(key);
      if (it == manifests_.end()) return c.Write(Reply("404 Not Found", "manifest unknown"));
      return c.Write(Reply("200 OK", it->second.Body, {"Content-Type: " + it->second.ContentType}));
    }
    if (size_t at = t.find("/blobs/"); at != std::string_view::npos) {
      std::string digest(t.substr(at + 7));
      if (!blobRedirect_.empty()) {
        return c.Write(Reply("307 Temporary Redirect", "", {"Location: " + blobRedirect_ + "/" + digest}));
      }
      if (auto cut = cuts_.find(digest); cut != cuts_.end() && !cut->second.empty()) {
        auto [body, n] = std::move(cut->second.front());
        cut->second.erase(cut->second.begin());
        lock.unlock();
        std::string whole = Reply("200 OK", body, {"Content-Type: application/octet-stream"});
        (void)c.Write(std::string_view(whole).substr(0, whole.size() - body.size() + n));
        return false;
      }
      auto it = blobs_.find(digest);
      if (it == blobs_.end()) return c.Write(Reply("404 Not Found", "blob unknown"));
      std::string body = it->second;
      std::function<void()> hook = onBlob_;
      lock.unlock();
      if (hook) hook();
      return c.Write(Reply("200 OK", body, {"Content-Type: application/octet-stream"}));
    }
    return c.Write(Reply("404 Not Found", ""));
  }

  std::string scheme_;
  std::mutex mu_;
  std::map<std::string, Doc> manifests_;
  std::map<std::string, std::string> blobs_;
  bool requireAuth_ = false;
  bool badTokens_ = false;
  std::string token_ = "good-token";
  std::string challenge_;
  std::string blobRedirect_;
  std::string lastQuery_;
  std::function<void()> onBlob_;
  std::map<std::string, std::vector<std::pair<std::string, size_t>>> cuts_;
  std::vector<std::string> log_;
  Server server_;  // last: stops before the tables go
};

}  // namespace oci::testing
