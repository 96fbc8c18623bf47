// The test mirror: a package mirror laid out as Alpine's, built by
// tests/kernel/make_mirror.py from Debian's cloud kernel package (cached
// between runs) and served on loopback by tests/kernel/serve.py, which logs
// requests and injects faults. Started once for the test program, which from
// then on trusts the mirror's own signing key (and only it) through the
// setting VELK_KERNEL_KEYS_DIR.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/httpclient/httpclient.h"
#include "internal/kernel/alpine/test_util.h"
#include "tests/fixture_mirror_linux.h"

namespace alpine {

class Mirror {
 public:
  static Mirror& Get() {
    static Mirror* m = new Mirror();
    return *m;
  }

  // The mirror base URL of one tree ("good", "badarch", ...).
  std::string base(std::string_view tree) const { return mirror_->base() + "/" + std::string(tree); }
  // The host path of a file in a tree's x86_64 directory.
  std::string file(std::string_view tree, std::string_view name) const { return dir_ + "/trees" + path(tree, name); }
  // The request path of a file in a tree's x86_64 directory.
  static std::string path(std::string_view tree, std::string_view file) {
    return "/" + std::string(tree) + "/latest-stable/main/x86_64/" + std::string(file);
  }
  std::shared_ptr<httpclient::Client> http() const { return mirror_->http(); }
  const base::json::Value& expect() const { return expect_; }
  std::string expectText(std::string_view key) const { return expect_.find(key)->text; }
  int64_t expectInt(std::string_view key) const { return std::stoll(expect_.find(key)->text); }
  // A file of Debian's package, by its path there.
  std::string debianFile(std::string_view rel) const {
    return expectText("debian_root") + "/" + std::string(rel);
  }

  void fault(std::string_view path, std::string_view kind, std::string_view delay = "") {
    mirror_->control("/_ctl/fault?path=" + std::string(path) + "&kind=" + std::string(kind) +
                     (delay.empty() ? "" : "&delay=" + std::string(delay)));
  }
  void reset() { mirror_->reset(); }

  struct Logged {
    std::string path;  // percent-decoded
    std::string raw;   // as the request line had it
  };
  std::vector<Logged> requests() {
    std::vector<Logged> out;
    for (const base::json::Value& v : mirror_->log()) out.push_back({v.find("path")->text, v.find("raw")->text});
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
    dir_ = dir;
    base::Result<base::json::Value> e = base::json::Parse(textOf(readBytes(dir + "/expect.json")));
    if (!e) std::abort();
    expect_ = std::move(*e);
    ::setenv("VELK_KERNEL_KEYS_DIR", expectText("keys_dir").c_str(), 1);

    mirror_ = std::make_unique<testfixture::FixtureMirror>(
        std::vector<std::string>{"python3", fixture + "/serve.py", dir + "/trees"});
    std::atexit([] { Get().stop(); });
  }

  void stop() { mirror_.reset(); }

  std::string dir_;
  std::unique_ptr<testfixture::FixtureMirror> mirror_;
  base::json::Value expect_;
};

}  // namespace alpine
