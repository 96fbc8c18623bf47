// One command in the guest, reported as marker lines: begin, output chunks,
// timing, exit code. Also one-shot mode, which runs the configured command on
// the console and powers off.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/owned_fd_linux.h"
#include "internal/base/result.h"
#include "internal/cmd/init/config.h"
#include "internal/cmd/init/control.h"
#include "internal/cmd/init/output.h"
#include "internal/cmd/init/system.h"

namespace init {

inline constexpr size_t kChunkSize = vmruntime::kMaxOutputChunk;
// One output stream's lines go out in a write once they reach this many
// bytes, or once no more bytes are waiting.
inline constexpr size_t kOutputBatch = size_t{32} << 10;
inline constexpr int kExitSetupFailed = vmruntime::kExitStartFailed;
inline constexpr int kExitSignaled = vmruntime::kExitSignaled;
inline constexpr auto kWaitDelay = std::chrono::seconds(2);

struct ExecTask {
  const Config* cfg = nullptr;
  int connFD = -1;
  std::string id;
  std::vector<std::string> command;
  std::optional<std::vector<std::string>> env;  // absent: init's own
  std::string rootDir, workDir, user;
  std::shared_ptr<InputPipe> input;
  std::shared_ptr<ManagedExec> exec;
  bool tty = false;
  int cols = 0, rows = 0;
  std::function<void()> cleanup;  // always run last
  System* sys = &hostSystem();
};

void runManagedExec(ExecTask& task);

struct PTYPair {
  base::OwnedFD master;
  base::OwnedFD slave;
};
base::Result<PTYPair> openPTY(int cols, int rows);

void writeExecTiming(int fd, const std::string& id, const std::string& phase, Clock::time_point start);
// The whole text as one error-output line, however long.
void writeExecStderr(const Config& cfg, int fd, const std::string& id, const std::string& text);

// One-shot mode; returns only on failure.
base::Error execCommand(const Config& cfg, System& sys);
// The exit code: the status, or -1 for a signal.
base::Result<int> execCommandGo(const std::vector<std::string>& command,
                                const std::optional<std::vector<std::string>>& env,
                                const std::string& workdir, const std::string& user);

[[noreturn]] void waitForever();

}  // namespace init
