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

  // A named instance, within the boot time-out.
  void startInstance(const std::string& id, const std::string& image, client::InstanceState* state = nullptr) {
    client::CreateInstanceRequest create;
    create.ID = id;
    create.Image = image;
    auto [bootCtx, cancel] = base::WithTimeout(ctx, bootTimeout());
    auto [started, err] = mgr->Start(bootCtx, create);
    cancel();
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(started.Status, "running");
    if (state != nullptr) *state = started;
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
  client::InstanceState state;
  ASSERT_NO_FATAL_FAILURE(startInstance("box", "busybox", &state));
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

// A guest that dies takes its instance with it: the command it was running
// fails at once with why, the instance leaves the table, and the next one
// runs on.
TEST_F(NestedVMTest, InstanceWhoseGuestDiesIsGone) {
  const struct {
    const char* id;
    const char* sysrq;  // c: a kernel panic; b: a reset at once
    const char* why;
  } cases[] = {
      {"panics", "c", "guest reported failure: Kernel panic"},
      {"resets", "b", "guest reset its machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_NO_FATAL_FAILURE(startInstance(c.id, "debian"));
    ExecResult r = exec(run({"echo", "alive"}, c.id));
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.response.Output, "alive\n");
    r = exec(run({"sh", "-c", std::string("echo ") + c.sysrq + " > /proc/sysrq-trigger; sleep 100"}, c.id));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find(c.why), std::string::npos) << r.err.message().substr(0, 4000);
    EXPECT_EQ(mgr->StatusOf(c.id).Status, "stopped");
  }
}

size_t threadCount() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// Connects count times to a host port (context id 2), each connect bounded
// by 0.1 s, and prints how many succeeded; with hold set a child keeps them
// open, its pid in /tmp/holders, until it is killed.
constexpr const char* kConnectScript = R"(
use Socket; use POSIX;
$| = 1;
my ($count, $port, $hold) = @ARGV;
my @open;
for (1 .. $count) {
  socket(my $s, 40, SOCK_STREAM, 0) or die "socket: $!";
  setsockopt($s, 40, 6, pack("l!l!", 0, 100000));
  push @open, $s if connect($s, pack("SSLLCx3", 40, 0, $port, 2, 0));
}
print scalar(@open), "\n";
exit 0 unless $hold;
exit 0 if fork();
POSIX::setsid();
open(STDIN, "<", "/dev/null"); open(STDOUT, ">", "/dev/null"); open(STDERR, ">", "/dev/null");
open(my $f, ">>", "/tmp/holders"); print $f "$$\n"; close $f;
sleep 600;
)";

// A guest's connections to the host that nobody accepts (to the control
// port, whose one connection was taken long ago, and to a port nobody
// listens on) cost the daemon no thread, and those it closes leave the
// listener's queue to new ones.
TEST_F(NestedVMTest, GuestConnectionsNobodyAcceptsCostNoThreads) {
  ASSERT_NO_FATAL_FAILURE(startInstance("conns", "debian"));
  auto connect = [&](int count, uint32_t port, bool hold) {
    return exec(run({"perl", "-e", kConnectScript, std::to_string(count), std::to_string(port), hold ? "1" : "0"},
                    "conns"));
  };
  ASSERT_FALSE(exec(run({"true"}, "conns")).err);
  const size_t before = threadCount();
  ExecResult r = connect(500, vmruntime::kControlPort, true);
  ASSERT_FALSE(r.err) << r.err.message().substr(0, 4000);
  EXPECT_EQ(r.response.Output, "16\n") << "the listener's queue holds sixteen";
  r = connect(500, 9999, true);
  ASSERT_FALSE(r.err) << r.err.message().substr(0, 4000);
  EXPECT_EQ(r.response.Output, "0\n");
  // A few threads come and go with each command.
  EXPECT_LT(threadCount(), before + 8) << "before: " << before;

  // Their ends close as the holders exit, which the guest finishes before long.
  r = exec(run({"sh", "-c", "kill $(cat /tmp/holders); sleep 2"}, "conns"));
  ASSERT_FALSE(r.err) << r.err.message();
  r = connect(20, vmruntime::kControlPort, false);
  ASSERT_FALSE(r.err) << r.err.message().substr(0, 4000);
  EXPECT_EQ(r.response.Output, "16\n") << "the closed ones left the queue";
  r = exec(run({"echo", "still here"}, "conns"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.response.Output, "still here\n");
}

}  // namespace
}  // namespace vm
