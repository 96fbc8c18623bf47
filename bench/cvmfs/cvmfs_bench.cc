// Reads from the generated repository served by nginx on loopback, as real
// mirrors serve it: 2,000 small files and one 200 MiB chunked file, each step
// beside its peer in the same round, rounds interleaved, then the range of
// every figure and ours divided by the peer:
//
//   small, cold          curl fetching the same objects (manifest, catalog,
//                        one object per file) over one kept-alive connection
//   small, no cache      the same curl figure: what the cold step costs
//                        beyond its cache entries and trace lines
//   small, object cache  our own warm file cache (goal: at most 2x its time)
//   big, cold            zlib alone inflating the same objects from memory,
//                        and our own inflater alone (ISA-L on Linux), and
//                        the memory a whole-file read with a file cache must
//                        fill: a new buffer of the file's size, then a new
//                        file written from it
//   nested catalogs,     six large catalogs that spend the memory for
//     walked cold        catalogs, then many small ones: curl fetching the
//                        manifest and every catalog; with the most
//                        descriptors the walk held, and the peak resident
//                        memory it added
//
//   cvmfs_bench [--small-files N] [--big-mib N] [--nested-catalogs N] [--rounds N] [--marks]
//
// --marks prints each step's start and end on the monotonic clock, as
// "mark STEP FROM,TO", for perf record -k CLOCK_MONOTONIC and then
// perf report --time FROM,TO: one profile per step.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/archive/inflate.h"
#include "internal/base/fixture_process_linux.h"
#include "internal/base/json.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/cvmfs/inflate.h"

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cvmfs_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

bool printMarks = false;

// Times f, printing its mark when asked.
template <typename F>
double timedStep(const char* step, F&& f) {
  auto start = clock_type::now();
  f();
  auto end = clock_type::now();
  if (printMarks) {
    std::fprintf(stderr, "mark %s %.6f,%.6f\n", step, seconds(start.time_since_epoch()),
                 seconds(end.time_since_epoch()));
  }
  return seconds(end - start);
}

// The generated repository behind nginx, removed at the end.
class mirror {
 public:
  mirror(int smallFiles, int bigMiB, int nestedCatalogs) {
    char tmpl[] = "/tmp/cvmfs-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    dir = tmpl;
    const std::string fixture = CVMFS_FIXTURE_DIR;
    std::fprintf(stderr, "generating the repository in %s ...\n", dir.c_str());
    const std::string gen = "python3 '" + fixture + "/make_repo.py' --only-fixture --small-files " +
                            std::to_string(smallFiles) + " --big-mib " + std::to_string(bigMiB) +
                            " --nested-catalogs " + std::to_string(nestedCatalogs) +
                            " --large-catalogs 6 '" + dir + "'";
    if (std::system(gen.c_str()) != 0) die("make_repo.py failed");
    base::Result<base::json::Value> e = base::json::Parse(readText(dir + "/expect.json"));
    if (!e) die("expect.json: " + e.error().message());
    expect = std::move(*e);
    base::testing::FixtureProcess::Options o;
    o.stopGrace = std::chrono::seconds(5);
    auto server = base::testing::FixtureProcess::Start(
        {"bash", std::string(CVMFS_BENCH_DIR) + "/nginx_mirror.sh", dir}, o);
    if (!server) die(server.error().message());
    server_ = std::move(*server);
    root = "http://127.0.0.1:" + server_->HelloText("port") + "/cvmfs";
    base = root + "/fixture.test";
  }
  ~mirror() {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  const base::json::Value* node(std::string_view path) const {
    for (const base::json::Value& n : expect.find("fixture.test")->find("nodes")->items) {
      if (n.find("path")->text == path) return &n;
    }
    return nullptr;
  }
  // The object paths below cvmfs/ of a file.
  std::vector<std::string> objects(std::string_view path) const {
    std::vector<std::string> out;
    for (const base::json::Value& o : node(path)->find("objects")->items) out.push_back(o.text);
    return out;
  }
  std::string rootCatalog() const {
    std::istringstream in(readText(dir + "/cvmfs/fixture.test/.cvmfspublished"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") break;
      if (line.size() > 2 && line[0] == 'C') {
        return "/fixture.test/data/" + line.substr(1, 2) + "/" + line.substr(3) + "C";
      }
    }
    die("manifest without a root catalog");
  }

  std::string dir;
  std::string root;  // http://127.0.0.1:PORT/cvmfs
  std::string base;  // the repository's target
  base::json::Value expect;

 private:
  std::unique_ptr<base::testing::FixtureProcess> server_;
};

struct nullWriter final : cvmfs::Writer {
  base::Error Write(std::span<const uint8_t> d) override {
    n += d.size();
    return base::Error();
  }
  uint64_t n = 0;
};

// The curl program fetching urls in order over one connection; its time.
double curlFetch(const std::string& configPath, const std::vector<std::string>& urls) {
  {
    std::ofstream cfg(configPath);
    for (const std::string& u : urls) cfg << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
  }
  std::vector<std::string> args{"curl", "--silent", "--show-error", "--fail", "--config",
                                configPath};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Spawned rather than forked: a fork would make our next reads pay for
  // copying the pages it shared.
  auto start = clock_type::now();
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
      ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    die("curl failed");
  }
  return seconds(clock_type::now() - start);
}

// zlib alone, or our own inflater, inflating the mirror's copies of the
// objects in memory.
double inflateTime(const mirror& m, const std::vector<std::string>& objects, bool ours,
                   uint64_t* bytes) {
  std::vector<std::string> compressed;
  for (const std::string& o : objects) compressed.push_back(readText(m.dir + "/cvmfs" + o));
  std::vector<uint8_t> buf(256 * 1024);
  *bytes = 0;
  auto start = clock_type::now();
  for (const std::string& c : compressed) {
    archive::MemoryReader src(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(c.data()), c.size()));
    std::unique_ptr<archive::Reader> r;
    if (ours) {
      base::Result<std::unique_ptr<archive::Reader>> z = cvmfs::newObjectInflater(src);
      if (!z) die(z.error().message());
      r = std::move(*z);
    } else {
      base::Result<archive::ZlibReader> z = archive::NewZlibReader(src);
      if (!z) die(z.error().message());
      r = std::make_unique<archive::ZlibReader>(std::move(*z));
    }
    for (;;) {
      base::Result<size_t> n = r->Read(buf);
      if (!n) die(n.error().message());
      if (*n == 0) break;
      *bytes += *n;
    }
  }
  return seconds(clock_type::now() - start);
}

// Fills a new buffer of n bytes in 256 KiB pieces and writes it to a new
// file at path in one write, as a cold whole-file read stores its result.
double freshMemoryTime(uint64_t n, const std::string& path) {
  std::vector<uint8_t> piece(256 * 1024, 'x');
  auto start = clock_type::now();
  {
    std::vector<uint8_t> buf;
    buf.reserve(n);
    while (buf.size() < n) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(piece.size(), n - buf.size()));
      buf.insert(buf.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(k));
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (!out) die("write " + path);
  }
  double t = seconds(clock_type::now() - start);
  std::filesystem::remove(path);
  return t;
}

size_t openDescriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// The peak resident memory since the last reset, in bytes.
uint64_t peakResident() {
  std::istringstream status(readText("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) << 10;
  }
  return 0;
}

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::unique_ptr<cvmfs::Client> client(const std::string& cache) {
  auto c = cvmfs::NewClient();
  c->CacheDir = cache;
  return c;
}

struct span {
  double lo = 1e300, hi = 0;
  void add(double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

std::string rangeText(const span& s, const char* fmt) {
  char a[32], b[32];
  std::snprintf(a, sizeof a, fmt, s.lo);
  std::snprintf(b, sizeof b, fmt, s.hi);
  return std::string(a) == b ? a : std::string(a) + "-" + b;
}

}  // namespace

int main(int argc, char** argv) {
  int smallFiles = 2000, bigMiB = 200, nestedCatalogs = 3000, rounds = 3;
  constexpr const char* usage =
      "usage: cvmfs_bench [--small-files N] [--big-mib N] [--nested-catalogs N] [--rounds N] "
      "[--marks]";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--marks") {
      printMarks = true;
      continue;
    }
    if (i + 1 == argc) die(usage);
    const int n = std::atoi(argv[++i]);
    if (a == "--small-files") {
      smallFiles = n;
    } else if (a == "--big-mib") {
      bigMiB = n;
    } else if (a == "--nested-catalogs") {
      nestedCatalogs = n;
    } else if (a == "--rounds") {
      rounds = n;
    } else {
      die(usage);
    }
  }
  mirror m(smallFiles, bigMiB, nestedCatalogs);
  const std::string cacheSmall = m.dir + "/cache-small";
  const std::string cacheNested = m.dir + "/cache-nested";
  std::vector<std::string> nestedURLs{m.root + "/nested.test/.cvmfspublished"};
  for (const auto& [mount, c] : m.expect.find("nested.test")->find("catalogs")->members) {
    nestedURLs.push_back(m.root + c.find("url")->text);
  }
  const std::string cacheBig = m.dir + "/cache-big";
  const std::string curlConfig = m.dir + "/curl.cfg";

  std::vector<std::string> small;
  std::vector<std::string> smallURLs{m.base + "/.cvmfspublished", m.root + m.rootCatalog()};
  for (int i = 0; i < smallFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/many/f%05d", i);
    small.push_back(name);
    smallURLs.push_back(m.root + m.objects(name).at(0));
  }
  const std::vector<std::string> bigObjects = m.objects("/big");

  auto readSmall = [&](const char* step, cvmfs::Client& c) {
    return timedStep(step, [&] {
      for (const std::string& f : small) {
        base::Result<std::vector<uint8_t>> d = c.ReadFile(m.base + f);
        if (!d) die(f + ": " + d.error().message());
      }
    });
  };
  uint64_t bigBytes = 0;
  auto readBig = [&](cvmfs::Client& c) {
    return timedStep("big-cold", [&] {
      base::Result<std::vector<uint8_t>> d = c.ReadFile(m.base + "/big");
      if (!d) die("/big: " + d.error().message());
      bigBytes = d->size();
    });
  };

  struct row {
    const char* step;
    const char* peer;
    const char* goal;
    span ours, theirs, ratio;
  };
  row rows[] = {
      {"small files, cold", "curl, same objects", "<= 1.2", {}, {}, {}},
      {"small files, object cache only", "our warm file cache", "<= 2.0", {}, {}, {}},
      {"small files, no cache", "curl, same objects", "", {}, {}, {}},
      {"big chunked file, cold", "zlib inflate alone", "<= 1.43", {}, {}, {}},
      {"big chunked file, streamed, no cache", "zlib inflate alone", "", {}, {}, {}},
      {"big chunked file, cold", "our inflater alone", "", {}, {}, {}},
      {"big chunked file, streamed, no cache", "our inflater alone", "", {}, {}, {}},
      {"big chunked file, cold", "new buffer + file", "", {}, {}, {}},
      {"nested catalogs, walked cold", "curl, same catalogs", "", {}, {}, {}},
  };
  size_t walkDescriptors = 0;
  span walkGrowth;
  auto record = [](row& r, double ours, double theirs) {
    r.ours.add(ours);
    r.theirs.add(theirs);
    r.ratio.add(ours / theirs);
  };
  std::error_code ec;
  for (int round = 1; round <= rounds; ++round) {
    std::filesystem::remove_all(cacheSmall, ec);
    double curlSmall = curlFetch(curlConfig, smallURLs);
    double cold = readSmall("small-cold", *client(cacheSmall));
    double warm = readSmall("small-warm", *client(cacheSmall));
    std::filesystem::remove_all(cacheSmall + "/files", ec);
    double objects = readSmall("small-object-cache", *client(cacheSmall));
    double uncached = readSmall("small-no-cache", *client(""));
    record(rows[0], cold, curlSmall);
    record(rows[1], objects, warm);
    record(rows[2], uncached, curlSmall);

    std::filesystem::remove_all(cacheBig, ec);
    uint64_t inflated = 0;
    double inflate = inflateTime(m, bigObjects, false, &inflated);
    uint64_t oursInflated = 0;
    double oursInflate = inflateTime(m, bigObjects, true, &oursInflated);
    if (oursInflated != inflated) die("/big: our inflater disagrees with zlib");
    double bigCold = readBig(*client(cacheBig));
    if (bigBytes != inflated) die("/big: size differs from its inflated objects");
    nullWriter w;
    double streamed = timedStep("big-streamed", [&] {
      cvmfs::WriteResult r = client("")->WriteFileTo(m.base + "/big", w);
      if (r.Err) die("/big: " + r.Err.message());
    });
    record(rows[3], bigCold, inflate);
    record(rows[4], streamed, inflate);
    record(rows[5], bigCold, oursInflate);
    record(rows[6], streamed, oursInflate);
    record(rows[7], bigCold, freshMemoryTime(inflated, m.dir + "/fresh"));

    std::filesystem::remove_all(cacheNested, ec);
    double curlNested = curlFetch(curlConfig, nestedURLs);
    uint64_t walked = 0;
    resetPeakResident();
    const uint64_t base = peakResident();
    double nested = timedStep("nested-walk", [&] {
      base::Error err = client(cacheNested)->Walk(m.root + "/nested.test/", [&](const cvmfs::WalkEntry&) {
        if (++walked % 256 == 0) walkDescriptors = std::max(walkDescriptors, openDescriptors());
        return base::Error();
      });
      if (err) die("nested.test: " + err.message());
    });
    walkGrowth.add(static_cast<double>(peakResident() - base) / (1 << 20));
    record(rows[8], nested, curlNested);
    std::fprintf(stderr,
                 "round %d: small cold %.3f s (curl %.3f s), warm %.3f s, object cache %.3f s, no cache %.3f s; "
                 "big cold %.3f s, streamed %.3f s (zlib inflate %.3f s, ours %.3f s)\n",
                 round, cold, curlSmall, warm, objects, uncached, bigCold, streamed, inflate, oursInflate);
  }

  std::printf("%d small files, big file %.1f MB, %d rounds; times in seconds\n", smallFiles,
              bigBytes / 1e6, rounds);
  std::printf("%-38s %-14s %-22s %-14s %-12s %s\n", "step", "ours", "peer", "peer time",
              "ours/peer", "goal");
  for (const row& r : rows) {
    std::printf("%-38s %-14s %-22s %-14s %-12s %s\n", r.step, rangeText(r.ours, "%.3f").c_str(),
                r.peer, rangeText(r.theirs, "%.3f").c_str(), rangeText(r.ratio, "%.2f").c_str(),
                r.goal);
  }
  std::printf("rates: small cold %s files/s, object cache %s files/s, warm %s files/s; "
              "big cold %s MB/s, inflate limit %s MB/s\n",
              rangeText({smallFiles / rows[0].ours.hi, smallFiles / rows[0].ours.lo}, "%.0f").c_str(),
              rangeText({smallFiles / rows[1].ours.hi, smallFiles / rows[1].ours.lo}, "%.0f").c_str(),
              rangeText({smallFiles / rows[1].theirs.hi, smallFiles / rows[1].theirs.lo}, "%.0f").c_str(),
              rangeText({bigBytes / 1e6 / rows[3].ours.hi, bigBytes / 1e6 / rows[3].ours.lo}, "%.0f").c_str(),
              rangeText({bigBytes / 1e6 / rows[3].theirs.hi, bigBytes / 1e6 / rows[3].theirs.lo}, "%.0f").c_str());
  std::printf("nested catalogs: %d walked, at most %zu descriptors open, peak resident memory up %s MiB\n",
              nestedCatalogs, walkDescriptors, rangeText(walkGrowth, "%.0f").c_str());
  return 0;
}
