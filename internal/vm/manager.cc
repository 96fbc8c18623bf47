/*
 * Keeps the table of virtual machines by ID and limits how many may exist at once. A start
 * reserves its ID, boots without holding the lock, then moves the machine from starting_ to
 * running_ and leaves a detached thread waiting for it to end. Run requests go to the named
 * machine if it is running, and otherwise to a one-shot VM that counts against the same limit. The
 * mutex mu_ guards both tables and the one-shot count, and methods ending in Locked expect the
 * caller to hold it.
 */
#include <chrono>
#include <thread>
#include <utility>

#include "internal/base/format.h"
#include "internal/hv/hv.h"
#include "internal/vm/runtime.h"

namespace vm {

base::Error Supports() { return hv::Supports(); }

client::CapabilitiesResponse HostCapabilities() {
  client::CapabilitiesResponse c;
  c.Host = "windows/amd64";
  c.Backend = "whp";
  base::Error probe = Supports();
  // An error object tests true when it holds a failure, hence the negation.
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

// The manager has to be owned by a shared_ptr, because start uses weak_from_this to let the
// watcher thread find it again.
std::shared_ptr<Manager> NewManagerWithBackend(std::shared_ptr<Backend> backend,
                                               SupportsFunc supports,
                                               CapabilitiesFunc capabilities) {
  return std::make_shared<Manager>(std::move(backend), std::move(supports),
                                   std::move(capabilities));
}

// checkCapacityLocked calls this with mu_ held, so a supplied callback must not call back into
// manager methods that take the lock.
client::CapabilitiesResponse Manager::Capabilities() {
  return capabilities_ ? capabilities_() : HostCapabilities();
}

namespace {

std::string nowRFC3339() {
  using namespace std::chrono;
  // Fractions are cut off, not rounded: 07:08:09.9 is written as 07:08:09Z. The system clock
  // counts in UTC, which is what the Z states.
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{now - day};
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                       static_cast<int>(hms.seconds().count()));
}

}  // namespace

std::string BootTimedOutText(base::Duration bootTimeout) {
  return base::Sprintf("vm boot timed out after %s", base::FormatDuration(bootTimeout));
}

// Gives every blank ID the shared name "default" and trims the rest, so " web " and "web" mean the
// same machine. Table keys must have passed through here, or lookups will miss them.
std::string instanceID(const std::string& id) {
  std::string t = trimSpace(id);
  return t.empty() ? "default" : t;
}

// Expects an ID already normalised by instanceID. An unknown ID is reported as "stopped", not as
// an error.
client::InstanceState Manager::statusLocked(const std::string& id) {
  client::InstanceState st;
  st.ID = id;
  if (auto it = running_.find(id); it != running_.end()) {
    const Machine& m = *it->second;
    st.Status = "running";
    st.Image = m.image;
    st.MemoryMB = m.memoryMB;
    st.CPUs = m.cpus;
    st.StartedAt = m.startedAt;
    if (m.instance) st.NetworkIPv4 = m.instance->NetworkIPv4();
  } else if (starting_.count(id)) {
    st.Status = "starting";
  } else {
    st.Status = "stopped";
  }
  return st;
}

base::Error Manager::checkCapacityLocked() {
  int64_t max = Capabilities().MaxInstances;
  // Machines still booting and one-shot runs take slots too. With a limit of 4, two running, one
  // starting and one one-shot make 4, so the next request is refused. A limit of zero or less
  // means no limit.
  if (max > 0 && static_cast<int64_t>(running_.size() + starting_.size() + oneShots_) >= max) {
    return base::Errorf("maximum running VM instances reached: %d", max);
  }
  return base::Error();
}

// Checks and counts under one lock, so two callers cannot both take the last slot. Each success
// must be matched by one releaseOneShot.
base::Error Manager::reserveOneShot() {
  std::lock_guard lock(mu_);
  if (base::Error err = checkCapacityLocked()) return err;
  ++oneShots_;
  return base::Error();
}

void Manager::releaseOneShot() {
  std::lock_guard lock(mu_);
  --oneShots_;
}

// On an ID clash, state receives the existing machine's status so the caller can return it with
// the error. When the capacity check fails, state is left untouched.
base::Error Manager::reserveLocked(const std::string& id, client::InstanceState* state) {
  if (running_.count(id)) {
    *state = statusLocked(id);
    return base::Errorf("VM %q is already running", id);
  }
  if (starting_.count(id)) {
    *state = statusLocked(id);
    return base::Errorf("VM %q is already starting", id);
  }
  if (base::Error err = checkCapacityLocked()) return err;
  starting_.insert(id);
  return base::Error();
}

// Shared path for image and blank starts; startFn does the actual boot. The ID stays in starting_
// throughout the boot, which blocks a second start of the same ID and keeps the slot counted.
template <class Req, class StartFn>
Manager::StartResult Manager::start(const base::Context&, const Req& in, bool blank, StartFn startFn) {
  Req req = in;
  req.ID = instanceID(in.ID);
  std::string image;
  // Lets the template accept request types that have no Image field; for those the image stays
  // empty.
  if constexpr (requires { req.Image; }) image = req.Image;
  if (!blank && image.empty()) return {{}, base::Error::New("image is required")};
  if (supports_) {
    if (base::Error err = supports_()) return {{}, err};
  }
  {
    std::lock_guard lock(mu_);
    client::InstanceState state;
    if (base::Error err = reserveLocked(req.ID, &state)) return {state, err};
  }
  // The boot runs outside the lock so that status queries and work on other machines are not held
  // up by it.
  base::Result<InstancePtr> inst = startFn(req);
  if (!inst) {
    std::lock_guard lock(mu_);
    // Without this the failed ID would stay "starting" and keep its slot.
    starting_.erase(req.ID);
    return {{}, inst.error()};
  }
  auto m = std::make_shared<Machine>();
  m->id = req.ID;
  m->image = blank ? "" : image;
  m->memoryMB = req.MemoryMB;
  m->cpus = req.CPUs;
  m->startedAt = nowRFC3339();
  m->instance = *inst;
  {
    std::lock_guard lock(mu_);
    // Both changes happen under one lock, so nobody sees the ID in neither table or counted twice.
    starting_.erase(req.ID);
    running_[req.ID] = m;
  }
  // The thread holds the machine strongly, so the instance outlives the wait, but the manager only
  // weakly, so a waiting thread does not keep it alive.
  std::weak_ptr<Manager> self = weak_from_this();
  std::thread([self, m] {
    base::Error ended = m->instance->Wait();
    (void)ended;  // how the VM ended is reported nowhere
    if (auto mgr = self.lock()) mgr->watch(m);
  }).detach();
  // StatusOf takes mu_ itself, so it must be called after the block above has released it. If the
  // guest has already ended, the state may read "stopped" even though the start succeeded.
  return {StatusOf(req.ID), base::Error()};
}

// Drops a machine whose guest has ended. It may be called twice for one machine, by the waiting
// thread and by forgetIfStopped; the second call finds nothing to remove.
void Manager::watch(MachinePtr m) {
  std::lock_guard lock(mu_);
  if (m->shutdown) return;
  auto it = running_.find(m->id);
  // The ID may by now belong to a newer machine, so the entry goes only if it is this very object.
  if (it != running_.end() && it->second == m) running_.erase(it);
}

// Called after a failed command, so a dead machine leaves the table without waiting for the
// watcher thread. A command that fails in a live guest changes nothing.
void Manager::forgetIfStopped(const MachinePtr& m) {
  if (m->instance->Stopped()) watch(m);
}

Manager::StartResult Manager::StartStream(const base::Context& ctx, const client::CreateInstanceRequest& req,
                                          const BootEventFunc& onBoot) {
  return start(ctx, req, false, [&](const client::CreateInstanceRequest& r) {
    return backend_->StartStream(ctx, r, onBoot);
  });
}

Manager::StartResult Manager::StartBlankStream(const base::Context& ctx, const client::StartInstanceRequest& req,
                                               const BootEventFunc& onBoot) {
  return start(ctx, req, true, [&](const client::StartInstanceRequest& r) {
    return backend_->StartBlankStream(ctx, r, onBoot);
  });
}

// Returns shared ownership, so the machine stays valid after the lock is released, even if another
// thread shuts it down meanwhile. An ID that is still starting is not found.
Manager::MachinePtr Manager::lookup(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = running_.find(instanceID(id));
  return it == running_.end() ? nullptr : it->second;
}

ExecResult Manager::RunIn(const base::Context& ctx, const std::string& id, const client::RunRequest& req) {
  if (MachinePtr m = lookup(id)) {
    ExecResult out = backend_->RunInInstance(ctx, m->instance, m->image, req);
    if (out.err) forgetIfStopped(m);
    return out;
  }
  if (req.Image.empty()) return {{}, base::Error::New("image is required")};
  if (supports_) {
    if (base::Error err = supports_()) return {{}, err};
  }
  if (base::Error err = reserveOneShot()) return {{}, err};
  ExecResult out = backend_->Run(ctx, req);
  releaseOneShot();
  return out;
}

base::Error Manager::RunStreamIn(const base::Context& ctx, const std::string& id, const client::RunRequest& req,
                                 const InputQueuePtr& input, const ExecEventFunc& onEvent,
                                 base::Duration bootTimeout) {
  if (MachinePtr m = lookup(id)) {
    // The lambda gathers the different exits into one error, so the check for a stopped guest
    // below covers them all.
    base::Error err = [&] {
      std::string image = trimSpace(req.Image);
      // A request that names another image goes through the backend, while a blank or matching one
      // runs directly in the machine's own root. On a machine started from "a", "b" takes the
      // first path and "" or "a" the second.
      if (!image.empty() && image != m->image) {
        return backend_->RunInInstanceStream(ctx, m->instance, m->image, req, input, onEvent);
      }
      // Shares are attached before the command starts so that it can use them. The first failure
      // ends the request, and shares attached before it stay in place.
      for (const client::ShareMount& share : req.Shares) {
        if (base::Error err = m->instance->AddShare(ctx, share)) return err;
      }
      return m->instance->ExecStream(ctx, runExecRequest(req), input, onEvent);
    }();
    if (err) forgetIfStopped(m);
    return err;
  }
  if (req.Image.empty()) return base::Error::New("image is required");
  if (supports_) {
    if (base::Error err = supports_()) return err;
  }
  if (base::Error err = reserveOneShot()) return err;
  // The boot timeout matters only here, since the path above uses a machine that is already up.
  base::Error err = backend_->RunStream(ctx, req, bootTimeout, input, onEvent);
  releaseOneShot();
  return err;
}

base::Error Manager::StreamIn(const base::Context& ctx, const std::string& id, const client::ExecRequest& req,
                              const InputQueuePtr& input, const ExecEventFunc& onEvent) {
  MachinePtr m = lookup(id);
  if (!m) return base::Errorf("no VM %q is running", instanceID(id));
  base::Error err = m->instance->ExecStream(ctx, req, input, onEvent);
  if (err) forgetIfStopped(m);
  return err;
}

base::Error Manager::AddPortForwardTo(const base::Context& ctx, const std::string& id,
                                      const client::PortForward& pf) {
  MachinePtr m = lookup(id);
  if (!m) return base::Errorf("no VM %q is running", instanceID(id));
  return m->instance->AddPortForward(ctx, pf);
}

// The machine is flagged and taken out of the table under the lock, then closed after it is
// released, so a slow close does not block other callers. The flag makes watch return early when
// the guest's end is noticed.
base::Error Manager::ShutdownInstance(const base::Context&, const std::string& id) {
  std::string key = instanceID(id);
  MachinePtr m;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(key);
    if (it == running_.end()) return base::Errorf("no VM %q is running", key);
    m = it->second;
    m->shutdown = true;
    running_.erase(it);
  }
  return m->instance->Close();
}

base::Error Manager::ShutdownAll(const base::Context&) {
  std::map<std::string, MachinePtr> taken;
  {
    std::lock_guard lock(mu_);
    // The swap empties the table in one step, so the closing below needs no lock.
    taken.swap(running_);
    starting_.clear();
    for (auto& [id, m] : taken) m->shutdown = true;
  }
  std::vector<base::Error> errs;
  for (auto& [id, m] : taken) {
    // One failed close does not stop the others; each error is tagged with its ID and all are
    // joined at the end.
    if (base::Error err = m->instance->Close()) {
      errs.push_back(base::Errorf("shutdown VM %q: %w", id, err));
    }
  }
  return base::Join(errs);
}

client::InstanceState Manager::StatusOf(const std::string& id) {
  std::lock_guard lock(mu_);
  return statusLocked(instanceID(id));
}

// Lists running machines only, and returns no value instead of an empty list when there are none.
// It uses statusLocked because the lock is already held.
std::optional<std::vector<client::InstanceState>> Manager::Statuses() {
  std::lock_guard lock(mu_);
  if (running_.empty()) return std::nullopt;
  std::vector<client::InstanceState> out;
  for (const auto& [id, m] : running_) out.push_back(statusLocked(id));  // the map keeps byte order
  return out;
}

// An unknown ID and an instance without statistics both give no value. The instance is queried
// with mu_ held.
std::optional<std::vector<virtio::FSStats>> Manager::VirtioFSStats(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = running_.find(instanceID(id));
  if (it == running_.end() || !it->second->instance) return std::nullopt;
  std::vector<virtio::FSStats> list = it->second->instance->VirtioFSStats();
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace vm
