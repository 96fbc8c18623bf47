#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/qzvm/daemon.h"

int main(int argc, char** argv) {
  qzvm::setBinaryStdio();
  std::vector<std::string> args(argv, argv + argc);
  auto [started, err] = qzvm::run(args);
  int status = 0;
  if (err) {
    if (!started) (void)qzvm::writeStartupError(stdout, err);  // stderr still says why
    std::fputs(("qzvm startup failed: " + err.message() + "\n").c_str(), stderr);
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection tasks may still be running; the process ends without them.
  std::_Exit(status);
}
