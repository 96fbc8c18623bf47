// The daemon: command line, directory roots, the objects that live as long as
// the process, the start-up banner, the routes and the once-only shutdown.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/qzvm/httpserver.h"
#include "cmd/qzvm/mux.h"
#include "cmd/qzvm/watchdog.h"
#include "internal/base/error.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/kernel/alpine/timing.h"
#include "internal/oci/store.h"
#include "internal/vm/vm.h"

namespace qzvm {

// The kernel manager's switch and lines serve the whole process.
using alpine::timingLog;

inline constexpr base::Duration kShutdownGrace = std::chrono::seconds(5);

// Made once at start, read by every handler, never replaced.
struct server {
  std::shared_ptr<alpine::Manager> kernel;
  std::shared_ptr<oci::Store> images;
  std::shared_ptr<vm::Manager> vms;
  vm::SupportsFunc supports;  // the hypervisor support probe
  std::string cvmfsCacheDir;
  std::string listenAddr;
  bool loopback = false;
  std::vector<std::string> args;  // the process's command line
};

struct options {
  std::string addr = "localhost:0";
  std::string cacheDir;
};

// Parses the arguments after the program's name; on failure the parser's
// message and the usage summary have gone to usageOut.
base::Result<options> parseFlags(const std::string& program, const std::vector<std::string>& args,
                                 std::FILE* usageOut);

base::Result<std::string> resolveCacheDir(const std::string& option);
std::string sharedRuntimeRoot();
// Makes a missing runtime root for its owner alone; the temporary folder's
// fallback root must be the user's own.
base::Error prepareRuntimeRoot(const std::string& root);
base::Error writeStartupError(std::FILE* out, const base::Error& err);

// Runs its steps once in the life of the process; later callers wait for the
// first one to finish.
std::function<void()> newServerShutdown(std::shared_ptr<std::once_flag> once,
                                        std::shared_ptr<server> state, Server* http);

std::string lowerASCII(std::string_view s);
// host and port of "host:port", "[v6]:port" or a bare host.
std::pair<std::string, std::string> splitHostPort(std::string_view hp);
// localhost, or an address in 127.0.0.0/8 or ::1.
bool isLoopbackName(const std::string& host);

// A serialized origin as a browser sends it: scheme, host and an optional
// port, nothing else. The host is lower-cased, without the brackets of an
// IPv6 literal; port is "" when not given.
struct origin {
  std::string scheme, host, port;
};
std::optional<origin> parseOrigin(std::string_view text);

// Refuses requests a browser page of another site could make: an Origin not
// naming the daemon, and on loopback a Host that is neither the listen address
// nor a loopback name.
bool checkRequestSource(ResponseWriter& w, const Request& req, const RouteOptions& route,
                        const server& state);

// Every route of the daemon; the profiling routes when switched on.
base::Error newMux(Mux& mux, const std::shared_ptr<server>& state, watchdogController& watchdog,
                   std::function<void()> shutdown);
base::Error registerPprofHandlers(Mux& mux, const std::shared_ptr<server>& state, bool all);

// What the instance manager runs VMs with. The daemon brings its own; a test
// daemon may bring another.
struct vmRuntime {
  std::function<std::shared_ptr<vm::Backend>(const std::shared_ptr<alpine::Manager>& kernel,
                                             const std::shared_ptr<oci::Store>& images,
                                             const std::string& guestInitCache,
                                             const std::string& cacheDir)>
      newBackend;
  vm::SupportsFunc supports;
  vm::CapabilitiesFunc capabilities;
};
vmRuntime defaultVMRuntime();

// Start-up and serving; started is true once the banner is out and serving
// began. No error when a shutdown ended serving.
std::pair<bool, base::Error> run(const std::vector<std::string>& argv,
                                 const vmRuntime& runtime = defaultVMRuntime());

// Lets this process open as many files as the system allows it.
void raiseOpenFileLimit();

// Makes standard output and standard error write bytes unchanged.
void setBinaryStdio();

}  // namespace qzvm
