// The qzvm daemon over a VM runtime the test scripts: the real start-up,
// routes, instance manager, image store and kernel manager, with a backend
// whose VMs are threads that act out what the request names.
//
// Starts (also a streamed run's temporary session): image or id "boot-fails"
// fails at once, "boot-hangs" waits for the boot context, "boot-floods" sends
// serial records of 64 KiB until one cannot be delivered, then fails with the
// boot context's end; others send two serial records and give an instance.
// Commands (first word): "echo ARGS", "exit N", "sleep" (until cancelled, with
// partial output), "request" (prints the request it got as JSON), "badutf8",
// "cat" (stream: each stdin message comes back as stdout; resize and signal
// are reported; stdin_close ends it with 0, a signal with 130).
// QZVM_TEST_UNSUPPORTED in the environment makes the hypervisor probe fail.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/qzvm/daemon.h"
#include "internal/base/json.h"

namespace {

const base::Error kUnsupported = base::Error::New("scripted: hypervisor is not available");

std::string joinArgs(const std::vector<std::string>& cmd) {
  std::string out;
  for (size_t i = 1; i < cmd.size(); ++i) out += (i > 1 ? " " : "") + cmd[i];
  return out;
}

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

client::ExecEvent outputEvent(std::string_view text) {
  client::ExecEvent ev;
  ev.Kind = "stdout";
  ev.Stream = "stdout";
  ev.Output = std::string(text);
  ev.Data = bytesOf(text);
  return ev;
}

client::ExecEvent exitEvent(int64_t code) {
  client::ExecEvent ev;
  ev.Kind = "exit";
  ev.ExitCode = code;
  return ev;
}

// A command to its end; what the request shows is the one given.
template <class Req>
vm::ExecResult execScript(const base::Context& ctx, const std::vector<std::string>& cmd, const Req& req) {
  vm::ExecResult r;
  std::string word = cmd.empty() ? "" : cmd[0];
  if (word == "echo") {
    r.response.Output = joinArgs(cmd) + "\n";
  } else if (word == "exit") {
    r.response.ExitCode = cmd.size() > 1 ? std::atoi(cmd[1].c_str()) : 0;
  } else if (word == "sleep") {
    ctx.Wait();
    r.response.Output = "partial";
    r.err = base::Errorf("wait for exit: %w", ctx.Err());
  } else if (word == "request") {
    base::Result<std::string> json = base::json::Marshal(req);
    r.response.Output = json ? *json : json.error().message();
  } else if (word == "badutf8") {
    r.response.Output = "a\xff\xfe";
  } else {
    r.response.ExitCode = 126;
    r.err = base::Errorf("exec %q: no such command", word);
  }
  return r;
}

template <class Req>
base::Error streamScript(const base::Context& ctx, const std::vector<std::string>& cmd, const Req& req,
                         const vm::InputQueuePtr& input, const vm::ExecEventFunc& onEvent) {
  if (!cmd.empty() && cmd[0] == "cat") {
    for (;;) {
      std::optional<client::ExecInput> in = input ? input->Pop(ctx) : std::nullopt;
      if (!in) return ctx.Err() ? ctx.Err() : base::Error::New("input ended without stdin_close");
      std::string text;
      if (in->Kind == "stdin") {
        text = in->Input + std::string(in->Data.begin(), in->Data.end());
      } else if (in->Kind == "resize") {
        text = base::Sprintf("resize %dx%d", in->Cols, in->Rows);
      } else if (in->Kind == "signal") {
        if (base::Error err = onEvent(outputEvent("signal " + in->Signal))) return err;
        return onEvent(exitEvent(130));
      } else if (in->Kind == "stdin_close") {
        return onEvent(exitEvent(0));
      } else {
        text = "unknown " + in->Kind;
      }
      if (base::Error err = onEvent(outputEvent(text))) return err;
    }
  }
  vm::ExecResult r = execScript(ctx, cmd, req);
  if (!r.response.Output.empty()) {
    if (base::Error err = onEvent(outputEvent(r.response.Output))) return err;
  }
  if (r.err) return r.err;
  return onEvent(exitEvent(r.response.ExitCode));
}

class scriptedInstance : public vm::Instance {
 public:
  base::Error AddPortForward(const base::Context&, const client::PortForward&) override {
    return base::Error::New("instance network port forwarding is not supported on windows/amd64");
  }
  base::Error AddShare(const base::Context&, const client::ShareMount& share) override {
    if (share.Mount == "/refused") return base::Errorf("share mount %q already exists", share.Mount);
    return base::Error();
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Error();
  }
  vm::ExecResult Exec(const base::Context& ctx, const client::ExecRequest& req) override {
    return execScript(ctx, req.Command.value_or(client::TextList{}), req);
  }
  base::Error ExecStream(const base::Context& ctx, const client::ExecRequest& req, const vm::InputQueuePtr& input,
                         const vm::ExecEventFunc& onEvent) override {
    return streamScript(ctx, req.Command.value_or(client::TextList{}), req, input, onEvent);
  }
  base::Error Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return base::Error();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

base::Result<vm::InstancePtr> boot(const base::Context& ctx, const std::string& script,
                                   const vm::BootEventFunc& onBoot) {
  if (script == "boot-fails") return base::Error::New("scripted boot failure");
  if (script == "boot-hangs") {
    ctx.Wait();
    return base::Errorf("wait for guest ready: %w", ctx.Err());
  }
  if (script == "boot-floods") {
    client::BootEvent ev;
    ev.Kind = "serial";
    ev.Data = std::string(64 * 1024, 'x');
    while (onBoot && !onBoot(ev)) {
    }
    ctx.Wait();
    return base::Errorf("wait for guest ready: %w", ctx.Err());
  }
  if (onBoot) {
    for (const char* line : {"[    0.000000] Linux version 6.6", "[    0.100000] Run /init"}) {
      client::BootEvent ev;
      ev.Kind = "serial";
      ev.Data = line;
      if (onBoot(ev)) break;  // the client went away; the boot goes on
    }
  }
  return vm::InstancePtr(std::make_shared<scriptedInstance>());
}

class scriptedBackend : public vm::Backend {
 public:
  vm::ExecResult Run(const base::Context& ctx, const client::RunRequest& req) override {
    return execScript(ctx, req.Command, req);
  }
  vm::ExecResult RunInInstance(const base::Context& ctx, const vm::InstancePtr& inst, const std::string&,
                               const client::RunRequest& req) override {
    if (!req.Command.empty() && req.Command[0] == "request") return execScript(ctx, req.Command, req);
    client::ExecRequest e;
    e.Command = req.Command;
    return inst->Exec(ctx, e);
  }
  base::Error RunInInstanceStream(const base::Context& ctx, const vm::InstancePtr&, const std::string&,
                                  const client::RunRequest& req, const vm::InputQueuePtr& input,
                                  const vm::ExecEventFunc& onEvent) override {
    return streamScript(ctx, req.Command, req, input, onEvent);
  }
  // A temporary session: booted like an instance, closed with the command.
  base::Error RunStream(const base::Context& ctx, const client::RunRequest& req, base::Duration bootTimeout,
                        const vm::InputQueuePtr& input, const vm::ExecEventFunc& onEvent) override {
    base::Result<vm::InstancePtr> inst =
        vm::BootWithin(ctx, bootTimeout, [&](const base::Context& b) { return boot(b, req.Image, nullptr); });
    if (!inst) return inst.error();
    base::Error err = streamScript(ctx, req.Command, req, input, onEvent);
    if (base::Error closed = (*inst)->Close()) (void)closed;  // the command's result is what counts
    return err;
  }
  base::Result<vm::InstancePtr> StartBlankStream(const base::Context& ctx, const client::StartInstanceRequest& req,
                                                 const vm::BootEventFunc& onBoot) override {
    return boot(ctx, req.ID, onBoot);
  }
  base::Result<vm::InstancePtr> StartStream(const base::Context& ctx, const client::CreateInstanceRequest& req,
                                            const vm::BootEventFunc& onBoot) override {
    return boot(ctx, req.Image, onBoot);
  }
};

base::Error scriptedSupports() { return std::getenv("QZVM_TEST_UNSUPPORTED") ? kUnsupported : base::Error(); }

}  // namespace

int main(int argc, char** argv) {
  qzvm::setBinaryStdio();
  qzvm::vmRuntime runtime;
  runtime.newBackend = [](const auto&, const auto&, const std::string&, const std::string&) {
    return std::make_shared<scriptedBackend>();
  };
  runtime.supports = scriptedSupports;
  runtime.capabilities = [] {
    client::CapabilitiesResponse caps = vm::HostCapabilities();
    base::Error probe = scriptedSupports();
    caps.VMSupported = !probe;
    caps.VMError = probe.message();
    return caps;
  };
  auto [started, err] = qzvm::run(std::vector<std::string>(argv, argv + argc), runtime);
  if (err) {
    if (!started) (void)qzvm::writeStartupError(stdout, err);  // stderr still says why
    std::fprintf(stderr, "qzvm startup failed: %s\n", err.message().c_str());
  }
  std::fflush(stdout);
  std::_Exit(err ? 1 : 0);
}
