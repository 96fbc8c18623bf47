/*
 * Lays out guest RAM so that a bzImage can be entered directly in 64-bit mode. PrepareBoot fills
 * in defaults, parses the header, and then places the kernel, the initrd, the ACPI tables, the
 * zero page with its command line, and the MP table when there are several processors. The order
 * matters: the initrd is checked against the kernel's range, and the zero page records the
 * addresses chosen before it. Writes made here go through writeAt or clearAndWrite, which refuse
 * ranges outside the memory array. An error part way leaves what was already written in place.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/le.h"
#include "internal/linux/boot/amd64/amd64.h"

namespace amd64 {

base::Error writeAt(std::span<uint8_t> memory, uint64_t memStart, uint64_t gpa, std::span<const uint8_t> data) {
  if (gpa < memStart) return base::Errorf("GPA %#x below memory base %#x", gpa, memStart);
  const uint64_t off = gpa - memStart;
  // The offset is compared first so that the subtraction can't wrap, and no sum is formed that
  // could overflow. A write that ends exactly at the end of memory passes.
  if (off > memory.size() || data.size() > memory.size() - off) {
    return base::Errorf("range [%#x,%#x) outside guest memory", gpa, gpa + data.size());
  }
  std::copy(data.begin(), data.end(), memory.begin() + static_cast<ptrdiff_t>(off));
  return base::Error();
}

// Zeroes clearLen bytes and then copies data over their start, so whatever the data doesn't cover
// reads as zero. A clearLen of 0 makes it a plain write.
base::Error clearAndWrite(std::span<uint8_t> memory, uint64_t memStart, uint64_t gpa, uint64_t clearLen,
                          std::span<const uint8_t> data) {
  if (clearLen > 0) {
    // Checked like a write, without allocating the zeros.
    if (gpa < memStart) return base::Errorf("GPA %#x below memory base %#x", gpa, memStart);
    const uint64_t off = gpa - memStart;
    if (off > memory.size() || clearLen > memory.size() - off) {
      return base::Errorf("range [%#x,%#x) outside guest memory", gpa, gpa + clearLen);
    }
    std::memset(memory.data() + off, 0, clearLen);
  }
  return writeAt(memory, memStart, gpa, data);
}

std::vector<E820Entry> DefaultE820Map(uint64_t memStart, uint64_t memEnd) {
  std::vector<E820Entry> out;
  if (memEnd <= memStart) return out;
  // For memory from 0 to 0x8000000 the map is RAM [0, 0x9F000), reserved [0x9F000, 0x100000) and
  // RAM from 0x100000 of size 0x7F00000. The reserved part covers the addresses of the ACPI and MP
  // tables, so the kernel won't use them as free memory.
  const uint64_t lowEnd = std::min(memEnd, kLegacyStart);
  if (memStart < lowEnd) out.push_back({memStart, lowEnd - memStart, kE820RAM});
  if (memEnd > kLegacyStart) {
    const uint64_t end = std::min(memEnd, kHighMemory);
    out.push_back({kLegacyStart, end - kLegacyStart, kE820Reserved});
  }
  if (memEnd > kHighMemory) out.push_back({kHighMemory, memEnd - kHighMemory, kE820RAM});
  return out;
}

namespace {

constexpr size_t kZeroPageSize = 4096;
constexpr size_t kHeaderOffset = 0x1F1;
// At 20 bytes each from 0x2D0, 128 entries end at 0xCD0, well inside the page, and the count fits
// the single byte at 0x1E8.
constexpr size_t kMaxE820 = 128;

// Borrows the kernel and the map by pointer, so both must outlive the call to buildZeroPage;
// PrepareBoot keeps them as locals.
struct Placement {
  const KernelImage* kernel;
  uint64_t loadAddr;
  uint64_t rsdp;
  uint64_t initrdAddr;  // with an initial RAM disk
  uint64_t initrdSize;
  uint64_t cmdlineGPA;
  const std::vector<E820Entry>* e820;
};

base::Error buildZeroPage(std::span<uint8_t> memory, uint64_t memStart, uint64_t zeroPageGPA, const Placement& p,
                          const std::string& cmdline) {
  const KernelImage& k = *p.kernel;
  const SetupHeader& h = k.Header;
  if (k.HeaderBytes.size() > kZeroPageSize - kHeaderOffset) {
    return base::Error::New("setup header larger than zero page space");
  }
  // The page is assembled here and copied to the guest as the last step, so a failed check leaves
  // the guest's zero page unwritten, though the command line may already be in place.
  std::vector<uint8_t> zp(kZeroPageSize, 0);
  const std::span<uint8_t> b(zp);
  // The file's own header goes in first, because the fields set below must overwrite its values.
  std::copy(k.HeaderBytes.begin(), k.HeaderBytes.end(), zp.begin() + kHeaderOffset);

  base::PutLE<uint64_t>(&b[0x070], p.rsdp);
  if (p.initrdSize > 0) base::PutLE<uint32_t>(&b[0x0C0], static_cast<uint32_t>(p.initrdAddr >> 32));
  // Addresses are split in two: the high half goes here and the low half in the header's 32-bit
  // field at 0x228. The initrd address is split the same way between 0x0C0 and 0x218.
  base::PutLE<uint32_t>(&b[0x0C8], static_cast<uint32_t>(p.cmdlineGPA >> 32));
  zp[0x1E8] = static_cast<uint8_t>(p.e820->size());
  base::PutLE<uint16_t>(&b[0x1FE], 0xAA55);
  std::memcpy(zp.data() + 0x202, "HdrS", 4);
  base::PutLE<uint16_t>(&b[0x206], h.ProtocolVersion);
  zp[0x210] = 0xFF;  // undefined loader
  zp[0x211] = h.LoadFlags | 0x80;  // heap end pointer valid
  base::PutLE<uint32_t>(&b[0x214], static_cast<uint32_t>(p.loadAddr));
  if (p.initrdSize > 0) {
    base::PutLE<uint32_t>(&b[0x218], static_cast<uint32_t>(p.initrdAddr));
    base::PutLE<uint32_t>(&b[0x21C], static_cast<uint32_t>(p.initrdSize));
  }
  base::PutLE<uint16_t>(&b[0x224], 0xDE00);
  base::PutLE<uint32_t>(&b[0x228], static_cast<uint32_t>(p.cmdlineGPA));
  base::PutLE<uint32_t>(&b[0x22C], h.InitrdAddrMax);
  base::PutLE<uint32_t>(&b[0x230], h.KernelAlignment);
  zp[0x234] = h.RelocatableKernel;
  zp[0x235] = h.MinAlignment;
  base::PutLE<uint16_t>(&b[0x236], h.XLoadFlags);
  base::PutLE<uint32_t>(&b[0x238], h.CmdlineSize);
  base::PutLE<uint64_t>(&b[0x258], h.PrefAddress);
  base::PutLE<uint32_t>(&b[0x260], h.InitSize);

  std::string line = cmdline;
  // A limit of 0 in the header means none is enforced. The terminating zero isn't counted.
  if (h.CmdlineSize != 0 && line.size() > h.CmdlineSize) {
    return base::Errorf("command line length %d exceeds kernel limit %d", line.size(), h.CmdlineSize);
  }
  while (!line.empty() && line.back() == '\0') line.pop_back();
  // Exactly one terminator is written, whatever the caller passed: "abc" with two trailing zeros
  // is stored as four bytes.
  line.push_back('\0');
  if (base::Error err = writeAt(memory, memStart, p.cmdlineGPA,
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()))) {
    return base::Errorf("write command line: %w", err);
  }

  if (p.e820->empty()) return base::Error::New("e820 map must contain at least one entry");
  if (p.e820->size() > kMaxE820) return base::Errorf("too many e820 entries: %d", p.e820->size());
  for (size_t i = 0; i < p.e820->size(); ++i) {
    const E820Entry& e = (*p.e820)[i];
    base::PutLE<uint64_t>(&b[0x2D0 + 20 * i], e.Addr);
    base::PutLE<uint64_t>(&b[0x2D8 + 20 * i], e.Size);
    base::PutLE<uint32_t>(&b[0x2E0 + 20 * i], e.Type);
  }
  return writeAt(memory, memStart, zeroPageGPA, zp);
}

// An address within one alignment of 2^64 has no aligned place above it.
base::Result<uint64_t> alignUp(uint64_t v, uint64_t a) {
  // Rounds up by division, so the alignment needn't be a power of two but must not be zero:
  // 0x1100000 at 0x200000 becomes 9 * 0x200000 = 0x1200000.
  if (v > UINT64_MAX - (a - 1)) return base::Errorf("kernel load address %#x cannot be aligned to %#x", v, a);
  return (v + a - 1) / a * a;
}

}  // namespace

base::Result<BootPlan> PrepareBoot(std::span<uint8_t> memory, std::span<const uint8_t> kernelFile,
                                   const BootOptions& options) {
  if (memory.empty()) return base::Error::New("guest memory is empty");
  if (kernelFile.empty()) return base::Error::New("kernel file is empty");
  BootOptions o = options;
  if (o.MemorySize == 0) o.MemorySize = memory.size();
  if (o.NumCPUs < 1) o.NumCPUs = 1;
  if (o.ZeroPageGPA == 0) o.ZeroPageGPA = kZeroPageGPA;
  // Must follow the zero page's default, from which it is derived.
  if (o.CmdlineGPA == 0) o.CmdlineGPA = o.ZeroPageGPA + 0x1000;
  if (o.PagingBase == 0) o.PagingBase = kPagingBase;

  // As LoadBzImage reads it, without copying the file.
  base::Result<KernelImage> kernel = parseHeader(kernelFile);
  if (!kernel) return kernel.error();
  const SetupHeader& h = kernel->Header;

  const uint64_t memStart = o.MemoryBase;
  const uint64_t memEnd = o.MemoryBase + o.MemorySize;
  // RAM is one flat block: past this point it would cover the device windows.
  if (memEnd > kDeviceWindowStart) {
    return base::Errorf("guest RAM of %d MiB from %#x reaches the device windows at %#x; the largest allowed size is %d MiB",
                        o.MemorySize >> 20, memStart, kDeviceWindowStart,
                        (kDeviceWindowStart - std::min(memStart, kDeviceWindowStart)) >> 20);
  }

  // The caller's address wins, then the header's preferred one, then 1 MiB or 64 KiB depending on
  // the loaded-high flag. For a relocatable kernel even an address the caller gave is rounded up.
  uint64_t load = o.LoadAddr;
  if (load == 0) load = h.PrefAddress;
  if (load == 0) load = (h.LoadFlags & 1) ? 0x100000 : 0x10000;
  if (h.RelocatableKernel != 0) {
    base::Result<uint64_t> aligned = alignUp(load, h.KernelAlignment != 0 ? h.KernelAlignment : 0x200000);
    if (!aligned) return aligned.error();
    load = *aligned;
  }

  const std::span<const uint8_t> file = kernelFile;
  // An offset at or past the end of the file gives an empty payload, since subspan may not start
  // beyond the span.
  const std::span<const uint8_t> payload =
      kernel->PayloadOffset < file.size() ? file.subspan(kernel->PayloadOffset) : std::span<const uint8_t>();
  // The decompressor uses all of InitSize from the load address.
  const uint64_t kernelEnd = load + std::max<uint64_t>(payload.size(), h.InitSize);
  if (base::Error err = clearAndWrite(memory, memStart, load, kernelEnd - load, payload)) {
    return base::Errorf("load kernel: %w", err);
  }

  uint64_t initrdAddr = 0;
  if (!o.Initrd.empty()) {
    initrdAddr = o.InitrdGPA;
    if (initrdAddr == 0) {
      uint64_t limit = memEnd;
      // The header's limit is the highest address the initrd may occupy, hence the +1. It is
      // widened first, because 0xFFFFFFFF + 1 would wrap to 0 in 32 bits.
      if (h.InitrdAddrMax != 0 && uint64_t{h.InitrdAddrMax} + 1 < limit) limit = uint64_t{h.InitrdAddrMax} + 1;
      if (limit <= memStart + o.Initrd.size()) {
        return base::Errorf("not enough space to place initrd below %#x", limit);
      }
      // Rounds down to a page, which keeps the end below the limit: with a limit of 0x10000000 and
      // 0x1234 bytes, 0xFFFEDCC becomes 0xFFFE000.
      initrdAddr = (limit - o.Initrd.size()) & ~uint64_t{0xFFF};
    }
    const uint64_t initrdEnd = initrdAddr + o.Initrd.size();
    // Both ranges are half-open, so an initrd that starts exactly at kernelEnd is accepted. An
    // address given by the caller is checked here too.
    if (initrdAddr < kernelEnd && load < initrdEnd) {
      return base::Errorf(
          "guest RAM too small for kernel and initrd: initrd [%#x,%#x) overlaps the kernel's [%#x,%#x)", initrdAddr,
          initrdEnd, load, kernelEnd);
    }
    if (base::Error err = writeAt(memory, memStart, initrdAddr, o.Initrd)) return base::Errorf("write initrd: %w", err);
  }

  const std::vector<E820Entry> e820 = o.E820.empty() ? DefaultE820Map(memStart, memEnd) : o.E820;

  base::Result<uint64_t> rsdp = installBootACPI(memory, memStart, o.NumCPUs, o.VirtioMMIO);
  if (!rsdp) return rsdp.error();

  const Placement p{&*kernel, load, *rsdp, initrdAddr, o.Initrd.size(), o.CmdlineGPA, &e820};
  if (base::Error err = buildZeroPage(memory, memStart, o.ZeroPageGPA, p, o.Cmdline)) return err;

  if (o.NumCPUs > 1) {
    if (base::Error err = writeMPTable(memory, memStart, o.NumCPUs)) return err;
  }

  uint64_t stack = o.StackTopGPA;
  if (stack == 0) {
    // The stack grows down, so it starts below the initrd when there is one: an initrd at
    // 0xFFFE000 gives a stack top of 0xFFFD000.
    const uint64_t top = o.Initrd.empty() ? memEnd : initrdAddr;
    if (top <= memStart + 0x2000) return base::Error::New("not enough space to place stack");
    stack = (top - 0x1000) & ~uint64_t{0xF};  // a 4 KiB guard below the initrd or the end of RAM
  }
  // The boot protocol puts the 64-bit entry point 0x200 bytes past the load address.
  return BootPlan{load, load + 0x200, o.ZeroPageGPA, stack, o.PagingBase};
}

}  // namespace amd64
