/*
 * Turns newline-terminated control messages into actions on running commands. An "exec" puts a
 * ManagedExec in the table under its id and starts a thread in runManagedExec; later messages look
 * the id up and act on that object from the loop's thread. Input crosses to the command's thread
 * through an InputPipe, a queue without a bound, so the loop never waits for a command to read.
 * The id table, the task list, each ManagedExec and each InputPipe have a mutex of their own,
 * because the loop and the command threads use them at the same time.
 */
#include "internal/cmd/init/control.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/cmd/init/exec.h"

namespace init {

base::Error InputPipe::write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (readClosed_) return base::Error::New("io: read/write on closed pipe");
  if (writeClosed_) return base::Error::New("io: read/write on closed pipe");
  // An empty write queues nothing, so read never hands out an empty chunk.
  if (!data.empty()) chunks_.emplace_back(data);
  cv_.notify_all();
  return base::Error();
}

// Chunks already queued stay readable; only later writes are refused.
void InputPipe::closeWrite() {
  std::lock_guard lk(mu_);
  writeClosed_ = true;
  cv_.notify_all();
}

std::optional<std::string> InputPipe::read() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return readClosed_ || writeClosed_ || !chunks_.empty(); });
  // Past the wait, an empty queue means that a side was closed. Queued chunks come before end of
  // input: after writes "a" and "b" and closeWrite, read gives "a", "b", then nothing. closeRead
  // ends reading at once instead.
  if (readClosed_ || chunks_.empty()) return std::nullopt;
  std::string out = std::move(chunks_.front());
  chunks_.pop_front();
  return out;
}

void InputPipe::closeRead() {
  std::lock_guard lk(mu_);
  readClosed_ = true;
  chunks_.clear();
  cv_.notify_all();
}

// Takes this object's lock and then the pipe's. InputPipe never calls back here, so the two locks
// cannot deadlock.
base::Error ManagedExec::writeStdin(std::string_view data) {
  std::lock_guard lk(mu_);
  if (!stdin_) return base::Error::New("stdin is closed");
  return stdin_->write(data);
}

// Called for "stdin_close" and again by the task's clean-up, so a second call does nothing. Only
// this handle is dropped; the task keeps its own reference to the pipe and can still drain it.
base::Error ManagedExec::closeStdin() {
  std::lock_guard lk(mu_);
  if (stdin_) {
    stdin_->closeWrite();
    stdin_.reset();
  }
  return base::Error();
}

void ManagedExec::setProcess(pid_t pid, bool group) {
  std::lock_guard lk(mu_);
  pid_ = pid;
  group_ = group;
}

void ManagedExec::setPTY(base::OwnedFD master) {
  std::lock_guard lk(mu_);
  pty_ = std::move(master);
}

void ManagedExec::closePTY() {
  std::lock_guard lk(mu_);
  pty_.reset();
}

base::Result<ExitStatus> ManagedExec::reap() {
  std::lock_guard lk(mu_);
  // Set whatever reapProcess returns, so signal stops using the pid in either case.
  reaped_ = true;
  return reapProcess(pid_);
}

base::Error ManagedExec::signal(std::string_view name) {
  base::Result<int> sig = parseSignal(name);
  if (!sig) return sig.error();
  std::lock_guard lk(mu_);
  // kill with pid 0 would signal the caller's own process group.
  if (pid_ == 0) return base::Error::New("process is not started");
  if (reaped_) return base::Error::New("os: process already finished");
  if (group_ && pid_ > 0) {
    // A group that is already gone (ESRCH) counts as success. On another error the signal is tried
    // on the single process.
    if (::kill(-pid_, *sig) == 0 || errno == ESRCH) return base::Error();
  }
  if (::kill(pid_, *sig) != 0) return base::Error::FromErrno(errno);
  return base::Error();
}

base::Error ManagedExec::resize(int64_t cols, int64_t rows) {
  std::lock_guard lk(mu_);
  if (!pty_) return base::Error::New("exec has no tty");
  // The winsize fields are unsigned shorts: 65535 is the largest that fits, and 65536 would wrap
  // to 0.
  if (cols <= 0 || rows <= 0 || cols > 0xffff || rows > 0xffff) return base::Errorf("invalid tty size %dx%d", cols, rows);
  struct winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(pty_.get(), TIOCSWINSZ, &ws) != 0) return base::Error::FromErrno(errno);
  return base::Error();
}

// Accepts " SIGkill ": trimmed to "SIGkill", cut to "kill", raised to "KILL". The prefix is taken
// off before the case is raised, so it counts only in capitals. Numbers are not accepted.
base::Result<int> parseSignal(std::string_view name) {
  std::string_view s = base::TrimASCIISpace(name);
  if (s.starts_with("SIG")) s.remove_prefix(3);
  std::string upper(s);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::pair<const char*, int> table[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
      {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"WINCH", SIGWINCH},
  };
  for (const auto& [n, v] : table) {
    if (upper == n) return v;
  }
  return base::Errorf("unsupported signal %q", name);
}

// The command threads' clean-up uses this object's table and mutex, so they must end before the
// members go.
ControlLoop::~ControlLoop() { waitCommands(); }

void ControlLoop::waitCommands() {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    // The tasks are taken out under the lock and joined without it, so a long command does not
    // hold tasksMu_. A task added after the swap is not waited for.
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

// The caller holds tasksMu_. A thread sets done as its last step, so joining it here hardly
// blocks.
void ControlLoop::joinEndedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// Lines of any length through a 4096-byte buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The line keeps its newline, and what was read past it waits in buf_ for the next call. From
  // "ab\ncd" the first call gives "ab\n"; the next takes "cd", reads "e\n" and gives "cde\n". On
  // an error or end of file, line may hold an unfinished piece.
  base::Error readLine(std::string& line) {
    line.clear();
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.append(buf_, pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        return base::Error();
      }
      line.append(buf_, pos_, std::string::npos);
      buf_.clear();
      pos_ = 0;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Error::FromErrno(errno);
      if (n == 0) return base::ErrEOF;
      buf_.assign(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

base::Error ControlLoop::run() {
  LineReader reader(conn_.readFD);
  std::string line;
  for (;;) {
    if (base::Error err = reader.readLine(line)) return base::Errorf("read exec request: %w", err);
    std::string_view trimmed = base::TrimASCIISpace(line);
    if (trimmed.empty()) continue;
    handle(std::string(trimmed));
  }
}

// Returns a shared reference, so the command's clean-up may erase the entry while the loop still
// uses the object.
std::shared_ptr<ManagedExec> ControlLoop::lookup(const std::string& id) {
  std::lock_guard lk(activeMu_);
  auto it = active_.find(id);
  return it == active_.end() ? nullptr : it->second;
}

// Runs on the loop's thread, one message at a time, so messages take effect in the order they
// came. Failures are logged and the loop goes on.
void ControlLoop::handle(const std::string& line) {
  base::Result<ExecRequest> decoded = vmruntime::DecodeControlLine(line);
  if (!decoded) {
    writeKernel("velk-init: decode exec request: " + decoded.error().message());
    if (!cfg_.ExitMarkerPrefix.empty()) writeKernel(vmruntime::BadControlLine(cfg_.ExitMarkerPrefix));
    return;
  }
  ExecRequest req = std::move(*decoded);
  if (req.Kind.empty()) req.Kind = "exec";
  if (req.Kind == "exec") {
    // Before the command starts, so that it sees the host's time.
    if (req.HostTimeNS != 0) followHostClock(clock_, req.HostTimeNS);
    startExec(std::move(req));
    return;
  }
  std::shared_ptr<ManagedExec> exec = lookup(req.ID);
  if (req.Kind == "stdin") {
    if (!exec) {
      writeKernel("velk-init: stdin for unknown exec id " + req.ID);
    } else if (base::Error err = exec->writeStdin(std::string_view(
                   reinterpret_cast<const char*>(req.Stdin.data()), req.Stdin.size()))) {
      writeKernel("velk-init: write stdin: " + err.message());
    }
  } else if (req.Kind == "stdin_close") {
    // No log line here or for "resize": the command may have ended, and its entry gone, before the
    // message came.
    if (!exec) return;
    writeExecTiming(conn_.writeFD, req.ID, "stdin_close_recv", exec->start());
    if (base::Error err = exec->closeStdin()) writeKernel("velk-init: close stdin: " + err.message());
  } else if (req.Kind == "resize") {
    if (!exec) return;
    if (base::Error err = exec->resize(req.Cols, req.Rows)) {
      writeKernel(base::Sprintf("velk-init: resize %dx%d: %s", req.Cols, req.Rows, err.message()));
    }
  } else if (req.Kind == "signal") {
    if (!exec) {
      writeKernel("velk-init: signal for unknown exec id " + req.ID);
    } else if (base::Error err = exec->signal(req.Signal)) {
      writeKernel("velk-init: signal " + req.Signal + ": " + err.message());
    }
  } else {
    writeKernel("velk-init: unsupported control kind " + req.Kind);
  }
}

void ControlLoop::startExec(ExecRequest req) {
  if (!req.Command || req.Command->empty()) {
    writeKernel("velk-init: exec request missing command");
    if (!cfg_.ExitMarkerPrefix.empty()) writeKernel(vmruntime::BadControlLine(cfg_.ExitMarkerPrefix));
    return;
  }
  if (req.ID.empty()) {
    writeKernel("velk-init: exec request missing id");
    return;
  }
  ExecTask task;
  task.cfg = &cfg_;
  task.connFD = conn_.writeFD;
  task.id = req.ID;
  task.command = std::move(*req.Command);
  // The request's environment replaces the configured one as a whole; the two are not merged.
  if (!req.Env.empty()) {
    task.env = std::move(req.Env);
  } else {
    task.env = cfg_.Env;
  }
  task.rootDir = req.RootDir;
  task.workDir = req.WorkDir.empty() ? cfg_.WorkDir : req.WorkDir;
  task.user = req.User.empty() ? cfg_.User : req.User;
  task.tty = req.TTY;
  task.cols = static_cast<int>(req.Cols);
  task.rows = static_cast<int>(req.Rows);
  task.input = std::make_shared<InputPipe>();
  task.exec = std::make_shared<ManagedExec>(task.input, Clock::now());
  {
    std::lock_guard lk(activeMu_);
    // Entered before the thread starts, so the next message for this id finds it. An entry with
    // the same id is replaced.
    active_[task.id] = task.exec;
  }
  // Copies for the clean-up and the initial input, since task is moved into the thread below.
  std::shared_ptr<ManagedExec> exec = task.exec;
  std::string id = task.id;
  task.cleanup = [this, exec, id] {
    base::Error ignored = exec->closeStdin();  // closing never fails
    (void)ignored;
    std::lock_guard lk(activeMu_);
    // A later "exec" with this id may have replaced the entry.
    if (auto it = active_.find(id); it != active_.end() && it->second == exec) active_.erase(it);
  };
  // Queued ahead of any later "stdin" or "stdin_close" for the id.
  if (!req.Stdin.empty()) {
    if (base::Error err = exec->writeStdin(
            std::string_view(reinterpret_cast<const char*>(req.Stdin.data()), req.Stdin.size()))) {
      writeKernel("velk-init: write initial stdin: " + err.message());
    }
  }
  std::lock_guard lk(tasksMu_);
  joinEndedLocked();
  // Shared between the thread and its Task entry, because entries move within the vector and an
  // atomic cannot be moved.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done]() mutable {
                          runManagedExec(task);
                          done->store(true);
                        }),
                        done});
}

}  // namespace init
