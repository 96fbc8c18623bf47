// The routes that reach the VMs: each checks what it cheaply can (image,
// hypervisor, kernel), bounds a boot with the boot time-out, hands the work to
// the instance manager and maps the outcome to a status.
#include "cmd/qzvm/vmroutes.h"

#include <chrono>
#include <condition_variable>
#include <vector>
#include <mutex>

#include "cmd/qzvm/api.h"
#include "cmd/qzvm/daemon.h"
#include "cmd/qzvm/websocket.h"
#include "internal/base/text.h"
#include "internal/settings/settings.h"

namespace qzvm {

namespace {

using Clock = std::chrono::steady_clock;

// Boot records reach the response from the console delivery task while the
// route waits in the start call; once the route moves on, none may land. No
// lock is held while a record goes out: a record that comes meanwhile is sent
// by the writer already at work, and end waits for that writer, whose writes
// the server bounds in time.
class bootStream {
 public:
  explicit bootStream(ResponseWriter& w) : w_(w) {}
  base::Error write(const client::BootEvent& ev) {
    std::unique_lock lock(mu_);
    if (ended_) return base::Error::New("boot event stream has ended");
    if (err_) return err_;
    queue_.push_back(ev);
    if (writing_) return base::Error();
    writing_ = true;
    while (!queue_.empty() && !err_) {
      std::vector<client::BootEvent> batch = std::move(queue_);
      queue_.clear();
      lock.unlock();
      base::Error err;
      for (const auto& e : batch) {
        if ((err = writeBootEvent(w_, e))) break;
      }
      lock.lock();
      if (err) err_ = err;
    }
    writing_ = false;
    cv_.notify_all();
    return err_;
  }
  void status(const std::string& message) {
    client::BootEvent ev;
    ev.Message = message;
    (void)write(ev);  // a client that went away ends the boot through its context
  }
  void end() {
    std::unique_lock lock(mu_);
    ended_ = true;
    cv_.wait(lock, [&] { return !writing_; });
  }

 private:
  ResponseWriter& w_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<client::BootEvent> queue_;
  bool writing_ = false;
  bool ended_ = false;
  base::Error err_;
};

struct releaseOnReturn {
  base::CancelFunc cancel;
  ~releaseOnReturn() { cancel(); }
};

base::Duration bootTimeoutFromRequest(double timeoutSeconds) {
  if (timeoutSeconds > 0) return base::DurationFromSeconds(timeoutSeconds);
  return settings::VMBootTimeout();
}

bool isBootTimeout(const base::Error& err, const base::Context& bootCtx) {
  if (base::Is(err, base::ErrDeadlineExceeded)) return true;
  auto deadline = bootCtx.Deadline();
  return deadline && Clock::now() >= *deadline;
}

bool kernelDownloaded(server& s) { return s.kernel->Status().Status == "downloaded"; }

// POST /vm (an image) and POST /vm/start (an empty root) differ only in the
// image check, the start call and the texts.
void startRoute(ResponseWriter& w, Request& req, server& s, bool blank) {
  Clock::time_point began = Clock::now();
  auto since = [&] { return base::Duration(Clock::now() - began); };
  const std::string route = blank ? "POST /vm/start" : "POST /vm";

  client::CreateInstanceRequest create;
  client::StartInstanceRequest startBlank;
  if (base::Error err = blank ? decodeOptionalJSON(req, startBlank) : decodeRequiredJSON(req, create)) {
    writeError(w, 400, err);
    return;
  }
  base::Duration bootTimeout = bootTimeoutFromRequest(blank ? startBlank.TimeoutSeconds : create.TimeoutSeconds);
  auto [bootCtx, cancel] = base::WithTimeout(req.ctx, bootTimeout);
  releaseOnReturn release{cancel};
  std::string timedOut = vm::BootTimedOutText(bootTimeout);
  if (blank) {
    timingLog(route + " decode took=%s", since());
  } else {
    timingLog(route + " decode took=%s image=%q", since(), create.Image);
  }

  const bool stream = wantsBootEventStream(req);
  // Shared with the boot callback, and ended on every way out, so that a
  // late console record finds it closed instead of a finished response.
  auto outPtr = std::make_shared<bootStream>(w);
  bootStream& out = *outPtr;
  struct endOnReturn {
    bootStream& out;
    ~endOnReturn() { out.end(); }
  } ending{out};
  // In a stream every failure is one "error" record, with streamText when given.
  auto fail = [&](int status, const base::Error& err, const std::string& streamText = "") {
    if (!stream) {
      writeError(w, status, err);
      return;
    }
    client::BootEvent ev;
    ev.Kind = "error";
    ev.Error = streamText.empty() ? err.message() : streamText;
    (void)out.write(ev);  // nothing more to tell a client that went away
  };

  if (!blank) {
    if (base::Result<client::ImageState> st = s.images->Get(create.Image); !st) {
      fail(400, base::Errorf("image %q is not available", create.Image));
      return;
    }
    timingLog(route + " image lookup took=%s", since());
    if (stream) out.status(base::Sprintf("validated image %s", create.Image));
  }
  if (s.supports) {
    if (base::Error err = s.supports()) {
      fail(503, err);
      return;
    }
  }
  if (!kernelDownloaded(s)) {
    if (stream) out.status("ensuring kernel is available");
    if (base::Error err = s.kernel->EnsureWithProgress(bootCtx, nullptr)) {
      if (isBootTimeout(err, bootCtx)) {
        fail(504, base::Error::New(timedOut));
      } else {
        fail(500, err);
      }
      return;
    }
  }
  timingLog(route + " kernel ensure/status took=%s", since());

  vm::BootEventFunc onBoot;
  if (stream) {
    out.status(blank ? std::string("starting VM") : base::Sprintf("starting VM for %s", create.Image));
    onBoot = [outPtr](const client::BootEvent& ev) { return outPtr->write(ev); };
  }
  // The records carry exactly the fields a start hands on.
  vm::Manager::StartResult started = blank ? s.vms->StartBlankStream(bootCtx, startBlank, onBoot)
                                           : s.vms->StartStream(bootCtx, create, onBoot);
  auto& [state, err] = started;
  bool dmesg = blank ? startBlank.Dmesg : create.Dmesg;
  if (err) {
    if (!isBootTimeout(err, bootCtx)) {
      fail(400, err);
    } else if (stream || !dmesg) {
      fail(504, base::Error::New(timedOut));
    } else {
      fail(504, base::Errorf("vm boot timed out after %s: %w", base::FormatDuration(bootTimeout), err));
    }
    return;
  }
  std::string startName = blank ? "vms.StartBlank" : "vms.Start";
  timingLog(route + " " + startName + (stream ? "Stream" : "") + " took=%s", since());
  if (stream) {
    client::BootEvent ready;
    ready.Kind = "ready";
    ready.State = state;
    (void)out.write(ready);  // as above
  } else {
    writeJSON(w, 200, state);
  }
  timingLog(route + " total=%s", since());
}

void runRoute(ResponseWriter& w, Request& req, server& s) {
  base::Result<client::RunRequest> body = decodeRunRequest(req);
  if (!body) {
    writeError(w, 400, body.error());
    return;
  }
  if (!body->Image.empty()) {
    if (base::Result<oci::Image> img = s.images->Open(body->Image); !img) {
      writeError(w, 400, base::Errorf("image %q is not available", body->Image));
      return;
    }
    if (!kernelDownloaded(s)) {
      if (base::Error err = s.kernel->EnsureWithProgress(req.ctx, nullptr)) {
        writeError(w, 500, err);
        return;
      }
    }
  }
  auto [runCtx, cancel] = runRequestContext(req.ctx, *body);
  releaseOnReturn release{cancel};
  if (wantsExecEventStream(req)) {
    // A temporary session's boot gets the same bound as an instance's.
    writeRunEventStream(w, runCtx, *s.vms, *body, settings::VMBootTimeout());
    return;
  }
  vm::ExecResult result = s.vms->RunIn(runCtx, body->ID, *body);
  if (!result.err) {
    writeExecResponse(w, 200, std::move(result.response));
    return;
  }
  auto deadline = runCtx.Deadline();
  if (body->TimeoutSeconds > 0 && deadline && Clock::now() >= *deadline) {
    client::ExecResponse timedOut;
    timedOut.ExitCode = 124;
    timedOut.Output = std::move(result.response.Output) + timeoutText(body->TimeoutSeconds);
    writeExecResponse(w, 200, std::move(timedOut));
    return;
  }
  writeError(w, 400, result.err);
}

}  // namespace

void registerVMRoutes(
    const std::function<void(const std::string&, const std::string&, Handler, RouteOptions)>& handle,
    const std::shared_ptr<server>& state) {
  handle("GET", "/vm/supported", [state](ResponseWriter& w, Request&) {
    client::VMSupportedResponse out;
    base::Error err = state->supports ? state->supports() : base::Error();
    out.Supported = !err;
    out.Error = err.message();
    writeJSON(w, 200, out);
  }, {});

  handle("GET", "/vm/status", [state](ResponseWriter& w, Request& req) {
    writeJSON(w, 200, state->vms->StatusOf(std::string(base::TrimASCIISpace(req.Query("id")))));
  }, {});

  handle("GET", "/vm", [state](ResponseWriter& w, Request&) { writeJSON(w, 200, state->vms->Statuses()); }, {});

  handle("POST", "/vm/start", [state](ResponseWriter& w, Request& req) { startRoute(w, req, *state, true); }, {});
  handle("POST", "/vm", [state](ResponseWriter& w, Request& req) { startRoute(w, req, *state, false); }, {});

  handle("POST", "/vm/shutdown", [state](ResponseWriter& w, Request& req) {
    std::string id(base::TrimASCIISpace(req.Query("id")));
    if (base::Error err = state->vms->ShutdownInstance(req.ctx, id)) {
      writeError(w, 400, err);
      return;
    }
    writeJSON(w, 200, state->vms->StatusOf(id));
  }, {});

  handle("POST", "/vm/forward", [state](ResponseWriter& w, Request& req) {
    std::string id(base::TrimASCIISpace(req.Query("id")));
    client::PortForward pf;
    if (base::Error err = decodeRequiredJSON(req, pf)) {
      writeError(w, 400, err);
      return;
    }
    if (base::Error err = state->vms->AddPortForwardTo(req.ctx, id, pf)) {
      writeError(w, 400, err);
      return;
    }
    writeJSON(w, 200, pf);
  }, {});

  handle("POST", "/vm/run", [state](ResponseWriter& w, Request& req) { runRoute(w, req, *state); }, {});

  RouteOptions ws;
  ws.ownOriginRule = true;
  handle("", "/vm/run", [state](ResponseWriter& w, Request& req) { serveRunWebSocketRoute(w, req, *state); }, ws);
}

}  // namespace qzvm
