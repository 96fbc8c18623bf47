// Pulls one image into a store: oci-pull --root DIR [--ca FILE] REFERENCE NAME.
// Prints each progress event as a JSON line and the time the pull took.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/json.h"
#include "internal/oci/store.h"

int main(int argc, char** argv) {
  std::string root, ca;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option is taken only when a value follows it. A trailing "--root" lands in args like any
    // other word, so root stays empty and the usage message follows.
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--ca" && i + 1 < argc) {
      ca = argv[++i];
    } else {
      args.push_back(a);
    }
  }
  if (root.empty() || args.size() != 2) {
    std::fprintf(stderr, "usage: oci-pull --root DIR [--ca FILE] REFERENCE NAME\n");
    return 2;
  }
  httpclient::Options o = httpclient::DefaultOptions();
  o.CABundle = ca;
  oci::Store store(root, httpclient::NewClient(o));
  oci::PullOptions opts;
  // Progress goes to stdout. An event that cannot be encoded is skipped and does not stop the
  // pull.
  opts.Report = [](client::ProgressEvent ev) {
    base::Result<std::string> line = base::json::Marshal(ev);
    if (line) std::printf("%s\n", line->c_str());
  };
  auto start = std::chrono::steady_clock::now();
  // Pull takes the name before the reference, the reverse of the command line, so args[1] comes
  // first.
  base::Result<client::ImageState> st = store.Pull({}, args[1], args[0], opts);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    std::fprintf(stderr, "oci-pull: %s\n", st.error().message().c_str());
    return 1;
  }
  base::Result<std::string> line = base::json::Marshal(*st);
  if (line) std::printf("%s\n", line->c_str());
  // The timing goes to stderr, so stdout carries nothing but JSON lines.
  std::fprintf(stderr, "pulled %s as %s in %.3fs\n", args[0].c_str(), args[1].c_str(), secs);
  return 0;
}
