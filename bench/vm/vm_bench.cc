// Real guests on the KVM platform, timed (run by vm_bench.sh inside the nested
// VM): boot to a console marker with ours and with QEMU's microvm over the
// same kernel and archive; a one-shot `true` from run request to exit code;
// `true` round trips in one session, after a first command timed apart.
//
//   vm_bench [--boot-only=ours|qemu] MARKER_INIT [RUNS] [ROUNDS]
//
// MARKER_INIT is a static program that prints the marker at once; the guest
// kernel and root image come from the real-guest fixture (QZVM_GUEST_FIXTURE).
// RUNS boots of each and one-shot runs, ROUNDS round trips after the first
// command. --boot-only boots one side alone, so that a profile of this
// process holds nothing else.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/hv/runner/guest.h"
#include "tests/nested/guest_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kMarker = "QZVM_BENCH_MARKER";
constexpr auto kBootDeadline = 300s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank: the smallest value with at least p of the values at or below it.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Progress on the unbuffered stream: a run in the nested VM takes many minutes.
void note(const std::string& what) { std::fprintf(stderr, "vm_bench: %s\n", what.c_str()); }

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

struct Boot {
  double wall = 0;   // from the start to the marker, on the host's clock
  double guest = -1; // the kernel's own time stamp on the marker line, -1 without one
};

// The "[   12.345678] " the kernel puts before a log line tells how much of a
// boot the kernel itself took; the rest is the monitor's start.
double guestStamp(const std::string& console) {
  const size_t at = console.find(kMarker);
  if (at == std::string::npos) return -1;
  const size_t open = console.rfind('[', at);
  const size_t line = console.rfind('\n', at);
  if (open == std::string::npos || (line != std::string::npos && open < line)) return -1;
  char* end = nullptr;
  const double s = std::strtod(console.c_str() + open + 1, &end);
  return end != nullptr && *end == ']' ? s * 1000 : -1;
}

Boot oursBoot(const std::vector<uint8_t>& kernel, const std::vector<uint8_t>& initrd) {
  auto [token, cancel] = base::WithTimeout(base::Context::Background(), kBootDeadline);
  const auto t0 = Clock::now();
  runner::BootResult r = runner::BootInitramfsToMarker(token, {.Kernel = kernel, .Initrd = initrd, .MemoryMB = 512, .Dmesg = false, .Devices = {}, .Platform = nullptr, .Trace = nullptr}, kMarker);
  const auto t1 = Clock::now();
  cancel();
  if (r.Err) die("our boot: " + r.Err.message());
  return {ms(t1 - t0), guestStamp(r.Console)};
}

// From the spawn to the marker on QEMU's console (its standard output). A
// boot that does not reach the marker within the deadline comes back with a
// negative wall time and the console's last lines in tail.
Boot qemuBoot(const std::string& kernel, const std::string& initrd, std::string& tail) {
  // The guest's counter rate as ours gives it.
  std::vector<std::string> extra = amd64vm::TimerArgs(whp::CounterFrequency(*whp::Platform::System()));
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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + kBootDeadline - Clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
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
  if (!seen) {
    tail = text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    return {-1, -1};
  }
  return {ms(t1 - t0), guestStamp(text)};
}

void row(const char* name, double ours, double theirs) {
  const auto cell = [](double v) { return v < 0 ? std::string("-") : base::Sprintf("%.1f ms", v); };
  const std::string ratio = ours >= 0 && theirs > 0 ? base::Sprintf("%.2f", ours / theirs) : "-";
  std::printf("%-36s %13s %13s %8s\n", name, cell(ours).c_str(), cell(theirs).c_str(), ratio.c_str());
}

struct Boots {
  std::vector<double> wall, guest;
  void add(const Boot& b) {
    wall.push_back(b.wall);
    if (b.guest >= 0) guest.push_back(b.guest);
  }
  double wallMedian() const { return wall.empty() ? -1 : median(wall); }
  double wallMin() const { return wall.empty() ? -1 : minimum(wall); }
  // Only when every boot had one, so that both medians are over the same boots.
  double guestMedian() const { return !guest.empty() && guest.size() == wall.size() ? median(guest) : -1; }
};

void bootRows(const Boots& ours, const Boots& theirs) {
  row("boot to marker (median)", ours.wallMedian(), theirs.wallMedian());
  row("boot to marker (min)", ours.wallMin(), theirs.wallMin());
  row("  guest clock at marker (median)", ours.guestMedian(), theirs.guestMedian());
}

// One one-shot run on the host's clock: when each host stage was done and
// when each console and control line arrived, from the run request on.
class phaseTrace final : public runner::RunTrace {
 public:
  struct Event {
    double at;  // ms since the request
    char kind;  // 's' host stage, 'c' console line, 'k' control line
    std::string text;
  };

  explicit phaseTrace(Clock::time_point start) : start_(start) {}
  void Stage(std::string_view name) override { add('s', std::string(name)); }
  void Console(std::span<const uint8_t> data) override { lines('c', console_, data); }
  void Control(std::span<const uint8_t> data) override { lines('k', control_, data); }
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  void add(char kind, std::string text) {
    const double at = ms(Clock::now() - start_);
    std::lock_guard lk(mu_);
    events_.push_back({at, kind, std::move(text)});
  }
  void lines(char kind, std::string& pending, std::span<const uint8_t> data) {
    for (uint8_t b : data) {
      if (b != '\n') {
        pending.push_back(static_cast<char>(b));
        continue;
      }
      add(kind, std::move(pending));
      pending.clear();
    }
  }

  Clock::time_point start_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::string console_, control_;  // each written by one task
};

// The points of a one-shot run, in the order they come; each is the first
// event that matches, in ms since the request, or -1 when none did.
struct phasePoint {
  const char* name;
  char kind;
  std::string_view text;  // what the event's text contains
};

const std::vector<phasePoint>& phasePoints() {
  static const std::vector<phasePoint> points = {
      {"vm started", 's', "vm started"},
      {"kernel entry (est.)", 0, ""},
      {"first console line", 'c', ""},
      {"init start", 'c', "Run /init as init process"},
      {"loading modules", 'c', "ms loading modules"},
      {"modules loaded", 'c', "ms modules loaded"},
      {"mounting rootfs", 'c', "ms mounting rootfs"},
      {"rootfs mounted", 'c', "ms rootfs mounted"},
      {"binfmt configured", 'c', "ms binfmt configured"},
      {"connecting control", 'c', "ms connecting vsock control"},
      {"connection accepted", 's', "connection accepted"},
      {"ready seen", 's', "ready"},
      {"exec started", 'k', ":1:started:"},
      {"exit code", 'k', "__VELK_EXIT__:1:"},
      {"result", 's', "result"},
      {"vm stopped", 's', "vm stopped"},
  };
  return points;
}

// The kernel's own time stamp on a console line, in ms, or -1.
double lineStamp(const std::string& line) {
  const size_t open = line.find('[');
  if (open == std::string::npos) return -1;
  char* end = nullptr;
  const double s = std::strtod(line.c_str() + open + 1, &end);
  return end != nullptr && *end == ']' ? s * 1000 : -1;
}

std::vector<double> phaseTimes(const std::vector<phaseTrace::Event>& events, double total) {
  std::vector<double> at;
  for (const phasePoint& p : phasePoints()) {
    double t = -1;
    for (const auto& e : events) {
      if (p.kind != 0 && e.kind == p.kind && e.text.find(p.text) != std::string::npos) {
        t = e.at;
        break;
      }
    }
    at.push_back(t);
  }
  // The kernel's clock starts at its entry, so each stamped line's arrival
  // less its stamp is a bound on the entry from above; the earliest such
  // bound is the tightest, as the guest's clock drifts from the host's under
  // emulation. The entry lies between the start and the first line.
  double entry = -1;
  for (const auto& e : events) {
    if (e.kind != 'c') continue;
    if (const double stamp = lineStamp(e.text); stamp >= 0 && (entry < 0 || e.at - stamp < entry)) {
      entry = e.at - stamp;
    }
  }
  if (entry >= 0) at[1] = std::clamp(entry, std::max(at[0], 0.0), at[2] >= 0 ? at[2] : total);
  at.push_back(total);
  return at;
}

// One run's phases: each point from the latest seen before it, so that a
// point that came out of order (host and guest lines race) counts as none
// and the phases add up to the run.
std::vector<double> phaseSpans(const std::vector<double>& at) {
  std::vector<double> spans;
  double last = 0;
  for (double t : at) {
    spans.push_back(t < 0 ? -1 : std::max(t, last) - last);
    if (t >= 0) last = std::max(t, last);
  }
  return spans;
}

// The phases of the fastest, the median and the slowest run side by side,
// each a real run so that its phases add up to it; the last column is where
// the slowest run lost its time against the fastest.
void phaseRows(const std::vector<std::vector<double>>& runs, const std::vector<double>& totals,
               const std::vector<std::vector<phaseTrace::Event>>& events) {
  if (runs.empty()) return;
  std::vector<size_t> order(runs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return totals[a] < totals[b]; });
  const size_t fast = order.front(), mid = order[(order.size() - 1) / 2], slow = order.back();
  const std::vector<double> f = phaseSpans(runs[fast]), m = phaseSpans(runs[mid]), w = phaseSpans(runs[slow]);
  std::printf("one-shot true by phase (runs %zu, %zu and %zu of %zu: fastest, median, slowest; ms):\n", fast + 1,
              mid + 1, slow + 1, runs.size());
  std::printf("  %-50s %9s %9s %9s %9s\n", "", "fastest", "median", "slowest", "slow-fast");
  const auto& points = phasePoints();
  std::vector<const char*> names;
  for (const auto& p : points) names.push_back(p.name);
  names.push_back("returned");
  const auto cell = [](double v) { return v < 0 ? std::string("-") : base::Sprintf("%.1f", v); };
  std::string from = "request";
  for (size_t i = 0; i < names.size(); ++i) {
    if (f[i] < 0 && m[i] < 0 && w[i] < 0) continue;
    const std::string what = from + " -> " + names[i];
    const std::string diff = f[i] >= 0 && w[i] >= 0 ? base::Sprintf("%+.1f", w[i] - f[i]) : "-";
    std::printf("  %-50s %9s %9s %9s %9s\n", what.c_str(), cell(f[i]).c_str(), cell(m[i]).c_str(),
                cell(w[i]).c_str(), diff.c_str());
    from = names[i];
  }
  std::printf("  %-50s %9.1f %9.1f %9.1f %+9.1f\n", "whole run", totals[fast], totals[mid], totals[slow],
              totals[slow] - totals[fast]);
  // The phase the slowest run lost most in, in both runs: as much output at
  // a slower rate is an emulator that ran slower; a long gap between two
  // lines is a stall, with the line that ended it.
  size_t worst = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] >= 0 && w[i] >= 0 && w[i] - f[i] > w[worst] - f[worst]) worst = i;
  }
  for (size_t run : {fast, slow}) {
    const std::vector<double> spans = phaseSpans(runs[run]);
    double end = 0;
    for (size_t i = 0; i <= worst; ++i) end += spans[i] < 0 ? 0 : spans[i];
    const double begin = end - spans[worst];
    size_t lines = 0, bytes = 0;
    double last = begin, gap = 0;
    std::string after;
    for (const auto& e : events[run]) {
      if (e.at < begin || e.at > end || e.kind == 's') continue;
      ++lines;
      bytes += e.text.size() + 1;
      if (e.at - last > gap) {
        gap = e.at - last;
        after = e.text.substr(0, 60);
      }
      last = e.at;
    }
    std::printf("  \"%s\" in run %zu: %zu lines, %zu bytes, %.3f ms a byte; longest gap %.1f ms, before \"%s\"\n",
                names[worst], run + 1, lines, bytes, bytes > 0 ? spans[worst] / static_cast<double>(bytes) : 0.0,
                gap, after.c_str());
  }
}

// One session round trip on the host's clock, in ms from its send: when the
// guest's timing lines for it and its exit line arrived, and its return.
struct tripTimes {
  double total = 0;
  double recv = -1, started = -1, waitDone = -1, exit = -1;  // arrivals
  double guestStarted = -1, guestWaitDone = -1;              // the guest's own ms since its receipt
};

tripTimes tripFromEvents(const std::vector<phaseTrace::Event>& events, const std::string& id, double sent,
                         double returned) {
  tripTimes t;
  t.total = returned - sent;
  const std::string timing = std::string(vmruntime::kTimingPrefix) + id + ":";
  const std::string exit = std::string(vmruntime::kExitMarkerPrefix) + id + ":";
  for (const auto& e : events) {
    if (e.kind != 'k' || e.at < sent) continue;
    if (t.exit < 0 && e.text.find(exit) != std::string::npos) t.exit = e.at - sent;
    const size_t at = e.text.find(timing);
    if (at == std::string::npos) continue;
    const std::string_view rest = std::string_view(e.text).substr(at + timing.size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view phase = rest.substr(0, colon);
    const double guestMS = std::atof(std::string(rest.substr(colon + 1)).c_str());
    if (phase == "recv" && t.recv < 0) t.recv = e.at - sent;
    if (phase == "started" && t.started < 0) {
      t.started = e.at - sent;
      t.guestStarted = guestMS;
    }
    if (phase == "wait_done" && t.waitDone < 0) {
      t.waitDone = e.at - sent;
      t.guestWaitDone = guestMS;
    }
  }
  return t;
}

// The first command, the slowest round trips after it and the median one,
// stage by stage: whether the time is lost on the way in, in the guest's
// start of the command, in its wait for it, or on the way back.
void tripRows(const std::vector<tripTimes>& trips) {
  if (trips.empty()) return;
  std::vector<size_t> order(trips.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return trips[a].total > trips[b].total; });
  std::printf("session round trips by stage (ms from the send; arrival at the host of the guest's lines,\n"
              "the guest's own ms since its receipt in brackets):\n");
  std::printf("  %-8s %8s %8s %17s %17s %8s %8s\n", "trip", "total", "recv", "started", "wait_done", "exit",
              "returned");
  const auto cell = [](double v) { return v < 0 ? std::string("-") : base::Sprintf("%.1f", v); };
  const auto guest = [&](double host, double own) {
    return own < 0 ? cell(host) : base::Sprintf("%s (%.0f)", cell(host).c_str(), own);
  };
  auto show = [&](size_t i, const char* what) {
    const tripTimes& t = trips[i];
    std::printf("  %-8s %8.1f %8s %17s %17s %8s %8.1f\n", base::Sprintf("%d%s", i + 1, what).c_str(), t.total,
                cell(t.recv).c_str(), guest(t.started, t.guestStarted).c_str(),
                guest(t.waitDone, t.guestWaitDone).c_str(), cell(t.exit).c_str(), t.total);
  };
  show(0, " (first)");
  order.erase(std::find(order.begin(), order.end(), size_t{0}));
  if (order.empty()) return;
  for (size_t k = 0; k < std::min<size_t>(5, order.size()); ++k) show(order[k], "");
  show(order[order.size() / 2], " (med)");
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  if (argc > 1 && std::strncmp(argv[1], "--boot-only=", 12) == 0) {
    only = argv[1] + 12;
    if (only != "ours" && only != "qemu") die("--boot-only takes ours or qemu");
    --argc;
    ++argv;
  }
  if (argc < 2) die("usage: vm_bench [--boot-only=ours|qemu] MARKER_INIT [RUNS] [ROUNDS]");
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 200);
  auto g = guestfixture::Load();
  if (!g) die(g.error().message());
  auto init = guestfixture::readAll(argv[1]);
  if (!init) die(init.error().message());
  const std::vector<uint8_t> archive = markerArchive(*init);
  const std::string kernelPath = g->Dir + "/kernel/vmlinuz";
  const std::string archivePath = writeTemp(archive, "initrd");

  // A guest that does not get as far as its commands still leaves the boot
  // figures; the failure is printed in place of the others.
  std::string failure;
  std::vector<double> oneShot, pairRatios, trips;
  double firstTrip = -1;
  std::vector<std::pair<double, double>> tripSpans;  // send and return, ms from the session's start
  std::vector<tripTimes> tripStages;
  std::vector<std::vector<double>> phases;
  std::vector<std::vector<phaseTrace::Event>> runEvents;
  auto initrd = g->Initrd();
  if (!initrd) die(initrd.error().message());
  client::ExecRequest req;
  req.Command = std::vector<std::string>{"true"};
  req.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  auto runOneShot = [&](int i) {
    auto devs = g->Devices();
    if (!devs) die(devs.error().message());
    auto [token, cancel] = base::WithTimeout(base::Context::Background(), guestfixture::BootTimeout() + 30s);
    const auto t0 = Clock::now();
    phaseTrace trace(t0);
    runner::RunResult r = runner::RunManagedExecWithFS(
        token, {.Kernel = g->Kernel, .Initrd = *initrd, .MemoryMB = 0, .Dmesg = false, .Devices = runner::AsDevices(devs->Devices), .Platform = nullptr, .Trace = &trace}, req);
    const auto t1 = Clock::now();
    cancel();
    if (r.Err) {
      failure = "one-shot true: " + r.Err.message();
    } else if (r.Response.ExitCode != 0) {
      failure = base::Sprintf("one-shot true: exit code %d", r.Response.ExitCode);
    } else {
      oneShot.push_back(ms(t1 - t0));
      runEvents.push_back(trace.Events());
      phases.push_back(phaseTimes(runEvents.back(), oneShot.back()));
      note(base::Sprintf("one-shot %d: %.1f ms", i, oneShot.back()));
    }
  };

  // A first boot of each, not counted, brings the programs and the kernel
  // into the page cache. The rest are interleaved, and each counted round
  // ends with a one-shot run: the emulator's speed drifts over minutes, so
  // that load and drift fall on all three alike, and each one-shot is also
  // set against our boot just before it.
  Boots ours, theirs;
  int qemuMissed = 0;
  for (int i = 0; i <= runs; ++i) {
    if (only != "qemu") {
      Boot b = oursBoot(g->Kernel, archive);
      note(base::Sprintf("our boot %d: %.1f ms", i, b.wall));
      if (i > 0) ours.add(b);
    }
    if (only != "ours") {
      std::string tail;
      Boot b = qemuBoot(kernelPath, archivePath, tail);
      if (b.wall < 0) {
        note(base::Sprintf("qemu boot %d: no marker in %v; its console ended:\n%s", i, kBootDeadline, tail));
        ++qemuMissed;
      } else {
        note(base::Sprintf("qemu boot %d: %.1f ms", i, b.wall));
        if (i > 0) theirs.add(b);
      }
    }
    if (only.empty() && i > 0 && failure.empty()) {
      runOneShot(i);
      if (failure.empty()) pairRatios.push_back(oneShot.back() / ours.wall.back());
    }
  }
  unlink(archivePath.c_str());
  std::printf("%-36s %13s %13s %8s\n", "", "ours", "qemu", "ratio");
  const std::string missed = qemuMissed == 0 ? "" : base::Sprintf(" (%d qemu boots without the marker)", qemuMissed);
  if (!only.empty()) {
    bootRows(ours, theirs);
    std::printf("boots %d%s\n", runs, missed.c_str());
    return 0;
  }

  if (failure.empty()) {
    auto devs = g->Devices();
    if (!devs) die(devs.error().message());
    auto [boot, cancelBoot] = base::WithTimeout(base::Context::Background(), guestfixture::BootTimeout());
    const auto origin = Clock::now();
    phaseTrace sessionTrace(origin);
    auto s = runner::StartManagedSession(
        boot, {.Kernel = g->Kernel,
         .Initrd = *initrd,
         .MemoryMB = 0,
         .Dmesg = false,
         .Devices = runner::AsDevices(devs->Devices),
         .Platform = nullptr,
         .Trace = &sessionTrace}, nullptr);
    cancelBoot();
    if (!s) failure = "session: " + s.error().message();
    if (s) note("session ready");
    // The first command comes as the guest's boot output still drains and
    // is the first exec over a cold file cache: timed apart, as the first
    // boots are not counted.
    for (int i = 0; s && failure.empty() && i <= rounds; ++i) {
      auto [token, cancel] = base::WithTimeout(base::Context::Background(), 60s);
      const auto t0 = Clock::now();
      auto r = (*s)->Exec(token, req);
      const auto t1 = Clock::now();
      cancel();
      if (!r) {
        failure = "session true: " + r.error().message();
      } else if (r->ExitCode != 0) {
        failure = base::Sprintf("session true: exit code %d", r->ExitCode);
      } else {
        (i == 0 ? firstTrip : trips.emplace_back()) = ms(t1 - t0);
        tripSpans.push_back({ms(t0 - origin), ms(t1 - origin)});
      }
    }
    if (s) {
      (*s)->Close();
      if (auto err = (*s)->Wait()) (void)err;  // the cancellation that Close asked for
    }
    const auto events = sessionTrace.Events();
    for (size_t i = 0; i < tripSpans.size(); ++i) {
      tripStages.push_back(tripFromEvents(events, std::to_string(i + 1), tripSpans[i].first, tripSpans[i].second));
    }
  }

  bootRows(ours, theirs);
  if (!oneShot.empty()) {
    row("one-shot true (median)", median(oneShot), -1);
    row("one-shot true (min)", minimum(oneShot), -1);
    row("one-shot true (max)", *std::max_element(oneShot.begin(), oneShot.end()), -1);
  }
  if (firstTrip >= 0) row("session true first command", firstTrip, -1);
  if (!trips.empty()) {
    row("session true round trip (median)", median(trips), -1);
    row("session true round trip (p99)", percentile(trips, 0.99), -1);
  }
  std::printf("boots %d each%s, one-shot runs %zu, round trips %zu after the first\n", runs, missed.c_str(), oneShot.size(),
              trips.size());
  if (!oneShot.empty() && !ours.wall.empty()) {
    std::printf("one-shot true median / our boot to marker median: %.2f\n", median(oneShot) / ours.wallMedian());
    std::printf("one-shot true slowest / fastest: %.2f\n",
                *std::max_element(oneShot.begin(), oneShot.end()) / minimum(oneShot));
  }
  if (!pairRatios.empty()) {
    // Each one-shot over our boot just before it: the figures above with the
    // emulator's drift between rounds taken out.
    std::string each;
    for (double r : pairRatios) each += base::Sprintf(" %.2f", r);
    std::printf("one-shot true / our boot before it: median %.2f, slowest / fastest %.2f (each:%s)\n",
                median(pairRatios), *std::max_element(pairRatios.begin(), pairRatios.end()) / minimum(pairRatios),
                each.c_str());
  }
  if (!trips.empty()) {
    std::printf("session round trip p99 / median: %.2f\n", percentile(trips, 0.99) / median(trips));
    // Whether the tail is one stall or a steady share of the trips.
    std::vector<double> slow = trips;
    std::sort(slow.rbegin(), slow.rend());
    std::string top;
    for (size_t i = 0; i < std::min<size_t>(5, slow.size()); ++i) top += base::Sprintf(" %.1f", slow[i]);
    const double mid = median(trips);
    const auto over = std::count_if(trips.begin(), trips.end(), [&](double t) { return t > 2 * mid; });
    std::printf("session round trips, slowest (ms):%s; %zd of %zu over twice the median\n", top.c_str(),
                static_cast<ssize_t>(over), trips.size());
  }
  phaseRows(phases, oneShot, runEvents);
  tripRows(tripStages);
  if (!failure.empty()) {
    note(failure);
    std::printf("not measured: %s\n", failure.substr(0, failure.find('\n')).c_str());
    return 1;
  }
  return 0;
}
