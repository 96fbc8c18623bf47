// SIF pulls of files made by mksquashfs and siftool, given as host paths and
// served by a loopback HTTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/test_tempdir.h"
#include "internal/hostfile/hostfile.h"
#include "internal/httpclient/testserver.h"
#include "internal/oci/deploy.h"
#include "internal/oci/store.h"
#include "internal/oci/test_util.h"

namespace oci {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Yields an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison in the caller.
std::string readHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeHost(const std::string& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode is changed.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Builds a real SIF for each test and a store on an empty directory. Both tests pull that same
// file, by host path or over HTTP, and check the result through expectImage.
class SIMGPullTest : public ::testing::Test {
 protected:
  // The shared cache is pointed into the test's own directory before the Store is made, so the
  // user's cache is left alone. Packing needs mksquashfs and siftool on the PATH, and setup fails
  // without them.
  void SetUp() override {
    ::setenv("VELK_OCI_SHARED_CACHE_DIR", dir_.join("shared").c_str(), 1);
    store_ = std::make_unique<Store>(dir_.join("images"));
    // A micromamba image: its script activates the environment under
    // /opt/conda, whose bin and condabin exist.
    std::string src = dir_.join("src");
    writeHost(src + "/.singularity.d/env/90-environment.sh",
              "export PATH=/usr/local/bin:/usr/bin:/bin\nexport LANG=C.UTF-8\n. /opt/conda/etc/profile.d/micromamba.sh\n");
    writeHost(src + "/opt/conda/bin/python", "#!/bin/sh\n", 0755);
    fs::create_directories(src + "/opt/conda/condabin");
    // This becomes DEPLOY_BINS=python in the environment that expectImage checks.
    writeHost(src + "/build.yaml", "deploy:\n  bins: [python]\n");
    writeHost(src + "/etc/owned", "owned\n");
    // Giving a file to another user needs privilege, so setup stops here for an ordinary user. The
    // odd pair of ids cannot be mistaken for the owner the packing process would give.
    ASSERT_EQ(::chown((src + "/etc/owned").c_str(), 123, 456), 0);
    std::string sqfs = dir_.join("rootfs.sqfs");
    sif_ = dir_.join("tool.sif");
    std::string def = dir_.join("def");
    writeHost(def, "Bootstrap: scratch\n");
    // The steps are chained with &&, so the first failure ends the command with a nonzero status.
    // Paths stand in single quotes and so must not contain one themselves. The architecture given
    // last is what expectImage reads back as "amd64".
    std::string cmd = "mksquashfs '" + src + "' '" + sqfs + "' -noappend -quiet >/dev/null && siftool new '" + sif_ +
                      "' && siftool add '" + sif_ + "' '" + def + "' --datatype 1 && siftool add '" + sif_ + "' '" +
                      sqfs + "' --datatype 4 --partfs 1 --parttype 2 --partarch 2";
    // The parentheses run the chain in a subshell, so the one redirection silences the output of
    // every step.
    ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null").c_str()), 0);
  }
  // The variable belongs to the whole process and would otherwise leak into tests that run later.
  void TearDown() override { ::unsetenv("VELK_OCI_SHARED_CACHE_DIR"); }

  // Checks a pulled image through Store::Open, as a user of the store would. An ASSERT that fails
  // here returns from this helper only; the calling test carries on.
  void expectImage(const std::string& name) {
    base::Result<Image> img = store_->Open(name);
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->SourceKind, "simg");
    EXPECT_EQ(img->Architecture, "amd64");
    // The stored file must match the source byte for byte, which shows it was neither unpacked nor
    // repacked.
    EXPECT_EQ(readHost(hostfile::Join(img->RootFSDir, "rootfs.simg")), readHost(sif_));
    base::Result<imagefs::Entry> owned = imagefs::LookupPath(img->RootFS, "/etc/owned");
    ASSERT_TRUE(owned && owned->File);
    EXPECT_EQ(testing::readAll(*owned->File), "owned\n");
    // The owner is read from the table saved by the pull, which must carry the 123 set in SetUp.
    EXPECT_EQ(img->FSMetadata.at("/etc/owned").UID, 123u);
    // The comparison is ordered. The two conda directories come ahead of the PATH exported by the
    // script, bin before condabin.
    EXPECT_EQ(img->Config.Env,
              (std::vector<std::string>{"PATH=/opt/conda/bin:/opt/conda/condabin:/usr/local/bin:/usr/bin:/bin",
                                        "LANG=C.UTF-8", "DEPLOY_BINS=python", "MAMBA_ROOT_PREFIX=/opt/conda",
                                        "CONDA_PREFIX=/opt/conda"}));
    // With no index path, Store::Open passes over its indexed branch and reaches the SIF one; the
    // metadata path gives it the table for the lighter route.
    std::string record = readHost(hostfile::Join(img->RootFSDir, "image.json"));
    EXPECT_THAT(record, ::testing::Not(HasSubstr("index_path")));
    EXPECT_THAT(record, HasSubstr("\"metadata_path\""));
  }

  // Members are destroyed in reverse order, so the store goes before the directory it works in.
  base::testing::TempDir dir_;
  std::string sif_;
  std::unique_ptr<Store> store_;
};

TEST_F(SIMGPullTest, HostPathKeptWholeWithItsEnvironment) {
  base::Result<client::ImageState> st = store_->Pull({}, "tool", sif_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Status, "downloaded");
  expectImage("tool");

  struct Case {
    std::string source, want;
  } cases[] = {
      {dir_.join("missing.sif"), "stat simg source: stat " + dir_.join("missing.sif") + ": no such file or directory"},
      {dir_.join("src"), "simg source must be a file"},
  };
  // The directory needs the .sif ending, or ParseSource would take it for an OCI reference and the
  // file check in fetchSIMG would never run.
  fs::rename(dir_.join("src"), dir_.join("src.sif"));
  cases[1].source = dir_.join("src.sif");
  for (const Case& c : cases) {
    base::Result<client::ImageState> bad = store_->Pull({}, "bad", c.source);
    ASSERT_FALSE(bad) << c.source;
    EXPECT_EQ(bad.error().message(), c.want);
  }
}

TEST_F(SIMGPullTest, DownloadedFromALoopbackServer) {
  // The handler captures this string by reference, so it is declared before the server and
  // outlives it.
  std::string body = readHost(sif_);
  httpclient::testing::Server server([&](const httpclient::testing::ServerRequest& r, httpclient::testing::Conn& c) {
    if (r.Target == "/images/tool.sif") return c.Write(httpclient::testing::Reply("200 OK", body));
    return c.Write(httpclient::testing::Reply("404 Not Found", "no\n"));
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  base::Result<client::ImageState> st = store_->Pull({}, "web", base + "/images/tool.sif");
  ASSERT_TRUE(st) << st.error().message();
  expectImage("web");

  // The address ends in .sif, so it takes the same route as the good one, and the server's status
  // text must come through in the error.
  st = store_->Pull({}, "gone", base + "/images/gone.sif");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download simg: status 404 Not Found");
  // A scheme in capitals is no web address: the text is a host path.
  st = store_->Pull({}, "caps", "HTTP://127.0.0.1:" + std::to_string(server.Port()) + "/images/tool.sif");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("stat simg source: "));
}

}  // namespace
}  // namespace oci
