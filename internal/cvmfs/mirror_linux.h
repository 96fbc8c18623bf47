// The test mirror: repositories written by tests/cvmfs/make_repo.py, served
// on loopback by tests/cvmfs/serve.py, which logs requests and injects faults.
// Started once for the test program on first use.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/cvmfs/test_util.h"
#include "internal/httpclient/httpclient.h"
#include "tests/fixture_mirror_linux.h"

namespace cvmfs {

class Mirror {
 public:
  static Mirror& Get() {
    static Mirror* m = new Mirror();
    return *m;
  }

  // http://127.0.0.1:PORT
  const std::string& base() const { return mirror_->base(); }
  std::string target(std::string_view repo, std::string_view path) const {
    return base() + "/cvmfs/" + std::string(repo) + std::string(path);
  }
  // The mirror's copy of a file below cvmfs/.
  std::string file(std::string_view rel) const { return dir_ + "/cvmfs" + std::string(rel); }
  std::shared_ptr<httpclient::Client> http() const { return mirror_->http(); }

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
    mirror_->control("/_ctl/fault?path=" + escape(path) + "&kind=" + std::string(kind) +
                     "&count=" + std::to_string(count) + std::string(extra));
  }
  // Lets every request a "hold" fault keeps go on.
  void release() { mirror_->control("/_ctl/release"); }
  void reset() { mirror_->reset(); }
  // The paths requested since the last reset, in order.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const base::json::Value& v : mirror_->log()) out.push_back(v.find("path")->text);
    return out;
  }

 private:
  Mirror() {
    const std::string fixture = CVMFS_FIXTURE_DIR;
    const std::string gen = "python3 '" + fixture + "/make_repo.py' '" + dir_ + "'";
    if (std::system(gen.c_str()) != 0) {
      std::fprintf(stderr, "make_repo.py failed\n");
      std::abort();
    }
    base::Result<base::json::Value> e = base::json::Parse(readText(dir_ + "/expect.json"));
    if (!e) std::abort();
    expect_ = std::move(*e);

    mirror_ = std::make_unique<testfixture::FixtureMirror>(
        std::vector<std::string>{"python3", fixture + "/serve.py", dir_});
    std::atexit([] { Get().stop(); });
  }

  void stop() {
    mirror_.reset();
    tmp_.reset();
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

  std::unique_ptr<base::testing::TempDir> tmp_ = std::make_unique<base::testing::TempDir>();
  const std::string dir_ = tmp_->path();
  std::unique_ptr<testfixture::FixtureMirror> mirror_;
  base::json::Value expect_;
};

}  // namespace cvmfs
