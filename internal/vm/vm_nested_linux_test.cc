// Real guests through the runtime backend and the manager: the kernel manager's
// cache and the SquashFS root that tests/nested prepares, images pulled into a
// real store (from the loopback registry and from image files), and the
// hypervisor platform over KVM. Skips without a hardware-backed /dev/kvm
// (tests/nested/ci.sh runs it inside a VM that has one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/fixture_process_linux.h"
#include "internal/base/test_tempdir.h"
#include "internal/httpclient/httpclient.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/oci/store.h"
#include "internal/vm/vm.h"
#include "internal/vmruntime/contract.h"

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

// The loopback registry (servers only) holding a busybox image pushed with
// skopeo: the layout of QZVM_NESTED_BUSYBOX_LAYOUT when ci.sh made it beforehand,
// else one made here by tests/nested/busybox_layout.sh.
struct Registry {
  std::unique_ptr<base::testing::FixtureProcess> proc;
  base::testing::TempDir tmp;
  std::string reference;  // "127.0.0.1:PORT/test/busybox:v1"
  std::string caBundle;
  std::string err;

  Registry() {
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    auto started = base::testing::FixtureProcess::Start(
        {python, QZVM_SOURCE_DIR "/tests/registry/fixture.py", "--no-images"}, {});
    if (!started) {
      err = "registry fixture: " + started.error().message();
      return;
    }
    proc = std::move(*started);
    const base::json::Value& hello = proc->Hello();
    auto text = [&](const char* key) {
      const base::json::Value* v = hello.find(key);
      return v == nullptr ? std::string() : v->text;
    };
    if (!text("skip").empty()) {
      err = "registry fixture cannot run: " + text("skip");
      return;
    }
    caBundle = text("ca_bundle");
    std::string layout;
    if (const char* l = std::getenv("QZVM_NESTED_BUSYBOX_LAYOUT"); l != nullptr && *l != '\0') {
      layout = l;
    } else {
      layout = tmp.join("layout");
      if (std::system((QZVM_SOURCE_DIR "/tests/nested/busybox_layout.sh '" + layout + "' v1").c_str()) != 0) {
        err = "busybox_layout.sh failed";
        return;
      }
    }
    reference = text("registry") + "/test/busybox:v1";
    const std::string push = "skopeo --insecure-policy copy --quiet --dest-cert-dir '" + text("cert_dir") +
                             "' 'oci:" + layout + ":v1' 'docker://" + reference + "'";
    if (std::system(push.c_str()) != 0) err = "skopeo push failed: " + push;
  }
};

// A Linux kernel boots only on a KVM the processor backs: a software KVM
// (kvm_pvm, say) opens and runs small guests but never reaches the console.
bool haveKVM() {
  return fs::exists("/dev/kvm") &&
         (fs::exists("/sys/module/kvm_amd") || fs::exists("/sys/module/kvm_intel"));
}

class NestedVMTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (haveKVM()) registry = new Registry();
  }
  static void TearDownTestSuite() {
    delete registry;
    registry = nullptr;
  }

  void SetUp() override {
    if (!haveKVM()) {
      GTEST_SKIP() << "no hardware-backed /dev/kvm (tests/nested/ci.sh runs this in a VM that has one)";
    }
    ASSERT_TRUE(registry != nullptr && registry->err.empty()) << registry->err;
    const fs::path fixture = fixtureDir();
    ASSERT_TRUE(fs::exists(fixture / "root.sqfs")) << "run tests/nested/guest_fixture.sh first";
    // The host tree is read-only in the nested VM; the manager gets a copy.
    fs::copy(fixture / "kernel/cache", tmp.join("kernel"), fs::copy_options::recursive);
    alpine::Settings offline;
    offline.Mirror = "not a url";
    kernel = alpine::NewManager(tmp.join("kernel"), offline);
    ::setenv("VELK_OCI_SHARED_CACHE_DIR", tmp.join("shared").c_str(), 1);
    httpclient::Options trustTestCA;
    trustTestCA.CABundle = registry->caBundle;
    images = std::make_shared<oci::Store>(tmp.join("cache/images"), httpclient::NewClient(trustTestCA));

    // The Debian root, and a second image: a static busybox and a marker file.
    fs::create_symlink(fixture / "root.sqfs", tmp.join("debian.simg"));
    const fs::path second = tmp.join("second");
    fs::create_directories(second / "bin");
    fs::create_directories(second / "etc");
    fs::copy_file("/bin/busybox", second / "bin/busybox");
    for (const char* applet : {"sh", "cat"}) fs::create_symlink("busybox", second / "bin" / applet);
    std::ofstream(second / "etc/marker.txt") << "from the second image\n";
    ASSERT_EQ(std::system(("mksquashfs " + second.string() + " " + tmp.join("second.simg") +
                           " -all-root -noappend -quiet -no-progress >/dev/null").c_str()),
              0);
    for (const auto& [name, source] : {std::pair<std::string, std::string>{"debian", tmp.join("debian.simg")},
                                       {"second", tmp.join("second.simg")},
                                       {"busybox", registry->reference}}) {
      auto [pullCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(120));
      auto pulled = images->Pull(pullCtx, name, source);
      cancel();
      ASSERT_TRUE(pulled) << name << ": " << pulled.error().message();
    }
    // The runtime root is the guest init cache's parent; the shares below lie outside it.
    backend = NewRuntimeBackend(kernel, images, tmp.join("runtime/guestinit"), tmp.join("cache"));
    mgr = NewManagerWithBackend(backend, Supports, nullptr);
  }
  void TearDown() override {
    if (mgr) (void)mgr->ShutdownAll(ctx);  // nothing to report at the end
    ::unsetenv("VELK_OCI_SHARED_CACHE_DIR");
  }

  // A command in the instance, with a deadline so that a hang fails with what
  // the guest said.
  ExecResult exec(const client::RunRequest& req) {
    auto [runCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(60));
    ExecResult r = mgr->Run(runCtx, req);
    cancel();
    return r;
  }

  // A one-shot run over the Debian root, within the boot time-out.
  ExecResult oneShot(client::RunRequest req) {
    req.Image = "debian";
    auto [runCtx, cancel] = base::WithTimeout(ctx, bootTimeout());
    ExecResult r = mgr->Run(runCtx, req);
    cancel();
    return r;
  }

  client::RunRequest run(std::vector<std::string> command, std::string id = "box") {
    client::RunRequest r;
    r.ID = std::move(id);
    r.Command = std::move(command);
    return r;
  }

  static Registry* registry;
  base::Context ctx;
  base::testing::TempDir tmp;
  std::shared_ptr<alpine::Manager> kernel;
  std::shared_ptr<oci::Store> images;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<Manager> mgr;
};
Registry* NestedVMTest::registry = nullptr;

TEST_F(NestedVMTest, PulledImageInstanceTakesCommandsSharesAndImages) {
  client::CreateInstanceRequest create;
  create.ID = "box";
  create.Image = "busybox";
  auto [bootCtx, cancel] = base::WithTimeout(ctx, bootTimeout());
  auto [state, err] = mgr->Start(bootCtx, create);
  cancel();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(state.Status, "running");
  EXPECT_EQ(state.Image, "busybox");

  ExecResult r = exec(run({"sh", "-c", "cat /etc/image-name; exit 3"}));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.ExitCode, 3);
  EXPECT_EQ(r.response.Output, "busybox image\n");

  // A share added while the guest runs, and one added again as it was.
  const fs::path data = tmp.join("data");
  fs::create_directories(data);
  std::ofstream(data / "hello.txt") << "from the host\n";
  auto withShare = run({"cat", "/data/hello.txt"});
  withShare.Shares = {{data.string(), "/data", false}};
  for (int i = 0; i < 2; ++i) {
    r = exec(withShare);
    ASSERT_FALSE(r.err) << i << ": " << r.err.message();
    EXPECT_EQ(r.response.Output, "from the host\n") << i;
  }

  // Another image, mounted under /.velk/images and made the command's root,
  // where the instance's own root sees it too.
  auto inSecond = run({"sh", "-c", "cat /etc/marker.txt; test -e /etc/image-name || echo own root"});
  inSecond.Image = "second";
  r = exec(inSecond);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.Output, "from the second image\nown root\n");
  r = exec(run({"cat", "/.velk/images/second/etc/marker.txt"}));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.Output, "from the second image\n");
  // The mounted image is read-only to the guest.
  r = exec(run({"sh", "-c", "echo x > /.velk/images/second/etc/new.txt"}));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.response.ExitCode, 0);
  EXPECT_NE(r.response.Output.find("Read-only file system"), std::string::npos) << r.response.Output;

  EXPECT_FALSE(mgr->ShutdownInstance(ctx, "box"));
  EXPECT_EQ(mgr->StatusOf("box").Status, "stopped");
}

TEST_F(NestedVMTest, OneShotRunOverASquashFSImage) {
  ExecResult r = oneShot(run({"sh", "-c", "cat /etc/debian_version >/dev/null && echo one-shot"}, "nobody-runs-this"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.ExitCode, 0);
  EXPECT_EQ(r.response.Output, "one-shot\n");
  EXPECT_EQ(mgr->StatusOf("nobody-runs-this").Status, "stopped");
}

// The guest init echoes a command's words to the kernel log, from where they
// reach the console the run watches for a failed boot.
TEST_F(NestedVMTest, OneShotRunWhoseWordsHoldFatalTexts) {
  std::vector<std::string> words = {"sh", "-c", "echo \"$*\"", "sh"};
  std::string want;
  for (std::string_view text : vmruntime::kFatalBootTexts) {
    words.emplace_back(text);
    want += (want.empty() ? "" : " ") + std::string(text);
  }
  ExecResult r = oneShot(run(words, "fatal-words"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.ExitCode, 0);
  EXPECT_EQ(r.response.Output, want + "\n");
}

}  // namespace
}  // namespace vm
