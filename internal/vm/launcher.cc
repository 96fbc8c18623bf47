#include <thread>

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
    if (!input) return s_->ExecStream(ctx, req, nullptr, onEvent);
    // The session reads its own queue; a relay feeds it until the client's
    // queue closes or the command ends. It takes the next input only once the
    // session has taken the last, so a guest that reads nothing stops the
    // client's queue, and with it the client's connection.
    auto relayed = std::make_shared<whp::ExecInputQueue>(1);
    auto [relayCtx, stopRelay] = base::WithCancel(ctx);
    std::thread relay([input, relayed, rc = relayCtx] {
      while (std::optional<client::ExecInput> in = input->Pop(rc)) {
        if (!relayed->Push(rc, std::move(*in))) break;
      }
      if (!rc.Done()) relayed->Close();
    });
    base::Error err = s_->ExecStream(ctx, req, relayed, onEvent);
    stopRelay();
    relay.join();
    return err;
  }

  base::Error Wait() override { return s_->Wait(); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<whp::ManagedSession> s_;
};

class whpLauncher final : public vmLauncher {
 public:
  base::Result<std::unique_ptr<guestSession>> StartSession(const base::Context& ctx, std::span<const uint8_t> kernel,
                                                           std::span<const uint8_t> initrd, uint64_t memoryMB,
                                                           bool dmesg, FSList fs,
                                                           const BootEventFunc& onBoot) override {
    auto s = whp::StartManagedSession(ctx, kernel, initrd, memoryMB, dmesg, fs, onBoot);
    if (!s) return s.error();
    return std::unique_ptr<guestSession>(std::make_unique<whpSession>(std::move(*s)));
  }

  whp::RunResult RunExec(const base::Context& ctx, std::span<const uint8_t> kernel, std::span<const uint8_t> initrd,
                         uint64_t memoryMB, bool dmesg, FSList fs, const client::ExecRequest& req) override {
    return whp::RunManagedExecWithFS(ctx, kernel, initrd, memoryMB, dmesg, fs, req);
  }

  whp::BootResult BootToMarker(const base::Context& ctx, std::span<const uint8_t> kernel,
                               std::span<const uint8_t> initrd, uint64_t memoryMB, bool dmesg,
                               std::string_view marker, FSList fs) override {
    return whp::BootInitramfsToMarkerWithFS(ctx, kernel, initrd, memoryMB, dmesg, marker, fs);
  }
};

}  // namespace

std::shared_ptr<vmLauncher> newWHPLauncher() { return std::make_shared<whpLauncher>(); }

}  // namespace vm
