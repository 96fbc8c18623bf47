// The control loop driven over a socketpair by a test playing the host, with
// real commands from the host's own tree.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/owned_fd_linux.h"
#include "internal/cmd/init/control.h"
#include "internal/cmd/init/exec.h"
#include "internal/cmd/init/process.h"

namespace init {
namespace {

using namespace std::chrono_literals;

// Collects the lines written to a descriptor by a thread of its own.
class LineSink {
 public:
  // The thread starts in the initialiser list, so thread_ must stay the last member: run uses the
  // mutex, the condition variable and the vector declared before it.
  explicit LineSink(int fd) : fd_(fd), thread_([this] { run(); }) {}
  // Returns only when the reading thread has seen end of file or an error, so the writing side has
  // to be shut down or closed first.
  ~LineSink() { thread_.join(); }
  // Waits until pred holds for the lines so far; false after the limit.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds limit = 60s) {
    // pred runs with mu_ held. It must look only at the lines it is given; a call to lines() or
    // reads() from inside it would deadlock.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(lines_); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The reads so far: the writes, over a socket that keeps their bounds.
  size_t reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  // Only whole lines are published, without their newline; a last piece with no newline is never
  // seen by the tests.
  void run() {
    std::string part;
    // On a SOCK_SEQPACKET socket one read takes one packet and drops what does not fit, so the
    // buffer must be larger than the largest single write.
    std::vector<char> buf(size_t{64} << 10);
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      {
        std::lock_guard lk(mu_);
        ++reads_;
      }
      part.append(buf.data(), static_cast<size_t>(n));
      size_t nl;
      // One read may carry several lines and the start of another: "a\nb\nc" publishes "a" and "b"
      // and keeps "c" for the next read.
      while ((nl = part.find('\n')) != std::string::npos) {
        std::lock_guard lk(mu_);
        lines_.push_back(part.substr(0, nl));
        part.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
  }
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t reads_ = 0;
  std::thread thread_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Reads what a test sets and keeps what the guest sets it to; the loop's
// thread and the test both use it.
class FakeClock final : public GuestClock {
 public:
  int64_t realtimeNS() override {
    std::lock_guard lk(mu);
    return realtime;
  }
  // Read without the lock, so a test sets sinceBoot before another thread can use the clock.
  int64_t sinceBootNS() override { return sinceBoot; }
  base::Error setRealtimeNS(int64_t ns) override {
    std::lock_guard lk(mu);
    // Noted before the failure check, so sets holds refused attempts too, while realtime changes
    // only on success.
    sets.push_back(ns);
    if (setErrno != 0) return base::Error::FromErrno(setErrno);
    realtime = ns;
    return base::Error();
  }
  std::vector<int64_t> setsSoFar() {
    std::lock_guard lk(mu);
    return sets;
  }
  void failSets(int errnum) {
    std::lock_guard lk(mu);
    setErrno = errnum;
  }

  std::mutex mu;
  int64_t realtime = 943920004LL * 1000000000;  // what a guest without a clock reads
  int64_t sinceBoot = 0;
  int setErrno = 0;
  std::vector<int64_t> sets;
};

// Plays the host: the guest's loop on one end of a socketpair, the kernel log
// on a pipe.
class Host {
 public:
  // type SOCK_SEQPACKET keeps the bounds of the guest's writes.
  explicit Host(int type = SOCK_STREAM) {
    // The loop keeps a reference to cfg_, so it is filled in before the loop is built and lives as
    // long as the Host.
    cfg_ = vmruntime::DefaultGuestInitConfig();
    cfg_.WorkDir = "/";
    int sp[2];
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sp), 0);
    host_ = sp[0];
    guest_ = sp[1];
    int kp[2];
    EXPECT_EQ(::pipe2(kp, O_CLOEXEC), 0);
    // kmsgFD is shared by the whole process. It points at this Host's pipe until the destructor
    // puts the old value back, so two Hosts must not overlap unless one is nested within the
    // other.
    savedKmsg_ = kmsgFD;
    kmsgFD = kp[1];
    kmsgRead_ = kp[0];
    // Both sinks read before the loop starts, so the guest's output has a reader from the first
    // byte.
    conn_ = std::make_unique<LineSink>(host_);
    kmsg_ = std::make_unique<LineSink>(kmsgRead_);
    loop_ = std::make_unique<ControlLoop>(cfg_, Conn{guest_, guest_}, clock);
    thread_ = std::thread([this] { loopErr_ = loop_->run(); });
  }
  // The order matters. The loop's thread ends first, then the commands, which still write to
  // guest_ and the kernel pipe. Only then do both writing ends close, which gives the sinks the
  // end of file their destructors wait for. The remaining descriptors are closed once no thread
  // uses them.
  ~Host() {
    closeHost();
    loop_.reset();  // waits for the commands
    ::shutdown(guest_, SHUT_WR);
    conn_.reset();
    int w = kmsgFD;
    // Put back before the pipe's end is closed, so kmsgFD never names a closed descriptor.
    kmsgFD = savedKmsg_;
    ::close(w);
    kmsg_.reset();
    ::close(kmsgRead_);
    ::close(host_);
    ::close(guest_);
  }
  // Shuts only the host's sending direction: the loop reads end of file while commands can still
  // send output back. The joinable check lets a test call this before the destructor does.
  void closeHost() {
    if (thread_.joinable()) {
      ::shutdown(host_, SHUT_WR);
      thread_.join();
    }
  }

  // Sends the text as given, so that a test can send lines the encoder would not produce.
  void sendLine(std::string line) {
    line += '\n';
    ASSERT_EQ(::write(host_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void send(const ExecRequest& m) {
    base::Result<std::string> line = vmruntime::EncodeControlLine(m);
    ASSERT_TRUE(line);
    // One write per message. With SOCK_SEQPACKET a message must fit the loop's 4096-byte read, or
    // its end is lost.
    ASSERT_EQ(::write(host_, line->data(), line->size()), static_cast<ssize_t>(line->size()));
  }
  void exec(const std::string& id, std::vector<std::string> command, std::string stdin = "", bool tty = false,
            bool close = true, int64_t hostTimeNS = 0) {
    ExecRequest m;
    m.ID = id;
    m.Kind = "exec";
    m.HostTimeNS = hostTimeNS;
    m.Command = std::move(command);
    m.Stdin.assign(stdin.begin(), stdin.end());
    m.TTY = tty;
    send(m);
    // By default the input ends right behind the command. Tests that send more input, or want it
    // left open, pass close as false.
    if (close) control(id, "stdin_close");
  }
  void control(const std::string& id, const std::string& kind, const std::string& data = "",
               const std::string& signal = "", int cols = 0, int rows = 0) {
    ExecRequest m;
    m.ID = id;
    m.Kind = kind;
    m.Stdin.assign(data.begin(), data.end());
    m.Signal = signal;
    m.Cols = cols;
    m.Rows = rows;
    send(m);
  }

  // The exit code of id, once its exit line is in.
  std::optional<int> waitExit(const std::string& id, std::chrono::milliseconds limit = 60s) {
    // The colon after the id keeps "1" from matching the lines of "12".
    std::string prefix = std::string(vmruntime::kExitMarkerPrefix) + id + ":";
    std::optional<int> code;
    // The result of the wait is not needed: code stays empty when the limit passes without an exit
    // line.
    conn_->waitFor(
        [&](const std::vector<std::string>& lines) {
          for (const std::string& l : lines) {
            if (l.starts_with(prefix)) code = std::stoi(l.substr(prefix.size()));
          }
          return code.has_value();
        },
        limit);
    return code;
  }
  bool waitLine(const std::string& line) {
    return conn_->waitFor([&](const std::vector<std::string>& lines) { return contains(lines, line); });
  }
  // Tests that signal or resize a command wait for this first, since both need a process or a
  // terminal to act on.
  bool waitStarted(const std::string& id) {
    std::string prefix = "__VELK_TIMING__:" + id + ":started:";
    return conn_->waitFor([&](const std::vector<std::string>& lines) {
      for (const std::string& l : lines) {
        if (l.starts_with(prefix)) return true;
      }
      return false;
    });
  }
  bool waitKernel(const std::string& line) {
    // Lines arrive on the pipe with "<6>" in front, which callers leave out.
    return kmsg_->waitFor([&](const std::vector<std::string>& lines) { return contains(lines, "<6>" + line); });
  }
  // The decoded chunks of one stream of id, and their sizes.
  std::string stream(const std::string& id, std::string_view prefix, std::vector<size_t>* sizes = nullptr) {
    std::string out;
    std::string p = std::string(prefix) + id + ":";
    for (const std::string& l : conn_->lines()) {
      if (!l.starts_with(p)) continue;
      base::Result<std::vector<uint8_t>> b = base::Base64Decode(l.substr(p.size()));
      EXPECT_TRUE(b) << l;
      if (!b) continue;
      if (sizes) sizes->push_back(b->size());
      out.append(b->begin(), b->end());
    }
    return out;
  }
  std::string out(const std::string& id, std::vector<size_t>* sizes = nullptr) {
    return stream(id, vmruntime::kOutputMarkerPrefix, sizes);
  }
  std::string err(const std::string& id) { return stream(id, vmruntime::kErrorMarkerPrefix); }
  std::vector<std::string> lines() { return conn_->lines(); }
  size_t writes() { return conn_->reads(); }
  // The kernel log once it holds n lines, or after a short wait.
  std::vector<std::string> kernelLines(size_t n) {
    // With n at 0 the predicate never holds, so the full 200 ms pass and a stray line has time to
    // show up. Otherwise the wait ends as soon as n lines are in, or after 5 s.
    kmsg_->waitFor([&](const std::vector<std::string>& lines) { return lines.size() >= n && n > 0; }, n > 0 ? 5s : 200ms);
    return kmsg_->lines();
  }
  // Meaningful only after closeHost, whose join makes the loop thread's last write to loopErr_
  // visible here.
  base::Error loopError() { return loopErr_; }

  // Declared before loop_, which holds a reference to it, so it is built first and destroyed last.
  FakeClock clock;

 private:
  Config cfg_;
  int host_ = -1, guest_ = -1, kmsgRead_ = -1, savedKmsg_ = -1;
  std::unique_ptr<LineSink> conn_, kmsg_;
  std::unique_ptr<ControlLoop> loop_;
  std::thread thread_;
  base::Error loopErr_;
};

// The ids "1" and "12" share a prefix on purpose: mixing them up would put one command's lines in
// the other's stream.
TEST(ControlLoop, OutputByIdWithBeginTimingAndExit) {
  Host h;
  h.exec("1", {"sh", "-c", "echo one; echo bad >&2; exit 3"});
  h.exec("12", {"echo", "twelve"});
  ASSERT_EQ(h.waitExit("1"), 3);
  ASSERT_EQ(h.waitExit("12"), 0);
  EXPECT_EQ(h.out("1"), "one\n");
  EXPECT_EQ(h.err("1"), "bad\n");
  EXPECT_EQ(h.out("12"), "twelve\n");
  std::vector<std::string> lines = h.lines();
  EXPECT_TRUE(contains(lines, "__VELK_BEGIN__:1"));
  EXPECT_TRUE(contains(lines, "__VELK_BEGIN__:12"));
  std::vector<std::string> phases;
  for (const std::string& l : lines) {
    // The prefix "__VELK_TIMING__:12:" is 19 characters long, and the phase runs from there to the
    // last colon. In "__VELK_TIMING__:12:recv:5" that colon is at 23, which leaves the 4
    // characters "recv".
    if (l.starts_with("__VELK_TIMING__:12:")) phases.push_back(l.substr(19, l.rfind(':') - 19));
  }
  std::vector<std::string> want = {"recv", "start_begin", "start_call", "started", "wait_begin",
                                   "first_stdout", "wait_done", "streams_done", "exit_sent"};
  for (const std::string& p : want) EXPECT_TRUE(contains(phases, p)) << p;
  // The exit line comes after every output line of its command.
  auto exitAt = std::find(lines.begin(), lines.end(), "__VELK_EXIT__:12:0");
  for (auto it = exitAt; it != lines.end(); ++it) EXPECT_FALSE(it->starts_with("__VELK_OUT__:12:")) << *it;
}

TEST(ControlLoop, OutputInChunksOfAtMost256Bytes) {
  Host h;
  h.exec("1", {"sh", "-c", "head -c 600 /dev/zero | tr '\\0' a; printf b"});
  ASSERT_EQ(h.waitExit("1"), 0);
  std::vector<size_t> sizes;
  EXPECT_EQ(h.out("1", &sizes), std::string(600, 'a') + "b");
  for (size_t s : sizes) EXPECT_LE(s, 256u);
  // 601 bytes in pieces of at most 256 need three at least: 256, 256 and 89.
  EXPECT_GE(sizes.size(), 3u);
}

TEST(ControlLoop, OutputWaitingAtOnceGoesOutInFewWrites) {
  // Packet bounds are kept, so the sink's count of reads is the guest's count of writes.
  Host h(SOCK_SEQPACKET);
  h.exec("1", {"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' a"});
  ASSERT_EQ(h.waitExit("1"), 0);
  std::vector<size_t> sizes;
  EXPECT_EQ(h.out("1", &sizes), std::string(1 << 20, 'a'));
  for (size_t s : sizes) EXPECT_LE(s, 256u);
  // A write per line would be at least 4,096 writes.
  EXPECT_LT(h.writes(), sizes.size() / 4);
}

TEST(ControlLoop, InputInOrderThenEndOfInput) {
  Host h;
  // The first piece travels inside the "exec" message and the others follow as messages of their
  // own, so this covers the order between the two ways in.
  h.exec("1", {"cat"}, "one,", false, false);
  h.control("1", "stdin", "two,");
  h.control("1", "stdin", "three");
  h.control("1", "stdin_close");
  ASSERT_EQ(h.waitExit("1"), 0);
  EXPECT_EQ(h.out("1"), "one,two,three");
  EXPECT_TRUE(h.waitLine(h.lines().back()));
}

TEST(ControlLoop, TerminalEchoesAndEndsInputWithEOF) {
  Host h;
  // The terminal's output processing turns a newline into "\r\n", which is why both the echo and
  // cat's copy of "hi\n" come back as "hi\r\n".
  h.exec("1", {"cat"}, "hi\n", true);
  ASSERT_EQ(h.waitExit("1"), 0);
  // The terminal echoes the input, then cat writes it back.
  EXPECT_EQ(h.out("1"), "hi\r\nhi\r\n");
}

TEST(ControlLoop, TerminalResize) {
  Host h;
  // "read x" holds the shell until "go" arrives, which is sent after the resize, so stty cannot
  // run on the old size. It prints rows before columns: 100 by 40 shows as "40 100".
  h.exec("1", {"sh", "-c", "read x; stty size"}, "", true, false);
  ASSERT_TRUE(h.waitStarted("1"));
  h.control("1", "resize", "", "", 100, 40);
  h.control("1", "stdin", "go\n");
  ASSERT_EQ(h.waitExit("1"), 0);
  EXPECT_NE(h.out("1").find("40 100"), std::string::npos) << h.out("1");
}

TEST(ControlLoop, KilledCommandGivesMinusOne) {
  Host h;
  h.exec("7", {"sleep", "30"}, "", false, false);
  ASSERT_TRUE(h.waitStarted("7"));
  // The blanks and the mixed case also exercise parseSignal. A command ended by a signal reports
  // -1, not an exit code of its own.
  h.control("7", "signal", "", " SIGkill ");
  EXPECT_EQ(h.waitExit("7"), -1);
}

TEST(ControlLoop, CommandsThatCannotStartGive126) {
  for (bool tty : {false, true}) {
    Host h;
    h.exec("1", {"/nonexistent/prog", "arg"}, "", tty);
    ASSERT_EQ(h.waitExit("1"), 126) << tty;
    // Only the start of the text is compared, because what follows "mode=" depends on the machine.
    std::string err = h.err("1");
    EXPECT_TRUE(err.starts_with("velk-init: exec error: fork/exec /nonexistent/prog: no such file or directory\n"
                                "argv0: /nonexistent/prog: stat /nonexistent/prog: no such file or directory\n"
                                "workdir: / mode="))
        << err;
    EXPECT_TRUE(h.waitKernel("velk-init: exec error: fork/exec /nonexistent/prog: no such file or directory"));

    // Sent to the same Host, which shows that the loop still serves commands after one failed to
    // start.
    h.exec("2", {"nosuchprogram"}, "", tty);
    ASSERT_EQ(h.waitExit("2"), 126);
    EXPECT_TRUE(h.err("2").starts_with("velk-init: exec error: exec: \"nosuchprogram\": executable file not found in $PATH\n"));
  }
}

TEST(ControlLoop, SetUpFailuresGive126) {
  Host h;
  ExecRequest m;
  m.ID = "1";
  m.Kind = "exec";
  m.Command = std::vector<std::string>{"true"};
  m.User = "nobody";
  h.send(m);
  ASSERT_EQ(h.waitExit("1"), 126);
  EXPECT_EQ(h.err("1"), "velk-init: resolve user: invalid uid \"nobody\"\n");
  m.ID = "2";
  // Cleared so that the second failure can come only from the root directory, not from the user
  // again.
  m.User = "";
  m.RootDir = "relative";
  h.send(m);
  ASSERT_EQ(h.waitExit("2"), 126);
  EXPECT_EQ(h.err("2"), "velk-init: prepare exec root: root_dir must be absolute\n");
}

TEST(ControlLoop, CommandRunsWithItsUserDirectoryAndEnvironment) {
  Host h;
  ExecRequest m;
  m.ID = "1";
  m.Kind = "exec";
  // The expected line shows that "id -G" lists group 100 alone, so none of the test process's
  // other groups remain, and that of two values for A the later one, 2, wins.
  m.Command = std::vector<std::string>{"sh", "-c", "echo $(id -u):$(id -g):$(id -G):$(pwd):$A:$PATH"};
  m.User = "1000:100";
  m.WorkDir = "/tmp";
  m.Env = {"A=1", "PATH=/usr/bin:/bin", "A=2"};
  h.send(m);
  h.control("1", "stdin_close");
  ASSERT_EQ(h.waitExit("1"), 0);
  EXPECT_EQ(h.out("1"), "1000:100:100:/tmp:2:/usr/bin:/bin\n");
}

// A command that is gone is reported although the host keeps its input open.
TEST(ControlLoop, ExitReportedWithoutEndOfInput) {
  Host h;
  // close is false, so no "stdin_close" is ever sent for this command.
  h.exec("1", {"echo", "done"}, "", false, false);
  ASSERT_EQ(h.waitExit("1"), 0);
  EXPECT_EQ(h.out("1"), "done\n");
}

// A background child holding the output open delays the report by the wait
// delay only; what it writes later is lost.
TEST(ControlLoop, BackgroundChildHoldingOutputIsCutOff) {
  Host h;
  auto start = std::chrono::steady_clock::now();
  h.exec("1", {"sh", "-c", "(sleep 4; echo late) & echo now"});
  ASSERT_EQ(h.waitExit("1"), 0);
  auto took = std::chrono::steady_clock::now() - start;
  // The bounds lie on both sides of a wait of about two seconds. The upper one stays below the
  // child's 4 s sleep, so a report that waited for the child would fail.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3900ms);
  EXPECT_EQ(h.out("1"), "now\n");
}

// Commands never inherit init's descriptors, the control connection included.
TEST(ControlLoop, CommandsInheritOnlyTheirStandardDescriptors) {
  // What the test program itself inherited is no concern of init's.
  for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  for (bool tty : {false, true}) {
    Host h;
    h.exec("1", {"ls", "-1", "/proc/self/fd"}, "", tty);
    ASSERT_EQ(h.waitExit("1"), 0);
    std::string out = h.out("1");
    // On a terminal the lines end in "\r\n"; dropping the "\r" lets both cases compare with the
    // same text.
    std::erase(out, '\r');
    // 3 is the directory ls reads.
    EXPECT_EQ(out, "0\n1\n2\n3\n") << tty;
  }
}

TEST(ControlLoop, BadMessagesOnlyReachTheKernelLog) {
  struct Case {
    std::string line;
    std::vector<std::string> log;  // empty: nothing at all
  } cases[] = {
      {"{not json", {"velk-init: decode exec request: ", "__VELK_EXIT__:125"}},
      {R"({"id":"1","command":null})", {"velk-init: exec request missing command", "__VELK_EXIT__:125"}},
      {R"({"id":"","command":["true"]})", {"velk-init: exec request missing id"}},
      {R"({"id":"9","command":null,"kind":"stdin","stdin":"eA=="})", {"velk-init: stdin for unknown exec id 9"}},
      {R"({"id":"9","command":null,"kind":"signal","signal":"TERM"})", {"velk-init: signal for unknown exec id 9"}},
      {R"({"id":"9","command":null,"kind":"launch"})", {"velk-init: unsupported control kind launch"}},
      {R"({"id":"9","command":null,"kind":"stdin_close"})", {}},
      {R"({"id":"9","command":null,"kind":"resize","cols":80,"rows":24})", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    // A new Host for each case, so the log holds only what this one message caused.
    Host h;
    h.sendLine(c.line);
    // Joins the loop's thread, so the message has been handled in full before the log is examined.
    h.closeHost();
    std::vector<std::string> got = h.kernelLines(c.log.size());
    ASSERT_EQ(got.size(), c.log.size()) << c.line;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with("<6>" + c.log[i])) << got[i];
    // Even the exit marker for a bad message goes to the kernel log, not to the connection.
    EXPECT_TRUE(h.lines().empty()) << c.line;
  }
}

TEST(ControlLoop, InputAfterEndOfInputAndSignalErrorsAreLogged) {
  Host h;
  // The default arguments close the input at once while sleep keeps the id in the table, so "late"
  // finds the command but not its input.
  h.exec("1", {"sleep", "30"});
  ASSERT_TRUE(h.waitStarted("1"));
  h.control("1", "stdin", "late");
  EXPECT_TRUE(h.waitKernel("velk-init: write stdin: stdin is closed"));
  h.control("1", "resize", "", "", 80, 24);
  EXPECT_TRUE(h.waitKernel("velk-init: resize 80x24: exec has no tty"));
  h.control("1", "signal", "", "15");
  EXPECT_TRUE(h.waitKernel("velk-init: signal 15: unsupported signal \"15\""));
  // Also ends the sleep; without it the Host's destructor would wait out the 30 seconds.
  h.control("1", "signal", "", "TERM");
  EXPECT_EQ(h.waitExit("1"), -1);
}

TEST(ControlLoop, EndsWhenTheHostCloses) {
  Host h;
  h.closeHost();
  EXPECT_EQ(h.loopError().message(), "read exec request: EOF");
  // Is finds the end-of-file error inside the one that run wraps around it with %w.
  EXPECT_TRUE(base::Is(h.loopError(), base::ErrEOF));
}

constexpr int64_t kMs = 1000000;
constexpr int64_t kHostNow = 1767312000LL * 1000 * kMs;

// The cases lie on both sides of the two limits in clockTarget, 10 ms behind and 500 ms ahead: 20
// ms behind is corrected and 5 is not, 600 ms ahead is corrected and 400 is not.
TEST(GuestClock, FollowsTheHostsTime) {
  struct Case {
    const char* name;
    int64_t guest;
    std::vector<int64_t> sets;
  } cases[] = {
      {"no time of day yet", 943920004LL * 1000 * kMs, {kHostNow}},
      {"behind", kHostNow - 20 * kMs, {kHostNow}},
      {"close behind", kHostNow - 5 * kMs, {}},
      {"ahead by what a late message explains", kHostNow + 400 * kMs, {}},
      {"ahead by more", kHostNow + 600 * kMs, {kHostNow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    clock.realtime = c.guest;
    followHostClock(clock, kHostNow);
    EXPECT_EQ(clock.sets, c.sets);
  }
}

TEST(GuestClock, AtStartUpCountsTheTimeSinceBoot) {
  FakeClock clock;
  clock.sinceBoot = 3000 * kMs;
  followConfigClock(clock, 0);  // a host that sent no time
  EXPECT_TRUE(clock.sets.empty());
  followConfigClock(clock, kHostNow);
  // The configuration's time is 3 s old by the time since boot, so the clock is set to that time
  // plus 3 s.
  EXPECT_EQ(clock.sets, std::vector<int64_t>{kHostNow + 3000 * kMs});
}

TEST(ControlLoop, CommandsStartOnTheHostsTime) {
  Host h;
  h.exec("1", {"true"});
  EXPECT_EQ(h.waitExit("1"), 0);
  EXPECT_TRUE(h.clock.setsSoFar().empty()) << "an exec without the host's time";
  h.exec("2", {"true"}, "", false, true, kHostNow);
  EXPECT_EQ(h.waitExit("2"), 0);
  EXPECT_EQ(h.clock.setsSoFar(), std::vector<int64_t>{kHostNow});
  // A clock that cannot be set leaves the command to run.
  h.clock.failSets(EPERM);
  // The fake clock does not advance and still reads kHostNow from the second command. The host's
  // time has to be more than 10 ms later, here 60 s, or no set would be tried and nothing logged.
  h.exec("3", {"true"}, "", false, true, kHostNow + 60000 * kMs);
  EXPECT_TRUE(h.waitKernel("velk-init: set clock: operation not permitted"));
  EXPECT_EQ(h.waitExit("3"), 0);
}

// Orphans come to this process, as they come to PID 1, while it lives.
class Subreaper {
 public:
  Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// This process's children in state Z, as "pid (name)".
std::vector<std::string> zombieChildren() {
  std::vector<std::string> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    // Entries of /proc that are not processes, and processes that ended during the walk, give no
    // line and are skipped.
    if (!std::getline(in, stat)) continue;
    // pid (name) state ppid ...; the name may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    // Starts at the state letter. For "77 (cat) Z 42 77" rest is "Z 42 77", the blank after the
    // parent is at 4, and the two characters from 2 are the parent pid "42".
    std::string rest = stat.substr(close + 2);
    size_t blank = rest.find(' ', 2);
    if (rest[0] == 'Z' && rest.substr(2, blank - 2) == self) out.push_back(stat.substr(0, close + 1));
  }
  return out;
}

// Every orphan is reaped, and no command's exit code is taken from its own
// task's wait, though the reaper looks at each child that ends.
TEST(ControlLoop, OrphansAreReapedWhileCommandsKeepTheirExitCodes) {
  // Declared first and so destroyed last: orphans keep coming to this process for as long as the
  // reaper runs.
  Subreaper subreaper;
  std::mutex mu;
  std::condition_variable cv;
  std::set<pid_t> reaped;
  // The callback uses the mutex, the condition variable and the set, so the reaper is declared
  // after them and destroyed before them.
  OrphanReaper reaper([&](pid_t pid) {
    std::lock_guard lk(mu);
    reaped.insert(pid);
    cv.notify_all();
  });
  std::vector<pid_t> orphans;
  {
    // Leaving this block destroys the Host, which waits for the command tasks. Their inputs end
    // with them, so the background cats reach end of file and exit as orphans.
    Host h;
    for (int i = 1; i <= 10; ++i) {
      // A shell without job control gives a background command /dev/null as its input, so the
      // script saves the real input as descriptor 3 for cat. The output of cat goes to /dev/null
      // so that it does not hold the command's output open.
      std::string id = std::to_string(i);
      // The background cat outlives its shell: it reads the command's input,
      // which ends only with the command's task.
      h.exec(id, {"sh", "-c", "exec 3<&0; cat <&3 >/dev/null 2>&1 & echo $!; exit 4"}, "", false, false);
      // The shell's own code must come through; had the reaper collected the shell first, the 4
      // would be lost to the command's task.
      ASSERT_EQ(h.waitExit(id), 4) << h.err(id);
      orphans.push_back(std::stoi(h.out(id)));
    }
  }
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 60s, [&] {
    return std::all_of(orphans.begin(), orphans.end(), [&](pid_t p) { return reaped.contains(p); });
  }));
  EXPECT_EQ(zombieChildren(), std::vector<std::string>{});
}

TEST(ManagedExec, SignalAndResizeNeedTheirTargets) {
  auto input = std::make_shared<InputPipe>();
  ManagedExec m(input, Clock::now());
  EXPECT_EQ(m.signal("TERM").message(), "process is not started");
  EXPECT_EQ(m.resize(80, 24).message(), "exec has no tty");
  // The size is checked before the ioctl, so an open descriptor that is no terminal is enough to
  // reach the error.
  m.setPTY(base::OwnedFD(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  EXPECT_EQ(m.resize(0, 24).message(), "invalid tty size 0x24");

  Spawn spec;
  spec.argv = {"true"};
  base::Result<pid_t> pid = startProcess(spec);
  ASSERT_TRUE(pid);
  m.setProcess(*pid, true);
  // An Error is true when it holds a failure, so the FALSE checks here mean success. The process
  // has now ended but is not reaped.
  ASSERT_FALSE(waitProcessExited(*pid));
  // Still a zombie: the pid is ours until reaped.
  EXPECT_FALSE(m.signal("TERM"));
  ASSERT_TRUE(m.reap());
  EXPECT_EQ(m.signal("TERM").message(), "os: process already finished");

  // No one reads this pipe, yet the write succeeds, because it only queues the bytes.
  ASSERT_FALSE(m.writeStdin("x"));
  ASSERT_FALSE(m.closeStdin());
  EXPECT_EQ(m.writeStdin("x").message(), "stdin is closed");
  EXPECT_FALSE(m.closeStdin());
}

// The task's last step runs while its id is still in the table: a resize
// that arrives then must find no terminal, not the descriptor number of the
// closed master, which a new file may have taken.
TEST(ManagedExec, ResizeAfterTheTerminalClosedReachesNothing) {
  Config cfg = vmruntime::DefaultGuestInitConfig();
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  auto sink = std::make_unique<LineSink>(sp[0]);
  ExecTask t;
  t.cfg = &cfg;
  t.connFD = sp[1];
  t.id = "1";
  t.command = {"true"};
  t.tty = true;
  t.input = std::make_shared<InputPipe>();
  t.exec = std::make_shared<ManagedExec>(t.input, Clock::now());
  base::Error resized;
  struct winsize victimSize{};
  // Stands in for the loop's clean-up to reach the moment when the terminal is closed but the exec
  // object can still be found.
  t.cleanup = [&] {
    // The lowest free number: the old master's, nothing below it being free.
    base::Result<PTYPair> victim = openPTY(10, 5);
    ASSERT_TRUE(victim) << victim.error().message();
    resized = t.exec->resize(100, 40);
    ::ioctl(victim->master.get(), TIOCGWINSZ, &victimSize);
  };
  runManagedExec(t);
  EXPECT_EQ(resized.message(), "exec has no tty");
  // Had the resize reached the reused descriptor number, the new terminal would report 100 by 40
  // instead of the 10 by 5 it was opened with.
  EXPECT_EQ(victimSize.ws_col, 10);
  EXPECT_EQ(victimSize.ws_row, 5);
  EXPECT_TRUE(sink->waitFor([](const std::vector<std::string>& lines) { return contains(lines, "__VELK_EXIT__:1:0"); }));
  ::shutdown(sp[1], SHUT_RDWR);
  // The shutdown above gives the sink its end of file; its thread is joined before the descriptors
  // it reads are closed.
  sink.reset();
  ::close(sp[0]);
  ::close(sp[1]);
}

// The descriptors open in this process.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whichever stage a command's task ends in, it leaves no descriptor of its
// own open and runs the loop's clean-up once.
TEST(ManagedExec, NoStageLeavesADescriptorOpen) {
  Config cfg = vmruntime::DefaultGuestInitConfig();
  // Nothing reads this pipe until all cases have run, so their marker lines together must fit its
  // buffer, or a task would block on its write.
  base::Result<base::Pipe> conn = base::OpenPipe();
  ASSERT_TRUE(conn);
  const struct {
    const char* name;
    std::vector<std::string> command;
    std::string rootDir, user;
    int code;
  } cases[] = {
      {"runs", {"true"}, "", "", 0},
      {"exec root refused", {"true"}, "relative", "", 126},
      {"user refused", {"true"}, "", "nobody", 126},
      {"cannot start", {"/nonexistent/prog"}, "", "", 126},
  };
  std::vector<std::string> wantExits;
  int n = 0;
  for (const auto& c : cases) {
    for (bool tty : {false, true}) {
      SCOPED_TRACE(base::Sprintf("%s, tty %t", c.name, tty));
      const std::string id = std::to_string(++n);
      const size_t before = openDescriptors();
      ExecTask t;
      t.cfg = &cfg;
      t.connFD = conn->write.get();
      t.id = id;
      t.command = c.command;
      t.rootDir = c.rootDir;
      t.user = c.user;
      t.tty = tty;
      t.input = std::make_shared<InputPipe>();
      // The input has ended before the task starts, as if the host had closed it at once.
      t.input->closeWrite();
      t.exec = std::make_shared<ManagedExec>(t.input, Clock::now());
      int cleanups = 0;
      t.cleanup = [&] { ++cleanups; };
      runManagedExec(t);
      // Counted while t still exists, so the descriptors must have been closed by runManagedExec
      // itself and not by the destruction of t.
      EXPECT_EQ(openDescriptors(), before);
      EXPECT_EQ(cleanups, 1);
      wantExits.push_back(base::Sprintf("__VELK_EXIT__:%s:%d", id, c.code));
    }
  }
  // With the last writing end closed, the read loop below gets end of file instead of blocking.
  conn->write.reset();
  std::string got;
  char buf[4096];
  for (ssize_t r; (r = ::read(conn->read.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
  for (const std::string& line : wantExits) EXPECT_NE(got.find(line + "\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace init
