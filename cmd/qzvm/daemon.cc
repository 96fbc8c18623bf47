#include "cmd/qzvm/daemon.h"

#include <cerrno>

#include "cmd/qzvm/pprof.h"
#include "internal/base/free_memory.h"
#include "internal/hostfile/hostfile.h"
#include "internal/httpclient/httpclient.h"

namespace qzvm {

namespace {
constexpr size_t kLargeBody = 1024 * 1024;
}  // namespace

std::function<void()> newServerShutdown(std::shared_ptr<std::once_flag> once,
                                        std::shared_ptr<server> state, Server* http) {
  return [once, state, http] {
    std::call_once(*once, [&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownGrace);
      if (state && state->vms) {
        (void)state->vms->ShutdownAll(ctx);  // closing only signals the VMs; nothing to do on failure
      }
      if (http) {
        (void)http->Shutdown(ctx);  // the process exits once the listener is closed
      }
      cancel();
    });
  };
}

vmRuntime defaultVMRuntime() {
  vmRuntime r;
  r.newBackend = vm::NewRuntimeBackend;
  r.supports = vm::Supports;
  r.capabilities = vm::HostCapabilities;
  return r;
}

std::pair<bool, base::Error> run(const std::vector<std::string>& argv, const vmRuntime& runtime) {
  std::string program = argv.empty() ? "qzvm" : argv[0];
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  base::Result<options> opts = parseFlags(program, args, stderr);
  if (!opts) return {false, base::Errorf("parse qzvm flags: %w", opts.error())};

  base::Result<std::string> cacheDir = resolveCacheDir(opts->cacheDir);
  if (!cacheDir) {
    return {false, base::Errorf("resolve cache directory %q: %w", opts->cacheDir, cacheDir.error())};
  }
  std::string runtimeRoot = sharedRuntimeRoot();
  if (base::Error err = prepareRuntimeRoot(runtimeRoot)) {
    return {false, base::Errorf("use runtime root %q: %w", runtimeRoot, err)};
  }

  auto state = std::make_shared<server>();
  state->args = argv;
  state->kernel = std::make_shared<alpine::Manager>(hostfile::Join(runtimeRoot, "kernel"), alpine::Settings{});
  state->images = std::make_shared<oci::Store>(hostfile::Join(*cacheDir, "images"), httpclient::DefaultClient());
  // What a daemon killed mid-pull left behind.
  state->images->SweepTemporaries();
  state->cvmfsCacheDir = hostfile::Join(*cacheDir, "_cvmfs_cache");
  std::shared_ptr<vm::Backend> backend =
      runtime.newBackend(state->kernel, state->images, hostfile::Join(runtimeRoot, "guestinit"), *cacheDir);
  state->supports = runtime.supports;
  state->vms = vm::NewManagerWithBackend(backend, runtime.supports, runtime.capabilities);

  raiseOpenFileLimit();
  // What a stopped VM's views held goes back to the system.
  base::SetFreeMemoryRelease(releaseFreeMemory);
  // The server lives until the process exits: connection tasks may still run
  // when serving ends, and the process does not wait for them.
  static Mux* mux = new Mux();
  // A large body's memory goes back once its request is done, so that one
  // request does not leave the daemon that much larger.
  Handler serve = [handler = mux->AsHandler()](ResponseWriter& w, Request& req) {
    handler(w, req);
    if (req.body.size() >= kLargeBody) {
      req.body = std::string();
      releaseFreeMemory();
    }
  };
  static Server* http = new Server(serve, Limits{}, mux->AsHeadCheck());
  if (base::Error err = http->Listen(opts->addr)) {
    return {false, base::Errorf("listen on %q: %w", opts->addr, err)};
  }
  state->listenAddr = http->Addr();
  state->loopback = http->ListensOnLoopback();

  client::ServerHello hello;
  hello.Addr = state->listenAddr;
  base::Result<std::string> banner = base::json::Marshal(hello);
  std::string line = banner ? *banner + "\n" : "";
  if (!banner || std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    base::Error cause = banner ? base::Error::FromErrno(errno) : banner.error();
    http->CloseListener();
    return {false, base::Errorf("write startup banner: %w", cause)};
  }

  static watchdogController* watchdog = nullptr;
  std::function<void()> shutdown = newServerShutdown(std::make_shared<std::once_flag>(), state, http);
  watchdog = new watchdogController(shutdown);
  struct disarm {
    ~disarm() { watchdog->Stop(); }
  } disarmOnReturn;

  if (base::Error err = newMux(*mux, state, *watchdog, shutdown)) {
    return {true, base::Errorf("serve daemon API: %w", err)};
  }
  static std::shared_ptr<server> keep = state;
  base::Error err = http->Serve();
  if (err == ErrServerClosed) {
    // The process exits now, without the requests still in progress.
    http->CutOff();
    return {true, base::Error()};
  }
  return {true, base::Errorf("serve daemon API: %w", err)};
}

}  // namespace qzvm
