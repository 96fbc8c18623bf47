/*
 * Looks processes up by id through getpid and kill.
 */
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "internal/base/process.h"

namespace base {

int64_t CurrentProcessID() { return ::getpid(); }

bool ProcessExists(int64_t pid) {
  if (pid <= 0 || static_cast<pid_t>(pid) != pid) return true;
  // Signal 0 delivers nothing; a refusal such as EPERM still means the process exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace base
