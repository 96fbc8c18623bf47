// From the first instruction to one of the three working modes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/cmd/init/clock.h"
#include "internal/cmd/init/config.h"
#include "internal/cmd/init/system.h"

namespace init {

base::Error loadModules(System& sys, const std::vector<std::string>& modules);
// The "module.param=value" words of a kernel command line that name the
// module (with "-" and "_" alike), as "param=value" words.
std::string moduleParams(std::string_view cmdline, std::string_view module);
base::Error mountRootFS(System& sys, const std::string& rootTag, const std::string& emulatorTag);
base::Error configureHostname(System& sys, const std::string& name);
std::string hostsFile(const std::string& name);

// The control connection's descriptor.
using Dialer = std::function<base::Result<int>(uint32_t port)>;
base::Result<int> connectVsock(uint32_t port);

struct Startup {
  System* sys = &hostSystem();
  Dialer dial = connectVsock;
  GuestClock* clock = &systemClock();
  std::string configPath{vmruntime::kGuestInitConfigPath};
};

// Returns only with the error that ends start-up or the control loop.
base::Error run(const Startup& s);

}  // namespace init
