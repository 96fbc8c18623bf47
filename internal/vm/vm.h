// The instance manager's view of VMs: Instance (one running VM) and Backend
// (the runtime that starts them and runs commands), and the Manager that keeps
// the named, long-lived instances and routes every command run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/virtio/fs.h"
#include "internal/vmruntime/input_queue.h"

namespace alpine {
class Manager;
}
namespace oci {
class Store;
}

namespace vm {

inline constexpr int kMaxInstances = 64;

// A running command's input messages, the one queue from the client's
// connection to the session.
using InputQueue = vmruntime::InputQueue;
using InputQueuePtr = vmruntime::InputQueuePtr;

// A finished command: its reply, and the failure that may come with output.
struct ExecResult {
  client::ExecResponse response;
  base::Error err;
};
using ExecEventFunc = std::function<base::Error(const client::ExecEvent&)>;
using BootEventFunc = std::function<base::Error(const client::BootEvent&)>;

// One running VM.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual base::Error AddPortForward(const base::Context& ctx, const client::PortForward& pf) = 0;
  virtual base::Error AddShare(const base::Context& ctx, const client::ShareMount& share) = 0;
  // Signals the VM to stop; does not wait for it.
  virtual base::Error Close() = 0;
  virtual ExecResult Exec(const base::Context& ctx, const client::ExecRequest& req) = 0;
  virtual base::Error ExecStream(const base::Context& ctx, const client::ExecRequest& req,
                                 const InputQueuePtr& input, const ExecEventFunc& onEvent) = 0;
  // Blocks until the VM has ended; the error it ended with.
  virtual base::Error Wait() = 0;
  // Whether the VM has ended; never blocks.
  virtual bool Stopped() { return false; }
  // Operations an instance may offer; by default it offers neither: no
  // address, and no counters.
  virtual std::string NetworkIPv4() { return ""; }
  virtual std::vector<virtio::FSStats> VirtioFSStats() { return {}; }
};

using InstancePtr = std::shared_ptr<Instance>;

// The VM runtime. Any number of calls may run at once.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual ExecResult Run(const base::Context& ctx, const client::RunRequest& req) = 0;
  virtual ExecResult RunInInstance(const base::Context& ctx, const InstancePtr& inst,
                                   const std::string& instanceImage, const client::RunRequest& req) = 0;
  virtual base::Error RunInInstanceStream(const base::Context& ctx, const InstancePtr& inst,
                                          const std::string& instanceImage,
                                          const client::RunRequest& req,
                                          const InputQueuePtr& input,
                                          const ExecEventFunc& onEvent) = 0;
  // The temporary session's boot is bounded by bootTimeout as well as ctx
  // (zero: by ctx alone); see BootWithin.
  virtual base::Error RunStream(const base::Context& ctx, const client::RunRequest& req,
                                base::Duration bootTimeout, const InputQueuePtr& input,
                                const ExecEventFunc& onEvent) = 0;
  virtual base::Result<InstancePtr> StartBlankStream(const base::Context& ctx,
                                                     const client::StartInstanceRequest& req,
                                                     const BootEventFunc& onBoot) = 0;
  virtual base::Result<InstancePtr> StartStream(const base::Context& ctx,
                                                const client::CreateInstanceRequest& req,
                                                const BootEventFunc& onBoot) = 0;
};

// The runtime over the host's hypervisor platform. guestInitCache is handed to
// the guest init builder; shares of cacheDir or a folder in it are refused
// unless they ask for it.
std::shared_ptr<Backend> NewRuntimeBackend(std::shared_ptr<alpine::Manager> kernel,
                                           std::shared_ptr<oci::Store> images, std::string guestInitCache,
                                           std::string cacheDir);

// "vm boot timed out after %s"
std::string BootTimedOutText(base::Duration bootTimeout);

// Starts a VM under ctx, bounded also by bootTimeout when it is positive. A
// start that only the bound ended fails with BootTimedOutText, without the
// cause; when ctx itself ended, the start's own error stands.
template <class StartFn>
auto BootWithin(const base::Context& ctx, base::Duration bootTimeout, StartFn start) {
  if (bootTimeout <= base::Duration::zero()) return start(ctx);
  auto [bootCtx, cancel] = base::WithTimeout(ctx, bootTimeout);
  auto started = start(bootCtx);
  const bool boundEnded = !started && !ctx.Done() && base::Is(bootCtx.Err(), base::ErrDeadlineExceeded);
  cancel();
  if (boundEnded) return decltype(started)(base::Error::New(BootTimedOutText(bootTimeout)));
  return started;
}

using SupportsFunc = std::function<base::Error()>;
using CapabilitiesFunc = std::function<client::CapabilitiesResponse()>;

// The report of what this host offers; runs the hypervisor probe each call.
client::CapabilitiesResponse HostCapabilities();
// The hypervisor support probe.
base::Error Supports();

// The registry of named instances; one-shot runs and temporary sessions count
// against its capacity while they run. Safe for any number of threads; its lock is
// never held while a VM boots, a command runs or an instance closes. Make it
// with NewManagerWithBackend: the tasks that watch instances hold it weakly.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Without capabilities, HostCapabilities is used.
  Manager(std::shared_ptr<Backend> backend, SupportsFunc supports, CapabilitiesFunc capabilities);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  using StartResult = std::pair<client::InstanceState, base::Error>;
  StartResult StartStream(const base::Context& ctx, const client::CreateInstanceRequest& req,
                          const BootEventFunc& onBoot);
  StartResult StartBlankStream(const base::Context& ctx, const client::StartInstanceRequest& req,
                               const BootEventFunc& onBoot);
  StartResult Start(const base::Context& ctx, const client::CreateInstanceRequest& req) {
    return StartStream(ctx, req, nullptr);
  }
  StartResult StartBlank(const base::Context& ctx, const client::StartInstanceRequest& req) {
    return StartBlankStream(ctx, req, nullptr);
  }

  // Into the running instance of id, else a one-shot VM (or, streamed, a
  // temporary session) for the request's image.
  ExecResult RunIn(const base::Context& ctx, const std::string& id, const client::RunRequest& req);
  // bootTimeout bounds the boot of a temporary session (Backend::RunStream).
  base::Error RunStreamIn(const base::Context& ctx, const std::string& id, const client::RunRequest& req,
                          const InputQueuePtr& input, const ExecEventFunc& onEvent,
                          base::Duration bootTimeout = base::Duration::zero());
  // Only into a running instance.
  base::Error StreamIn(const base::Context& ctx, const std::string& id, const client::ExecRequest& req,
                       const InputQueuePtr& input, const ExecEventFunc& onEvent);
  ExecResult Run(const base::Context& ctx, const client::RunRequest& req) { return RunIn(ctx, req.ID, req); }
  base::Error RunStream(const base::Context& ctx, const client::RunRequest& req, const InputQueuePtr& input,
                        const ExecEventFunc& onEvent) {
    return RunStreamIn(ctx, req.ID, req, input, onEvent);
  }
  base::Error Stream(const base::Context& ctx, const client::ExecRequest& req, const InputQueuePtr& input,
                     const ExecEventFunc& onEvent) {
    return StreamIn(ctx, req.ID, req, input, onEvent);
  }

  base::Error AddPortForwardTo(const base::Context& ctx, const std::string& id, const client::PortForward& pf);
  base::Error ShutdownInstance(const base::Context& ctx, const std::string& id);
  // Empties the running and starting tables in one step and closes every
  // instance taken; failures joined as "shutdown VM %q: %w".
  base::Error ShutdownAll(const base::Context& ctx);

  client::InstanceState StatusOf(const std::string& id);
  client::InstanceState Status() { return StatusOf("default"); }
  // Absent when no instance runs.
  std::optional<std::vector<client::InstanceState>> Statuses();
  std::optional<std::vector<virtio::FSStats>> VirtioFSStats(const std::string& id);
  client::CapabilitiesResponse Capabilities();

 private:
  struct Machine {
    std::string id;
    std::string image;
    uint64_t memoryMB = 0;
    int64_t cpus = 0;
    std::string startedAt;
    InstancePtr instance;
    bool shutdown = false;  // set under mu_ when the manager itself removed it
  };
  using MachinePtr = std::shared_ptr<Machine>;

  template <class Req, class StartFn>
  StartResult start(const base::Context& ctx, const Req& req, bool blank, StartFn startFn);
  base::Error reserveLocked(const std::string& id, client::InstanceState* state);
  base::Error checkCapacityLocked();
  // Holds a capacity slot for a VM the manager does not register.
  base::Error reserveOneShot();
  void releaseOneShot();
  client::InstanceState statusLocked(const std::string& id);
  MachinePtr lookup(const std::string& id);
  void watch(MachinePtr m);
  // After a command of m failed: its VM may have stopped with it, and then
  // it leaves the table before the failure is answered.
  void forgetIfStopped(const MachinePtr& m);

  std::mutex mu_;
  std::shared_ptr<Backend> backend_;
  SupportsFunc supports_;
  CapabilitiesFunc capabilities_;
  std::map<std::string, MachinePtr> running_;
  std::set<std::string> starting_;
  size_t oneShots_ = 0;
};

// Trimmed; "default" when blank.
std::string instanceID(const std::string& id);

// NewManagerWithBackend, as the daemon's start-up calls it.
std::shared_ptr<Manager> NewManagerWithBackend(std::shared_ptr<Backend> backend,
                                               SupportsFunc supports,
                                               CapabilitiesFunc capabilities);

}  // namespace vm
