// The one machine every guest runs on: one processor, RAM from address 0,
// COM1 as the console and three virtio-mmio devices at fixed windows; its
// kernel command line and memory map, and the file-system devices over an
// image's root with host folders mounted into it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/linux/boot/amd64/amd64.h"
#include "internal/virtio/fs.h"
#include "internal/virtio/fs_backend.h"

namespace oci {
struct Image;
}

namespace amd64vm {

inline constexpr uint64_t kDefaultMemorySize = 0x20000000;
inline constexpr uint16_t kCOM1Port = 0x3F8;
inline constexpr uint64_t kWindowSize = 0x1000;
inline constexpr uint64_t kRootFSBase = 0xD0004000;
inline constexpr uint32_t kRootFSIRQ = 5;
inline constexpr uint64_t kVsockBase = 0xD0005000;
inline constexpr uint32_t kVsockIRQ = 6;
inline constexpr uint64_t kRNGBase = 0xD0006000;
inline constexpr uint32_t kRNGIRQ = 7;
inline constexpr uint64_t kLowRAMLimit = 0xC0000000;
inline constexpr uint64_t kHighRAMStart = 0x100000000;

// The arguments every run puts first among its extra ones, for a guest whose
// time-stamp counter runs at counterHz. The kernel derives its delay loop
// from that rate without calibrating it.
std::vector<std::string> TimerArgs(uint64_t counterHz);

struct BootConfig {
  uint64_t MemoryMB = 0;  // 0: 512
  int NumCPUs = 0;        // 0: the boot protocol's default of one
  bool Dmesg = false;
  std::vector<std::string> ExtraCmdline;
  // The windows whose device arguments ExtraCmdline carries.
  std::vector<amd64::MMIODevice> VirtioMMIO;
};

struct DirectoryShare {
  std::string Source;
  std::string Mount;
  bool Writable = false;
};

struct RunRequest {
  const oci::Image* Image = nullptr;
  // Used instead of the image when set.
  std::shared_ptr<virtio::FSBackend> RootFS;
  std::vector<DirectoryShare> Shares;
};

std::string BootCommandLine(bool dmesg, std::span<const std::string> extra);
std::vector<amd64::E820Entry> E820Map(uint64_t memorySize);
base::Result<amd64::BootPlan> PrepareBoot(std::span<uint8_t> memory,
                                          std::span<const uint8_t> kernel,
                                          std::span<const uint8_t> initrd, const BootConfig& cfg);

// "virtio_mmio.device=4k@0x%x:%d" for a device's window and line.
std::string DeviceArg(uint64_t base, uint32_t irq);
std::vector<std::string> VirtioFSCommandLineArgs(std::span<const std::unique_ptr<virtio::FS>> devs);

struct FSDevices {
  std::vector<std::unique_ptr<virtio::FS>> Devices;
  std::shared_ptr<virtio::ShareMounter> Mounter;
};

// trace may be empty: then standard error when VELK_DEBUG_VIRTIOFS is set.
base::Result<FSDevices> BuildFSDevices(std::function<void(std::string_view)> trace,
                                       const RunRequest& req);
base::Result<virtio::ShareMount> BuildShareMount(int index, const DirectoryShare& share);

}  // namespace amd64vm
