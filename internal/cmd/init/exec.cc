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
  int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return pathErrno("open", "/dev/ptmx", errno);
  auto fail = [&](const char* what) {
    base::Error err = base::Errorf(what, base::Error::FromErrno(errno));
    ::close(master);
    return err;
  };
  int unlock = 0;
  if (::ioctl(master, TIOCSPTLCK, &unlock) != 0) return fail("unlock ptmx: %w");
  unsigned int n = 0;
  if (::ioctl(master, TIOCGPTN, &n) != 0) return fail("query pty number: %w");
  if (cols > 0 && rows > 0) {
    struct winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail("set initial winsize: %w");
  }
  std::string path = base::Sprintf("/dev/pts/%d", n);
  int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    base::Error err = base::Errorf("open slave pty: %w", pathErrno("open", path, errno));
    ::close(master);
    return err;
  }
  return PTYPair{master, slave};
}

namespace {

// Wakes the stream tasks that must not outlive the command.
class Cancel {
 public:
  Cancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Cancel() {
    if (fd_ >= 0) ::close(fd_);
  }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  void fire() {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd_, &one, sizeof one);  // a full counter is still readable
    (void)ignored;
  }
  // Waits until fd is ready for events; false once cancelled.
  bool wait(int fd, short events) const {
    for (;;) {
      struct pollfd p[2] = {{fd, events, 0}, {fd_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }

 private:
  int fd_;
};

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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

// Forwards fd's bytes as marker lines of at most kChunkSize bytes each.
void readOutput(int fd, const Cancel& cancel, const std::string& prefix, const ExecTask& t, const char* firstPhase,
                Clock::time_point start) {
  bool first = true;
  char buf[kChunkSize];
  while (cancel.wait(fd, POLLIN)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    if (prefix.empty()) continue;
    if (first) {
      writeExecTiming(t.connFD, t.id, firstPhase, start);
      first = false;
    }
    writeProtocolLineTo(t.connFD, vmruntime::ChunkLine(prefix, t.id, asBytes(std::string_view(buf, static_cast<size_t>(n)))));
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

}  // namespace

void runManagedExec(ExecTask& t) {
  const Config& cfg = *t.cfg;
  const Clock::time_point start = Clock::now();
  writeExecTiming(t.connFD, t.id, "recv", start);
  if (!cfg.BeginMarker.empty()) writeProtocolLineTo(t.connFD, vmruntime::BeginLine(cfg.BeginMarker, t.id));
  std::string words;
  for (const std::string& w : t.command) words += (words.empty() ? "" : " ") + w;
  writeKernel("velk-init: exec " + words);
  writeExecTiming(t.connFD, t.id, "start_begin", start);

  ExecRoot root;
  PTYPair pty;
  int outRead = -1, outWrite = -1, errRead = -1, errWrite = -1, inRead = -1, inWrite = -1;
  Cancel cancel;
  Streams streams;
  Streams inputCopy;

  auto exitLine = [&](int code) {
    if (!cfg.ExitMarkerPrefix.empty()) writeProtocolLineTo(t.connFD, vmruntime::ExitLine(cfg.ExitMarkerPrefix, t.id, code));
  };
  auto setupFailed = [&](const std::string& text, bool errorLine) {
    writeKernel(text);
    if (errorLine) writeExecStderr(cfg, t.connFD, t.id, text + "\n");
    exitLine(kExitSetupFailed);
  };
  // Ends every stream task: the writers' ends close, the rest is cancelled.
  auto endStreams = [&] {
    base::Error ignored = t.exec->closeStdin();  // closing never fails
    (void)ignored;
    closeFD(pty.slave);
    closeFD(outWrite);
    closeFD(errWrite);
    streams.join();
    t.input->closeRead();
    cancel.fire();
    inputCopy.join();
  };
  auto finish = [&] {
    endStreams();
    // The master is the ManagedExec's now; closed under the lock a resize takes.
    t.exec->closePTY();
    closeFD(outRead);
    closeFD(errRead);
    closeFD(inRead);
    closeFD(inWrite);
    t.input->closeRead();
    teardownExecRoot(*t.sys, root.binds);
    if (t.cleanup) t.cleanup();
  };

  if (!t.rootDir.empty()) {
    base::Result<ExecRoot> prepared = prepareExecRoot(*t.sys, t.rootDir);
    if (!prepared) {
      setupFailed("velk-init: prepare exec root: " + prepared.error().message(), true);
      return finish();
    }
    root = std::move(*prepared);
  }

  Spawn spec;
  spec.argv = t.command;
  spec.env = t.env;
  spec.root = root.root;
  spec.dir = t.workDir;
  if (t.tty) {
    base::Result<PTYPair> opened = openPTY(t.cols, t.rows);
    if (!opened) {
      setupFailed("velk-init: open pty: " + opened.error().message(), false);
      return finish();
    }
    pty = *opened;
    setNonBlocking(pty.master);
    t.exec->setPTY(pty.master);
    spec.stdinFD = spec.stdoutFD = spec.stderrFD = pty.slave;
    spec.session = Session::NewTTY;
    streams.start([&] { readOutput(pty.master, cancel, cfg.OutputMarkerPrefix, t, "first_stdout", start); });
    inputCopy.start([&] { forwardInput(*t.input, pty.master, cancel, true); });
  } else {
    int p[2];
    bool ok = ::pipe2(p, O_CLOEXEC) == 0;
    if (ok) outRead = p[0], outWrite = p[1];
    ok = ok && ::pipe2(p, O_CLOEXEC) == 0;
    if (ok) errRead = p[0], errWrite = p[1];
    ok = ok && ::pipe2(p, O_CLOEXEC) == 0;
    if (ok) inRead = p[0], inWrite = p[1];
    if (!ok) {
      setupFailed("velk-init: exec error: pipe: " + base::Error::FromErrno(errno).message(), true);
      return finish();
    }
    setNonBlocking(inWrite);
    spec.stdinFD = inRead;
    spec.stdoutFD = outWrite;
    spec.stderrFD = errWrite;
    spec.session = Session::NewGroup;
    streams.start([&] { readOutput(outRead, cancel, cfg.OutputMarkerPrefix, t, "first_stdout", start); });
    streams.start([&] { readOutput(errRead, cancel, cfg.ErrorMarkerPrefix, t, "first_stderr", start); });
    inputCopy.start([&] {
      forwardInput(*t.input, inWrite, cancel, false);
      closeFD(inWrite);  // the command reads end of input
    });
  }

  base::Result<std::optional<Credential>> cred = credentialForUser(t.user);
  if (!cred) {
    setupFailed("velk-init: resolve user: " + cred.error().message(), true);
    return finish();
  }
  spec.cred = *cred;

  writeExecTiming(t.connFD, t.id, "start_call", start);
  base::Result<pid_t> pid = startProcess(spec);
  if (!pid) {
    endStreams();
    std::string text = "velk-init: exec error: " + pid.error().message();
    writeKernel(text);
    writeExecStderr(cfg, t.connFD, t.id,
                    text + "\n" + collectExecDiagnostics(*t.sys, root.root, t.command, t.workDir));
    exitLine(kExitSetupFailed);
    return finish();
  }
  // Stored before the line goes out, so a host that waits for it can signal.
  t.exec->setProcess(*pid, true);
  writeExecTiming(t.connFD, t.id, "started", start);
  closeFD(pty.slave);
  closeFD(outWrite);
  closeFD(errWrite);
  closeFD(inRead);

  writeExecTiming(t.connFD, t.id, "wait_begin", start);
  base::Error waitErr = waitProcessExited(*pid);
  base::Result<ExitStatus> status = t.exec->reap();
  if (!t.tty) {
    // Output gets the wait delay to drain; the input is not waited for, so a
    // command that is gone is reported even while its input stays open.
    if (!streams.waitFor(kWaitDelay)) cancel.fire();
  }
  writeExecTiming(t.connFD, t.id, "wait_done", start);
  if (t.tty) {
    base::Error ignored = t.exec->closeStdin();  // lets the forwarder finish
    (void)ignored;
  }
  streams.join();
  // Input that the command can no longer take is not waited for.
  t.input->closeRead();
  cancel.fire();
  inputCopy.join();
  writeExecTiming(t.connFD, t.id, "streams_done", start);

  int code = 0;
  if (waitErr || !status) {
    base::Error err = waitErr ? waitErr : status.error();
    std::string text = "velk-init: exec error: " + err.message();
    writeKernel(text);
    writeExecStderr(cfg, t.connFD, t.id, text + "\n");
    code = kExitSetupFailed;
  } else {
    code = status->signaled ? kExitSignaled : status->code;
  }
  if (!cfg.ExitMarkerPrefix.empty()) {
    writeExecTiming(t.connFD, t.id, "exit_sent", start);
    exitLine(code);
  }
  finish();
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
