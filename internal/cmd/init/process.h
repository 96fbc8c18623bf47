// Starting and waiting for the guest's commands. Init has threads by then, so
// the child runs only async-signal-safe calls on memory prepared before fork.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/cmd/init/exec_root.h"

namespace init {

inline constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

enum class Session {
  Inherit,   // stays in init's session and group
  NewGroup,  // a process group of its own
  NewTTY,    // a new session whose controlling terminal is its standard input
};

struct Spawn {
  std::vector<std::string> argv;  // argv[0] names the program
  // Absent: init's own environment.
  std::optional<std::vector<std::string>> env;
  std::string root;  // changed into before the working directory
  std::string dir;
  std::optional<Credential> cred;
  int stdinFD = -1;  // -1: /dev/null
  int stdoutFD = -1;
  int stderrFD = -1;
  Session session = Session::Inherit;
};

// The last entry of each name, in the order of those last entries.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);
// The PATH a bare program name is looked up along: the command's own, else
// the default one (init's own environment has none).
std::string searchPathFor(const std::optional<std::vector<std::string>>& env);

// The started process id, or why it did not start. The process is its
// starter's to reap (waitProcess, reapProcess); no other wait takes it.
base::Result<pid_t> startProcess(const Spawn& spec);

struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit status, or the signal number
};
// Waits for pid to end and reaps it.
base::Result<ExitStatus> waitProcess(pid_t pid);
// Waits for pid to end and leaves it a zombie, so its pid cannot be reused
// before reapProcess.
base::Error waitProcessExited(pid_t pid);
base::Result<ExitStatus> reapProcess(pid_t pid);

// PID 1 inherits every orphan of the guest: this reaps each child that
// ends, except the processes of startProcess, whose status is their
// starter's. onReaped, when given, learns each pid reaped here.
class OrphanReaper {
 public:
  explicit OrphanReaper(std::function<void(pid_t)> onReaped = nullptr);
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  void run();

  std::function<void(pid_t)> onReaped_;
  bool stopping_ = false;  // guarded by the table of started processes
  std::thread thread_;
};

}  // namespace init
