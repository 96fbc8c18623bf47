#include "internal/cmd/init/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/format.h"
#include "internal/base/owned_fd_linux.h"

extern char** environ;

namespace init {

std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) last[env[i].substr(0, env[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[env[i].substr(0, env[i].find('='))] == i) out.push_back(env[i]);
  }
  return out;
}

std::string searchPathFor(const std::optional<std::vector<std::string>>& env) {
  if (env) {
    for (auto it = env->rbegin(); it != env->rend(); ++it) {
      if (it->starts_with("PATH=")) return it->substr(5);
    }
  }
  return kDefaultPath;
}

namespace {

enum Stage : int { stageSetup = 1, stageRoot, stageDir, stageCred, stageExec, stageNotFound };

struct ChildReport {
  int stage;
  int err;
};

[[noreturn]] void childFail(int fd, int stage, int err) {
  ChildReport r{stage, err};
  ssize_t ignored = ::write(fd, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

// Everything the child needs, as plain C strings built before fork.
struct Prepared {
  std::vector<std::string> candidates;  // program paths to try, in order
  std::vector<char*> argv, envp;
  std::vector<std::string> envStore;
};

Prepared prepare(const Spawn& spec) {
  Prepared p;
  const std::string& name = spec.argv[0];
  if (name.find('/') != std::string::npos) {
    p.candidates.push_back(name);
  } else {
    std::string path = searchPathFor(spec.env);
    size_t start = 0;
    for (;;) {
      size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (dir.empty()) dir = ".";
      p.candidates.push_back(dir + "/" + name);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const std::string& a : spec.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  if (spec.env) {
    p.envStore = dedupEnv(*spec.env);
    for (const std::string& e : p.envStore) p.envp.push_back(const_cast<char*>(e.c_str()));
    p.envp.push_back(nullptr);
  }
  return p;
}

[[noreturn]] void runChild(const Spawn& spec, const Prepared& p, int report, int devnull) {
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Init ignores SIGPIPE for its own pipes; a command must not inherit that.
  ::signal(SIGPIPE, SIG_DFL);

  // Move the sources out of 0..2 first so that no dup2 clobbers another.
  int src[3] = {spec.stdinFD, spec.stdoutFD, spec.stderrFD};
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = ::fcntl(src[i] < 0 ? devnull : src[i], F_DUPFD_CLOEXEC, 10);
    if (high[i] < 0) childFail(report, stageSetup, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(high[i], i) < 0) childFail(report, stageSetup, errno);
  }
  if (spec.session == Session::NewGroup && ::setpgid(0, 0) != 0) childFail(report, stageSetup, errno);
  if (spec.session == Session::NewTTY) {
    if (::setsid() < 0) childFail(report, stageSetup, errno);
    if (::ioctl(0, TIOCSCTTY, 0) != 0) childFail(report, stageSetup, errno);
  }
  if (!spec.root.empty()) {
    if (::chroot(spec.root.c_str()) != 0) childFail(report, stageRoot, errno);
    if (::chdir("/") != 0) childFail(report, stageRoot, errno);
  }
  if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) childFail(report, stageDir, errno);
  if (spec.cred) {
    if (::setgroups(0, nullptr) != 0) childFail(report, stageCred, errno);
    if (::setgid(spec.cred->gid) != 0) childFail(report, stageCred, errno);
    if (::setuid(spec.cred->uid) != 0) childFail(report, stageCred, errno);
  }
  char* const* envp = spec.env ? p.envp.data() : environ;
  int firstErr = 0;
  for (const std::string& c : p.candidates) {
    ::execve(c.c_str(), p.argv.data(), envp);
    // As execvp does: a missing candidate lets the search go on, any other
    // failure is kept for the report.
    if (errno != ENOENT && errno != ENOTDIR && firstErr == 0) firstErr = errno;
  }
  bool bare = spec.argv[0].find('/') == std::string::npos;
  if (firstErr == 0 && bare) childFail(report, stageNotFound, ENOENT);
  childFail(report, stageExec, firstErr != 0 ? firstErr : ENOENT);
}

base::Error startError(const Spawn& spec, const ChildReport& r) {
  base::Error cause = base::Error::FromErrno(r.err);
  switch (r.stage) {
    case stageNotFound:
      return base::Errorf("exec: %q: executable file not found in $PATH", spec.argv[0]);
    case stageRoot:
      return base::Errorf("chroot %s: %w", spec.root, cause);
    case stageDir:
      return base::Errorf("chdir %s: %w", spec.dir, cause);
    default:
      return base::Errorf("fork/exec %s: %w", spec.argv[0], cause);
  }
}

// The processes of startProcess until their starter reaps them: the orphan
// reaper leaves these alone.
struct Started {
  std::mutex mu;
  std::condition_variable changed;
  std::set<pid_t> pids;
  uint64_t forks = 0;  // so that a reaper without children knows when to look again
};

Started& started() {
  static Started* s = new Started;  // outlives every thread that waits on it
  return *s;
}

void forget(pid_t pid) {
  Started& s = started();
  std::lock_guard lk(s.mu);
  s.pids.erase(pid);
  s.changed.notify_all();
}

}  // namespace

base::Result<pid_t> startProcess(const Spawn& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return base::Error::New("exec: no command");
  Prepared p = prepare(spec);
  base::Result<base::Pipe> report = base::OpenPipe();
  if (!report) return base::Errorf("pipe: %w", report.error());
  base::OwnedFD devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  pid_t pid;
  int forkErr;
  {
    // Owned in the same step as it is made: the reaper never sees it unowned.
    Started& s = started();
    std::lock_guard lk(s.mu);
    pid = ::fork();
    if (pid == 0) {
      report->read.reset();
      runChild(spec, p, report->write.get(), devnull.get());
    }
    forkErr = errno;
    if (pid > 0) {
      s.pids.insert(pid);
      ++s.forks;
      s.changed.notify_all();
    }
  }
  // The child holds the only writer now: the read below ends at its exec or exit.
  report->write.reset();
  devnull.reset();
  if (pid < 0) return base::Errorf("fork/exec %s: %w", spec.argv[0], base::Error::FromErrno(forkErr));
  ChildReport r{};
  ssize_t n;
  do {
    n = ::read(report->read.get(), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  report->read.reset();
  if (n == static_cast<ssize_t>(sizeof r)) {
    base::Result<ExitStatus> ignored = waitProcess(pid);  // only the report matters
    (void)ignored;
    return startError(spec, r);
  }
  return pid;
}

namespace {

ExitStatus statusOf(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
  return ExitStatus{false, WEXITSTATUS(status)};
}

}  // namespace

base::Result<ExitStatus> waitProcess(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) {
      forget(pid);
      return statusOf(status);
    }
    if (r < 0 && errno == EINTR) continue;
    int e = errno;
    forget(pid);
    return base::Errorf("wait: %w", base::Error::FromErrno(e));
  }
}

base::Error waitProcessExited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return base::Error();
    if (errno == EINTR) continue;
    return base::Errorf("wait: %w", base::Error::FromErrno(errno));
  }
}

base::Result<ExitStatus> reapProcess(pid_t pid) { return waitProcess(pid); }

OrphanReaper::OrphanReaper(std::function<void(pid_t)> onReaped)
    : onReaped_(std::move(onReaped)), thread_([this] { run(); }) {}

OrphanReaper::~OrphanReaper() {
  // Nothing ends a wait for any child but a child: one that ends at once,
  // owned so that the reaper leaves it to this destructor.
  pid_t waker;
  {
    Started& s = started();
    std::lock_guard lk(s.mu);
    stopping_ = true;
    waker = ::fork();
    if (waker == 0) ::_exit(0);
    if (waker > 0) {
      s.pids.insert(waker);
      ++s.forks;
    }
    s.changed.notify_all();
  }
  thread_.join();
  if (waker > 0) {
    base::Result<ExitStatus> ignored = waitProcess(waker);
    (void)ignored;
  }
}

void OrphanReaper::run() {
  Started& s = started();
  for (;;) {
    uint64_t forks;
    {
      std::lock_guard lk(s.mu);
      if (stopping_) return;
      forks = s.forks;
    }
    // Looks at the next child to end without reaping it: whose it is
    // decides who reaps it.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // No children (ECHILD): orphans come only from children, and children
      // only from startProcess.
      std::unique_lock lk(s.mu);
      s.changed.wait(lk, [&] { return stopping_ || s.forks != forks; });
      continue;
    }
    const pid_t pid = info.si_pid;
    {
      std::unique_lock lk(s.mu);
      if (s.pids.contains(pid)) {
        s.changed.wait(lk, [&] { return stopping_ || !s.pids.contains(pid); });
        continue;
      }
    }
    // Unowned and not yet reaped, so its pid cannot have passed to a new
    // process meanwhile.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid && onReaped_) onReaped_(pid);
  }
}

}  // namespace init
