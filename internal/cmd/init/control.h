// The command server: control messages in, one task per command, input,
// signals and resizes routed to the command by id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/owned_fd_linux.h"
#include "internal/base/result.h"
#include "internal/cmd/init/clock.h"
#include "internal/cmd/init/config.h"
#include "internal/cmd/init/output.h"
#include "internal/cmd/init/process.h"

namespace init {

// A command's standard input as the loop hands it over: writes never wait
// for the command to read, so a command that ignores its input cannot stall
// the loop; bytes leave in the order they came, end of input after them.
class InputPipe {
 public:
  // Fails once the reading side is closed.
  base::Error write(std::string_view data);
  void closeWrite();
  // The next bytes; nothing at end of input or once closeRead was called.
  std::optional<std::string> read();
  void closeRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool writeClosed_ = false;
  bool readClosed_ = false;
};

// The loop's handle on one command, shared with the command's tasks.
class ManagedExec {
 public:
  ManagedExec(std::shared_ptr<InputPipe> stdin, Clock::time_point start)
      : stdin_(std::move(stdin)), start_(start) {}

  base::Error writeStdin(std::string_view data);
  base::Error closeStdin();
  void setProcess(pid_t pid, bool group);
  // Takes the terminal's master; closePTY closes it under the lock a resize
  // takes, so a resize can never reach a descriptor that has been reused.
  void setPTY(base::OwnedFD master);
  void closePTY();
  base::Error signal(std::string_view name);
  base::Error resize(int64_t cols, int64_t rows);
  Clock::time_point start() const { return start_; }

  // Reaps the ended (zombie) process under the lock, so that no signal can
  // reach its pid once another process may be given it.
  base::Result<ExitStatus> reap();

 private:
  std::mutex mu_;  // guards everything below
  std::shared_ptr<InputPipe> stdin_;
  base::OwnedFD pty_;
  pid_t pid_ = 0;
  bool group_ = false;
  bool reaped_ = false;
  Clock::time_point start_;
};

base::Result<int> parseSignal(std::string_view name);

// Where the loop reads messages and writes marker lines.
struct Conn {
  int readFD = -1;
  int writeFD = -1;
};

class ControlLoop {
 public:
  ControlLoop(const Config& cfg, Conn conn, GuestClock& clock = systemClock())
      : cfg_(cfg), conn_(conn), clock_(clock) {}
  ~ControlLoop();
  // Ends only when reading fails: "read exec request: %w".
  base::Error run();
  // Waits for every command task started so far (the tests' way to settle).
  void waitCommands();

 private:
  void handle(const std::string& line);
  void startExec(ExecRequest req);
  std::shared_ptr<ManagedExec> lookup(const std::string& id);

  const Config& cfg_;
  Conn conn_;
  GuestClock& clock_;
  std::mutex activeMu_;
  std::map<std::string, std::shared_ptr<ManagedExec>> active_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the tasks that have ended, so a long session keeps no dead threads.
  void joinEndedLocked();
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

}  // namespace init
