// Real guests on the KVM platform, timed (run by vm_bench.sh inside the nested
// VM): boot to a console marker with ours and with QEMU's microvm over the
// same kernel and archive; a one-shot `true` from run request to exit code;
// `true` round trips in one session.
//
//   vm_bench MARKER_INIT [BOOTS] [ROUNDS]
//
// MARKER_INIT is a static program that prints the marker at once; the guest
// kernel and root image come from the real-guest fixture (QZVM_GUEST_FIXTURE).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/hv/whp/guest.h"
#include "tests/nested/guest_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kMarker = "QZVM_BENCH_MARKER";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size()));
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vm_bench: %s\n", what.c_str());
  std::exit(1);
}

// The marker init with the device nodes it and the kernel need.
std::vector<uint8_t> markerArchive(const std::vector<uint8_t>& init) {
  std::vector<initramfs::File> files(4);
  files[0] = {"/dev", 0755, {}, "", initramfs::TypeDirectory, 0, 0};
  files[1] = {"/dev/console", 0600, {}, "", initramfs::TypeCharDevice, 5, 1};
  files[2] = {"/dev/kmsg", 0600, {}, "", initramfs::TypeCharDevice, 1, 11};
  files[3] = {"/init", 0755, init, "", initramfs::TypeRegular, 0, 0};
  auto a = initramfs::Build(files);
  if (!a) die(a.error().message());
  return *a;
}

std::string writeTemp(const std::vector<uint8_t>& data, const char* name) {
  std::string path = "/tmp/vm_bench." + std::to_string(getpid()) + "." + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    die("write " + path);
  }
  return path;
}

double oursBoot(const std::vector<uint8_t>& kernel, const std::vector<uint8_t>& initrd) {
  auto [token, cancel] = base::WithTimeout(base::Context::Background(), 300s);
  const auto t0 = Clock::now();
  whp::BootResult r = whp::BootInitramfsToMarker(token, kernel, initrd, 512, false, kMarker);
  const auto t1 = Clock::now();
  cancel();
  if (r.Err) die("our boot: " + r.Err.message());
  return ms(t1 - t0);
}

// From the spawn to the marker on QEMU's console (its standard output).
double qemuBoot(const std::string& kernel, const std::string& initrd) {
  std::vector<std::string> extra(std::begin(amd64vm::kTimerArgs), std::end(amd64vm::kTimerArgs));
  const std::string cmdline = amd64vm::BootCommandLine(false, extra);
  std::vector<std::string> args = {"qemu-system-x86_64", "-accel", "kvm", "-cpu", "host",
                                   "-M", "microvm,x-option-roms=off,rtc=off,isa-serial=on",
                                   "-m", "512", "-smp", "1", "-nodefaults", "-no-user-config",
                                   "-display", "none", "-serial", "stdio", "-kernel", kernel,
                                   "-initrd", initrd, "-append", cmdline};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("spawn qemu");
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[4096];
  bool seen = false;
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find(kMarker) != std::string::npos) {
      seen = true;
      break;
    }
  }
  const auto t1 = Clock::now();
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  close(out[0]);
  if (!seen) die("qemu printed no marker:\n" + text);
  return ms(t1 - t0);
}

void row(const char* name, double ours, double theirs) {
  if (theirs > 0) {
    std::printf("%-34s %10.1f ms %10.1f ms %8.2f\n", name, ours, theirs, ours / theirs);
  } else {
    std::printf("%-34s %10.1f ms %13s %8s\n", name, ours, "-", "-");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: vm_bench MARKER_INIT [BOOTS] [ROUNDS]");
  const int boots = argc > 2 ? std::atoi(argv[2]) : 5;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
  auto g = guestfixture::Load();
  if (!g) die(g.error().message());
  auto init = guestfixture::readAll(argv[1]);
  if (!init) die(init.error().message());
  const std::vector<uint8_t> archive = markerArchive(*init);
  const std::string kernelPath = g->Dir + "/kernel/vmlinuz";
  const std::string archivePath = writeTemp(archive, "initrd");

  // Interleaved, so that load on the machine falls on both alike.
  std::vector<double> ours, theirs;
  for (int i = 0; i < boots; ++i) {
    ours.push_back(oursBoot(g->Kernel, archive));
    theirs.push_back(qemuBoot(kernelPath, archivePath));
  }
  unlink(archivePath.c_str());

  // A guest that does not get as far as its commands still leaves the boot
  // figures; the failure is printed in place of the others.
  std::string failure;
  std::vector<double> oneShot, trips;
  auto initrd = g->Initrd();
  if (!initrd) die(initrd.error().message());
  client::ExecRequest req;
  req.Command = std::vector<std::string>{"true"};
  req.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (int i = 0; failure.empty() && i < std::max(1, boots / 2); ++i) {
    auto devs = g->Devices();
    if (!devs) die(devs.error().message());
    auto [token, cancel] = base::WithTimeout(base::Context::Background(), guestfixture::BootTimeout() + 30s);
    const auto t0 = Clock::now();
    whp::RunResult r = whp::RunManagedExecWithFS(token, g->Kernel, *initrd, 0, false, devs->Devices, req);
    const auto t1 = Clock::now();
    cancel();
    if (r.Err || r.Response.ExitCode != 0) {
      failure = "one-shot true: " + r.Err.message();
    } else {
      oneShot.push_back(ms(t1 - t0));
    }
  }
  if (failure.empty()) {
    auto devs = g->Devices();
    if (!devs) die(devs.error().message());
    auto [boot, cancelBoot] = base::WithTimeout(base::Context::Background(), guestfixture::BootTimeout());
    auto s = whp::StartManagedSession(boot, g->Kernel, *initrd, 0, false, devs->Devices, nullptr);
    cancelBoot();
    if (!s) failure = "session: " + s.error().message();
    for (int i = 0; s && failure.empty() && i < rounds; ++i) {
      auto [token, cancel] = base::WithTimeout(base::Context::Background(), 60s);
      const auto t0 = Clock::now();
      auto r = (*s)->Exec(token, req);
      const auto t1 = Clock::now();
      cancel();
      if (!r || r->ExitCode != 0) {
        failure = "session true: " + (r ? std::string("exit code") : r.error().message());
      } else {
        trips.push_back(ms(t1 - t0));
      }
    }
    if (s) {
      (*s)->Close();
      if (auto err = (*s)->Wait()) (void)err;  // the cancellation that Close asked for
    }
  }

  std::printf("%-34s %13s %13s %8s\n", "", "ours", "qemu", "ratio");
  row("boot to marker (median)", median(ours), median(theirs));
  row("boot to marker (min)", *std::min_element(ours.begin(), ours.end()),
      *std::min_element(theirs.begin(), theirs.end()));
  if (!oneShot.empty()) row("one-shot true (median)", median(oneShot), 0);
  if (!trips.empty()) {
    row("session true round trip (median)", median(trips), 0);
    row("session true round trip (p99)", percentile(trips, 0.99), 0);
  }
  std::printf("boots %d each, one-shot runs %zu, round trips %zu\n", boots, oneShot.size(), trips.size());
  if (!failure.empty()) {
    std::printf("not measured: %s\n", failure.substr(0, failure.find('\n')).c_str());
    return 1;
  }
  return 0;
}
