// Commands in a real guest: Debian's kernel with our initial RAM disk and
// guest init, the root image served by our FUSE server over virtio-fs, the
// control connection over our socket device, all through the hypervisor
// platform over KVM. Skips without a hardware-backed /dev/kvm;
// tests/nested/ci.sh runs it inside a VM that has one.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/test_tempdir.h"
#include "internal/hv/runner/guest.h"
#include "tests/nested/guest_fixture.h"

namespace {

using namespace std::chrono_literals;

// A Linux kernel boots only on a KVM the processor backs: a software KVM
// (kvm_pvm, say) opens and runs small guests but never reaches the console.
bool haveKVM() {
  struct stat st;
  return stat("/dev/kvm", &st) == 0 &&
         (stat("/sys/module/kvm_amd", &st) == 0 || stat("/sys/module/kvm_intel", &st) == 0);
}

// Loaded once: the kernel and image are large.
const base::Result<guestfixture::Guest>& fixture() {
  static const base::Result<guestfixture::Guest>* g =
      new base::Result<guestfixture::Guest>(guestfixture::Load());
  return *g;
}

#define REQUIRE_GUEST()                                                    \
  do {                                                                     \
    if (!haveKVM()) GTEST_SKIP() << "no hardware-backed /dev/kvm";        \
    ASSERT_TRUE(fixture()) << fixture().error().message();                 \
  } while (0)

client::ExecRequest command(std::vector<std::string> argv, std::string stdinText = "") {
  client::ExecRequest r;
  r.Command = std::move(argv);
  r.Env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"};
  r.WorkDir = "/";
  r.Stdin.assign(stdinText.begin(), stdinText.end());
  return r;
}

// Boot plus command: the boot time-out and a margin for the command.
base::Context runDeadline() {
  return base::WithTimeout(base::Context::Background(), guestfixture::BootTimeout() + 60s).first;
}

struct OneShotCase {
  const char* name;
  std::vector<std::string> argv;
  std::string stdinText;
  int64_t code;
  std::string output;
};

void PrintTo(const OneShotCase& c, std::ostream* os) { *os << c.name; }

class OneShotTest : public ::testing::TestWithParam<OneShotCase> {};

TEST_P(OneShotTest, ReturnsExitCodeAndOutput) {
  REQUIRE_GUEST();
  const OneShotCase& c = GetParam();
  const guestfixture::Guest& g = *fixture();
  auto initrd = g.Initrd();
  ASSERT_TRUE(initrd) << initrd.error().message();
  auto devs = g.Devices();
  ASSERT_TRUE(devs) << devs.error().message();
  runner::RunResult r = runner::RunManagedExecWithFS(
      runDeadline(), {.Kernel = g.Kernel, .Initrd = *initrd, .MemoryMB = 0, .Dmesg = false, .Devices = runner::AsDevices(devs->Devices), .Platform = nullptr, .Trace = nullptr}, command(c.argv, c.stdinText));
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Response.ExitCode, c.code);
  if (c.code == vmruntime::kExitStartFailed) {
    EXPECT_NE(r.Response.Output.find("/no/such/program"), std::string::npos) << r.Response.Output;
  } else {
    EXPECT_EQ(r.Response.Output, c.output);
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealGuest, OneShotTest,
    ::testing::Values(OneShotCase{"Echo", {"echo", "hello"}, "", 0, "hello\n"},
                      OneShotCase{"ExitCode", {"sh", "-c", "exit 7"}, "", 7, ""},
                      OneShotCase{"MissingProgram", {"/no/such/program"}, "", 126, ""},
                      OneShotCase{"StdinReachesCat", {"cat"}, "piped input", 0, "piped input"}),
    [](const auto& info) { return std::string(info.param.name); });

// Entries of a /proc/self directory: threads or descriptors.
size_t countEntries(const char* dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// One session for the whole suite, booted once: boots are slow when nested.
// The tests run in the order written; the last one closes the session.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveKVM() || !fixture()) return;
    st = new State();
    // What lives for the whole process is made before counting: the shared
    // deadline timer and the loaded platform library.
    {
      auto [warm, cancel] = base::WithTimeout(base::Context::Background(), 1h);
      cancel();
    }
    (void)whp::Platform::System();
    st->threadsBefore = countEntries("/proc/self/task");
    st->fdsBefore = countEntries("/proc/self/fd");
    std::filesystem::create_directories(st->rw.join("out"));
    std::ofstream(st->ro.join("seed.txt")) << "from host\n";
    const guestfixture::Guest& g = *fixture();
    auto initrd = g.Initrd();
    if (!initrd) {
      st->startErr = initrd.error().message();
      return;
    }
    auto devs = g.Devices({{st->rw.path(), "/mnt/rw", true}, {st->ro.path(), "/mnt/ro", false}});
    if (!devs) {
      st->startErr = devs.error().message();
      return;
    }
    st->devices = std::move(devs->Devices);
    auto [boot, cancel] = base::WithTimeout(base::Context::Background(), guestfixture::BootTimeout());
    auto s = runner::StartManagedSession(boot, {.Kernel = g.Kernel, .Initrd = *initrd, .MemoryMB = 0, .Dmesg = false, .Devices = runner::AsDevices(st->devices), .Platform = nullptr, .Trace = nullptr}, nullptr);
    cancel();
    if (!s) {
      st->startErr = s.error().message();
      return;
    }
    st->session = std::move(*s);
  }
  static void TearDownTestSuite() {
    delete st;
    st = nullptr;
  }
  void SetUp() override {
    REQUIRE_GUEST();
    ASSERT_NE(st, nullptr);
    ASSERT_TRUE(st->session) << st->startErr;
  }

  static base::Result<client::ExecResponse> exec(std::vector<std::string> argv,
                                                 std::chrono::seconds limit = 60s) {
    auto [token, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto r = st->session->Exec(token, command(std::move(argv)));
    cancel();
    return r;
  }

  struct State {
    base::testing::TempDir rw, ro;
    size_t threadsBefore = 0, fdsBefore = 0;
    std::vector<std::unique_ptr<virtio::FS>> devices;
    std::unique_ptr<runner::ManagedSession> session;
    std::string startErr;
  };
  static State* st;
};
SessionTest::State* SessionTest::st = nullptr;

TEST_F(SessionTest, TwentyCommandsInARow) {
  for (int i = 0; i < 20; ++i) {
    auto r = exec({"sh", "-c", "echo run $0; exit $(($0 % 3))", std::to_string(i)});
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->ExitCode, i % 3) << i;
    EXPECT_EQ(r->Output, "run " + std::to_string(i) + "\n");
  }
}

TEST_F(SessionTest, WritableShareReachesTheHost) {
  auto r = exec({"sh", "-c", "echo written by guest > /mnt/rw/out/note.txt && cat /mnt/rw/out/note.txt"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ExitCode, 0) << r->Output;
  std::ifstream in(st->rw.join("out/note.txt"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "the host sees no file";
  EXPECT_EQ(line, "written by guest");
}

TEST_F(SessionTest, ReadOnlyShareRefusesWrites) {
  auto read = exec({"cat", "/mnt/ro/seed.txt"});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Output, "from host\n");
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"create", "echo x > /mnt/ro/new.txt"},
      {"overwrite", "echo x > /mnt/ro/seed.txt"},
      {"remove", "rm /mnt/ro/seed.txt"},
      {"mkdir", "mkdir /mnt/ro/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exec({"sh", "-c", c.script});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->ExitCode, 0);
    EXPECT_NE(r->Output.find("Read-only file system"), std::string::npos) << r->Output;
  }
  std::ifstream in(st->ro.join("seed.txt"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "from host");
  EXPECT_FALSE(std::filesystem::exists(st->ro.join("new.txt")));
  EXPECT_FALSE(std::filesystem::exists(st->ro.join("d")));
}

TEST_F(SessionTest, SignalEndsACommand) {
  auto inputs = std::make_shared<vmruntime::InputQueue>();
  std::vector<client::ExecEvent> events;
  // Sent once the command has said it runs: a signal for a command the guest
  // has not started yet has nobody to reach, and a nested guest starts slowly.
  bool signalled = false;
  std::string seen;
  auto [token, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::Error err = st->session->ExecStream(
      token, command({"sh", "-c", "echo started; exec sleep 100"}), inputs,
      [&](const client::ExecEvent& e) {
        events.push_back(e);
        seen += e.Output;
        seen.append(e.Data.begin(), e.Data.end());
        if (!signalled && seen.find("started") != std::string::npos) {
          signalled = true;
          inputs->Push({}, client::ExecInput{"signal", "", {}, "TERM", 0, 0});
        }
        return base::Error();
      });
  cancel();
  ASSERT_TRUE(signalled) << seen;
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Kind, "exit");
  EXPECT_EQ(events.back().ExitCode, vmruntime::kExitSignaled);
}

// The background sleeps outlive their shells and end as the guest's orphans,
// which PID 1 must reap.
TEST_F(SessionTest, OrphansLeaveNoZombies) {
  for (int i = 0; i < 20; ++i) {
    auto r = exec({"sh", "-c", "sleep 0.05 &"});
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->ExitCode, 0) << i << ": " << r->Output;
  }
  // Waits until no sleep is left, running or a zombie (the 30 s only detect
  // a hang), then names every process of the guest in state Z.
  auto r = exec({"sh", "-c", R"sh(
    end=$(($(date +%s) + 30))
    while :; do
      left=
      for f in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null < "$f" || continue
        case "$line" in *"(sleep) "*) left=1 ;; esac
      done
      [ -z "$left" ] || [ "$(date +%s)" -ge "$end" ] && break
      sleep 0.05
    done
    for f in /proc/[0-9]*/stat; do
      read -r line 2>/dev/null < "$f" || continue
      case "${line##*") "}" in Z*) echo "zombie: $line" ;; esac
    done)sh"},
                5min);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Output, "");
}

// Last: closing the session leaves no thread or descriptor of it behind.
TEST_F(SessionTest, ZClosingLeavesNothingBehind) {
  st->session->Close();
  EXPECT_EQ(st->session->Wait().message(), "context canceled");
  st->session.reset();
  st->devices.clear();
  // The virtio-fs worker and the timer task end as their owners close.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (countEntries("/proc/self/task") > st->threadsBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(countEntries("/proc/self/task"), st->threadsBefore);
  EXPECT_EQ(countEntries("/proc/self/fd"), st->fdsBefore);
}

}  // namespace
