// CVMFS pulls of a wide repository made for each test (make_repo.py's
// wide.test, served by a mirror of its own): the stored index files byte for
// byte as they have always been written, from a walk and from the index
// cache, and a pull of a few hundred thousand entries of 1 KB paths whose
// peak memory does not grow with them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "internal/base/sha256.h"
#include "internal/cvmfs/test_util.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/cvmfs_import.h"
#include "internal/oci/deploy.h"
#include "internal/oci/store.h"
#include "tests/fixture_mirror_linux.h"

namespace oci {
namespace {

namespace fs = std::filesystem;

class WideRepoTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("VELK_OCI_SHARED_CACHE_DIR"); }

  void serve(int entries, int catalogs, bool oddNames = false) {
    const std::string fixture = CVMFS_FIXTURE_DIR;
    const std::string gen = "python3 '" + fixture + "/make_repo.py' '" + dir_.join("mirror") + "' --wide-files " +
                            std::to_string(entries) + " --wide-catalogs " + std::to_string(catalogs) +
                            (oddNames ? " --wide-odd-names" : "");
    ASSERT_EQ(std::system(gen.c_str()), 0);
    mirror_ = std::make_unique<testfixture::FixtureMirror>(
        std::vector<std::string>{"python3", fixture + "/serve.py", dir_.join("mirror")});
    ::setenv("VELK_OCI_SHARED_CACHE_DIR", dir_.join("shared").c_str(), 1);
    store_ = std::make_unique<Store>(dir_.join("images"), mirror_->http());
  }

  std::string source() const { return mirror_->base() + "/cvmfs/wide.test/wide/big_1.0"; }

  base::Result<client::ImageState> pull(const std::string& name, bool prefetch = false) {
    PullOptions o;
    o.Prefetch = prefetch;
    o.PrefetchWorkers = 2;
    return store_->Pull({}, name, source(), o);
  }

  // The digest of a stored file with the mirror's address, which changes
  // from run to run, taken out.
  std::string digestOf(const std::string& path) const {
    std::string text = cvmfs::readText(path);
    const std::string& base = mirror_->base();
    for (size_t at = text.find(base); at != std::string::npos; at = text.find(base, at)) {
      text.replace(at, base.size(), "MIRROR");
    }
    return base::Sha256Hex(text);
  }

  std::string cacheEntry() const {
    for (const auto& e : fs::recursive_directory_iterator(dir_.join("shared"))) {
      if (e.path().filename() == "rootfs.index.json" && e.path().parent_path().parent_path().filename() == "indexes") {
        return e.path().parent_path().string();
      }
    }
    return "<no cache entry>";
  }

  base::testing::TempDir dir_;
  std::unique_ptr<testfixture::FixtureMirror> mirror_;
  std::unique_ptr<Store> store_;
};

// Digests of the files as written before the pull streamed them.
constexpr const char* kWideIndex = "c7ee2ca050dd71672ea5ecaa59b3983d55977aa4ac7de318ef45c64935053ab6";
constexpr const char* kWideMetadata = "88f8f440cfa728759e2045e2ef80c748234abd1c26851680d73e2a25ff02bc85";
constexpr const char* kWidePackedIndex = "d332e29edd4b60afd6cb872200f0062da71e47de7f12cc8198bfe950617867a7";

TEST_F(WideRepoTest, StoredIndexFilesStayByteForByteAsWritten) {
  serve(1200, 2);
  ::testing::internal::CaptureStderr();
  struct step {
    const char* name;
    bool prefetch;
    const char* index;
  };
  // A walk, then the index cache; lazily, then with every file packed.
  for (const step& s : {step{"walked", false, kWideIndex}, step{"cached", false, kWideIndex},
                        step{"packed", true, kWidePackedIndex}}) {
    SCOPED_TRACE(s.name);
    fs::remove_all(dir_.join("shared/" + sharedImageKey({"cvmfs", source()})));
    base::Result<client::ImageState> st = pull(s.name, s.prefetch);
    ASSERT_TRUE(st) << st.error().message();
    base::Result<Image> img = store_->Open(s.name);
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(digestOf(hostfile::Join(img->RootFSDir, "rootfs.index.json")), s.index);
    EXPECT_EQ(digestOf(hostfile::Join(img->RootFSDir, "rootfs.metadata.json")), kWideMetadata);
    EXPECT_EQ(digestOf(hostfile::Join(cacheEntry(), "rootfs.index.json")), kWideIndex);
    EXPECT_EQ(digestOf(hostfile::Join(cacheEntry(), "rootfs.metadata.json")), kWideMetadata);
    EXPECT_EQ(img->Architecture, "amd64");
    EXPECT_EQ(img->Config.Env,
              (std::vector<std::string>{"PATH=/opt/tool/bin:" + std::string(kDefaultSearchPath),
                                        "TOOL_HOME=/opt/tool", "FOO=second", "BIG=abc", "SUB=second",
                                        "DEPLOY_PATH=/opt/tool/bin", "DEPLOY_BINS=tool:viewer"}));
  }
  ::testing::internal::GetCapturedStderr();
}

// Metadata keys that are not UTF-8 are written as U+FFFD, which sorts after
// the valid name between them: a pull's files keep the order of the names
// walked and each name its own metadata entry, though two read back alike.
TEST_F(WideRepoTest, NamesThatAreNotUTF8KeepTheWalksOrder) {
  serve(30, 1, true);
  ::testing::internal::CaptureStderr();
  base::Result<client::ImageState> st = pull("odd");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().message();
  base::Result<Image> img = store_->Open("odd");
  ASSERT_TRUE(img) << img.error().message();
  base::Result<std::vector<IndexedNode>> nodes =
      DecodeFSIndex(cvmfs::readText(hostfile::Join(img->RootFSDir, "rootfs.index.json")));
  ASSERT_TRUE(nodes) << nodes.error().message();
  std::vector<std::pair<std::string, uint32_t>> odd;
  for (const IndexedNode& n : *nodes) {
    const size_t slash = n.Path.rfind('/');
    if (n.Path.compare(slash + 1, 1, "x") == 0) odd.emplace_back(n.Path.substr(slash + 1), n.UID);
  }
  EXPECT_EQ(odd, (std::vector<std::pair<std::string, uint32_t>>{
                     {"x\x80", 3}, {"x\x81", 1}, {"x\xe4\xb8\x80", 2}}));
  const std::string meta = cvmfs::readText(hostfile::Join(img->RootFSDir, "rootfs.metadata.json"));
  size_t keys = 0;
  for (size_t at = meta.find("/x\\ufffd\""); at != std::string::npos; at = meta.find("/x\\ufffd\"", at + 1)) ++keys;
  EXPECT_EQ(keys, 2u) << meta;
  // The index keeps a name's bytes: read from the cache, it is the same.
  ::testing::internal::CaptureStderr();
  st = pull("odd-cached");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().message();
  base::Result<Image> cached = store_->Open("odd-cached");
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cvmfs::readText(hostfile::Join(cached->RootFSDir, "rootfs.index.json")),
            cvmfs::readText(hostfile::Join(img->RootFSDir, "rootfs.index.json")));
}

[[maybe_unused]] uint64_t statusBytes(std::string_view key) {
  std::istringstream status(cvmfs::readText("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) << 10;
  }
  return 0;
}

// The most memory the process took above what it held at the start, from
// the kernel's high-water mark. Under a sanitizer, whose allocator keeps
// what was freed for a while and shadows all of it, the most its allocator
// had handed out, looked at every few milliseconds.
class peakMemory {
 public:
  peakMemory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    base_ = __sanitizer_get_current_allocated_bytes();
    watcher_ = std::thread([this] {
      while (!done_) {
        most_ = std::max<uint64_t>(most_, __sanitizer_get_current_allocated_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
#else
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = statusBytes("VmRSS:");
#endif
  }
  ~peakMemory() { growth(); }
  uint64_t growth() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (watcher_.joinable()) {
      done_ = true;
      watcher_.join();
    }
    return std::max(most_.load(), base_) - base_;
#else
    return std::max(statusBytes("VmHWM:"), base_) - base_;
#endif
  }

 private:
  uint64_t base_ = 0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> most_{0};
  std::thread watcher_;
#endif
};

// 120,000 entries of about 1 KB paths in four catalogs: their index takes
// about 250 MB, and a pull that held them took several times that.
TEST_F(WideRepoTest, PeakMemoryOfAPullDoesNotGrowWithItsEntries) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a bound of memory, measured in the other builds; no threads of its own to check";
#endif
  constexpr int kEntries = 120000;
  serve(kEntries, 4);
  peakMemory peak;
  base::Result<client::ImageState> st = pull("wide");
  const uint64_t growth = peak.growth();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GT(fs::file_size(dir_.join("images/wide/rootfs.index.json")), uint64_t{kEntries} * 1000);
  // The catalogs' own allowance, with room to spare.
  EXPECT_LT(growth, uint64_t{256} << 20) << growth / (1 << 20) << " MiB";
  RecordProperty("peak_growth_mib", std::to_string(growth >> 20));
}

}  // namespace
}  // namespace oci
