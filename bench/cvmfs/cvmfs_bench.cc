// Cold and warm reads from a loopback mirror: 2,000 small files and one
// 200 MiB chunked file, in MB/s and files/s, beside the rate at which zlib
// alone inflates the same objects from memory (the limit).
//
//   cvmfs_bench [--small-files N] [--big-mib N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/cvmfs_mirror_linux.h"
#include "internal/archive/inflate.h"
#include "internal/base/json.h"
#include "internal/cvmfs/cvmfs.h"

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cvmfs_bench: %s\n", what.c_str());
  std::exit(1);
}

using benchfixture::ReadText;

// The node of path in the description of the mirror's fixture.test.
const base::json::Value* node(const benchfixture::CVMFSMirror& m, std::string_view path) {
  for (const base::json::Value& n : m.expect.find("fixture.test")->find("nodes")->items) {
    if (n.find("path")->text == path) return &n;
  }
  return nullptr;
}

struct nullWriter final : cvmfs::Writer {
  base::Error Write(std::span<const uint8_t> d) override {
    n += d.size();
    return base::Error();
  }
  uint64_t n = 0;
};

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

void report(const char* what, size_t files, uint64_t bytes, clock_type::duration d,
            double limitFilesPerSec, double limitMBps) {
  double s = seconds(d);
  std::printf("%-34s %6zu files %9.1f MB %8.3f s %10.0f files/s %8.1f MB/s   (inflate limit %.0f "
              "files/s, %.1f MB/s)\n",
              what, files, bytes / 1e6, s, files / s, bytes / 1e6 / s, limitFilesPerSec, limitMBps);
}

// Inflates the mirror's copies of the objects in memory: what zlib alone
// manages on the same bytes.
void inflateLimit(const benchfixture::CVMFSMirror& m, const std::vector<std::string>& objects, double* filesPerSec,
                  double* mbps) {
  std::vector<std::string> compressed;
  for (const std::string& o : objects) compressed.push_back(ReadText(m.dir + "/cvmfs" + o));
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t bytes = 0;
  auto start = clock_type::now();
  for (const std::string& c : compressed) {
    archive::MemoryReader src(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(c.data()), c.size()));
    base::Result<archive::ZlibReader> z = archive::NewZlibReader(src);
    if (!z) die(z.error().message());
    for (;;) {
      base::Result<size_t> n = z->Read(buf);
      if (!n) die(n.error().message());
      if (*n == 0) break;
      bytes += *n;
    }
  }
  double s = seconds(clock_type::now() - start);
  *filesPerSec = compressed.size() / s;
  *mbps = bytes / 1e6 / s;
}

std::unique_ptr<cvmfs::Client> client(const std::string& cache) {
  auto c = cvmfs::NewClient();
  c->CacheDir = cache;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int smallFiles = 2000, bigMiB = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--small-files") {
      smallFiles = std::atoi(argv[i + 1]);
    } else if (a == "--big-mib") {
      bigMiB = std::atoi(argv[i + 1]);
    } else {
      die("usage: cvmfs_bench [--small-files N] [--big-mib N]");
    }
  }
  benchfixture::CVMFSMirror m("cvmfs_bench", "the repository",
                              "--only-fixture --small-files " + std::to_string(smallFiles) +
                                  " --big-mib " + std::to_string(bigMiB));
  const std::string repo = m.base + "/cvmfs/fixture.test";
  const std::string cacheSmall = m.dir + "/cache-small";
  const std::string cacheBig = m.dir + "/cache-big";

  std::vector<std::string> small, smallObjects;
  for (int i = 0; i < smallFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/many/f%05d", i);
    small.push_back(name);
    smallObjects.push_back(node(m, name)->find("objects")->items[0].text);
  }
  std::vector<std::string> bigObjects;
  for (const base::json::Value& o : node(m, "/big")->find("objects")->items) {
    bigObjects.push_back(o.text);
  }
  double smallLimitFiles, smallLimitMB, bigLimitFiles, bigLimitMB;
  inflateLimit(m, smallObjects, &smallLimitFiles, &smallLimitMB);
  inflateLimit(m, bigObjects, &bigLimitFiles, &bigLimitMB);

  auto readSmall = [&](cvmfs::Client& c, const char* what) {
    uint64_t bytes = 0;
    auto start = clock_type::now();
    for (const std::string& f : small) {
      base::Result<std::vector<uint8_t>> d = c.ReadFile(repo + f);
      if (!d) die(f + ": " + d.error().message());
      bytes += d->size();
    }
    report(what, small.size(), bytes, clock_type::now() - start, smallLimitFiles, smallLimitMB);
  };
  auto readBig = [&](cvmfs::Client& c, const char* what) {
    auto start = clock_type::now();
    base::Result<std::vector<uint8_t>> d = c.ReadFile(repo + "/big");
    if (!d) die("/big: " + d.error().message());
    report(what, 1, d->size(), clock_type::now() - start, bigLimitFiles, bigLimitMB);
  };

  {
    auto c = client(cacheSmall);
    readSmall(*c, "small, cold (empty cache)");
  }
  {
    auto c = client(cacheSmall);
    readSmall(*c, "small, warm (file cache)");
  }
  {
    std::filesystem::remove_all(cacheSmall + "/files");
    auto c = client(cacheSmall);
    readSmall(*c, "small, object cache only");
  }
  {
    auto c = client("");
    readSmall(*c, "small, no cache, catalogs cold");
    readSmall(*c, "small, no cache, catalogs loaded");
  }
  {
    auto c = client(cacheBig);
    readBig(*c, "big, cold (empty cache)");
  }
  {
    auto c = client(cacheBig);
    readBig(*c, "big, warm (file cache)");
  }
  {
    std::filesystem::remove_all(cacheBig + "/files");
    auto c = client(cacheBig);
    readBig(*c, "big, object cache only");
  }
  {
    auto c = client("");
    nullWriter w;
    auto start = clock_type::now();
    cvmfs::WriteResult r = c->WriteFileTo(repo + "/big", w);
    if (r.Err) die("/big: " + r.Err.message());
    report("big, streamed, no cache", 1, w.n, clock_type::now() - start, bigLimitFiles, bigLimitMB);
  }
  return 0;
}
