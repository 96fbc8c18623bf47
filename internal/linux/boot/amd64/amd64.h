// Loading a Linux bzImage for a direct 64-bit entry, over a plain byte array
// standing for guest RAM: the setup header, the protected-mode kernel, the
// initial RAM disk, the zero page with command line and E820 map, the ACPI
// (and, for several processors, MP) tables and the initial stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace amd64 {

// Guest RAM must end below the device windows of the flat machine map.
inline constexpr uint64_t kDeviceWindowStart = 0xC0000000;

inline constexpr uint64_t kZeroPageGPA = 0x90000;
inline constexpr uint64_t kPagingBase = 0x20000;
inline constexpr uint64_t kLegacyStart = 0x9F000;  // reserved from here to 1 MiB
inline constexpr uint64_t kHighMemory = 0x100000;
inline constexpr uint64_t kRSDPGPA = 0xE0000;
inline constexpr uint64_t kACPITablesGPA = 0xE1000;
inline constexpr uint64_t kMPFloatingGPA = 0xF0000;
inline constexpr uint64_t kMPConfigGPA = 0xF0100;

struct SetupHeader {
  uint16_t ProtocolVersion = 0;
  uint8_t SetupSectors = 0;
  uint8_t LoadFlags = 0;
  uint32_t InitrdAddrMax = 0;
  uint32_t KernelAlignment = 0;
  uint8_t RelocatableKernel = 0;
  uint8_t MinAlignment = 0;
  uint16_t XLoadFlags = 0;
  uint32_t CmdlineSize = 0;
  uint64_t PrefAddress = 0;
  uint32_t InitSize = 0;
};

struct KernelImage {
  std::vector<uint8_t> Data;
  SetupHeader Header;
  std::vector<uint8_t> HeaderBytes;  // the file from 0x1F1 to the end of the setup header
  uint64_t PayloadOffset = 0;        // where the protected-mode kernel starts in the file
};

struct E820Entry {
  uint64_t Addr = 0;
  uint64_t Size = 0;
  uint32_t Type = 0;  // 1 usable RAM, 2 reserved
  friend bool operator==(const E820Entry&, const E820Entry&) = default;
};
inline constexpr uint32_t kE820RAM = 1;
inline constexpr uint32_t kE820Reserved = 2;

// A zero field takes its default.
// A virtio-mmio window, described in the DSDT as well as on the command line:
// kernels built without command-line virtio-mmio devices find it there.
struct MMIODevice {
  uint64_t Base = 0;
  uint64_t Size = 0;
  uint32_t IRQ = 0;
};

struct BootOptions {
  uint64_t MemoryBase = 0;
  uint64_t MemorySize = 0;  // default: the memory array's length
  int NumCPUs = 0;          // below 1: 1
  std::string Cmdline;
  uint64_t LoadAddr = 0;  // default: from the header
  std::span<const uint8_t> Initrd;
  uint64_t InitrdGPA = 0;  // default: the top of the RAM the kernel allows
  uint64_t ZeroPageGPA = 0;
  uint64_t CmdlineGPA = 0;  // default: ZeroPageGPA + 0x1000
  uint64_t StackTopGPA = 0;
  uint64_t PagingBase = 0;
  std::vector<E820Entry> E820;  // default: DefaultE820Map of the memory
  std::vector<MMIODevice> VirtioMMIO;
};

struct BootPlan {
  uint64_t LoadAddr = 0;
  uint64_t EntryGPA = 0;
  uint64_t ZeroPageGPA = 0;
  uint64_t StackTopGPA = 0;
  uint64_t PagingBase = 0;
};

// Random access to a kernel file. A read that gets fewer bytes than asked
// sets n to what it got and fails.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Error ReadAt(std::span<uint8_t> dst, int64_t off, size_t& n) = 0;
};

// A byte array as a ReaderAt.
class BytesReaderAt : public ReaderAt {
 public:
  explicit BytesReaderAt(std::span<const uint8_t> data) : data_(data) {}
  base::Error ReadAt(std::span<uint8_t> dst, int64_t off, size_t& n) override;

 private:
  std::span<const uint8_t> data_;
};

base::Result<KernelImage> LoadBzImage(ReaderAt* reader, int64_t size);
// The header of a kernel file already in memory; Data stays empty.
base::Result<KernelImage> parseHeader(std::span<const uint8_t> file);

base::Result<BootPlan> PrepareBoot(std::span<uint8_t> memory, std::span<const uint8_t> kernelFile,
                                   const BootOptions& options);

std::vector<E820Entry> DefaultE820Map(uint64_t memStart, uint64_t memEnd);

// The two ways boot code writes into guest RAM; gpa is guest-physical, memory
// starts at memStart.
base::Error writeAt(std::span<uint8_t> memory, uint64_t memStart, uint64_t gpa, std::span<const uint8_t> data);
base::Error clearAndWrite(std::span<uint8_t> memory, uint64_t memStart, uint64_t gpa, uint64_t clearLen,
                          std::span<const uint8_t> data);

// Firmware tables. installBootACPI returns the RSDP's address.
base::Result<uint64_t> installBootACPI(std::span<uint8_t> memory, uint64_t memStart, int numCPUs,
                                       std::span<const MMIODevice> virtioMMIO = {});
base::Error writeMPTable(std::span<uint8_t> memory, uint64_t memStart, int numCPUs);

}  // namespace amd64
