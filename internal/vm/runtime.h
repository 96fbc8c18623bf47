// Inside the vm component: the runtime backend's pieces, the running
// instance, and the seam through which both reach the VM platform, so that
// tests can script a guest without a processor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/hv/runner/guest.h"
#include "internal/imagefs/imagefs.h"
#include "internal/oci/store.h"
#include "internal/virtio/fs.h"
#include "internal/virtio/fs_backend.h"
#include "internal/vm/sharedir.h"
#include "internal/vm/vm.h"

namespace vm {

// A managed session as an instance uses it.
class guestSession {
 public:
  virtual ~guestSession() = default;
  virtual base::Result<client::ExecResponse> Exec(const base::Context& ctx,
                                                  const client::ExecRequest& req) = 0;
  virtual base::Error ExecStream(const base::Context& ctx, const client::ExecRequest& req,
                                 const InputQueuePtr& input, const ExecEventFunc& onEvent) = 0;
  virtual base::Error Wait() = 0;
  // Whether the VM has stopped; never blocks.
  virtual bool Stopped() { return false; }
  // Does not wait for the VM.
  virtual void Close() = 0;
};

// The three ways the backend runs a guest, each on the machine it describes.
class vmLauncher {
 public:
  virtual ~vmLauncher() = default;
  virtual base::Result<std::unique_ptr<guestSession>> StartSession(const base::Context& ctx,
                                                                   const runner::MachineConfig& machine,
                                                                   const BootEventFunc& onBoot) = 0;
  virtual runner::RunResult RunExec(const base::Context& ctx, const runner::MachineConfig& machine,
                                    const client::ExecRequest& req) = 0;
  virtual runner::BootResult BootToMarker(const base::Context& ctx, const runner::MachineConfig& machine,
                                          std::string_view marker) = 0;
};

// The host's hypervisor platform.
std::shared_ptr<vmLauncher> newRunnerLauncher();

std::shared_ptr<Backend> newRuntimeBackend(std::shared_ptr<alpine::Manager> kernel,
                                           std::shared_ptr<oci::Store> images,
                                           std::string guestInitCache, std::string cacheDir,
                                           std::shared_ptr<vmLauncher> launcher);

// The largest memory_mb the guest's memory map can lay out.
inline constexpr uint64_t kMaxMemoryMB = 3072;

// ---- Shared path and request rules ----

std::string trimSpace(std::string_view s);
// The command's input and terminal: stdin, tty, cols and rows.
template <class From>
void copyTerminal(const From& from, client::ExecRequest& to) {
  to.Stdin = from.Stdin;
  to.TTY = from.TTY;
  to.Cols = from.Cols;
  to.Rows = from.Rows;
}
// Copies of command, env and stdin and the plain fields; no id, no skip_resolve.
client::ExecRequest runExecRequest(const client::RunRequest& r);
// "" and "root", "0", "0:0" (blanks around allowed) are the guest's root.
bool isRootUser(std::string_view user);
std::string windowsImageMountPath(std::string_view image);
std::vector<client::ShareMount> rebaseRuntimeShares(const std::string& rootDir,
                                                    const std::vector<client::ShareMount>& shares);
std::vector<std::string> windowsEffectiveExecEnv(const std::vector<std::string>& base,
                                                 const std::vector<std::string>& env, bool replace);
base::Error ensureWindowsAMD64Image(const oci::Image& img);
// A copy whose root has the guest's runtime mount directories laid over it.
oci::Image withWindowsRuntimeMountDirs(const oci::Image& img);
imagefs::DirPtr blankWindowsRuntimeRootFS();

// What a running instance holds of its VM besides the session; the session
// goes first, then the devices, then the folders the shares opened.
struct vmParts {
  std::vector<std::shared_ptr<hostfile::Pinned>> dirs;
  std::vector<std::unique_ptr<virtio::FS>> devices;
};

// One VM that stays up and takes many commands.
class windowsInstance final : public Instance {
 public:
  // image is null for a blank instance.
  windowsInstance(std::unique_ptr<guestSession> session, vmParts parts,
                  std::shared_ptr<const oci::Image> image, std::vector<std::string> baseEnv,
                  std::string workDir, std::shared_ptr<virtio::ShareMounter> rootFS,
                  daemonRoots roots);
  ~windowsInstance() override;

  base::Error AddPortForward(const base::Context& ctx, const client::PortForward& pf) override;
  base::Error AddShare(const base::Context& ctx, const client::ShareMount& share) override;
  base::Error Close() override;
  ExecResult Exec(const base::Context& ctx, const client::ExecRequest& req) override;
  base::Error ExecStream(const base::Context& ctx, const client::ExecRequest& req,
                         const InputQueuePtr& input, const ExecEventFunc& onEvent) override;
  base::Error Wait() override;
  bool Stopped() override;
  base::Error AddImage(const base::Context& ctx, const std::string& mountPath,
                       const oci::Image* image);

 private:
  base::Result<client::ExecRequest> prepareExec(const client::ExecRequest& req) const;

  vmParts parts_;
  std::unique_ptr<guestSession> session_;
  std::shared_ptr<const oci::Image> image_;
  std::vector<std::string> baseEnv_;
  std::string workDir_;
  std::shared_ptr<virtio::ShareMounter> rootFS_;
  daemonRoots roots_;
  std::mutex shareMu_;
  std::map<std::string, client::ShareMount> shares_;
  std::map<std::string, std::string> imageMounts_;
};

}  // namespace vm
