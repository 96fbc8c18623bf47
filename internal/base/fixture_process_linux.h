// A fixture program for tests and benches (a loopback server, usually in
// Python): started with its standard input and output on pipes, it tells
// where it listens in one JSON object on its first output line. Header-only,
// Linux only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/owned_fd_linux.h"
#include "internal/base/result.h"

namespace base::testing {

class FixtureProcess {
 public:
  struct Options {
    // How long the first line may take.
    std::chrono::milliseconds startTimeout = std::chrono::minutes(3);
    // How long the program may take to end by itself once its input is
    // closed, before it is sent SIGTERM.
    std::chrono::milliseconds stopGrace = std::chrono::milliseconds(0);
  };

  // Runs argv (argv[0] looked up on PATH) and reads its first line, which
  // must be a JSON object.
  static Result<std::unique_ptr<FixtureProcess>> Start(const std::vector<std::string>& argv, Options o) {
    Result<Pipe> to = OpenPipe();
    if (!to) return to.error();
    Result<Pipe> from = OpenPipe();
    if (!from) return from.error();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(to->read.get(), 0);
      ::dup2(from->write.get(), 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    to->read.reset();
    from->write.reset();
    std::unique_ptr<FixtureProcess> p(new FixtureProcess(pid, std::move(to->write), o.stopGrace));
    if (pid < 0) return Errorf("start %s: fork failed", argv[0]);
    std::string line;
    pollfd pfd{from->read.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + o.startTimeout;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&pfd, 1, 200) <= 0) continue;
      if (::read(from->read.get(), &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    from->read.reset();
    Result<json::Value> v = json::Parse(line);
    if (!v || v->kind != json::Value::Kind::Object) {
      return Errorf("%s did not start (its error output is above): %q", argv.back(), line);
    }
    p->hello_ = std::move(*v);
    return p;
  }

  ~FixtureProcess() {
    in_.reset();  // end of input, which lets the program end by itself
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + grace_;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  // The first line.
  const json::Value& Hello() const { return hello_; }
  // A text member of the first line, "" when it has none.
  std::string HelloText(std::string_view key) const {
    const json::Value* f = hello_.find(key);
    return f == nullptr ? std::string() : f->text;
  }

 private:
  FixtureProcess(pid_t pid, OwnedFD in, std::chrono::milliseconds grace)
      : pid_(pid), in_(std::move(in)), grace_(grace) {}

  pid_t pid_;
  OwnedFD in_;
  std::chrono::milliseconds grace_;
  json::Value hello_;
};

}  // namespace base::testing
