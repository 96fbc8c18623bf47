/*
 * Takes the guest from a bare kernel to a running command or control loop. run opens the console
 * and kernel log, reads the config, mounts /proc and /sys, loads modules, then enters the shared
 * root, names the host and sets up binfmt and the network as configured. It ends in a one-shot
 * command or in a control loop on the console or vsock. Later steps lean on earlier ones, so their
 * order is part of the code's contract. Required steps return an error naming what failed;
 * optional mounts and writes are ignored.
 */
#include "internal/cmd/init/startup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/vm_sockets.h>

#include <cctype>
#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/owned_fd_linux.h"
#include "internal/cmd/init/control.h"
#include "internal/cmd/init/emulator.h"
#include "internal/cmd/init/exec.h"
#include "internal/cmd/init/exec_root.h"
#include "internal/cmd/init/output.h"

namespace init {

// "(none)" is the kernel's placeholder for a host without a name, so it counts as unset.
// Surrounding space is dropped: " box\n" gives "box".
std::string hostnameOrDefault(std::string_view name) {
  std::string_view n = base::TrimASCIISpace(name);
  if (n.empty() || n == "(none)") return "velk";
  return std::string(n);
}

// Decodes into a local first, so a failed parse leaves out as it was.
base::Error decodeConfig(std::string_view text, Config& out) {
  Config cfg;
  if (base::Error err = base::json::Unmarshal(text, cfg)) return err;
  if (cfg.WorkDir.empty()) cfg.WorkDir = "/";
  if (cfg.Hostname.empty() || cfg.Hostname == "(none)") cfg.Hostname = "velk";
  out = std::move(cfg);
  return base::Error();
}

namespace {

// The kernel treats '-' and '_' alike in module names, so both sides of a comparison pass through
// here.
std::string normalModuleName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

}  // namespace

// Collects the words of the form module.parameter for one module, without their prefix, in
// command-line order. For "virtio-mmio", "quiet virtio_mmio.device=512@0x1000:5" yields
// "device=512@0x1000:5".
std::string moduleParams(std::string_view cmdline, std::string_view module) {
  const std::string want = normalModuleName(module);
  std::string out;
  size_t i = 0;
  while (i < cmdline.size()) {
    while (i < cmdline.size() && std::isspace(static_cast<unsigned char>(cmdline[i]))) ++i;
    size_t j = i;
    while (j < cmdline.size() && !std::isspace(static_cast<unsigned char>(cmdline[j]))) ++j;
    const std::string_view word = cmdline.substr(i, j - i);
    i = j;
    const size_t dot = word.find('.');
    const size_t eq = word.find('=');
    // The dot must come before any '=': in "root=/dev/a.b" it belongs to the value. A leading dot
    // names no module.
    if (dot == std::string_view::npos || dot == 0 || (eq != std::string_view::npos && eq < dot)) continue;
    if (normalModuleName(word.substr(0, dot)) != want || dot + 1 == word.size()) continue;
    if (!out.empty()) out += ' ';
    out += word.substr(dot + 1);
  }
  return out;
}

// Loads in the order given and stops at the first failure. Nothing here resolves dependencies, so
// a module must come after those it needs.
base::Error loadModules(System& sys, const std::vector<std::string>& modules) {
  // The kernel hands command-line parameters only to built-in code; for a
  // loadable module (virtio_mmio and its devices) they are the loader's to
  // pass, as modprobe does.
  base::Result<std::string> cmdline = sys.readFile("/proc/cmdline");
  for (const std::string& path : modules) {
    base::Result<std::string> image = sys.readFile(path);
    if (!image) return base::Errorf("read module %s: %w", path, image.error());
    if (image->empty()) return base::Errorf("module %s is empty", path);
    // The name to look up is the file name without its suffix: "/lib/virtio_mmio.ko" gives
    // "virtio_mmio".
    std::string_view name = path;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.ends_with(".ko")) name.remove_suffix(3);
    // An unreadable command line is no error: the modules then load without parameters.
    const std::string params = cmdline ? moduleParams(*cmdline, name) : std::string();
    // Every error number counts, "already loaded" too: a module the kernel
    // has already is a module this guest was not built for.
    if (int errnum = sys.loadModule(*image, params); errnum != 0) {
      return base::Errorf("load module %s: errno=%d", path, errnum);
    }
  }
  return base::Error();
}

namespace {

void mountIgnored(System& sys, const char* source, const char* target, const char* type, const char* options) {
  base::Error ignored = sys.mount(source, target, type, options);  // the guest works without it
  (void)ignored;
}

// With 1 the kernel grants memory requests without weighing them against what is free. The file
// lives in /proc, so callers mount that first.
void setOvercommit(System& sys) {
  base::Error ignored = sys.writeFile("/proc/sys/vm/overcommit_memory", "1\n");  // best effort
  (void)ignored;
}

// The loop and the commands it started outlive run(): they go on while the
// guest reports its failure.
base::Error runLoop(const Config& cfg, Conn conn, GuestClock& clock) {
  auto* loop = new ControlLoop(cfg, conn, clock);
  return loop->run();
}

}  // namespace

// Once the root has changed, every path below resolves inside the share. The /proc and /sys
// mounted earlier by run lie outside it, so they are mounted anew.
base::Error mountRootFS(System& sys, const std::string& rootTag, const std::string& emulatorTag) {
  if (base::Error err = sys.mkdirAll("/mnt")) return base::Errorf("mkdir /mnt: %w", err);
  if (base::Error err = sys.mount(rootTag, "/mnt", "virtiofs", "")) {
    return base::Errorf("mount virtiofs %s: %w", rootTag, err);
  }
  // A change of root, not a pivot: the initial RAM disk stays underneath.
  if (base::Error err = sys.changeRoot("/mnt")) return base::Errorf("chroot /mnt: %w", err);
  // chroot leaves the current directory where it was; without this, relative paths would still
  // resolve outside the new root.
  if (base::Error err = sys.changeDir("/")) return base::Errorf("chdir / after chroot: %w", err);
  for (const char* dir : {"/proc", "/sys", "/dev", "/tmp", "/run"}) {
    if (base::Error err = sys.mkdirAll(dir)) return base::Errorf("mkdir %s: %w", dir, err);
  }
  mountIgnored(sys, "proc", "/proc", "proc", "");
  mountIgnored(sys, "sysfs", "/sys", "sysfs", "");
  setOvercommit(sys);
  mountIgnored(sys, "devtmpfs", "/dev", "devtmpfs", "");
  mountIgnored(sys, "tmpfs", "/tmp", "tmpfs", "mode=1777");
  mountIgnored(sys, "tmpfs", "/run", "tmpfs", "mode=755");
  // These must follow the devtmpfs mount, which would hide directories made in /dev before it.
  for (const char* dir : {"/dev/pts", "/dev/shm"}) {
    if (base::Error err = sys.mkdirAll(dir)) return base::Errorf("mkdir %s: %w", dir, err);
  }
  mountIgnored(sys, "devpts", "/dev/pts", "devpts", "");
  mountIgnored(sys, "tmpfs", "/dev/shm", "tmpfs", "mode=1777");
  if (!emulatorTag.empty()) {
    // Made after the tmpfs on /run for the same reason: an earlier directory would be covered.
    if (base::Error err = sys.mkdirAll("/run/velk")) return base::Errorf("mkdir /run/velk: %w", err);
    if (base::Error err = sys.mount(emulatorTag, "/run/velk", "virtiofs", "")) {
      return base::Errorf("mount emulator virtiofs %s: %w", emulatorTag, err);
    }
  }
  base::Error ignored = sys.symlink("/proc/self/fd", "/dev/fd");  // an existing link is fine
  (void)ignored;
  return base::Error();
}

// Both loopback lines carry the name, so the guest can resolve itself over IPv4 and IPv6 without a
// name server.
std::string hostsFile(const std::string& name) {
  return "127.0.0.1\tlocalhost " + name + "\n::1\tlocalhost ip6-localhost ip6-loopback " + name + "\n";
}

// Runs after the change of root, so /etc is the one in the share. A failed sethostname or mkdir is
// an error, a failed file write is not.
base::Error configureHostname(System& sys, const std::string& hostname) {
  std::string name = hostnameOrDefault(hostname);
  if (base::Error err = sys.setHostname(name)) return base::Errorf("set hostname %q: %w", name, err);
  if (base::Error err = sys.mkdirAll("/etc")) return base::Errorf("mkdir /etc: %w", err);
  base::Error ignored = sys.writeFile("/etc/hostname", name + "\n");  // the name is set either way
  ignored = sys.writeFile("/etc/hosts", hostsFile(name));
  (void)ignored;
  return base::Error();
}

base::Result<int> connectVsock(uint32_t port) {
  base::OwnedFD fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno(errno);
  struct sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_port = port;
  addr.svm_cid = vmruntime::kHostCID;
  // On failure the OwnedFD closes the socket on return; on success release hands the bare number
  // to the caller.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Error::FromErrno(errno);
  }
  return fd.release();  // never closed: run shuts it down instead
}

// Not expected to return: main treats even a result without an error as fatal.
base::Error run(const Startup& s) {
  System& sys = *s.sys;
  const Clock::time_point start = Clock::now();
  if (int fd = ::open("/dev/console", O_RDWR | O_CLOEXEC); fd >= 0) {
    consoleFD = fd;
    // Descriptors 0 and 1 must be the console for the control loop that runs without vsock. If the
    // console cannot be opened, consoleFD stays 2.
    for (int std = 0; std < 3; ++std) ::dup2(fd, std);  // a failure leaves the kernel's own
  }
  if (int fd = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC); fd >= 0) kmsgFD = fd;

  base::Result<std::string> text = sys.readFile(s.configPath);
  if (!text) return base::Errorf("read config: %w", text.error());
  // Lives as long as the commands that read it.
  static Config cfg;
  if (base::Error err = decodeConfig(*text, cfg)) return base::Errorf("decode config: %w", err);
  followConfigClock(*s.clock, cfg.HostTimeNS);

  // Needed before loadModules, which reads /proc/cmdline. These mounts belong to the initial root.
  mountIgnored(sys, "proc", "/proc", "proc", "");
  mountIgnored(sys, "sysfs", "/sys", "sysfs", "");
  setOvercommit(sys);

  writeStage(start, "loading modules");
  if (base::Error err = loadModules(sys, cfg.Modules)) return err;
  writeStage(start, "modules loaded");

  // Without a root tag the guest stays in its initial root, and the host name, precopy and binfmt
  // steps are skipped as well.
  if (!cfg.RootFSTag.empty()) {
    writeStage(start, "mounting rootfs");
    if (base::Error err = mountRootFS(sys, cfg.RootFSTag, cfg.EmulatorTag)) return err;
    writeStage(start, "rootfs mounted");
    if (base::Error err = configureHostname(sys, cfg.Hostname)) return base::Errorf("configure hostname: %w", err);
    if (cfg.PrecopyAMD64Root) {
      writeStage(start, "precopying amd64 root");
      if (base::Error err = precopyAMD64Root()) return base::Errorf("precopy amd64 root: %w", err);
      writeStage(start, "amd64 root precopied");
    }
    writeStage(start, "configuring binfmt");
    if (base::Error err = configureBinfmt(sys)) return base::Errorf("configure binfmt: %w", err);
    writeStage(start, "binfmt configured");
  }
  if (cfg.Network) {
    writeStage(start, "configuring network");
    // Filled by position, so the values must keep the order NetworkSettings expects.
    NetworkSettings n{cfg.Network->Interface, cfg.Network->Address, cfg.Network->Gateway, cfg.Network->DNS};
    if (base::Error err = configureNetwork(sys, n)) return base::Errorf("configure network: %w", err);
    writeStage(start, "network configured");
  }
  writeStage(start, "changing workdir");
  // Comes after the change of root, so WorkDir names a directory in the share when there is one.
  if (base::Error err = sys.changeDir(cfg.WorkDir)) return base::Errorf("chdir %s: %w", cfg.WorkDir, err);

  // A configured command wins over the control loop: VsockPort is then not looked at and no ready
  // marker is sent.
  if (cfg.Command && !cfg.Command->empty()) {
    if (!cfg.BeginMarker.empty()) writeKernel(cfg.BeginMarker);
    std::string words;
    // Joined for the log only, so word boundaries are lost: {"sh", "-c", "a b"} shows as "sh -c a
    // b". execCommand gets the config with the separate words.
    for (const std::string& w : *cfg.Command) words += (words.empty() ? "" : " ") + w;
    writeKernel("velk-init: exec " + words);
    if (base::Error err = execCommand(cfg, sys)) return err;
    return base::Error::New("exec command returned unexpectedly");
  }
  // Port 0 selects control over the console. The ready marker then goes to the kernel log instead
  // of the control connection.
  if (cfg.VsockPort == 0) {
    if (!cfg.ReadyMarker.empty()) writeKernel(cfg.ReadyMarker);
    return runLoop(cfg, Conn{0, 1}, *s.clock);
  }
  writeStage(start, "connecting vsock control");
  base::Result<int> conn = s.dial(cfg.VsockPort);
  if (!conn) return base::Errorf("connect vsock control: %w", conn.error());
  // The startup time goes out ahead of the ready line, so the peer has it by the time it sees the
  // guest is ready. An empty marker suppresses both.
  if (!cfg.ReadyMarker.empty()) {
    writeProtocolLineTo(*conn, vmruntime::InitMSLine(millisSince(start)));
    writeStage(start, "sending ready marker");
    writeProtocolLineTo(*conn, vmruntime::ReadyLine(cfg.ReadyMarker));
  }
  writeStage(start, "entering command loop");
  base::Error err = runLoop(cfg, Conn{*conn, *conn}, *s.clock);
  // Shut down rather than closed: commands still running write to this
  // descriptor, whose number must not pass to another file meanwhile.
  ::shutdown(*conn, SHUT_RDWR);
  return err;
}

}  // namespace init
