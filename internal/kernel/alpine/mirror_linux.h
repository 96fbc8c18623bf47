// The test mirror: a package mirror laid out as Alpine's, built by
// tests/kernel/make_mirror.py from Debian's cloud kernel package (cached
// between runs) and served on loopback by tests/kernel/serve.py, which logs
// requests and injects faults. Started once for the test program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/fixture_process_linux.h"
#include "internal/base/json.h"
#include "internal/httpclient/httpclient.h"
#include "internal/kernel/alpine/test_util.h"

namespace alpine {

class Mirror {
 public:
  static Mirror& Get() {
    static Mirror* m = new Mirror();
    return *m;
  }

  // The mirror base URL of one tree ("good", "badarch", ...).
  std::string base(std::string_view tree) const { return base_ + "/" + std::string(tree); }
  // The request path of a file in a tree's x86_64 directory.
  static std::string path(std::string_view tree, std::string_view file) {
    return "/" + std::string(tree) + "/latest-stable/main/x86_64/" + std::string(file);
  }
  std::shared_ptr<httpclient::Client> http() const { return http_; }
  const base::json::Value& expect() const { return expect_; }
  std::string expectText(std::string_view key) const { return expect_.find(key)->text; }
  int64_t expectInt(std::string_view key) const { return std::stoll(expect_.find(key)->text); }
  // A file of Debian's package, by its path there.
  std::string debianFile(std::string_view rel) const {
    return expectText("debian_root") + "/" + std::string(rel);
  }

  void fault(std::string_view path, std::string_view kind, std::string_view delay = "") {
    control("/_ctl/fault?path=" + std::string(path) + "&kind=" + std::string(kind) +
            (delay.empty() ? "" : "&delay=" + std::string(delay)));
  }
  void reset() { control("/_ctl/reset"); }

  struct Logged {
    std::string path;  // percent-decoded
    std::string raw;   // as the request line had it
  };
  std::vector<Logged> requests() {
    std::string body = control("/_ctl/log");
    std::vector<Logged> out;
    size_t i = 0;
    while (i < body.size()) {
      size_t j = body.find('\n', i);
      if (j == std::string::npos) j = body.size();
      base::Result<base::json::Value> v = base::json::Parse(body.substr(i, j - i));
      if (v) out.push_back({v->find("path")->text, v->find("raw")->text});
      i = j + 1;
    }
    return out;
  }
  std::vector<std::string> requestPaths() {
    std::vector<std::string> out;
    for (const Logged& l : requests()) out.push_back(l.path);
    return out;
  }

 private:
  Mirror() {
    const std::string fixture = KERNEL_FIXTURE_DIR;
    std::string cache;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
      cache = x;
    } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
      cache = std::string(h) + "/.cache";
    } else {
      cache = "/tmp";
    }
    cache += "/qzvm-test/kernel";
    const std::string cmd = "python3 '" + fixture + "/make_mirror.py' '" + cache + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) std::abort();
    std::string dir;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) dir += buf;
    if (::pclose(p) != 0 || dir.empty()) {
      std::fprintf(stderr, "make_mirror.py failed\n");
      std::abort();
    }
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    base::Result<base::json::Value> e = base::json::Parse(textOf(readBytes(dir + "/expect.json")));
    if (!e) std::abort();
    expect_ = std::move(*e);

    auto server = base::testing::FixtureProcess::Start({"python3", fixture + "/serve.py", dir + "/trees"}, {});
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().message().c_str());
      std::abort();
    }
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + server_->HelloText("port");
    http_ = httpclient::NewClient(httpclient::Options{});
    std::atexit([] { Get().stop(); });
  }

  void stop() { server_.reset(); }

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

  std::string base_;
  std::unique_ptr<base::testing::FixtureProcess> server_;
  base::json::Value expect_;
  std::shared_ptr<httpclient::Client> http_;
};

}  // namespace alpine
