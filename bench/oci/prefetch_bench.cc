// Prefetch of a container tree of 5,000 files from the loopback CVMFS mirror
// into the packed contents file, with 1, 4 and 16 workers, beside a plain
// parallel download of the same objects by curl under xargs -P (which fetches
// the compressed objects only: no catalogs, no inflating, no packing). Prints
// files/s and MB/s of both and ours divided by theirs in time.
//
//   prefetch_bench [--files N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cvmfs_mirror_linux.h"
#include "internal/base/json.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/oci/cvmfs_import.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::string_view kRoot = "/tools/tool_1.0/tool_1.0.simg";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "prefetch_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int files = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--files") files = std::atoi(argv[i + 1]);
  }
  benchfixture::CVMFSMirror m("prefetch_bench", "a container of " + std::to_string(files) + " files",
                              "--only-containers --container-files " + std::to_string(files));
  std::string root = m.base + "/cvmfs/containers.test" + std::string(kRoot);

  // The index, walked once.
  cvmfs::Client walker;
  base::Result<oci::cvmfsDirectoryIndex> index = oci::buildCVMFSDirectoryIndex({}, walker, root);
  if (!index) die("index: " + index.error().message());
  size_t count = 0;
  uint64_t bytes = 0;
  for (const oci::IndexedNode& n : index->Nodes) {
    if (n.Kind == "file") {
      ++count;
      bytes += n.Size;
    }
  }

  // The reference: the same objects, compressed, by curl in batches.
  std::string urls = m.dir + "/urls.txt";
  uint64_t compressed = 0;
  {
    std::ofstream out(urls);
    for (const base::json::Value& n : m.expect.find("containers.test")->find("nodes")->items) {
      if (!n.find("path")->text.starts_with(std::string(kRoot) + "/") || n.find("kind")->text != "file") continue;
      for (const base::json::Value& o : n.find("objects")->items) {
        out << m.base << "/cvmfs" << o.text << "\n";
        compressed += std::filesystem::file_size(m.dir + "/cvmfs" + o.text);
      }
    }
  }

  std::printf("container: %zu files, %.1f MB (%.1f MB compressed), %u processors\n", count, bytes / 1e6,
              compressed / 1e6, std::thread::hardware_concurrency());
  for (int workers : {1, 4, 16}) {
    int effective = oci::resolvePrefetchWorkers(workers, static_cast<int>(std::thread::hardware_concurrency()));
    std::string fetched = m.dir + "/curl";
    std::filesystem::create_directories(fetched);
    std::string cmd = "xargs -a '" + urls + "' -P " + std::to_string(effective) +
                      " -n 100 curl -s --fail --output-dir '" + fetched + "' --remote-name-all";
    auto t0 = clock_type::now();
    if (std::system(cmd.c_str()) != 0) die("curl failed");
    double theirs = seconds(clock_type::now() - t0);
    std::filesystem::remove_all(fetched);

    // The walking client, as in a pull: catalogs known, no object cached.
    cvmfs::Client& cl = walker;
    std::string packed = m.dir + "/packed/rootfs.contents";
    std::fflush(stdout);
    auto t1 = clock_type::now();
    base::Result<std::vector<oci::IndexedNode>> got =
        oci::prefetchCVMFSFiles({}, cl, index->Nodes, workers, packed, "bench", nullptr);
    double ours = seconds(clock_type::now() - t1);
    if (!got) die("prefetch: " + got.error().message());
    std::filesystem::remove_all(m.dir + "/packed");

    std::printf("%2d workers (%2d run): ours %7.3f s %8.0f files/s %7.1f MB/s | curl -P %-2d %7.3f s %8.0f files/s "
                "%7.1f MB/s | ours / curl %.2f\n",
                workers, effective, ours, count / ours, bytes / 1e6 / ours, effective, theirs, count / theirs,
                compressed / 1e6 / theirs, ours / theirs);
  }
  return 0;
}
