/*
 * Prepares what a guest starts with: its kernel command line, its memory map and its root
 * file-system device. PrepareBoot gathers the first two into boot options and has the kernel laid
 * out in guest memory. BuildFSDevices mounts the shares over one root and puts the result behind a
 * single virtio-fs device. The caller joins the two halves: it passes the arguments from
 * VirtioFSCommandLineArgs in ExtraCmdline, as PrepareBoot does not add them itself.
 */
#include "internal/amd64vm/amd64vm.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfile/hostfile.h"
#include "internal/imagefs/imagefs.h"
#include "internal/oci/store.h"
#include "internal/virtio/image_fs.h"
#include "internal/virtio/mounted_fs.h"
#include "internal/virtio/passthrough.h"

namespace amd64vm {

std::string BootCommandLine(bool dmesg, std::span<const std::string> extra) {
  std::vector<std::string> args;
  if (dmesg) {
    // No keep_bootcon: the early console and ttyS0 are the same UART, and
    // keeping both prints every line twice once ttyS0 is up.
    args.push_back(base::Sprintf("earlycon=uart8250,io,0x%x,115200n8", kCOM1Port));
    args.push_back("loglevel=8");
  }
  // With panic=-1 the kernel reboots at once after a panic instead of hanging, and rdinit=/init
  // starts /init from the initial RAM disk.
  for (const char* a : {"console=ttyS0,115200n8", "nokaslr", "panic=-1", "rdinit=/init"}) {
    args.push_back(a);
  }
  for (const auto& a : extra) {
    if (!base::TrimSpace(a).empty()) args.push_back(a);
  }
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// RAM past 3 GiB moves above 4 GiB, which leaves a hole for the device windows at 0xD0004000 and
// up. With 4 GiB, 0xC0000000 bytes stay low and 0x40000000 start at 0x100000000.
std::vector<amd64::E820Entry> E820Map(uint64_t memorySize) {
  if (memorySize <= kLowRAMLimit) return amd64::DefaultE820Map(0, memorySize);
  auto entries = amd64::DefaultE820Map(0, kLowRAMLimit);
  entries.push_back({kHighRAMStart, memorySize - kLowRAMLimit, amd64::kE820RAM});
  return entries;
}

base::Result<amd64::BootPlan> PrepareBoot(std::span<uint8_t> memory,
                                          std::span<const uint8_t> kernel,
                                          std::span<const uint8_t> initrd, const BootConfig& cfg) {
  // The size comes from cfg, not from the span, so memory must hold at least that much. MemoryMB
  // 32 gives 32 << 20 = 33554432 bytes.
  const uint64_t size = cfg.MemoryMB == 0 ? kDefaultMemorySize : cfg.MemoryMB << 20;
  amd64::BootOptions opts;
  opts.MemoryBase = 0;
  opts.MemorySize = size;
  opts.NumCPUs = cfg.NumCPUs;
  opts.Cmdline = BootCommandLine(cfg.Dmesg, cfg.ExtraCmdline);
  opts.Initrd = initrd;
  opts.E820 = E820Map(size);
  opts.VirtioMMIO = cfg.VirtioMMIO;
  return amd64::PrepareBoot(memory, kernel, opts);
}

std::vector<std::string> TimerArgs(uint64_t counterHz) {
  // Adding 500 rounds to the nearest kHz: 2999999600 Hz gives 3000000, where plain division would
  // give 2999999.
  return {"tsc=reliable", base::Sprintf("tsc_early_khz=%d", (counterHz + 500) / 1000),
          "no_timer_check"};
}

std::string DeviceArg(uint64_t base, uint32_t irq) {
  // The literal 4k has to agree with kWindowSize, 0x1000.
  return base::Sprintf("virtio_mmio.device=4k@0x%x:%d", base, irq);
}

std::vector<std::string> VirtioFSCommandLineArgs(
    std::span<const std::unique_ptr<virtio::FS>> devs) {
  std::vector<std::string> out;
  for (const auto& d : devs) {
    if (d) out.push_back(DeviceArg(d->Base, d->IRQ));
  }
  return out;
}

namespace {

// The caller's trace wins over the environment. A null result leaves the device's Log unset.
std::function<void(std::string_view)> traceWriter(std::function<void(std::string_view)> trace) {
  if (trace) return trace;
  if (!virtio::FSDebugFromEnv()) return nullptr;
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
  };
}

}  // namespace

base::Result<FSDevices> BuildFSDevices(std::function<void(std::string_view)> trace,
                                       const RunRequest& req) {
  std::shared_ptr<virtio::FSBackend> root = req.RootFS;
  // An explicit RootFS takes precedence, and the image is then not read at all.
  if (!root && req.Image != nullptr) root = virtio::NewImageFS(req.Image->RootFS, req.Image->RootFSDir);
  if (!root) return base::Error::New("image or rootfs backend is required");
  std::vector<virtio::ShareMount> mounts;
  for (size_t i = 0; i < req.Shares.size(); ++i) {
    auto m = BuildShareMount(static_cast<int>(i), req.Shares[i]);
    if (!m) return m.error();
    mounts.push_back(std::move(*m));
  }
  auto ns = virtio::NewMountedFS(std::move(root), std::move(mounts));
  FSDevices out;
  // Mounter and the device hold the same object, so a share added through Mounter goes to the
  // backend the device serves.
  out.Mounter = std::dynamic_pointer_cast<virtio::ShareMounter>(ns);
  auto dev = virtio::NewFS(kRootFSBase, kWindowSize, kRootFSIRQ, "rootfs", ns, virtio::FSOptionsFromEnv());
  dev->Strict = true;
  dev->Log = traceWriter(std::move(trace));
  out.Devices.push_back(std::move(dev));
  return out;
}

// Checks run from cheap to costly, and the first failure is returned with the share's index.
// Source is used trimmed, while Mount is trimmed only for the check and stored as given.
base::Result<virtio::ShareMount> BuildShareMount(int index, const DirectoryShare& share) {
  const std::string source(base::TrimSpace(share.Source));
  if (source.empty()) return base::Errorf("share %d: source is required", index);
  if (!base::TrimSpace(share.Mount).starts_with("/")) {
    return base::Errorf("share %d: mount must be an absolute guest path", index);
  }
  auto info = hostfile::Stat(source);
  if (!info) return base::Errorf("share %d: stat source: %w", index, info.error());
  if (!info->IsDir()) return base::Errorf("share %d: source must be a directory", index);
  virtio::ShareMount m;
  m.GuestPath = share.Mount;
  m.Writable = share.Writable;
  // A writable share passes through to the host folder; a read-only one is served as an image file
  // system over it.
  m.Backend = share.Writable ? virtio::NewPassthroughFS(source, nullptr)
                             : virtio::NewImageFS(imagefs::NewHostFS(source, nullptr), source);
  return m;
}

}  // namespace amd64vm
