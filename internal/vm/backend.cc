/*
 * Turns client requests into Linux guests on a Windows amd64 host and into commands run inside
 * them. A start passes its preparedGuest through fixed stages: kernel, image if there is one,
 * module plan, devices, then the initrd, which embeds the plan and the init configuration. The
 * launcher boots the result, either as a session wrapped in an instance or as a single run that
 * ends with its reply. Commands for a running instance skip the boot and become exec requests,
 * with another image mounted first when the request names one. Failures come back as errors, and a
 * start stops at the first one.
 */
#include "internal/base/format.h"
#include "internal/guestinit/guestinit.h"
#include "internal/hostfile/hostfile.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/linux/initramfs/initramfs.h"
#include "internal/virtio/image_fs.h"
#include "internal/vm/runtime.h"
#include "internal/vmruntime/contract.h"
#include "internal/vmruntime/exec_output.h"
#include "internal/vmruntime/kernel_modules.h"

namespace vm {

// An image without an architecture passes as amd64. Surrounding blanks are ignored, so " amd64 "
// passes too, but the comparison is otherwise exact. The error falls back to the word "image" when
// the name is blank.
base::Error ensureWindowsAMD64Image(const oci::Image& img) {
  std::string arch = trimSpace(img.Architecture);
  if (arch.empty() || arch == "amd64") return base::Error();
  std::string name = trimSpace(img.Name);
  return base::Errorf("windows/amd64 runtime supports only amd64 images; %s is %s",
                      name.empty() ? "image" : name, arch);
}

namespace {

// Shared by image roots and the blank root, so that both kinds of guest offer the same mount
// points.
constexpr const char* kRuntimeMountDirs[] = {"/dev", "/proc", "/sys", "/run", "/tmp"};

}  // namespace

// Works on a copy whose root is an overlay above the image's tree, so the tree the store handed
// out gains no directories. An image without a root comes back unchanged.
oci::Image withWindowsRuntimeMountDirs(const oci::Image& img) {
  oci::Image out = img;
  if (!img.RootFS) return out;
  imagefs::Overlay overlay = imagefs::NewOverlay(img.RootFS);
  for (const char* dir : kRuntimeMountDirs) {
    if (base::Error err = overlay.AddDir(dir, 0755)) (void)err;  // the image's own file or link stays
  }
  out.RootFS = overlay.Root();
  return out;
}

imagefs::DirPtr blankWindowsRuntimeRootFS() {
  imagefs::Overlay overlay = imagefs::NewOverlay(nullptr);
  for (const char* dir : kRuntimeMountDirs) {
    if (base::Error err = overlay.AddDir(dir, 0755)) (void)err;  // cannot fail without a base
  }
  // Images mounted later for single commands land below /.velk/images, so a blank root has to
  // offer it from the start.
  for (const char* dir : {"/.velk", "/.velk/images"}) {
    if (base::Error err = overlay.AddDir(dir, 0755)) (void)err;  // as above
  }
  return overlay.Root();
}

namespace {

const char kNotConfigured[] = "runtime backend is not configured";

// Image and blank guests get their environment and working directory in the init configuration. A
// one-shot guest does not, because its exec request carries both.
enum class guestKind { image, blank, oneShot };

// img is read only for guestKind::image, so the blank start may pass null. hasCommand counts only
// for guestKind::oneShot.
vmruntime::GuestInitConfig windowsGuestInitConfig(guestKind kind, const std::vector<alpine::Module>& modules,
                                                  const oci::Image* img, bool hasCommand) {
  vmruntime::GuestInitConfig c = vmruntime::DefaultGuestInitConfig();
  // The plan's order is kept because a module must follow the ones it depends on, as virtiofs
  // follows fuse.
  for (const alpine::Module& m : modules) c.Modules.push_back(vmruntime::ModulePath(m.Name));
  c.RootFSTag = std::string(vmruntime::kRootFSTag);
  c.HostTimeNS = vmruntime::HostClockNS();
  switch (kind) {
    case guestKind::image:
      c.Env = vmruntime::WithDefaultEnv(img->Config.Env);
      c.WorkDir = img->Config.WorkingDir.empty() ? "/" : img->Config.WorkingDir;
      c.VsockPort = vmruntime::kControlPort;
      break;
    case guestKind::blank:
      c.Env = vmruntime::WithDefaultEnv({});
      c.WorkDir = "/";
      c.VsockPort = vmruntime::kControlPort;
      break;
    case guestKind::oneShot:
      // A boot-only run needs no control channel: its reply is the console up to the ready marker,
      // so the port keeps its default.
      if (hasCommand) c.VsockPort = vmruntime::kControlPort;
      break;
  }
  return c;
}

// What every guest needs before it boots.
struct preparedGuest {
  std::vector<uint8_t> kernel;
  std::vector<uint8_t> initrd;
  std::shared_ptr<const oci::Image> image;  // with the runtime mount directories; null when blank
  // Holds the devices and the opened share folders. It has to live as long as the VM, so
  // startInstance hands it to the instance.
  vmParts parts;
  std::shared_ptr<virtio::ShareMounter> mounter;

  // Borrows the images and devices: valid while this lives, unmoved.
  runner::MachineConfig machine(uint64_t memoryMB, bool dmesg) const {
    return {.Kernel = kernel, .Initrd = initrd, .MemoryMB = memoryMB, .Dmesg = dmesg, .Devices = runner::AsDevices(parts.devices), .Platform = nullptr, .Trace = nullptr};
  }
};

// Zero for either value passes, and cpus 0 means one processor. The memory limit itself is
// allowed: 3072 MiB passes and 3073 is refused. The callers check this before they read the
// kernel, so a bad request costs no disk work.
base::Error checkResources(int64_t cpus, uint64_t memoryMB) {
  if (cpus > 1) return base::Error::New("windows amd64 runtime currently supports only 1 CPU");
  // Above this the flat RAM block would cover the device windows.
  if (memoryMB > kMaxMemoryMB) {
    return base::Errorf("memory_mb %d is above the guest memory limit of %d MiB", memoryMB, kMaxMemoryMB);
  }
  return base::Error();
}

// Keeps no state between calls: each start builds its own preparedGuest, and the running VM
// belongs to the returned instance. The kernel manager and the image store may be null, which is
// why the entry points test them before use.
class runtimeBackend final : public Backend {
 public:
  runtimeBackend(std::shared_ptr<alpine::Manager> kernel, std::shared_ptr<oci::Store> images,
                 std::string guestInitCache, std::string cacheDir, std::shared_ptr<vmLauncher> launcher)
      : kernel_(std::move(kernel)),
        images_(std::move(images)),
        guestInitCache_(std::move(guestInitCache)),
        // The guest init cache sits in the runtime root, beside the kernel.
        roots_{std::move(cacheDir), hostfile::Dir(guestInitCache_)},
        launcher_(std::move(launcher)) {}

  // The image has to be open before the devices and the configuration are built, since both take a
  // pointer to it. The initrd comes last because it packs the modules together with the finished
  // configuration.
  base::Result<InstancePtr> StartStream(const base::Context& ctx, const client::CreateInstanceRequest& req,
                                        const BootEventFunc& onBoot) override {
    if (!kernel_ || !images_) return base::Error::New(kNotConfigured);
    if (base::Error err = checkResources(req.CPUs, req.MemoryMB)) return err;
    preparedGuest g;
    if (base::Error err = readKernel(g)) return err;
    if (base::Error err = openImage(req.Image, g)) return err;
    base::Result<std::vector<alpine::Module>> modules = planModules();
    if (!modules) return modules.error();
    if (base::Error err = buildDevices(g, nullptr, req.Shares)) return err;
    auto cfg = windowsGuestInitConfig(guestKind::image, *modules, g.image.get(), false);
    if (base::Error err = buildInitrd(ctx, *modules, cfg, g)) return err;
    // The same values the init configuration received. The instance keeps them as defaults for
    // later commands, and they are taken here because g is moved away in the next call.
    std::vector<std::string> env = vmruntime::WithDefaultEnv(g.image->Config.Env);
    std::string workDir = g.image->Config.WorkingDir.empty() ? "/" : g.image->Config.WorkingDir;
    return startInstance(ctx, std::move(g), req.MemoryMB, req.Dmesg, onBoot, std::move(env),
                         std::move(workDir));
  }

  // Opens no image, yet still asks for the store, from which later commands can mount other images
  // into the blank root. No shares are attached at boot; they can be added to the running
  // instance.
  base::Result<InstancePtr> StartBlankStream(const base::Context& ctx, const client::StartInstanceRequest& req,
                                             const BootEventFunc& onBoot) override {
    if (!kernel_ || !images_) return base::Error::New(kNotConfigured);
    if (base::Error err = checkResources(req.CPUs, req.MemoryMB)) return err;
    preparedGuest g;
    if (base::Error err = readKernel(g)) return err;
    base::Result<std::vector<alpine::Module>> modules = planModules();
    if (!modules) return modules.error();
    if (base::Error err = buildDevices(g, virtio::NewImageFS(blankWindowsRuntimeRootFS(), ""), {})) return err;
    auto cfg = windowsGuestInitConfig(guestKind::blank, *modules, nullptr, false);
    if (base::Error err = buildInitrd(ctx, *modules, cfg, g)) return err;
    return startInstance(ctx, std::move(g), req.MemoryMB, req.Dmesg, onBoot, vmruntime::WithDefaultEnv({}), "/");
  }

  // Boots one VM for one command and keeps nothing running. The whole guest is prepared first;
  // only then does an empty command split off as a boot-only run.
  ExecResult Run(const base::Context& ctx, const client::RunRequest& req) override {
    if (!kernel_) return {{}, base::Error::New(kNotConfigured)};
    if (base::Error err = checkResources(req.CPUs, req.MemoryMB)) return {{}, err};
    preparedGuest g;
    if (base::Error err = readKernel(g)) return {{}, err};
    if (!images_) {
      return {{}, base::Error::New("windows amd64 runtime command execution requires an image store and image")};
    }
    if (base::Error err = openImage(req.Image, g)) return {{}, err};
    base::Result<std::vector<alpine::Module>> modules = planModules();
    if (!modules) return {{}, modules.error()};
    if (base::Error err = buildDevices(g, nullptr, req.Shares)) return {{}, err};
    // The request wins over the image, and defaults fill what neither sets. FOO=image and PATH
    // from the image with FOO=req and BAR=1 from the request give FOO=req, PATH, BAR=1,
    // HOME=/root.
    std::vector<std::string> env = vmruntime::WithDefaultEnv(vmruntime::MergeEnv(g.image->Config.Env, req.Env));
    std::string workDir = !req.WorkDir.empty()                  ? req.WorkDir
                          : !g.image->Config.WorkingDir.empty() ? g.image->Config.WorkingDir
                                                                : "/";
    auto cfg = windowsGuestInitConfig(guestKind::oneShot, *modules, g.image.get(), !req.Command.empty());
    if (base::Error err = buildInitrd(ctx, *modules, cfg, g)) return {{}, err};

    if (req.Command.empty()) {
      // The console is the reply of a boot-only run, so it is recorded whatever dmesg says.
      runner::BootResult boot = launcher_->BootToMarker(ctx, g.machine(req.MemoryMB, true), vmruntime::kReadyMarker);
      return {{0, boot.Console}, boot.Err};
    }
    // Placed after the boot-only return, so a run without a command accepts any user and
    // directory.
    if (!isRootUser(req.User)) return {{}, base::Error::New("only root user is supported")};
    if (!workDir.starts_with("/")) return {{}, base::Error::New("workdir must be absolute")};
    // Resolved on the host against the image's tree, so an unknown command fails before a VM
    // starts. It reads env, which is why env is moved into the request only afterwards.
    base::Result<std::vector<std::string>> cmd = imagefs::ResolveCommand(g.image->RootFS, req.Command, env);
    if (!cmd) return {{}, cmd.error()};
    client::ExecRequest exec;
    exec.Command = std::move(*cmd);
    exec.Env = std::move(env);
    exec.WorkDir = std::move(workDir);
    copyTerminal(req, exec);
    runner::RunResult run = launcher_->RunExec(ctx, g.machine(req.MemoryMB, req.Dmesg), exec);
    ExecResult out{std::move(run.Response), run.Err};
    // A guest that died before answering has no output, so the console text stands in to show why.
    if (run.Err && out.response.Output.empty()) out.response.Output = run.Console;
    return out;
  }

  // Boots a temporary instance, streams one command through it and closes it. bootTimeout bounds
  // the boot alone; the command runs under the caller's context.
  base::Error RunStream(const base::Context& ctx, const client::RunRequest& req, base::Duration bootTimeout,
                        const InputQueuePtr& input, const ExecEventFunc& onEvent) override {
    // Carries only what shapes the VM. The command, its environment and directory follow later
    // through runExecRequest.
    client::CreateInstanceRequest create;
    create.Image = req.Image;
    create.Shares = req.Shares;
    create.MemoryMB = req.MemoryMB;
    create.CPUs = req.CPUs;
    create.Dmesg = req.Dmesg;
    base::Result<InstancePtr> inst =
        BootWithin(ctx, bootTimeout, [&](const base::Context& boot) { return StartStream(boot, create, nullptr); });
    if (!inst) return inst.error();
    base::Error err = (*inst)->ExecStream(ctx, runExecRequest(req), input, onEvent);
    // Closed on success and failure alike, so the temporary VM does not outlast its command.
    if (base::Error closeErr = (*inst)->Close()) (void)closeErr;  // the command's result is what counts
    return err;
  }

  ExecResult RunInInstance(const base::Context& ctx, const InstancePtr& inst, const std::string& instanceImage,
                           const client::RunRequest& req) override {
    base::Result<client::ExecRequest> exec = prepareInInstance(ctx, inst, instanceImage, req);
    if (!exec) return {{}, exec.error()};
    return inst->Exec(ctx, *exec);
  }

  base::Error RunInInstanceStream(const base::Context& ctx, const InstancePtr& inst,
                                  const std::string& instanceImage, const client::RunRequest& req,
                                  const InputQueuePtr& input, const ExecEventFunc& onEvent) override {
    base::Result<client::ExecRequest> exec = prepareInInstance(ctx, inst, instanceImage, req);
    if (!exec) return exec.error();
    return inst->ExecStream(ctx, *exec, input, onEvent);
  }

 private:
  base::Error readKernel(preparedGuest& g) {
    base::Result<std::vector<uint8_t>> kernel = kernel_->ReadKernel();
    if (!kernel) return kernel.error();
    g.kernel = std::move(*kernel);
    return base::Error();
  }

  // Used for the image a VM boots and for one mounted into a running instance, so both meet the
  // same architecture rule and get the same mount directories.
  base::Result<oci::Image> openChecked(const std::string& name) {
    base::Result<oci::Image> img = images_->Open(name);
    if (!img) return img.error();
    if (base::Error err = ensureWindowsAMD64Image(*img)) return err;
    return withWindowsRuntimeMountDirs(*img);
  }

  base::Error openImage(const std::string& name, preparedGuest& g) {
    base::Result<oci::Image> img = openChecked(name);
    if (!img) return img.error();
    // Shared ownership lets the instance keep the image after the preparedGuest is gone.
    g.image = std::make_shared<const oci::Image>(std::move(*img));
    return base::Error();
  }

  base::Result<std::vector<alpine::Module>> planModules() {
    return kernel_->PlanModuleLoad(vmruntime::windowsRuntimeConfigVars(), vmruntime::windowsRuntimeModuleMap());
  }

  // root is used instead of the image when set.
  base::Error buildDevices(preparedGuest& g, std::shared_ptr<virtio::FSBackend> root,
                           const std::vector<client::ShareMount>& shares) {
    amd64vm::RunRequest build;
    build.Image = g.image.get();
    build.RootFS = std::move(root);
    for (size_t i = 0; i < shares.size(); ++i) {
      // The index goes into the error text, as in "share 0: source is required".
      base::Result<pinnedShare> pinned = pinShare(static_cast<int>(i), shares[i], roots_);
      if (!pinned) return pinned.error();
      build.Shares.push_back(pinned->share);
      // The opened folder keeps the share on the directory that was checked, even if its path is
      // later swapped for a link.
      if (pinned->dir) g.parts.dirs.push_back(std::move(pinned->dir));
    }
    base::Result<amd64vm::FSDevices> devs = amd64vm::BuildFSDevices(nullptr, build);
    if (!devs) return devs.error();
    g.parts.devices = std::move(devs->Devices);
    g.mounter = std::move(devs->Mounter);
    return base::Error();
  }

  base::Error buildInitrd(const base::Context& ctx, const std::vector<alpine::Module>& modules,
                          const vmruntime::GuestInitConfig& cfg, preparedGuest& g) {
    base::Result<std::vector<uint8_t>> init = guestinit::BuildForArch(ctx, guestInitCache_, "amd64");
    if (!init) return base::Errorf("build guest init: %w", init.error());
    base::Result<std::vector<uint8_t>> initrd = initramfs::BuildInitramfs(*init, modules, cfg);
    if (!initrd) return base::Errorf("build initramfs: %w", initrd.error());
    g.initrd = std::move(*initrd);
    return base::Error();
  }

  base::Result<InstancePtr> startInstance(const base::Context& ctx, preparedGuest g, uint64_t memoryMB, bool dmesg,
                                          const BootEventFunc& onBoot, std::vector<std::string> env,
                                          std::string workDir) {
    // The machine configuration borrows from g, so g stays where it is until the launcher returns.
    // Only then do its parts move into the instance.
    base::Result<std::unique_ptr<guestSession>> session =
        launcher_->StartSession(ctx, g.machine(memoryMB, dmesg), onBoot);
    if (!session) return session.error();
    return InstancePtr(std::make_shared<windowsInstance>(std::move(*session), std::move(g.parts), g.image,
                                                         std::move(env), std::move(workDir), g.mounter,
                                                         roots_));
  }

  // Makes the request for a command in a running instance and mounts what it needs on the way.
  // Mounts made before a later step fails stay in place; repeating an identical one succeeds.
  base::Result<client::ExecRequest> prepareInInstance(const base::Context& ctx, const InstancePtr& inst,
                                                      const std::string& instanceImage,
                                                      const client::RunRequest& req) {
    const std::string target = trimSpace(req.Image);
    if (target.empty() || target == instanceImage) {
      for (const client::ShareMount& share : req.Shares) {
        if (base::Error err = inst->AddShare(ctx, share)) return err;
      }
      return runExecRequest(req);
    }
    // AddImage is called on the concrete type, so an instance of another kind is turned down here.
    auto* running = dynamic_cast<windowsInstance*>(inst.get());
    if (running == nullptr) return base::Error::New("running instance does not support image mounts");
    if (!images_) return base::Error::New(kNotConfigured);
    base::Result<oci::Image> img = openChecked(target);
    if (!img) return img.error();
    const std::string mountPath = windowsImageMountPath(target);
    // Mounted before the shares, whose mount points lie inside this image's tree.
    if (base::Error err = running->AddImage(ctx, mountPath, &*img)) return err;
    for (const client::ShareMount& share : rebaseRuntimeShares(mountPath, req.Shares)) {
      if (base::Error err = inst->AddShare(ctx, share)) return err;
    }
    std::vector<std::string> env = vmruntime::WithDefaultEnv(vmruntime::MergeEnv(img->Config.Env, req.Env));
    // Looked up in the mounted image. SkipResolve below then keeps the instance from looking the
    // command up again in its own root.
    base::Result<std::vector<std::string>> cmd = imagefs::ResolveCommand(img->RootFS, req.Command, env);
    if (!cmd) return cmd.error();
    client::ExecRequest exec;
    exec.Command = std::move(*cmd);
    exec.Env = std::move(env);
    exec.RootDir = mountPath;
    // env is already complete, so the instance's own variables must not be merged into it.
    exec.ReplaceEnv = true;
    exec.SkipResolve = true;
    exec.WorkDir = !req.WorkDir.empty()              ? req.WorkDir
                   : !img->Config.WorkingDir.empty() ? img->Config.WorkingDir
                                                     : "/";
    exec.User = req.User;
    copyTerminal(req, exec);
    return exec;
  }

  std::shared_ptr<alpine::Manager> kernel_;
  std::shared_ptr<oci::Store> images_;
  std::string guestInitCache_;
  // Must stay declared after guestInitCache_: members initialise in declaration order, and the
  // constructor derives the runtime folder from that member once the argument has been moved into
  // it.
  daemonRoots roots_;
  std::shared_ptr<vmLauncher> launcher_;
};

}  // namespace

// Takes the launcher as an argument, so the backend can run without a VM platform.
std::shared_ptr<Backend> newRuntimeBackend(std::shared_ptr<alpine::Manager> kernel,
                                           std::shared_ptr<oci::Store> images, std::string guestInitCache,
                                           std::string cacheDir, std::shared_ptr<vmLauncher> launcher) {
  return std::make_shared<runtimeBackend>(std::move(kernel), std::move(images), std::move(guestInitCache),
                                          std::move(cacheDir), std::move(launcher));
}

std::shared_ptr<Backend> NewRuntimeBackend(std::shared_ptr<alpine::Manager> kernel,
                                           std::shared_ptr<oci::Store> images, std::string guestInitCache,
                                           std::string cacheDir) {
  return newRuntimeBackend(std::move(kernel), std::move(images), std::move(guestInitCache), std::move(cacheDir),
                           newRunnerLauncher());
}

}  // namespace vm
