/*
 * Exercises the helpers of a CVMFS import that need no mirror: source rewriting, worker counts,
 * byte forms, path joins and the index cache on disk. The table-driven tests compare plain inputs
 * with results and share nothing. The cache test saves one index in a temporary directory, loads
 * it back, then deletes files of that entry one after another to see which losses are tolerated,
 * so its steps depend on their order.
 */
#include "internal/oci/cvmfs_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/test_tempdir.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/store_internal.h"

namespace oci {
namespace {

TEST(NormalizeCVMFSSource, OnlyTheHTTPPlusCVMFSFormIsRewritten) {
  struct Case {
    // In the second row the value decodes to " a/../b//c ", is trimmed and then cleaned to /b/c; a
    // path that climbs out, as "..", ends at the repository root.
    std::string in, want;
  } cases[] = {
      {"http+cvmfs://m.example/cvmfs/repo?path=/tools/x_1/", "https://m.example/cvmfs/repo/tools/x_1"},
      {"HTTP+CVMFS://m.example/cvmfs/repo/?path=%20a/../b//c%20", "https://m.example/cvmfs/repo/b/c"},
      {"http+cvmfs://m.example/cvmfs/repo?path=..", "https://m.example/cvmfs/repo/"},
      {"http+cvmfs://m.example/cvmfs/repo?path=/", "https://m.example/cvmfs/repo/"},
      {"http+cvmfs://m.example/cvmfs/repo?path=/with%20space", "https://m.example/cvmfs/repo/with%20space"},
      {"http+cvmfs://m.example/cvmfs/repo/x?other=1", "https://m.example/cvmfs/repo/x?other=1"},
      {"http+cvmfs://m.example/cvmfs/repo?path=", "https://m.example/cvmfs/repo?path="},
      {"cvmfs://repo/x", "cvmfs://repo/x"},
      {"/cvmfs/repo/x", "/cvmfs/repo/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCVMFSSource(c.in), c.want) << c.in;
}

TEST(Prefetch, WorkerCountsAndByteForms) {
  struct Workers {
    // A request of 0 or -1 leaves the choice to the CPU count, with 4 expected for both 8 and 32
    // CPUs; 16 on 8 CPUs is cut to 8, and even 0 CPUs give one worker.
    int requested, cpus, want;
  } workers[] = {{0, 8, 4}, {0, 2, 1}, {16, 8, 8}, {3, 8, 3}, {-1, 1, 1}, {0, 0, 1}, {0, 32, 4}};
  for (const Workers& w : workers) {
    EXPECT_EQ(resolvePrefetchWorkers(w.requested, w.cpus), w.want) << w.requested << " on " << w.cpus;
  }
  struct Bytes {
    uint64_t n;
    // UINT64_MAX is one byte short of 16 * 2^60, so it rounds up to 16.0 EiB.
    std::string want;
  } bytes[] = {{0, "0 B"},           {1023, "1023 B"},          {1536, "1.5 KiB"},
               {1048576, "1.0 MiB"}, {1ull << 60, "1.0 EiB"}, {UINT64_MAX, "16.0 EiB"}};
  for (const Bytes& b : bytes) EXPECT_EQ(formatPrefetchBytes(b.n), b.want) << b.n;
}

TEST(CVMFSTargets, GuestPathsAndJoins) {
  EXPECT_EQ(cvmfsGuestPath("/a/b.simg", "/a/b.simg"), "/");
  EXPECT_EQ(cvmfsGuestPath("a/b.simg/", "/a/b.simg/bin/sh"), "/bin/sh");
  EXPECT_EQ(cvmfsGuestPath("/", "/x"), "/x");
  EXPECT_EQ(*joinCVMFSTarget("https://m.example/cvmfs/repo/tools/t_1", "t_1.simg/bin/../sh"),
            "https://m.example/cvmfs/repo/tools/t_1/t_1.simg/sh");
  base::testing::TempDir dir;
  EXPECT_EQ(*joinCVMFSTarget(dir.path(), "a/b"), hostfile::Join(hostfile::Join(dir.path(), "a"), "b"));
  // Climbing stops at the base directory instead of leaving it.
  EXPECT_EQ(*joinCVMFSTarget(dir.path(), "../.."), dir.path());
  EXPECT_FALSE(joinCVMFSTarget("", "x"));
}

TEST(CVMFSIndexCache, KeysAndStoredEntries) {
  EXPECT_NE(cvmfsIndexCacheKey("h1", "t"), cvmfsIndexCacheKey("h2", "t"));
  EXPECT_NE(cvmfsIndexCacheKey("h", "t1"), cvmfsIndexCacheKey("h", "t2"));
  EXPECT_EQ(cvmfsIndexCacheKey("h", "t").size(), 64u);

  base::testing::TempDir dir;
  cvmfsDirectoryIndex index;
  IndexedNode b, a;
  b.Path = "/b";
  b.Kind = "file";
  b.Mode = 0100644;
  a.Path = "/a";
  a.Kind = "dir";
  a.Mode = 040755;
  // Stored out of order on purpose: the load below must give them back sorted by path.
  index.Nodes = {b, a};
  index.Entries["/a"] = {1, 2, 040755, 0};
  // The padding must be gone after the round trip.
  index.Architecture = " arm64 ";
  ASSERT_FALSE(saveCVMFSDirectoryIndexCache(dir.path(), "hash", "target", index));
  std::string entry = cvmfsIndexCacheDir(dir.path(), "hash", "target");
  base::Result<std::optional<cvmfsDirectoryIndex>> got = loadCVMFSDirectoryIndexCache(dir.path(), "hash", "target");
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
  EXPECT_EQ((*got)->Nodes, (std::vector<IndexedNode>{a, b}));
  EXPECT_EQ((*got)->Entries, index.Entries);
  EXPECT_EQ((*got)->Architecture, "arm64");

  // Nothing stored, or no cache: nothing found.
  got = loadCVMFSDirectoryIndexCache(dir.path(), "other", "target");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // A blank root hash identifies no publication, so it counts as a miss and not as an error.
  got = loadCVMFSDirectoryIndexCache(dir.path(), " ", "target");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // Without the architecture file it is empty; without the table it fails.
  ASSERT_FALSE(hostfile::Remove(hostfile::Join(entry, "architecture")));
  got = loadCVMFSDirectoryIndexCache(dir.path(), "hash", "target");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Architecture, "");
  // The index file is still there, so the entry is found but incomplete, which is reported and not
  // treated as a miss.
  ASSERT_FALSE(hostfile::Remove(hostfile::Join(entry, "rootfs.metadata.json")));
  got = loadCVMFSDirectoryIndexCache(dir.path(), "hash", "target");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist));
}

}  // namespace
}  // namespace oci
