#include <utility>

#include "internal/base/format.h"
#include "internal/hv/hv.h"
#include "internal/vm/vm.h"

namespace vm {

bool InputQueue::Push(const base::Context& ctx, client::ExecInput in) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || ctx.Done() || items_.size() < capacity_; });
  if (closed_ || ctx.Done()) return false;
  items_.push_back(std::move(in));
  cv_.notify_all();
  return true;
}

std::optional<client::ExecInput> InputQueue::Pop(const base::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || ctx.Done() || !items_.empty(); });
  if (items_.empty() || ctx.Done()) return std::nullopt;
  client::ExecInput in = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return in;
}

void InputQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

base::Error Supports() { return hv::Supports(); }

client::CapabilitiesResponse HostCapabilities() {
  client::CapabilitiesResponse c;
  c.Host = "windows/amd64";
  c.Backend = "whp";
  base::Error probe = Supports();
  c.VMSupported = !probe;
  c.VMError = probe.message();
  c.MaxInstances = kMaxInstances;
  c.ShareConsistency = {"host-backed"};
  c.ResourceLimits = {"memory_mb", "cpus"};
  c.SupportsMultiImageExec = true;
  c.RequiresPrivilegedVELK = false;
  return c;
}

Manager::Manager(std::shared_ptr<Backend> backend, SupportsFunc supports,
                 CapabilitiesFunc capabilities)
    : backend_(std::move(backend)),
      supports_(std::move(supports)),
      capabilities_(std::move(capabilities)) {}

std::shared_ptr<Manager> NewManagerWithBackend(std::shared_ptr<Backend> backend,
                                               SupportsFunc supports,
                                               CapabilitiesFunc capabilities) {
  return std::make_shared<Manager>(std::move(backend), std::move(supports),
                                   std::move(capabilities));
}

client::CapabilitiesResponse Manager::Capabilities() {
  return capabilities_ ? capabilities_() : HostCapabilities();
}

base::Error Manager::ShutdownAll(const base::Context&) {
  std::map<std::string, MachinePtr> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(running_);
    starting_.clear();
    for (auto& [id, m] : taken) m->shutdown = true;
  }
  std::vector<base::Error> errs;
  for (auto& [id, m] : taken) {
    if (base::Error err = m->instance->Close()) {
      errs.push_back(base::Errorf("shutdown VM %q: %w", id, err));
    }
  }
  return base::Join(errs);
}

namespace {

const char kUnavailable[] = "VM runtime is not available in this build";

class unavailableBackend : public Backend {
 public:
  base::Result<client::ExecResponse> Run(const base::Context&, const client::RunRequest&) override {
    return base::Error::New(kUnavailable);
  }
  base::Result<client::ExecResponse> RunInInstance(const base::Context&, const InstancePtr&,
                                                   const std::string&,
                                                   const client::RunRequest&) override {
    return base::Error::New(kUnavailable);
  }
  base::Error RunInInstanceStream(const base::Context&, const InstancePtr&, const std::string&,
                                  const client::RunRequest&, const InputQueuePtr&,
                                  const ExecEventFunc&) override {
    return base::Error::New(kUnavailable);
  }
  base::Error RunStream(const base::Context&, const client::RunRequest&, const InputQueuePtr&,
                        const ExecEventFunc&) override {
    return base::Error::New(kUnavailable);
  }
  base::Result<InstancePtr> StartBlankStream(const base::Context&,
                                             const client::StartInstanceRequest&,
                                             const BootEventFunc&) override {
    return base::Error::New(kUnavailable);
  }
  base::Result<InstancePtr> StartStream(const base::Context&,
                                        const client::CreateInstanceRequest&,
                                        const BootEventFunc&) override {
    return base::Error::New(kUnavailable);
  }
};

}  // namespace

std::shared_ptr<Backend> NewUnavailableBackend() { return std::make_shared<unavailableBackend>(); }

}  // namespace vm
