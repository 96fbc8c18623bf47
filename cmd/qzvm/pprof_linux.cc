/*
 * Collects CPU profiles through gperftools and thread stacks by signalling each thread in turn. A
 * CPU profile goes through a temporary file that is read back once the profiler has stopped. For
 * stacks, the collector publishes a slot, signals one thread and waits for the handler there to
 * fill it, then turns the addresses into names. Both are process-wide facilities, so each is
 * guarded by its own mutex.
 */
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <gperftools/stacktrace.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "cmd/qzvm/pprof.h"
#include "internal/base/format.h"
#include "internal/hostfile/hostfile.h"
#include "internal/settings/settings.h"

namespace qzvm {

namespace {

// A name that is not mangled, such as a C function's, makes the call fail and is returned
// unchanged. The buffer comes from malloc, hence free.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// Reads to the end without asking for a size, which /proc files report as 0. A file that cannot be
// opened gives "".
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The slot the signalled thread fills with its own stack.
struct stackSlot {
  void* frames[64];
  std::atomic<int> depth{-1};
};
std::atomic<stackSlot*> currentSlot{nullptr};
const int kStackSignal = SIGRTMIN + 6;

void onStackSignal(int) {
  stackSlot* slot = currentSlot.load();
  if (slot == nullptr) return;
  int n = GetStackTrace(slot->frames, 64, 1);
  // Stored last: a reader that sees a depth of 0 or more also sees the frames written before it.
  slot->depth.store(n);
}

std::string describe(void* const* frames, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto pc = reinterpret_cast<uint64_t>(frames[i]);
    std::string name = symbolName(pc);
    out += base::Sprintf("  %#x %s\n", pc, name.empty() ? "?" : name);
  }
  return out;
}

}  // namespace

base::Result<std::string> collectCPUProfile(const base::Context& ctx, base::Duration duration) {
  static std::mutex running;
  // A second request is refused at once; waiting could hold it for the full length of the first
  // profile.
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock.owns_lock()) return base::Error::New("cpu profiling already in use");
  std::string path = hostfile::Join(settings::TempDir(), base::Sprintf("qzvm-cpu-%d.prof", getpid()));
  if (!ProfilerStart(path.c_str())) return base::Errorf("start the CPU profiler on %q", path);
  ctx.WaitFor(duration);
  // Stopping writes out the buffered samples, so the file must not be read before this.
  ProfilerStop();
  std::string data = readFile(path);
  (void)hostfile::Remove(path);  // a left-over file is overwritten by the next profile
  if (data.empty()) return base::Error::New("the CPU profiler wrote nothing");
  return data;
}

std::string symbolName(uint64_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return "";
  return demangle(info.dli_sname);
}

base::Result<std::string> threadStacks() {
  static std::mutex one;
  // There is a single currentSlot, so two collections at once would overwrite each other's.
  std::lock_guard lock(one);
  struct sigaction sa {};
  sa.sa_handler = onStackSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  // The handler stays installed afterwards: by default this signal ends the process, which a late
  // delivery would otherwise do.
  if (sigaction(kStackSignal, &sa, nullptr) != 0) return base::Error::FromErrno(errno);

  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return base::Error::FromErrno(errno);
  std::vector<pid_t> tids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(dir);

  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::string out = base::Sprintf("%d threads\n", static_cast<int>(tids.size()));
  for (pid_t tid : tids) {
    std::string comm = readFile(base::Sprintf("/proc/self/task/%d/comm", tid));
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out += base::Sprintf("\nthread %d (%s):\n", tid, comm);
    stackSlot slot;
    if (tid == self) {
      // The calling thread records its own stack directly, with no signal and no wait.
      slot.depth = GetStackTrace(slot.frames, 64, 0);
    } else {
      currentSlot.store(&slot);
      if (syscall(SYS_tgkill, getpid(), tid, kStackSignal) == 0) {
        // Waits in 200 steps of 500 microseconds, about 100 ms in all, so a thread that blocks the
        // signal cannot hold up the list.
        for (int i = 0; i < 200 && slot.depth.load() < 0; ++i) usleep(500);
      }
      currentSlot.store(nullptr);
      // A late handler may still be writing; give it a moment before the slot goes.
      if (slot.depth.load() < 0) usleep(1000);
    }
    int n = slot.depth.load();
    out += n < 0 ? "  (the thread did not answer)\n" : describe(slot.frames, n);
  }
  return out;
}

}  // namespace qzvm
