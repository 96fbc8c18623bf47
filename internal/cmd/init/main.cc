// The guest's /init.
#include <signal.h>
#include <unistd.h>

#include "internal/cmd/init/exec.h"
#include "internal/cmd/init/output.h"
#include "internal/cmd/init/process.h"
#include "internal/cmd/init/startup.h"

int main() {
  // Mounting, changing root, naming the host and powering off belong to the
  // guest's first process and to nobody else.
  if (::getpid() != 1) {
    init::writeString(2, "velk-init: refusing to run: not PID 1\n");
    return 1;
  }
  // A command that goes away must not take init with it through a pipe.
  ::signal(SIGPIPE, SIG_IGN);
  // The guest's orphans are ours; left unreaped they fill its process table.
  init::OrphanReaper reaper;
  base::Error err = init::run(init::Startup{});
  if (!err) err = base::Error::New("init returned unexpectedly");
  init::writeKernel("velk-init-fatal: " + err.message());
  init::writeConsole("velk-init-fatal: " + err.message() + "\n");
  init::waitForever();
}
