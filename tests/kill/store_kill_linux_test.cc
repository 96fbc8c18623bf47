// Pulls killed with SIGKILL at every file-system step they take (a SIF pull,
// a CVMFS pull, a prefetch of a stored image, a copy out of the shared
// cache), before the step and just after it; then the daemon's start and
// the same pull again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/base/test_tempdir.h"
#include "internal/cvmfs/mirror_linux.h"
#include "internal/oci/store.h"
#include "tests/kill/kill.h"
#include "tests/kill/steps_linux.h"

namespace {

namespace fs = std::filesystem;

// A SIF file made by mksquashfs and siftool, once for the program.
const std::string& sifFile() {
  static base::testing::TempDir* dir = new base::testing::TempDir();
  static const std::string sif = [] {
    std::string src = dir->join("src");
    fs::create_directories(src + "/etc");
    std::ofstream(src + "/etc/hostname") << "sif\n";
    std::string sqfs = dir->join("rootfs.sqfs"), def = dir->join("def"), out = dir->join("tool.sif");
    std::ofstream(def) << "Bootstrap: scratch\n";
    std::string cmd = "mksquashfs '" + src + "' '" + sqfs + "' -noappend -quiet >/dev/null && siftool new '" +
                      out + "' && siftool add '" + out + "' '" + def + "' --datatype 1 && siftool add '" + out +
                      "' '" + sqfs + "' --datatype 4 --partfs 1 --parttype 2 --partarch 2";
    if (std::system(("(" + cmd + ") >/dev/null").c_str()) != 0) return std::string();
    return out;
  }();
  return sif;
}

std::string cvmfsSource() { return cvmfs::Mirror::Get().target("containers.test", "/tools/tool_1.0"); }

struct Scenario {
  const char* name;
  const char* image;  // the name the killed pull makes
  bool cvmfs;
  bool prefetch;
  const char* before;  // a name pulled from the same source first, or ""
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::string fileOf(const oci::Image& img, const std::string& path) {
  base::Result<imagefs::Entry> e = imagefs::LookupPath(img.RootFS, path);
  if (!e || !e->File) return "<missing " + path + ">";
  base::Result<std::vector<uint8_t>> b = e->File->ReadAt(0, 4096);
  return b ? std::string(b->begin(), b->end()) : "<" + b.error().message() + ">";
}

class StoreKill : public ::testing::TestWithParam<Scenario> {
 protected:
  std::string source() const { return GetParam().cvmfs ? cvmfsSource() : sifFile(); }

  base::Result<client::ImageState> pull(const std::string& root, const std::string& name, bool prefetch) {
    // A client of its own: one made before a fork has no threads in the child.
    oci::Store store(root, httpclient::NewClient(httpclient::Options{}));
    oci::PullOptions o;
    o.Prefetch = prefetch;
    return store.Pull(base::Context::Background(), name, source(), o);
  }

  // What a restarted daemon finds: every listed image opens, and the killed
  // pull, run again, succeeds and leaves no temporary behind.
  void expectRecovers(const std::string& dir, const std::string& what) {
    SCOPED_TRACE(what);
    const Scenario& sc = GetParam();
    const std::string images = dir + "/images";
    oci::Store store(images, httpclient::NewClient(httpclient::Options{}));
    store.SweepTemporaries();
    base::Result<std::vector<client::ImageState>> list = store.List();
    ASSERT_TRUE(list) << list.error().message();
    for (const client::ImageState& st : *list) {
      EXPECT_TRUE(st.Name == sc.image || st.Name == sc.before) << st.Name;
      if (st.Status != "downloaded") continue;
      base::Result<oci::Image> img = store.Open(st.Name);
      EXPECT_TRUE(img) << st.Name << ": " << img.error().message();
    }
    oci::PullOptions o;
    o.Prefetch = sc.prefetch;
    base::Result<client::ImageState> st = store.Pull(base::Context::Background(), sc.image, source(), o);
    ASSERT_TRUE(st) << st.error().message();
    base::Result<oci::Image> img = store.Open(sc.image);
    ASSERT_TRUE(img) << img.error().message();
    if (sc.cvmfs) {
      EXPECT_EQ(fileOf(*img, "/opt/tool/bin/tool"), "#!/bin/sh\necho tool\n");
    } else {
      EXPECT_EQ(fileOf(*img, "/etc/hostname"), "sif\n");
    }
    EXPECT_EQ(killtest::filesBelow(images, killtest::isTemp), std::vector<std::string>{});
    for (const auto& e : fs::directory_iterator(images)) {
      EXPECT_FALSE(killtest::isTemp(e.path().filename().string())) << e.path();
    }
  }
};

// The steps of the store's own files: the CVMFS client's object cache has a
// kill test of its own.
bool storeStep(const std::string& dir, const killtest::Step& s) {
  if (!s.path.starts_with(dir + "/")) return false;
  return s.path.find("/_cvmfs_cache/") == std::string::npos || s.path.find("/indexes/") != std::string::npos;
}

TEST_P(StoreKill, EveryStepKilledBeforeAndAfterRecovers) {
  const Scenario& sc = GetParam();
  if (sc.cvmfs) {
    cvmfs::Mirror::Get().reset();
  } else {
    ASSERT_FALSE(sifFile().empty()) << "mksquashfs or siftool failed";
  }
  int steps = 0;
  for (int at = 0;; ++at) {
    bool killedSome = false;
    for (killtest::Cut cut : {killtest::Cut::Before, killtest::Cut::After}) {
      base::testing::TempDir dir;
      ::setenv("VELK_OCI_SHARED_CACHE_DIR", dir.join("shared").c_str(), 1);
      const std::string images = dir.join("images");
      if (*sc.before) {
        ASSERT_TRUE(pull(images, sc.before, false));
      }
      if (sc.prefetch && *sc.before == '\0') {
        // A present image, prefetched by the killed pull.
        ASSERT_TRUE(pull(images, sc.image, false));
      }
      int seen = 0;
      killtest::Step hit;
      bool killed = killtest::killAtStep(
          [&] {
            ::testing::internal::CaptureStderr();  // the prefetch's progress lines
            (void)pull(images, sc.image, sc.prefetch);
          },
          [&](const killtest::Step& s) {
            if (!storeStep(dir.path(), s) || seen++ != at) return killtest::Cut::None;
            hit = s;
            return cut;
          });
      if (!killed) continue;
      killedSome = true;
      std::string what = std::string(cut == killtest::Cut::Before ? "before " : "after ") +
                         (hit.rename ? "renaming " + hit.path + " to " + hit.to : "opening " + hit.path);
      expectRecovers(dir.path(), what);
      ::unsetenv("VELK_OCI_SHARED_CACHE_DIR");
      if (::testing::Test::HasFailure()) return;
    }
    if (!killedSome) break;
    steps = at + 1;
  }
  ::unsetenv("VELK_OCI_SHARED_CACHE_DIR");
  EXPECT_GE(steps, 4) << "the pull took fewer steps than it writes files";
}

INSTANTIATE_TEST_SUITE_P(Pulls, StoreKill,
                         ::testing::Values(Scenario{"SIFPull", "s", false, false, ""},
                                           Scenario{"CVMFSPull", "c", true, false, ""},
                                           Scenario{"PrefetchOfAStoredImage", "p", true, true, ""},
                                           Scenario{"CopyFromTheSharedCache", "b", false, false, "a"}),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

}  // namespace
