// A real image registry on loopback for tests: the distribution registry
// (Debian's docker-registry) with TLS from a throw-away CA and token auth
// against our token service, its blob GETs redirected (307) to a second
// loopback host that logs any Authorization header it sees, and images made
// with umoci and pushed with skopeo. tests/registry/fixture.py does the work;
// this header starts it once per test program, reads the JSON line it
// prints, and stops it at exit. Linux only.
//
// Use:
//   const registryfixture::Fixture* fx = registryfixture::Get();
//   if (fx == nullptr) return;  // Get marked the test skipped or failed
//
// Image roles (each pushed as tag v1 of the repository named; Images holds
// the reference "127.0.0.1:PORT/REPOSITORY:v1"):
//   "oci"     test/oci     OCI manifest, three gzip layers: crafted PAX and GNU
//                          tars (whiteouts, an opaque directory, hard links,
//                          symbolic links absolute, relative and dangling,
//                          setuid, uid/gid other than 0, long and UTF-8 names,
//                          a directory replaced by a file, files rewritten in
//                          a later layer, parents without entries) and one
//                          layer made by umoci insert; Env, Entrypoint
//                          ["/bin/tool"], Cmd ["--flag", "x y"], WorkingDir
//                          "/data", User "1000:1000", two Labels, amd64
//   "docker"  test/docker  the same image as Docker v2 schema 2
//   "plain"   test/plain   the same image; layer 1 stored as plain tar under
//                          the plain tar media type, layer 2 gzip bytes under
//                          the plain tar media type, layer 3 gzip
//   "index"   test/index   OCI index: linux/arm64 first, then linux/amd64
//                          (each one layer with /etc/arch and /bin/only-ARCH)
//   "list"    test/list    the same pair as a Docker manifest list
// UnpackedDir(role) is `umoci unpack` of the role's image (of its amd64
// manifest for "index" and "list"): the tree a correct pull must index.
//
// Faults (each call affects this test program's fixture only; Reset undoes
// all of them and empties the logs):
//   CorruptBlob(d)       the blob host flips one byte of blob d's body
//   FailBlob(d, status)  the blob host answers that status for blob d
//   StallBlob(d, secs)   the blob host sends half of blob d, then nothing
//   TamperManifest(d)    the registry serves manifest d with an annotation
//                        added, so its bytes no longer hash to d (d is a
//                        platform manifest of "index" or "list", or any other)
//   SetTokenMode(m)      the token service's next answers: "ok" (grants the
//                        scope), "insufficient" (a valid token without access:
//                        the registry answers 401 again), "status" (answers
//                        the given status with body "token service failure"),
//                        "empty" (answers {}), "access_token" (the token in
//                        access_token only)
// A count limits a fault to that many requests; -1 is every request.
//
// Logs: RegistryRequests() is the registry's access log (one entry per
// request to https://Registry, complete up to the call); BlobHostRequests()
// and TokenRequests() are what the blob host and the token service saw.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fixture_process_linux.h"
#include "internal/base/json.h"

#ifndef QZVM_REGISTRY_FIXTURE_DIR
#define QZVM_REGISTRY_FIXTURE_DIR ""
#endif

namespace registryfixture {

struct Image {
  std::string Reference;   // "127.0.0.1:PORT/test/oci:v1"
  std::string Repository;  // "test/oci"
  std::string Digest;      // what the tag names: manifest, index or list
  // The image a pull for linux/amd64 ends with.
  std::string Config;
  std::vector<std::string> Layers;  // in application order
  // Architecture -> platform manifest digest; only for "index" and "list".
  std::map<std::string, std::string> Platforms;
  std::string Unpacked;
};

struct RegistryRequest {
  std::string Method;
  std::string URI;  // "/v2/test/oci/manifests/v1"
  int Status = 0;
};

struct BlobHostRequest {
  std::string Method;
  std::string Path;           // the storage path the registry redirected to
  std::string Digest;         // the blob's digest, from that path
  std::string Authorization;  // "" when the request carried none
  std::string Fault;          // the fault applied, "" for none
};

struct TokenRequest {
  std::string Query;  // the raw query string
  std::string Service;
  std::vector<std::string> Scopes;
  std::string Authorization;
  std::string Mode;  // the token mode that answered
};

struct Fixture {
  std::string Registry;  // "127.0.0.1:PORT": https, token auth
  std::string BlobHost;  // "127.0.0.2:PORT": https, where blob GETs are redirected
  std::string TokenURL;  // the realm: "https://127.0.0.1:PORT/token"
  std::string Service;   // the service the registry's challenges name
  std::string CABundle;  // PEM of the test CA; every server's certificate chains to it
  std::string RegistryLog, TokenLog, BlobHostLog;  // the raw log files
  std::map<std::string, std::string> Images;       // role -> reference
  std::map<std::string, Image> Details;            // role -> everything about it
  std::string Control;                             // "http://127.0.0.1:PORT"

  std::string UnpackedDir(const std::string& role) const {
    auto it = Details.find(role);
    return it == Details.end() ? std::string() : it->second.Unpacked;
  }

  void Reset() const { control("/reset"); }
  void CorruptBlob(const std::string& digest, int count = -1) const {
    control("/blob-fault?kind=corrupt&digest=" + digest + "&count=" + std::to_string(count));
  }
  void FailBlob(const std::string& digest, int status, int count = -1) const {
    control("/blob-fault?kind=status&digest=" + digest + "&code=" + std::to_string(status) +
            "&count=" + std::to_string(count));
  }
  void StallBlob(const std::string& digest, int seconds, int count = -1) const {
    control("/blob-fault?kind=stall&digest=" + digest + "&code=" + std::to_string(seconds) +
            "&count=" + std::to_string(count));
  }
  void TamperManifest(const std::string& digest) const { control("/tamper?digest=" + digest); }
  void SetTokenMode(const std::string& mode, int count = -1, int status = 500) const {
    control("/token-mode?mode=" + mode + "&code=" + std::to_string(status) +
            "&count=" + std::to_string(count));
  }

  std::vector<RegistryRequest> RegistryRequests() const {
    std::vector<RegistryRequest> out;
    for (const base::json::Value& v : jsonLines(control("/registry-requests"))) {
      out.push_back({text(v, "method"), text(v, "uri"), std::atoi(text(v, "status").c_str())});
    }
    return out;
  }
  std::vector<BlobHostRequest> BlobHostRequests() const {
    std::vector<BlobHostRequest> out;
    for (const base::json::Value& v : jsonLines(readFile(BlobHostLog))) {
      out.push_back({text(v, "method"), text(v, "path"), text(v, "digest"), text(v, "authorization"),
                     text(v, "fault")});
    }
    return out;
  }
  std::vector<TokenRequest> TokenRequests() const {
    std::vector<TokenRequest> out;
    for (const base::json::Value& v : jsonLines(readFile(TokenLog))) {
      TokenRequest r{text(v, "query"), text(v, "service"), {}, text(v, "authorization"),
                     text(v, "mode")};
      if (const base::json::Value* s = v.find("scope")) {
        for (const base::json::Value& one : s->items) r.Scopes.push_back(one.text);
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  // The body of a control request; a failed one fails the current test.
  std::string control(const std::string& path) const {
    int status = 0;
    std::string body;
    if (!httpGet(Control, path, &status, &body) || status != 200) {
      ADD_FAILURE() << "registry fixture control " << path << ": " << status << " " << body;
    }
    return body;
  }

  static std::string text(const base::json::Value& v, std::string_view key) {
    const base::json::Value* f = v.find(key);
    return f == nullptr ? std::string() : f->text;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::vector<base::json::Value> jsonLines(const std::string& body) {
    std::vector<base::json::Value> out;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      base::Result<base::json::Value> v = base::json::Parse(line);
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }

  // A plain HTTP/1.0 GET of base ("http://127.0.0.1:PORT") + path.
  static bool httpGet(const std::string& base, const std::string& path, int* status, std::string* body) {
    const std::string prefix = "http://127.0.0.1:";
    if (base.rfind(prefix, 0) != 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(base.c_str() + prefix.size())));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::string reply;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
      const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    }
    char buf[8192];
    ssize_t n;
    while (ok && (n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t sp = reply.find(' ');
    size_t end = reply.find("\r\n\r\n");
    if (!ok || sp == std::string::npos || end == std::string::npos) return false;
    *status = std::atoi(reply.c_str() + sp + 1);
    *body = reply.substr(end + 4);
    return true;
  }
};

namespace detail {

struct Runner {
  Fixture fx;
  std::string skip;  // set: the fixture cannot run here, and why
  std::string fail;  // set: it should have run and did not
  std::unique_ptr<base::testing::FixtureProcess> proc;

  static std::string scriptDir() {
    std::string dir = QZVM_REGISTRY_FIXTURE_DIR;
    if (!dir.empty()) return dir;
    std::string file = __FILE__;
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
  }

  void start() {
    const std::string script = scriptDir() + "/fixture.py";
    // Debian's interpreter has the packages the setup script installs.
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    if (::access(script.c_str(), R_OK) != 0) {
      fail = "no " + script;
      return;
    }
    // The fixture stops its registry and removes its directory on end of input.
    auto started = base::testing::FixtureProcess::Start(
        {python, script}, {.startTimeout = std::chrono::minutes(3), .stopGrace = std::chrono::seconds(10)});
    if (!started) {
      fail = started.error().message();
      return;
    }
    proc = std::move(*started);
    const base::json::Value* v = &proc->Hello();
    if (const base::json::Value* s = v->find("skip")) {
      skip = s->text;
      return;
    }
    using F = Fixture;
    fx.Registry = F::text(*v, "registry");
    fx.BlobHost = F::text(*v, "blob_host");
    fx.TokenURL = F::text(*v, "token_url");
    fx.Service = F::text(*v, "service");
    fx.CABundle = F::text(*v, "ca_bundle");
    fx.RegistryLog = F::text(*v, "registry_log");
    fx.TokenLog = F::text(*v, "token_log");
    fx.BlobHostLog = F::text(*v, "blob_host_log");
    fx.Control = F::text(*v, "control");
    if (const base::json::Value* images = v->find("images")) {
      for (const base::json::Member& m : images->members) {
        const base::json::Value& r = m.second;
        Image img;
        img.Reference = F::text(r, "ref");
        img.Repository = img.Reference.substr(fx.Registry.size() + 1);
        img.Repository = img.Repository.substr(0, img.Repository.rfind(':'));
        img.Digest = F::text(r, "digest");
        img.Config = F::text(r, "config");
        img.Unpacked = F::text(r, "unpacked");
        if (const base::json::Value* l = r.find("layers")) {
          for (const base::json::Value& d : l->items) img.Layers.push_back(d.text);
        }
        if (const base::json::Value* p = r.find("platforms")) {
          for (const base::json::Member& e : p->members) img.Platforms[e.first] = e.second.text;
        }
        fx.Images[m.first] = img.Reference;
        fx.Details[m.first] = std::move(img);
      }
    }
  }

  void stop() { proc.reset(); }

  static Runner& get() {
    static Runner* r = [] {
      auto* r = new Runner();
      r->start();
      std::atexit([] { get().stop(); });
      return r;
    }();
    return *r;
  }
};

}  // namespace detail

// The fixture, started on first use. When it cannot run here (a peer
// program is missing) the current test is marked skipped, and when it failed
// to start the test fails; either way the result is nullptr and the caller
// returns at once.
inline const Fixture* Get() {
  detail::Runner& r = detail::Runner::get();
  if (!r.skip.empty()) {
    [&] { GTEST_SKIP() << "registry fixture: " << r.skip; }();
    return nullptr;
  }
  if (!r.fail.empty()) {
    [&] { GTEST_FAIL() << "registry fixture: " << r.fail; }();
    return nullptr;
  }
  return &r.fx;
}

}  // namespace registryfixture
