/*
 * Checks how a bzImage is parsed and how kernel, initrd, command line, stack and zero page are
 * laid out in guest RAM, along with the default E820 map and the bounds-checked writes. The input
 * is mostly a synthetic kernel whose fields a test changes before building the file, and the
 * results are compared with exact addresses or error texts. errorOf turns errors and results into
 * strings, so success and failure share one table of cases. Several placement tests go through
 * boot, which keeps the RAM next to the plan so that its contents can be read back by guest
 * address.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "internal/base/le.h"
#include "internal/linux/boot/amd64/amd64.h"
#include "internal/linux/boot/amd64/fake_kernel_test_util.h"

namespace amd64 {
namespace {

// A set Error converts to true, the opposite of the Result overload below, where true means
// success.
std::string errorOf(const base::Error& err) { return err ? err.message() : "no error"; }
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "no error" : r.error().message();
}

TEST(BzImageTest, HeaderErrors) {
  FakeKernel noLong;
  noLong.xloadFlags = 0;
  FakeKernel longHeader;
  // The header now ends at 0x202 + 0xFF = 0x301, past the 0x2F0 bytes kept, while the fixed fields
  // up to 0x264 still fit.
  longHeader.headerLen = 0xFF;
  std::vector<uint8_t> shortHeader = longHeader.bytes();
  shortHeader.resize(0x2F0);
  FakeKernel manySectors;
  // The payload offset is (59 + 1) * 512 = 30720, so a cut at 20000 bytes leaves the header whole.
  manySectors.setupSectors = 59;
  std::vector<uint8_t> truncated = manySectors.bytes();
  truncated.resize(20000);

  // The cases follow the order of the loader's checks, and a file passes the checks that come
  // before the one it is meant to fail. The first two sizes lie one byte under the limits 518 and
  // 0x264.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* want;
  } cases[] = {
      {"517 bytes", std::vector<uint8_t>(517, 0), "kernel image too small"},
      {"shorter than the last field", std::vector<uint8_t>(0x263, 0), "kernel image too small"},
      {"zeros", std::vector<uint8_t>(4096, 0), "missing HdrS signature; not a Linux bzImage"},
      {"header past the end", shortHeader, "setup header extends past end of image"},
      {"no 64-bit entry", noLong.bytes(), "kernel does not advertise 64-bit entry"},
      {"payload past the end", truncated, "payload offset 30720 exceeds image size 20000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReaderAt r(c.file);
    EXPECT_EQ(errorOf(LoadBzImage(&r, static_cast<int64_t>(c.file.size()))), c.want);
  }

  const std::vector<uint8_t> good = FakeKernel{}.bytes();
  BytesReaderAt r(good);
  EXPECT_EQ(errorOf(LoadBzImage(nullptr, 10)), "amd64 kernel reader is nil");
  EXPECT_EQ(errorOf(LoadBzImage(&r, 0)), "amd64 kernel size must be positive");
  EXPECT_EQ(errorOf(LoadBzImage(&r, static_cast<int64_t>(good.size()) + 1)), "read bzImage kernel: short read");
}

TEST(BzImageTest, ReaderAt) {
  const std::vector<uint8_t> data = {1, 2, 3};
  BytesReaderAt r(data);
  std::vector<uint8_t> buf(2);
  // Starts at a value that no case expects, to show that the count is set on failure too.
  size_t n = 9;
  // An offset equal to the size is already out of range, while offset 2 copies the one byte left
  // and reports it together with the error.
  struct Case {
    int64_t off;
    const char* want;
    size_t n;
  } cases[] = {{-1, "negative offset", 0}, {3, "offset beyond buffer", 0}, {2, "short read", 1}, {1, "no error", 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(r.ReadAt(buf, c.off, n)), c.want);
    EXPECT_EQ(n, c.n);
  }
  EXPECT_EQ(buf, (std::vector<uint8_t>{2, 3}));
}

TEST(BzImageTest, HeaderFields) {
  FakeKernel f;
  // A count of 0 stands for 4, so the payload begins at (4 + 1) * 512 = 2560.
  f.setupSectors = 0;
  const std::vector<uint8_t> file = f.bytes();
  BytesReaderAt r(file);
  base::Result<KernelImage> k = LoadBzImage(&r, static_cast<int64_t>(file.size()));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->PayloadOffset, 2560u);
  EXPECT_EQ(k->Header.SetupSectors, 4);
  EXPECT_EQ(k->Header.ProtocolVersion, 0x20F);
  EXPECT_EQ(k->Header.InitrdAddrMax, 0x7FFFFFFFu);
  EXPECT_EQ(k->Header.CmdlineSize, 2047u);
  EXPECT_EQ(k->Header.PrefAddress, 0x1000000u);
  EXPECT_EQ(k->Header.InitSize, 0x20000u);
  // The raw copy covers [0x1F1, 0x26C) and keeps the file's 0 in its first byte, although the
  // parsed SetupSectors is 4.
  EXPECT_EQ(k->HeaderBytes, std::vector<uint8_t>(file.begin() + 0x1F1, file.begin() + 0x202 + 0x6A));
}

// Guest RAM and the plan made for it. mem points into the array owned by buf, so it stays valid
// when a Booted is moved. u32 and u64 use the address as an index, which is right only for RAM
// based at 0.
struct Booted {
  std::unique_ptr<uint8_t[]> buf;
  std::span<uint8_t> mem;
  base::Result<BootPlan> plan = base::Error::New("not run");
  uint32_t u32(uint64_t gpa) const { return base::GetLE<uint32_t>(mem, gpa); }
  uint64_t u64(uint64_t gpa) const { return base::GetLE<uint64_t>(mem, gpa); }
};

Booted boot(const FakeKernel& f, uint64_t memSize, BootOptions o = {}) {
  Booted b;
  // Left uninitialised, so only the pages PrepareBoot writes are touched;
  // small RAM is marked to show what it leaves alone.
  b.buf.reset(new uint8_t[memSize]);
  b.mem = std::span<uint8_t>(b.buf.get(), memSize);
  // A test that looks for 0xCC needs RAM of at most 64 MiB; in larger RAM the unwritten bytes are
  // indeterminate.
  if (memSize <= 64 * MiB) std::memset(b.mem.data(), 0xCC, memSize);
  b.plan = PrepareBoot(b.mem, f.bytes(), o);
  return b;
}

TEST(PrepareBootTest, LoadAddress) {
  FakeKernel pref;  // relocatable, preferred 16 MiB, alignment 2 MiB
  FakeKernel high;
  // Without a preferred address the load-high flag gives 0x100000, which the 2 MiB alignment
  // raises to 0x200000.
  high.prefAddress = 0;
  high.alignment = 0;
  FakeKernel fixedHigh = high;
  // A kernel that can't be relocated is not rounded up: it stays at 0x100000, or at 0x10000 once
  // the load-high flag is cleared.
  fixedHigh.relocatable = 0;
  FakeKernel fixedLow = fixedHigh;
  fixedLow.loadFlags = 0;
  // 0x1100000 is 8.5 times the alignment, so the kernel lands at 9 * 0x200000 = 0x1200000.
  BootOptions chosen;
  chosen.LoadAddr = 0x1100000;  // rounded up even when chosen

  struct Case {
    const char* name;
    FakeKernel f;
    BootOptions o;
    uint64_t load;
  } cases[] = {
      {"preferred", pref, {}, 0x1000000},
      {"load high, alignment 0 means 2 MiB", high, {}, 0x200000},
      {"fixed, load high", fixedHigh, {}, 0x100000},
      {"fixed, low", fixedLow, {}, 0x10000},
      {"caller's address aligned", pref, chosen, 0x1200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Booted b = boot(c.f, 32 * MiB, c.o);
    ASSERT_TRUE(b.plan) << b.plan.error().message();
    EXPECT_EQ(b.plan->LoadAddr, c.load);
    EXPECT_EQ(b.plan->EntryGPA, c.load + 0x200);
    // The payload is copied there, and the rest of InitSize is cleared.
    const std::vector<uint8_t> file = c.f.bytes();
    const size_t setup = file.size() - c.f.payload;
    EXPECT_TRUE(std::equal(file.begin() + setup, file.end(), b.mem.begin() + c.load));
    // Probes both ends of the cleared stretch [load + 0x3000, load + 0x20000), then the first byte
    // after it, which must keep boot's fill.
    EXPECT_EQ(b.mem[c.load + c.f.payload], 0);
    EXPECT_EQ(b.mem[c.load + c.f.initSize - 1], 0);
    EXPECT_EQ(b.mem[c.load + c.f.initSize], 0xCC);
    EXPECT_EQ(b.u32(kZeroPageGPA + 0x214), c.load);
  }
}

TEST(PrepareBootTest, InitrdAndStack) {
  // 0x20000000 - 0x1234 = 0x1FFFEDCC, rounded down to a page, is 0x1FFFE000; the stack top is one
  // page lower.
  const std::vector<uint8_t> initrd(0x1234, 0x5A);
  BootOptions o;
  o.Initrd = initrd;
  Booted b = boot(FakeKernel{}, 512 * MiB, o);
  ASSERT_TRUE(b.plan) << b.plan.error().message();
  EXPECT_EQ(b.plan->StackTopGPA, 0x1FFFD000u);
  EXPECT_EQ(b.plan->ZeroPageGPA, kZeroPageGPA);
  EXPECT_EQ(b.plan->PagingBase, kPagingBase);
  EXPECT_EQ(b.u32(kZeroPageGPA + 0x218), 0x1FFFE000u);
  EXPECT_EQ(b.u32(kZeroPageGPA + 0x21C), 0x1234u);
  EXPECT_EQ(b.u32(kZeroPageGPA + 0x0C0), 0u);
  EXPECT_TRUE(std::equal(initrd.begin(), initrd.end(), b.mem.begin() + 0x1FFFE000));

  // Below the kernel's limit when that is lower than the end of RAM.
  FakeKernel low;
  // The limit is the last usable address, so the initrd may end at 0x1800000: less 0x1234 that is
  // 0x17FEDCC, rounded down to 0x17FE000.
  low.initrdAddrMax = 0x17FFFFF;
  b = boot(low, 32 * MiB, o);
  ASSERT_TRUE(b.plan) << b.plan.error().message();
  EXPECT_EQ(b.u32(kZeroPageGPA + 0x218), 0x17FE000u);

  // Without one the fields stay 0 and the stack sits below the end of RAM.
  b = boot(FakeKernel{}, 32 * MiB);
  ASSERT_TRUE(b.plan);
  EXPECT_EQ(b.u32(kZeroPageGPA + 0x218), 0u);
  EXPECT_EQ(b.u32(kZeroPageGPA + 0x21C), 0u);
  EXPECT_EQ(b.plan->StackTopGPA, 32 * MiB - 0x1000);
}

TEST(PrepareBootTest, ZeroPage) {
  FakeKernel f;
  BootOptions o;
  o.Cmdline = "console=ttyS0";
  const std::vector<uint8_t> initrd(100, 1);
  o.Initrd = initrd;
  Booted b = boot(f, 32 * MiB, o);
  ASSERT_TRUE(b.plan) << b.plan.error().message();
  const uint64_t zp = kZeroPageGPA;
  const std::vector<uint8_t> file = f.bytes();
  // Some values come straight from the file and others from the loader: 0x211 holds the file's 1
  // with 0x80 added, and the 3 at 0x1E8 matches the three E820 entries checked below.
  struct Field {
    uint64_t off, size, want;
  } fields[] = {
      {0x070, 8, kRSDPGPA},   {0x0C8, 4, 0},          {0x1E8, 1, 3},          {0x1FE, 2, 0xAA55},
      {0x202, 4, 0x53726448}, {0x206, 2, 0x20F},      {0x210, 1, 0xFF},       {0x211, 1, 0x81},
      {0x224, 2, 0xDE00},     {0x228, 4, 0x91000},    {0x22C, 4, 0x7FFFFFFF}, {0x230, 4, 0x200000},
      {0x234, 1, 1},          {0x235, 1, 21},         {0x236, 2, 1},          {0x238, 4, 2047},
      {0x258, 8, 0x1000000},  {0x260, 4, 0x20000},
  };
  for (const Field& fl : fields) {
    uint64_t got = 0;
    // Builds the value low byte first, so one loop serves all four widths.
    for (uint64_t i = 0; i < fl.size; ++i) got |= uint64_t{b.mem[zp + fl.off + i]} << (8 * i);
    EXPECT_EQ(got, fl.want) << std::hex << "offset 0x" << fl.off;
  }
  // Other header bytes stay as the file has them; the rest of the page is zero.
  EXPECT_EQ(b.mem[zp + 0x1F2], file[0x1F2]);
  // The copied header ends at 0x202 + 0x6A = 0x26C, so 0x26B is its last byte, and 0x26C must be 0
  // although the file has filler there.
  EXPECT_EQ(b.mem[zp + 0x26B], file[0x26B]);
  EXPECT_EQ(b.mem[zp + 0x26C], 0);
  EXPECT_EQ(b.mem[zp + 0x000], 0);
  EXPECT_EQ(b.mem[zp + 0xFFF], 0);

  const E820Entry want[] = {{0, 0x9F000, 1}, {0x9F000, 0x61000, 2}, {0x100000, 31 * MiB, 1}};
  // Entries are packed at 20 bytes without padding: address at 0, size at 8, type at 16.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((E820Entry{b.u64(zp + 0x2D0 + 20 * i), b.u64(zp + 0x2D8 + 20 * i), b.u32(zp + 0x2E0 + 20 * i)}),
              want[i]);
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.mem.data() + 0x91000)), "console=ttyS0");
}

TEST(PrepareBootTest, CommandLine) {
  FakeKernel f;
  // The limit does not count the terminator: 16 characters pass and occupy 17 bytes.
  f.cmdlineSize = 16;
  // The explicit length 5 keeps the trailing NULs in the third input; they are dropped before
  // writing, so "ro" gets a single terminator.
  struct Case {
    std::string cmdline;
    std::string want;  // as written, or the error
    bool ok;
  } cases[] = {
      {std::string(16, 'a'), std::string(16, 'a'), true},
      {std::string(17, 'a'), "command line length 17 exceeds kernel limit 16", false},
      {std::string("ro\0\0\0", 5), "ro", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    BootOptions o;
    o.Cmdline = c.cmdline;
    Booted b = boot(f, 32 * MiB, o);
    if (!c.ok) {
      EXPECT_EQ(errorOf(b.plan), c.want);
      continue;
    }
    ASSERT_TRUE(b.plan) << b.plan.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.mem.data() + 0x91000)), c.want);
    EXPECT_EQ(b.mem[0x91000 + c.want.size()], 0);
    EXPECT_EQ(b.mem[0x91000 + c.want.size() + 1], 0xCC);  // exactly one terminator
  }
}

TEST(PrepareBootTest, Failures) {
  const std::vector<uint8_t> kernel = FakeKernel{}.bytes();
  const std::vector<uint8_t> initrd(8 * MiB, 1);
  auto run = [&](uint64_t memSize, BootOptions o) {
    std::vector<uint8_t> mem(memSize);
    return errorOf(PrepareBoot(mem, kernel, o));
  };
  const std::vector<uint8_t> huge(17 * MiB, 1);
  BootOptions withInitrd;
  // The case using this has RAM ending at 0x1020000, exactly where the kernel ends, so the kernel
  // fits and the 17 MiB initrd is what fails.
  withInitrd.Initrd = huge;
  BootOptions lowStack;
  lowStack.Initrd = std::span<const uint8_t>(initrd).first(16);
  // An initrd at 0x1000 has only page 0 beneath it, and a stack top one page lower would be
  // address 0.
  lowStack.InitrdGPA = 0x1000;
  BootOptions e820;
  // One entry more than the 128 that the zero page's table holds.
  e820.E820.assign(129, E820Entry{0x100000, 0x1000, 1});
  BootOptions empty820;
  empty820.E820 = {};
  BootOptions based;
  based.MemoryBase = 0x2000000;

  struct Case {
    const char* name;
    uint64_t memSize;
    BootOptions o;
    std::string want;
  } cases[] = {
      {"kernel past the end of RAM", 0x1010000, {}, "load kernel: range [0x1000000,0x1020000) outside guest memory"},
      {"initrd larger than RAM below the kernel's limit", 0x1020000, withInitrd,
       "not enough space to place initrd below 0x1020000"},
      {"stack without room", 32 * MiB, lowStack, "not enough space to place stack"},
      {"too many e820 entries", 32 * MiB, e820, "too many e820 entries: 129"},
      {"memory not at 0 but GPAs below it", 32 * MiB, based, "load kernel: GPA 0x1000000 below memory base 0x2000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.memSize, c.o), c.want);
  }
  // Rounding up would wrap past 2^64 to address 0.
  FakeKernel nearTop;
  nearTop.prefAddress = 0xFFFFFFFFFFF00000;
  std::vector<uint8_t> ram(32 * MiB);
  EXPECT_EQ(errorOf(PrepareBoot(ram, nearTop.bytes(), {})),
            "kernel load address 0xfffffffffff00000 cannot be aligned to 0x200000");
  std::vector<uint8_t> none;
  std::vector<uint8_t> mem(16);
  EXPECT_EQ(errorOf(PrepareBoot(none, kernel, {})), "guest memory is empty");
  EXPECT_EQ(errorOf(PrepareBoot(mem, {}, {})), "kernel file is empty");
}

// An initrd that does not fit above the kernel's whole start-up range would be
// overwritten by the decompressor: refused, never placed.
TEST(PrepareBootTest, InitrdNeverOverlapsTheKernel) {
  FakeKernel f;
  // The payload is just 0x3000 bytes, so a check against the loaded bytes alone would miss this
  // overlap.
  f.initSize = 0x1000000;  // the kernel needs [16 MiB, 32 MiB) while it starts
  // With 34 MiB the initrd would start at 0x2200000 - 0x400000 = 0x1E00000, inside the kernel's
  // range. With 36 MiB it starts at 0x2000000, where that half-open range ends, and touching is
  // allowed.
  const std::vector<uint8_t> initrd(4 * MiB, 1);
  BootOptions o;
  o.Initrd = initrd;
  Booted tight = boot(f, 32 * MiB + 2 * MiB, o);
  EXPECT_EQ(errorOf(tight.plan),
            "guest RAM too small for kernel and initrd: initrd [0x1e00000,0x2200000) overlaps the kernel's "
            "[0x1000000,0x2000000)");
  Booted fits = boot(f, 32 * MiB + 4 * MiB, o);
  ASSERT_TRUE(fits.plan) << fits.plan.error().message();
  EXPECT_EQ(fits.u32(kZeroPageGPA + 0x218), 32 * MiB);

  BootOptions chosen = o;
  chosen.InitrdGPA = 0x1800000;
  EXPECT_NE(errorOf(boot(f, 64 * MiB, chosen).plan).find("overlaps the kernel's"), std::string::npos);
}

// RAM is one flat block from its base: reaching 3 GiB would cover the device windows.
TEST(PrepareBootTest, RAMBelowTheDeviceWindows) {
  const std::vector<uint8_t> kernel = FakeKernel{}.bytes();
  std::vector<uint8_t> mem(32 * MiB);
  // RAM may end exactly at 0xC0000000; one MiB more is refused.
  struct Case {
    uint64_t base, size;
    std::string want;
  } cases[] = {
      {0, 0xC0000000, "no error"},
      {0, 0xC0100000,
       "guest RAM of 3073 MiB from 0x0 reaches the device windows at 0xc0000000; the largest allowed size is 3072 MiB"},
      {0, 4096 * MiB,
       "guest RAM of 4096 MiB from 0x0 reaches the device windows at 0xc0000000; the largest allowed size is 3072 MiB"},
  };
  for (const Case& c : cases) {
    BootOptions o;
    o.MemoryBase = c.base;
    o.MemorySize = c.size;  // larger than the array: only the check is reached
    o.E820 = {{0x100000, 0x100000, 1}};
    o.StackTopGPA = 0x2000000;
    EXPECT_EQ(errorOf(PrepareBoot(mem, kernel, o)), c.want);
  }
}

TEST(E820Test, DefaultMap) {
  using V = std::vector<E820Entry>;
  // The reserved range [0x9F000, 0x100000) is cut where RAM ends: an end of 0xA0000 leaves 0x1000
  // bytes of it, and an end of 0x80000 leaves none. Empty and reversed ranges give an empty map.
  struct Case {
    uint64_t start, end;
    V want;
  } cases[] = {
      {0, 0x20000000, {{0, 0x9F000, 1}, {0x9F000, 0x61000, 2}, {0x100000, 0x1FF00000, 1}}},
      {0, 0x80000, {{0, 0x80000, 1}}},
      {0, 0xA0000, {{0, 0x9F000, 1}, {0x9F000, 0x1000, 2}}},
      {0x100000, 0x100000, {}},
      {0x200000, 0x100000, {}},
      {0x100000, 0x300000, {{0x9F000, 0x61000, 2}, {0x100000, 0x200000, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultE820Map(c.start, c.end), c.want) << c.start << "-" << c.end;
}

TEST(WriteTest, Bounds) {
  // The memory covers [0x1000, 0x1010), so four bytes just fit at 0x100C and end one byte too far
  // at 0x100D.
  std::vector<uint8_t> mem(16, 0xCC);
  const std::vector<uint8_t> data = {1, 2, 3, 4};
  // In the last case the end wraps round to 0x2, so comparing only the end with the memory's end
  // would let the write through.
  struct Case {
    uint64_t gpa;
    std::string want;
  } cases[] = {
      {0x1000, "no error"},
      {0x100C, "no error"},
      {0x0FFF, "GPA 0xfff below memory base 0x1000"},
      {0x100D, "range [0x100d,0x1011) outside guest memory"},
      {~uint64_t{0} - 1, "range [0xfffffffffffffffe,0x2) outside guest memory"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(writeAt(mem, 0x1000, c.gpa, data)), c.want);
  EXPECT_EQ(mem[12], 1);
  // Eight bytes are cleared and four written: offsets 4 to 7 become 0 and offset 8 keeps its fill.
  EXPECT_EQ(errorOf(clearAndWrite(mem, 0x1000, 0x1000, 8, data)), "no error");
  EXPECT_EQ(std::vector<uint8_t>(mem.begin(), mem.begin() + 9), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0xCC}));
  // The range to clear is checked even when there is no data: 0x1008 + 9 = 0x1011.
  EXPECT_EQ(errorOf(clearAndWrite(mem, 0x1000, 0x1008, 9, {})), "range [0x1008,0x1011) outside guest memory");
}

}  // namespace
}  // namespace amd64
