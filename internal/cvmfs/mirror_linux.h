// The test mirror: repositories written by tests/cvmfs/make_repo.py, served
// on loopback by tests/cvmfs/serve.py, which logs requests and injects faults.
// Started once for the test program on first use.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/fixture_process_linux.h"
#include "internal/base/json.h"
#include "internal/cvmfs/test_util.h"
#include "internal/httpclient/httpclient.h"

namespace cvmfs {

class Mirror {
 public:
  static Mirror& Get() {
    static Mirror* m = new Mirror();
    return *m;
  }

  // http://127.0.0.1:PORT
  const std::string& base() const { return base_; }
  std::string target(std::string_view repo, std::string_view path) const {
    return base_ + "/cvmfs/" + std::string(repo) + std::string(path);
  }
  // The mirror's copy of a file below cvmfs/.
  std::string file(std::string_view rel) const { return dir_ + "/cvmfs" + std::string(rel); }
  std::shared_ptr<httpclient::Client> http() const { return http_; }

  // The description make_repo.py wrote for repo.
  const base::json::Value& expect(std::string_view repo) const {
    const base::json::Value* v = expect_.find(repo);
    if (v == nullptr) std::abort();
    return *v;
  }
  // The node of path in repo's description.
  const base::json::Value* node(std::string_view repo, std::string_view path) const {
    for (const base::json::Value& n : expect(repo).find("nodes")->items) {
      if (n.find("path")->text == path) return &n;
    }
    return nullptr;
  }

  void fault(std::string_view path, std::string_view kind, int count = -1,
             std::string_view extra = "") {
    control("/_ctl/fault?path=" + escape(path) + "&kind=" + std::string(kind) +
            "&count=" + std::to_string(count) + std::string(extra));
  }
  void reset() { control("/_ctl/reset"); }
  // The paths requested since the last reset, in order.
  std::vector<std::string> requests() {
    std::string body = control("/_ctl/log");
    std::vector<std::string> out;
    size_t i = 0;
    while (i < body.size()) {
      size_t j = body.find('\n', i);
      if (j == std::string::npos) j = body.size();
      base::Result<base::json::Value> v = base::json::Parse(body.substr(i, j - i));
      if (v) out.push_back(v->find("path")->text);
      i = j + 1;
    }
    return out;
  }

 private:
  Mirror() {
    char tmpl[] = "/tmp/cvmfs-mirror-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    const std::string fixture = CVMFS_FIXTURE_DIR;
    const std::string gen = "python3 '" + fixture + "/make_repo.py' '" + dir_ + "'";
    if (std::system(gen.c_str()) != 0) {
      std::fprintf(stderr, "make_repo.py failed\n");
      std::abort();
    }
    base::Result<base::json::Value> e = base::json::Parse(readText(dir_ + "/expect.json"));
    if (!e) std::abort();
    expect_ = std::move(*e);

    auto server = base::testing::FixtureProcess::Start({"python3", fixture + "/serve.py", dir_}, {});
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().message().c_str());
      std::abort();
    }
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + server_->HelloText("port");
    http_ = httpclient::NewClient(httpclient::Options{});
    std::atexit([] { Get().stop(); });
  }

  void stop() {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == ' ') {
        out += "%20";
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string control(const std::string& path) {
    base::Result<httpclient::Response> r = http_->Get(base::Context::Background(), base_ + path);
    if (!r || r->StatusCode != 200) std::abort();
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      base::Result<size_t> n = r->Body->Read(buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
  }

  std::string dir_;
  std::string base_;
  std::unique_ptr<base::testing::FixtureProcess> server_;
  base::json::Value expect_;
  std::shared_ptr<httpclient::Client> http_;
};

}  // namespace cvmfs
