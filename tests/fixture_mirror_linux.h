// A loopback file mirror built on tests/fixture_http.py, as the tests that
// read from one drive it: the serving script started once, and its control
// requests (faults, the request log, reset). Header-only, Linux only. A
// fixture that fails aborts the test program: no test could run without it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/fixture_process_linux.h"
#include "internal/base/json.h"
#include "internal/httpclient/httpclient.h"

namespace testfixture {

class FixtureMirror {
 public:
  // Runs argv, a script that serves through fixture_http.serve.
  explicit FixtureMirror(const std::vector<std::string>& argv) {
    auto server = base::testing::FixtureProcess::Start(argv, {});
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().message().c_str());
      std::abort();
    }
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + server_->HelloText("port");
  }

  // http://127.0.0.1:PORT
  const std::string& base() const { return base_; }
  std::shared_ptr<httpclient::Client> http() const { return http_; }

  // The body of the control request path ("/_ctl/...").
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

  void reset() { control("/_ctl/reset"); }

  // The requests logged since the last reset, in order.
  std::vector<base::json::Value> log() {
    std::string body = control("/_ctl/log");
    std::vector<base::json::Value> out;
    size_t i = 0;
    while (i < body.size()) {
      size_t j = body.find('\n', i);
      if (j == std::string::npos) j = body.size();
      base::Result<base::json::Value> v = base::json::Parse(body.substr(i, j - i));
      if (v) out.push_back(std::move(*v));
      i = j + 1;
    }
    return out;
  }

 private:
  std::unique_ptr<base::testing::FixtureProcess> server_;
  std::string base_;
  std::shared_ptr<httpclient::Client> http_ = httpclient::NewClient(httpclient::Options{});
};

}  // namespace testfixture
