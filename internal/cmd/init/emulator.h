// Optional start-up steps: x86-64 emulator support and the network.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/cmd/init/system.h"

namespace init {

base::Error copyPath(const std::string& source, const std::string& destination);
// The whole target of the link at path: readlink says nothing of a target
// longer than its buffer, so one that fills the buffer is read again with a
// larger one, starting from size bytes.
base::Result<std::string> readLinkTarget(const std::string& path, size_t size = 4096);
base::Error precopyAMD64Root();

// The binfmt_misc registration of the x86-64 emulator.
std::string binfmtRegistration();
base::Error configureBinfmt(System& sys);

struct NetworkSettings {
  std::string Interface, Address, Gateway, DNS;
};
// Trimmed, with the defaults for what is empty.
NetworkSettings networkDefaults(NetworkSettings n);

struct IPStep {
  std::vector<std::string> args;
  bool mustSucceed = false;
};
std::vector<IPStep> ipSteps(const NetworkSettings& n);

base::Result<std::string> findIPCommand(System& sys);
// Runs path with args to completion: "%s %s: %s" with its standard error on failure.
base::Error runCommand(const std::string& path, const std::vector<std::string>& args);
using Runner = std::function<base::Error(const std::string& path, const std::vector<std::string>& args)>;
base::Error configureNetwork(System& sys, const NetworkSettings& network, const Runner& run = runCommand);

}  // namespace init
