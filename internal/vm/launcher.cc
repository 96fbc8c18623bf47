#include "internal/vm/runtime.h"

namespace vm {
namespace {

class whpSession final : public guestSession {
 public:
  explicit whpSession(std::unique_ptr<whp::ManagedSession> s) : s_(std::move(s)) {}

  base::Result<client::ExecResponse> Exec(const base::Context& ctx, const client::ExecRequest& req) override {
    return s_->Exec(ctx, req);
  }

  base::Error ExecStream(const base::Context& ctx, const client::ExecRequest& req, const InputQueuePtr& input,
                         const ExecEventFunc& onEvent) override {
    return s_->ExecStream(ctx, req, input, onEvent);
  }

  base::Error Wait() override { return s_->Wait(); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<whp::ManagedSession> s_;
};

class whpLauncher final : public vmLauncher {
 public:
  base::Result<std::unique_ptr<guestSession>> StartSession(const base::Context& ctx,
                                                           const whp::MachineConfig& machine,
                                                           const BootEventFunc& onBoot) override {
    auto s = whp::StartManagedSession(ctx, machine, onBoot);
    if (!s) return s.error();
    return std::unique_ptr<guestSession>(std::make_unique<whpSession>(std::move(*s)));
  }

  whp::RunResult RunExec(const base::Context& ctx, const whp::MachineConfig& machine,
                         const client::ExecRequest& req) override {
    return whp::RunManagedExecWithFS(ctx, machine, req);
  }

  whp::BootResult BootToMarker(const base::Context& ctx, const whp::MachineConfig& machine,
                               std::string_view marker) override {
    return whp::BootInitramfsToMarkerWithFS(ctx, machine, marker);
  }
};

}  // namespace

std::shared_ptr<vmLauncher> newWHPLauncher() { return std::make_shared<whpLauncher>(); }

}  // namespace vm
