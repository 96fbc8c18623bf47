// Real guests through the runtime backend and the manager: the kernel manager's
// cache and the SquashFS root that tests/nested prepares, images pulled into a
// real store from image files, and the hypervisor platform over KVM. Skips
// without /dev/kvm (tests/nested/ci.sh runs it inside a VM that has it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/test_tempdir.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/oci/store.h"
#include "internal/vm/vm.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Where tests/nested keeps the prepared kernel cache and root image.
std::string fixtureDir() {
  if (const char* d = std::getenv("QZVM_GUEST_FIXTURE"); d != nullptr && *d != '\0') return d;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.cache/qzvm-test/guest";
}

std::chrono::seconds bootTimeout() {
  const char* v = std::getenv("VELK_VM_BOOT_TIMEOUT");
  int s = v != nullptr ? std::atoi(v) : 0;
  return std::chrono::seconds(s > 0 ? s : 120);
}

class NestedVMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/kvm")) GTEST_SKIP() << "no /dev/kvm (tests/nested/ci.sh runs this in a VM that has it)";
    const fs::path fixture = fixtureDir();
    ASSERT_TRUE(fs::exists(fixture / "root.sqfs")) << "run tests/nested/guest_fixture.sh first";
    // The host tree is read-only in the nested VM; the manager gets a copy.
    fs::copy(fixture / "kernel/cache", tmp.join("kernel"), fs::copy_options::recursive);
    alpine::Settings offline;
    offline.Mirror = "not a url";
    kernel = alpine::NewManager(tmp.join("kernel"), offline);
    ::setenv("VELK_OCI_SHARED_CACHE_DIR", tmp.join("shared").c_str(), 1);
    images = std::make_shared<oci::Store>(tmp.join("cache/images"));

    // The Debian root, and a second image: the same tree with a marker file.
    fs::copy_file(fixture / "root.sqfs", tmp.join("debian.simg"));
    fs::copy_file(fixture / "root.sqfs", tmp.join("second.simg"));
    fs::create_directories(tmp.join("marker/etc"));
    std::ofstream(tmp.join("marker/etc/marker.txt")) << "from the second image\n";
    ASSERT_EQ(std::system(("mksquashfs " + tmp.join("marker") + " " + tmp.join("second.simg") +
                           " -no-recovery -quiet -no-progress >/dev/null").c_str()),
              0);
    for (const char* name : {"debian", "second"}) {
      auto pulled = images->Pull(ctx, name, tmp.join(std::string(name) + ".simg"));
      ASSERT_TRUE(pulled) << pulled.error().message();
    }
    backend = NewRuntimeBackend(kernel, images, tmp.join("guestinit"), tmp.join("cache"));
    mgr = NewManagerWithBackend(backend, Supports, nullptr);
  }
  void TearDown() override {
    if (mgr) (void)mgr->ShutdownAll(ctx);  // nothing to report at the end
  }

  client::RunRequest run(std::vector<std::string> command, std::string id = "box") {
    client::RunRequest r;
    r.ID = std::move(id);
    r.Command = std::move(command);
    return r;
  }

  base::Context ctx;
  base::testing::TempDir tmp;
  std::shared_ptr<alpine::Manager> kernel;
  std::shared_ptr<oci::Store> images;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<Manager> mgr;
};

TEST_F(NestedVMTest, InstanceTakesCommandsSharesAndImages) {
  client::CreateInstanceRequest create;
  create.ID = "box";
  create.Image = "debian";
  auto [bootCtx, cancel] = base::WithTimeout(ctx, bootTimeout());
  auto [state, err] = mgr->Start(bootCtx, create);
  cancel();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(state.Status, "running");

  ExecResult r = mgr->Run(ctx, run({"sh", "-c", "echo hello; exit 3"}));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.ExitCode, 3);
  EXPECT_EQ(r.response.Output, "hello\n");

  // A share added while the guest runs.
  const fs::path data = tmp.join("data");
  fs::create_directories(data);
  std::ofstream(data / "hello.txt") << "from the host\n";
  auto withShare = run({"cat", "/data/hello.txt"});
  withShare.Shares = {{data.string(), "/data", false}};
  r = mgr->Run(ctx, withShare);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.Output, "from the host\n");

  // Another image, mounted under /.velk/images and made the command's root.
  auto inSecond = run({"cat", "/etc/marker.txt"});
  inSecond.Image = "second";
  r = mgr->Run(ctx, inSecond);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.Output, "from the second image\n");
  r = mgr->Run(ctx, run({"cat", "/.velk/images/second/etc/marker.txt"}));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.Output, "from the second image\n");

  EXPECT_FALSE(mgr->ShutdownInstance(ctx, "box"));
}

TEST_F(NestedVMTest, OneShotRunOverASquashFSImage) {
  auto req = run({"sh", "-c", "cat /etc/debian_version >/dev/null && echo one-shot"}, "nobody-runs-this");
  req.Image = "debian";
  auto [runCtx, cancel] = base::WithTimeout(ctx, bootTimeout());
  ExecResult r = mgr->Run(runCtx, req);
  cancel();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.ExitCode, 0);
  EXPECT_EQ(r.response.Output, "one-shot\n");
  EXPECT_EQ(mgr->StatusOf("nobody-runs-this").Status, "stopped");
}

}  // namespace
}  // namespace vm
