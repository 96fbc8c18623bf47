#include "internal/cmd/init/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/cmd/init/exec_root.h"
#include "internal/cmd/init/process.h"

namespace init {

namespace {

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

void writeExecTiming(int fd, const std::string& id, const std::string& phase, Clock::time_point start) {
  if (id.empty() || phase.empty()) return;
  writeProtocolLineTo(fd, vmruntime::TimingLine(id, phase, millisSince(start)));
}

void writeExecStderr(const Config& cfg, int fd, const std::string& id, const std::string& text) {
  if (cfg.ErrorMarkerPrefix.empty() || text.empty()) return;
  writeProtocolLineTo(fd, vmruntime::ChunkLine(cfg.ErrorMarkerPrefix, id, asBytes(text)));
}

base::Result<PTYPair> openPTY(int cols, int rows) {
  base::OwnedFD master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return pathErrno("open", "/dev/ptmx", errno);
  auto fail = [](const char* what) { return base::Errorf(what, base::Error::FromErrno(errno)); };
  int unlock = 0;
  if (::ioctl(master.get(), TIOCSPTLCK, &unlock) != 0) return fail("unlock ptmx: %w");
  unsigned int n = 0;
  if (::ioctl(master.get(), TIOCGPTN, &n) != 0) return fail("query pty number: %w");
  if (cols > 0 && rows > 0) {
    struct winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail("set initial winsize: %w");
  }
  std::string path = base::Sprintf("/dev/pts/%d", n);
  base::OwnedFD slave(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return base::Errorf("open slave pty: %w", pathErrno("open", path, errno));
  return PTYPair{std::move(master), std::move(slave)};
}

namespace {

// Wakes the stream tasks that must not outlive the command.
class Cancel {
 public:
  Cancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void fire() {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd_.get(), &one, sizeof one);  // a full counter is still readable
    (void)ignored;
  }
  // Waits until fd is ready for events; false once cancelled.
  bool wait(int fd, short events) const {
    for (;;) {
      struct pollfd p[2] = {{fd, events, 0}, {fd_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }

 private:
  base::OwnedFD fd_;
};

// Ended stream tasks, counted so that the task can wait for them with a limit.
class Streams {
 public:
  void start(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      --running_;
      cv_.notify_all();
    });
  }
  // False when the limit passed first.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return running_ == 0; });
  }
  void join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

// Whether fd has bytes to read now.
bool readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Forwards fd's bytes as marker lines of at most kChunkSize bytes each. The
// lines of bytes already waiting go out together, in writes of about
// kOutputBatch bytes: each write is a packet of its own for the host, which
// takes every packet with an exit.
void readOutput(int fd, const Cancel& cancel, const std::string& prefix, const ExecTask& t, const char* firstPhase,
                Clock::time_point start) {
  bool first = true;
  bool open = true;
  char buf[kChunkSize];
  std::string lines;
  while (open && cancel.wait(fd, POLLIN)) {
    do {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
      if (n <= 0) {
        open = false;
        break;
      }
      if (prefix.empty()) continue;
      if (first) {
        writeExecTiming(t.connFD, t.id, firstPhase, start);
        first = false;
      }
      lines += vmruntime::ChunkLine(prefix, t.id, asBytes(std::string_view(buf, static_cast<size_t>(n))));
      lines += '\n';
    } while (lines.size() < kOutputBatch && readable(fd));
    if (!lines.empty()) {
      std::lock_guard lk(protocolMu);
      writeString(t.connFD, lines);
      lines.clear();
    }
  }
}

bool writeAll(int fd, const Cancel& cancel, std::string_view data) {
  while (!data.empty()) {
    if (!cancel.wait(fd, POLLOUT)) return false;
    ssize_t n = ::write(fd, data.data(), std::min(data.size(), kChunkSize));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The command's input into fd; at end of input, eof (the terminal's
// end-of-file byte) or closing fd tells the command.
void forwardInput(InputPipe& input, int fd, const Cancel& cancel, bool sendEOF) {
  for (;;) {
    std::optional<std::string> chunk = input.read();
    if (!chunk) {
      if (sendEOF) writeAll(fd, cancel, "\x04");
      break;
    }
    if (!writeAll(fd, cancel, *chunk)) break;
  }
  input.closeRead();
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One command's task, stage by stage. A stage that fails has written its
// exit line and ends the run; whichever stage it ends in, the destructor
// ends the stream tasks before the descriptors they use close, then undoes
// the exec root and runs the loop's clean-up, last.
class ExecRun {
 public:
  explicit ExecRun(ExecTask& t) : t_(t), cfg_(*t.cfg) {}
  ~ExecRun();
  ExecRun(const ExecRun&) = delete;
  ExecRun& operator=(const ExecRun&) = delete;

  void run() {
    begin();
    if (!prepareRoot()) return;
    Spawn spec = command();
    if (!(t_.tty ? openTerminal(spec) : openPipes(spec))) return;
    if (!resolveUser(spec)) return;
    std::optional<pid_t> pid = start(spec);
    if (!pid) return;
    sendExit(waitAndDrain(*pid));
  }

 private:
  void begin();
  bool prepareRoot();
  Spawn command() const;
  bool openTerminal(Spawn& spec);
  bool openPipes(Spawn& spec);
  bool resolveUser(Spawn& spec);
  std::optional<pid_t> start(const Spawn& spec);
  base::Result<ExitStatus> waitAndDrain(pid_t pid);
  void sendExit(const base::Result<ExitStatus>& status);

  void timing(const char* phase) const { writeExecTiming(t_.connFD, t_.id, phase, start_); }
  void exitLine(int code) const;
  void setupFailed(const std::string& text, bool errorLine) const;
  void endStreams();

  ExecTask& t_;
  const Config& cfg_;
  const Clock::time_point start_ = Clock::now();
  ExecRoot root_;
  // The terminal's slave, or the pipes: the command's ends are held only
  // until it has started.
  base::OwnedFD slave_;
  base::Pipe out_, err_, in_;
  Cancel cancel_;
  Streams output_;  // the output readers
  Streams input_;   // the input forwarder
};

ExecRun::~ExecRun() {
  endStreams();
  // The master is the ManagedExec's now; closed under the lock a resize takes.
  t_.exec->closePTY();
  for (base::Pipe* p : {&out_, &err_, &in_}) {
    p->read.reset();
    p->write.reset();
  }
  t_.input->closeRead();
  teardownExecRoot(*t_.sys, root_.binds);
  if (t_.cleanup) t_.cleanup();
}

void ExecRun::begin() {
  timing("recv");
  if (!cfg_.BeginMarker.empty()) writeProtocolLineTo(t_.connFD, vmruntime::BeginLine(cfg_.BeginMarker, t_.id));
  std::string words;
  for (const std::string& w : t_.command) words += (words.empty() ? "" : " ") + w;
  writeKernel("velk-init: exec " + words);
  timing("start_begin");
}

bool ExecRun::prepareRoot() {
  if (t_.rootDir.empty()) return true;
  base::Result<ExecRoot> prepared = prepareExecRoot(*t_.sys, t_.rootDir);
  if (!prepared) {
    setupFailed("velk-init: prepare exec root: " + prepared.error().message(), true);
    return false;
  }
  root_ = std::move(*prepared);
  return true;
}

Spawn ExecRun::command() const {
  Spawn spec;
  spec.argv = t_.command;
  spec.env = t_.env;
  spec.root = root_.root;
  spec.dir = t_.workDir;
  return spec;
}

bool ExecRun::openTerminal(Spawn& spec) {
  base::Result<PTYPair> pty = openPTY(t_.cols, t_.rows);
  if (!pty) {
    setupFailed("velk-init: open pty: " + pty.error().message(), false);
    return false;
  }
  // The stream tasks use the master after the ManagedExec has taken it; it
  // closes only once they have ended.
  const int master = pty->master.get();
  setNonBlocking(master);
  t_.exec->setPTY(std::move(pty->master));
  slave_ = std::move(pty->slave);
  spec.stdinFD = spec.stdoutFD = spec.stderrFD = slave_.get();
  spec.session = Session::NewTTY;
  output_.start([this, master] { readOutput(master, cancel_, cfg_.OutputMarkerPrefix, t_, "first_stdout", start_); });
  input_.start([this, master] { forwardInput(*t_.input, master, cancel_, true); });
  return true;
}

bool ExecRun::openPipes(Spawn& spec) {
  for (base::Pipe* p : {&out_, &err_, &in_}) {
    base::Result<base::Pipe> opened = base::OpenPipe();
    if (!opened) {
      setupFailed("velk-init: exec error: pipe: " + opened.error().message(), true);
      return false;
    }
    *p = std::move(*opened);
  }
  setNonBlocking(in_.write.get());
  spec.stdinFD = in_.read.get();
  spec.stdoutFD = out_.write.get();
  spec.stderrFD = err_.write.get();
  spec.session = Session::NewGroup;
  output_.start([this] { readOutput(out_.read.get(), cancel_, cfg_.OutputMarkerPrefix, t_, "first_stdout", start_); });
  output_.start([this] { readOutput(err_.read.get(), cancel_, cfg_.ErrorMarkerPrefix, t_, "first_stderr", start_); });
  input_.start([this] {
    forwardInput(*t_.input, in_.write.get(), cancel_, false);
    in_.write.reset();  // the command reads end of input
  });
  return true;
}

bool ExecRun::resolveUser(Spawn& spec) {
  base::Result<std::optional<Credential>> cred = credentialForUser(t_.user);
  if (!cred) {
    setupFailed("velk-init: resolve user: " + cred.error().message(), true);
    return false;
  }
  spec.cred = *cred;
  return true;
}

std::optional<pid_t> ExecRun::start(const Spawn& spec) {
  timing("start_call");
  base::Result<pid_t> pid = startProcess(spec);
  if (!pid) {
    endStreams();
    std::string text = "velk-init: exec error: " + pid.error().message();
    writeKernel(text);
    writeExecStderr(cfg_, t_.connFD, t_.id,
                    text + "\n" + collectExecDiagnostics(*t_.sys, root_.root, t_.command, t_.workDir));
    exitLine(kExitSetupFailed);
    return std::nullopt;
  }
  // Stored before the line goes out, so a host that waits for it can signal.
  t_.exec->setProcess(*pid, true);
  timing("started");
  // The command has its own copies: the readers see the end once it and
  // whatever it started have closed them.
  slave_.reset();
  out_.write.reset();
  err_.write.reset();
  in_.read.reset();
  return *pid;
}

base::Result<ExitStatus> ExecRun::waitAndDrain(pid_t pid) {
  timing("wait_begin");
  base::Error waitErr = waitProcessExited(pid);
  base::Result<ExitStatus> status = t_.exec->reap();
  if (!t_.tty) {
    // Output gets the wait delay to drain; the input is not waited for, so a
    // command that is gone is reported even while its input stays open.
    if (!output_.waitFor(kWaitDelay)) cancel_.fire();
  }
  timing("wait_done");
  if (t_.tty) {
    base::Error ignored = t_.exec->closeStdin();  // lets the forwarder finish
    (void)ignored;
  }
  output_.join();
  // Input that the command can no longer take is not waited for.
  t_.input->closeRead();
  cancel_.fire();
  input_.join();
  timing("streams_done");
  if (waitErr) return waitErr;
  return status;
}

void ExecRun::sendExit(const base::Result<ExitStatus>& status) {
  int code = 0;
  if (!status) {
    std::string text = "velk-init: exec error: " + status.error().message();
    writeKernel(text);
    writeExecStderr(cfg_, t_.connFD, t_.id, text + "\n");
    code = kExitSetupFailed;
  } else {
    code = status->signaled ? kExitSignaled : status->code;
  }
  if (!cfg_.ExitMarkerPrefix.empty()) {
    timing("exit_sent");
    exitLine(code);
  }
}

void ExecRun::exitLine(int code) const {
  if (!cfg_.ExitMarkerPrefix.empty()) writeProtocolLineTo(t_.connFD, vmruntime::ExitLine(cfg_.ExitMarkerPrefix, t_.id, code));
}

void ExecRun::setupFailed(const std::string& text, bool errorLine) const {
  writeKernel(text);
  if (errorLine) writeExecStderr(cfg_, t_.connFD, t_.id, text + "\n");
  exitLine(kExitSetupFailed);
}

// Ends every stream task: the writers' ends close, the rest is cancelled.
void ExecRun::endStreams() {
  base::Error ignored = t_.exec->closeStdin();  // closing never fails
  (void)ignored;
  slave_.reset();
  out_.write.reset();
  err_.write.reset();
  output_.join();
  t_.input->closeRead();
  cancel_.fire();
  input_.join();
}

}  // namespace

void runManagedExec(ExecTask& t) {
  ExecRun run(t);
  run.run();
}

base::Result<int> execCommandGo(const std::vector<std::string>& command,
                                const std::optional<std::vector<std::string>>& env,
                                const std::string& workdir, const std::string& user) {
  Spawn spec;
  spec.argv = command;
  spec.env = env;
  spec.dir = workdir;
  spec.stdinFD = spec.stdoutFD = spec.stderrFD = consoleFD;
  base::Result<std::optional<Credential>> cred = credentialForUser(user);
  if (!cred) return cred.error();
  spec.cred = *cred;
  base::Result<pid_t> pid = startProcess(spec);
  if (!pid) return pid.error();
  base::Result<ExitStatus> status = waitProcess(*pid);
  if (!status) return status.error();
  return status->signaled ? kExitSignaled : status->code;
}

[[noreturn]] void waitForever() {
  for (;;) ::pause();
}

base::Error execCommand(const Config& cfg, System& sys) {
  const std::string& word = (*cfg.Command)[0];
  if (base::Result<FileStat> st = sys.stat(word); !st) {
    writeKernel("velk-init: stat failed for " + word + ": " + st.error().message());
  } else {
    writeKernel("velk-init: stat mode for " + word + " is " + permText(st->mode));
  }
  base::Result<int> code = execCommandGo(*cfg.Command, cfg.Env, cfg.WorkDir, cfg.User);
  if (!code) return base::Errorf("run %s: %w", word, code.error());
  if (!cfg.ExitMarkerPrefix.empty()) {
    std::string line = base::Sprintf("%s%d", cfg.ExitMarkerPrefix, *code);  // no id: one command only
    writeKernel(line);
    writeProtocolLine(line);
  }
  ::sync();
  ::reboot(RB_POWER_OFF);
  waitForever();
}

}  // namespace init
