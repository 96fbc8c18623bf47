/*
 * Connects the VM code to the runner library through the guestSession and vmLauncher interfaces,
 * so that callers depend on neither runner sessions nor runner functions directly. Starting a
 * session yields a wrapper that forwards each call to the managed session it owns. The other two
 * launcher methods hand back the runner's result as it is and give the caller no session to hold.
 */
#include "internal/vm/runtime.h"

namespace vm {
namespace {

// Sole owner of the managed session, which ends with this object. The pointer must not be null,
// because no method checks it.
class runnerSession final : public guestSession {
 public:
  explicit runnerSession(std::unique_ptr<runner::ManagedSession> s) : s_(std::move(s)) {}

  base::Result<client::ExecResponse> Exec(const base::Context& ctx, const client::ExecRequest& req) override {
    return s_->Exec(ctx, req);
  }

  base::Error ExecStream(const base::Context& ctx, const client::ExecRequest& req, const InputQueuePtr& input,
                         const ExecEventFunc& onEvent) override {
    return s_->ExecStream(ctx, req, input, onEvent);
  }

  base::Error Wait() override { return s_->Wait(); }
  bool Stopped() override { return s_->Stopped(); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<runner::ManagedSession> s_;
};

class runnerLauncher final : public vmLauncher {
 public:
  base::Result<std::unique_ptr<guestSession>> StartSession(const base::Context& ctx,
                                                           const runner::MachineConfig& machine,
                                                           const BootEventFunc& onBoot) override {
    auto s = runner::StartManagedSession(ctx, machine, onBoot);
    if (!s) return s.error();
    // The wrapper is turned into an interface pointer first, so the result holds the type the
    // signature promises.
    return std::unique_ptr<guestSession>(std::make_unique<runnerSession>(std::move(*s)));
  }

  runner::RunResult RunExec(const base::Context& ctx, const runner::MachineConfig& machine,
                            const client::ExecRequest& req) override {
    return runner::RunManagedExecWithFS(ctx, machine, req);
  }

  runner::BootResult BootToMarker(const base::Context& ctx, const runner::MachineConfig& machine,
                                  std::string_view marker) override {
    return runner::BootInitramfsToMarkerWithFS(ctx, machine, marker);
  }
};

}  // namespace

std::shared_ptr<vmLauncher> newRunnerLauncher() { return std::make_shared<runnerLauncher>(); }

}  // namespace vm
