/*
 * These tests drive the VM and its probes through a fake platform that logs calls as text and can
 * be told to fail, to hold register values or to replay exits. A test sets up the fake, calls the
 * VM, then compares the returned error, the guest memory or registers, and the logged calls in
 * order. Taking the log empties it and makeVM leaves it empty, so each comparison covers just the
 * calls since the last one. An armed failure is used up by the call it hits and must be armed
 * again for another. The load tests need no fake, because they name their own library files.
 */
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <x86intrin.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/context.h"
#include "internal/hv/whp/fakewhp/fixture.h"
#include "internal/hv/whp/vm.h"

namespace whp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using whpfake::FakePlatformTest;

// Finds the file that holds strlen by asking the dynamic loader. The tests need a library that
// loads and has an absolute path, yet has none of the hypervisor procedures.
std::string libcPath() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&std::strlen), &info);
  return info.dli_fname;
}

// Copies eight bytes in host order, which is little-endian on x86, so the offset needs no
// alignment. There is no bounds check: at + 8 must lie within mem.
uint64_t le64(std::span<const uint8_t> mem, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, mem.data() + at, 8);
  return v;
}

using SupportsTest = FakePlatformTest;

// An answer of 0 means no hypervisor, a short answer is an error even when its value is 1, and a
// failure code is reported with its text. An errno carried in the KVM device facility comes back
// as words: errno 2 gives 0xa1000002 and "no such file or directory".
TEST_F(SupportsTest, Answers) {
  const struct {
    uint32_t present, written;
    whp::hresult fails;
    const char* want;
  } cases[] = {
      {1, 4, 0, ""},
      {0, 4, 0, "whp unavailable: hypervisor not present"},
      {1, 2, 0,
       "whp unavailable: query hypervisor presence: WHvGetCapability wrote 2 bytes, want at "
       "least 4"},
      {1, 4, kErrFail, "whp unavailable: query hypervisor presence: HRESULT 0x80004005: "
                       "Unspecified error"},
      {1, 4, hresultFromErrno(2, kFacilityKVMDevice),
       "whp unavailable: query hypervisor presence: HRESULT 0xa1000002: open /dev/kvm: no such "
       "file or directory"},
  };
  for (const auto& c : cases) {
    // Without the reset, the settings of one row would leak into the next.
    fake.reset();
    fake.hypervisorPresent = c.present;
    fake.capabilityWritten = c.written;
    if (c.fails) fake.fail("WHvGetCapability", c.fails);
    // An empty message stands for no error, so one comparison serves the good row and the bad
    // ones.
    EXPECT_EQ(Supports(*platform).message(), c.want);
    // A buffer for the whole capability union, not just the answer's 4 bytes.
    EXPECT_THAT(fake.takeCalls(), ElementsAre("WHvGetCapability 0 24"));
  }
}

// The host's counter against its monotonic clock over half a second, as a
// check of the bindings' own measurement.
double hostCounterHz() {
  using clock = std::chrono::steady_clock;
  // The clock is read just before the counter at both ends, so the small gap between the two reads
  // largely cancels out. A counter that advances 1,050,000,000 in 0.5 s gives 2.1e9 Hz.
  const clock::time_point t0 = clock::now();
  const uint64_t c0 = __rdtsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const clock::time_point t1 = clock::now();
  const uint64_t c1 = __rdtsc();
  return static_cast<double>(c1 - c0) / std::chrono::duration<double>(t1 - t0).count();
}

using CounterFrequencyTest = FakePlatformTest;

TEST_F(CounterFrequencyTest, PlatformsAnswerElseTheHostsCounter) {
  // The rate is measured once per process, so later fallbacks must return exactly this number and
  // can be compared for equality. Only the check against the independent measurement needs the 5%
  // tolerance.
  const uint64_t measured = MeasuredCounterFrequency();
  const double independent = hostCounterHz();
  EXPECT_NEAR(static_cast<double>(measured), independent, independent * 0.05);
  const struct {
    const char* name;
    uint64_t answer;
    whp::hresult fails;
    const char* want;  // empty: the platform's answer holds
  } cases[] = {
      {"answered", 2'100'000'000, 0, ""},
      {"capability refused", 2'100'000'000, kErrUnknownCapability,
       "query processor clock frequency: HRESULT 0x80370300"},
      {"zero", 0, 0, "query processor clock frequency: the platform answered 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.clockFrequency = c.answer;
    if (c.fails) fake.fail("WHvGetCapability", c.fails);
    // Asking the platform directly shows the error itself, which CounterFrequency hides by falling
    // back to the measured rate.
    base::Result<uint64_t> asked = PlatformCounterFrequency(*platform);
    EXPECT_THAT(fake.takeCalls(), ElementsAre("WHvGetCapability 0x1004 24"));
    if (*c.want == 0) {
      ASSERT_TRUE(asked) << asked.error().message();
      EXPECT_EQ(*asked, c.answer);
      EXPECT_EQ(CounterFrequency(*platform), c.answer);
    } else {
      ASSERT_FALSE(asked);
      EXPECT_THAT(asked.error().message(), ::testing::StartsWith(c.want));
      // The call above used up the armed failure, so it is armed again for the second query. The
      // "zero" row needs nothing, since the fake's frequency stays 0.
      if (c.fails) fake.fail("WHvGetCapability", c.fails);
      EXPECT_EQ(CounterFrequency(*platform), measured);
    }
  }
}

TEST(LoadTest, FailedLoads) {
  // No library at all, a relative name, and a library that lacks the procedure.
  const std::string libc = libcPath();
  const struct {
    LibraryFiles files;
    const char* want;
  } cases[] = {
      {{"/nonexistent/libwhp.so", "", ""},
       "whp unavailable: query hypervisor presence: load library \"/nonexistent/libwhp.so\": "},
      {{"libwhp.so", "", ""},
       "whp unavailable: query hypervisor presence: load library \"libwhp.so\": not an absolute "
       "path"},
      {{libc, "", ""}, "whp unavailable: query hypervisor presence: find procedure "
                       "WHvGetCapability in \""},
  };
  for (const auto& c : cases) {
    // A new Platform for each row keeps one row's loaded library or found procedure from serving
    // the next.
    Platform platform(c.files);
    base::Error err = Supports(platform);
    // Only a part is matched, because the loader's own text and the path of libc differ between
    // systems.
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    // Failed lookups are tried again, with the same answer.
    EXPECT_EQ(Supports(platform).message(), err.message());
  }
}

TEST_F(FakePlatformTest, MissingEmulationLibraryFailsOnlyEmulation) {
  // The second file is libc, which loads but lacks the emulator procedures, while the other two
  // are the fake. The platform must be replaced before makeVM for the VM to use it.
  platform = std::make_shared<Platform>(
      LibraryFiles{QZVM_FAKEWHP_LIBRARY, libcPath(), QZVM_FAKEWHP_LIBRARY});
  auto vm = makeVM();
  ASSERT_TRUE(vm);
  // A board that accepts any access and does nothing; EnableEmulation needs one, but no access
  // reaches it here.
  struct : platformDevice {
    base::Error ReadIO(uint16_t, std::span<uint8_t>) override { return {}; }
    base::Error ReadMMIO(uint64_t, std::span<uint8_t>) override { return {}; }
    base::Error WriteIO(uint16_t, std::span<const uint8_t>) override { return {}; }
    base::Error WriteMMIO(uint64_t, std::span<const uint8_t>) override { return {}; }
  } board;
  EXPECT_THAT(vm->EnableEmulation(&board).message(),
              HasSubstr("find procedure WHvEmulatorCreateEmulator in \""));
  // Without an emulator the close skips its step.
  EXPECT_FALSE(vm->Close());
  EXPECT_THAT(fake.takeCalls(),
              ElementsAre("WHvCancelRunVirtualProcessor", "WHvDeleteVirtualProcessor 0",
                          "WHvUnmapGpaRange 0 0x100000", "VirtualFree", "WHvDeletePartition"));
}

// Properties must be set before the partition is set up, and RAM is mapped before the processor is
// created. Asking for the local APIC adds one property call, 0x1005, between the processor count
// and the setup; the second VM shows the same sequence without it.
TEST_F(FakePlatformTest, NewVMOrder) {
  auto vm = newVM(platform, kDefaultMemorySize, true);
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  EXPECT_THAT(fake.takeCalls(),
              ElementsAre("WHvCreatePartition", "WHvSetPartitionProperty 0x1fff 1",
                          "WHvSetPartitionProperty 0x1005 1", "WHvSetupPartition",
                          "VirtualAlloc 0x20000000", "WHvMapGpaRange 0 0x20000000 0x7",
                          "WHvCreateVirtualProcessor 0 0"));
  EXPECT_EQ((*vm)->Memory().size(), kDefaultMemorySize);

  auto plain = newVM(platform, 1 << 20, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_THAT(fake.takeCalls(), ElementsAre("WHvCreatePartition", "WHvSetPartitionProperty 0x1fff 1",
                                            "WHvSetupPartition", "VirtualAlloc 0x100000",
                                            "WHvMapGpaRange 0 0x100000 0x7",
                                            "WHvCreateVirtualProcessor 0 0"));
}

// A failed step leaves nothing behind: the close releases exactly what exists.
TEST_F(FakePlatformTest, NewVMFailureReleasesWhatWasMade) {
  // Each row lists the calls expected after the failing one. A failed map is still followed by an
  // unmap of the whole range, while a processor that could not be created is neither cancelled nor
  // deleted.
  const struct {
    const char* fails;
    const char* want;
    std::vector<std::string> released;
  } cases[] = {
      {"WHvCreatePartition", "create partition: HRESULT 0x80004005: Unspecified error", {}},
      {"WHvSetPartitionProperty", "set processor count: HRESULT 0x80004005: Unspecified error",
       {"WHvDeletePartition"}},
      {"WHvSetupPartition", "setup partition: HRESULT 0x80004005: Unspecified error",
       {"WHvDeletePartition"}},
      {"VirtualAlloc", "allocate guest memory: cannot allocate memory", {"WHvDeletePartition"}},
      {"WHvMapGpaRange", "map guest memory: HRESULT 0x80004005: Unspecified error",
       {"WHvUnmapGpaRange 0 0x100000", "VirtualFree", "WHvDeletePartition"}},
      {"WHvCreateVirtualProcessor",
       "create virtual processor: HRESULT 0x80004005: Unspecified error",
       {"WHvUnmapGpaRange 0 0x100000", "VirtualFree", "WHvDeletePartition"}},
  };
  for (const auto& c : cases) {
    fake.reset();
    // The allocation reports a system error rather than an HRESULT, so the fake has a separate
    // switch for it.
    if (std::string(c.fails) == "VirtualAlloc") {
      fake.allocFails = true;
    } else {
      fake.fail(c.fails, kErrFail);
    }
    auto vm = newVM(platform, 1 << 20, false);
    ASSERT_FALSE(vm.ok()) << c.fails;
    EXPECT_EQ(vm.error().message(), c.want);
    std::vector<std::string> calls = fake.takeCalls();
    // Finds the failing call by prefix, because logged calls carry arguments after the name. For
    // WHvMapGpaRange the index is 4, after create, property, setup and allocation, and the three
    // calls behind it are the release.
    size_t failedAt = 0;
    while (failedAt < calls.size() && calls[failedAt].rfind(c.fails, 0) != 0) failedAt++;
    // Must stop the test here if the call was not found, since the range below would otherwise
    // start past the end of the log.
    ASSERT_LT(failedAt, calls.size()) << c.fails;
    EXPECT_EQ(std::vector<std::string>(calls.begin() + failedAt + 1, calls.end()), c.released)
        << c.fails;
  }
}

TEST_F(FakePlatformTest, CloseOrderAndIdempotence) {
  auto vm = makeVM();
  struct : platformDevice {
    base::Error ReadIO(uint16_t, std::span<uint8_t>) override { return {}; }
    base::Error ReadMMIO(uint64_t, std::span<uint8_t>) override { return {}; }
    base::Error WriteIO(uint16_t, std::span<const uint8_t>) override { return {}; }
    base::Error WriteMMIO(uint64_t, std::span<const uint8_t>) override { return {}; }
  } board;
  ASSERT_FALSE(vm->EnableEmulation(&board));
  // Drops the emulator's creation from the log, leaving the close alone to be compared.
  fake.takeCalls();
  EXPECT_FALSE(vm->Close());
  // The emulator goes first and the partition last. In between, the processor is cancelled before
  // it is deleted, and RAM is unmapped from the guest before its host pages are freed.
  EXPECT_THAT(fake.takeCalls(),
              ElementsAre("WHvEmulatorDestroyEmulator", "WHvCancelRunVirtualProcessor",
                          "WHvDeleteVirtualProcessor 0", "WHvUnmapGpaRange 0 0x100000",
                          "VirtualFree", "WHvDeletePartition"));
  // After the close, memory access must end in an error or an empty span instead of reaching freed
  // pages.
  EXPECT_TRUE(vm->Memory().empty());
  EXPECT_EQ(vm->ReadIPA(0, 1).error().message(), "guest memory is not mapped");
  EXPECT_EQ(vm->WriteIPA(0, std::vector<uint8_t>{1}).message(), "guest memory is not mapped");

  EXPECT_FALSE(vm->Close());
  vm.reset();  // the destructor closes too
  EXPECT_TRUE(fake.takeCalls().empty());
}

TEST_F(FakePlatformTest, CloseGoesOnAfterFailuresAndReturnsTheFirst) {
  auto vm = makeVM();
  // Three of the five steps fail, yet all five are still made. The processor's deletion comes
  // first in the order, so its error is the one returned, and as a bare HRESULT without a step
  // name.
  fake.fail("WHvDeleteVirtualProcessor", 0x80370307);
  fake.fail("WHvDeletePartition", kErrFail);
  fake.freeFails = true;
  base::Error err = vm->Close();
  EXPECT_EQ(err.message(), "HRESULT 0x80370307: winapi error #-2143878393");
  EXPECT_THAT(fake.takeCalls(),
              ElementsAre("WHvCancelRunVirtualProcessor", "WHvDeleteVirtualProcessor 0",
                          "WHvUnmapGpaRange 0 0x100000", "VirtualFree", "WHvDeletePartition"));
  // The failed steps are not tried again: a second close reports success and calls nothing.
  EXPECT_FALSE(vm->Close());
  EXPECT_TRUE(fake.takeCalls().empty());
}

TEST_F(FakePlatformTest, FailedReleaseReportsTheSystemError) {
  auto vm = makeVM();
  fake.freeFails = true;
  // With the free as the only failure its error becomes the result, and it carries the system's
  // own text rather than an HRESULT.
  EXPECT_EQ(vm->Close().message(), "bad address");
}

TEST_F(FakePlatformTest, GuestMemoryRanges) {
  auto vm = makeVM();
  const uint64_t size = 1 << 20;
  // The end of RAM is a valid address for an empty read, but one byte further is not, even with
  // size 0. A read of 2 at 0xfffff would end at 0x100001, beyond 0x100000, and is refused whole.
  auto empty = vm->ReadIPA(size, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(vm->ReadIPA(size - 1, 2).error().message(),
            "read ipa 0xfffff size 2 out of range 0x100000");
  EXPECT_EQ(vm->ReadIPA(size + 1, 0).error().message(),
            "read ipa 0x100001 size 0 out of range 0x100000");
  EXPECT_EQ(vm->WriteIPA(size - 2, std::vector<uint8_t>{1, 2, 3}).message(),
            "write ipa 0xffffe size 3 out of range 0x100000");

  // The last three bytes are still in range: the write starts at 0xffffd and ends exactly at
  // 0x100000, so the 8 lands at 0xffffe.
  ASSERT_FALSE(vm->WriteIPA(size - 3, std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(vm->Memory()[size - 2], 8);
  auto back = vm->ReadIPA(size - 3, 3);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<uint8_t>{7, 8, 9}));
  // A copy: later writes do not show through.
  vm->Memory()[size - 3] = 0;
  EXPECT_EQ((*back)[0], 7);
}

TEST_F(FakePlatformTest, PageTables) {
  auto vm = makeVM(kDefaultMemorySize);
  std::span<uint8_t> mem = vm->Memory();
  // Seven pages of garbage, 0x20000 up to 0x27000, make any entry that the setup fails to clear
  // show up below.
  std::memset(mem.data() + 0x20000, 0xAA, 0x7000);
  ASSERT_FALSE(vm->setupPageTables(0x20000, 4));
  // The top table's first entry is the next page's address, 0x21000, plus the low bits 7: present,
  // writable and user. The remaining entries must be zero.
  EXPECT_EQ(le64(mem, 0x20000), 0x21007u);
  EXPECT_EQ(le64(mem, 0x20008), 0u);
  // One entry per GiB, each pointing at its own directory page; for g = 3 that is 0x25007. The
  // fifth entry, at offset 0x20, stays zero because the count is 4.
  for (uint64_t g = 0; g < 4; g++) EXPECT_EQ(le64(mem, 0x21000 + g * 8), 0x22007 + g * 0x1000);
  EXPECT_EQ(le64(mem, 0x21020), 0u);
  // Bit 7 added to 7 gives 0x87, which marks a 2 MiB page, so the walk ends here. Neighbouring
  // entries differ by 0x200000, and the second directory starts at 1 GiB.
  EXPECT_EQ(le64(mem, 0x22000), 0x87u);
  EXPECT_EQ(le64(mem, 0x22008), 0x200087u);
  EXPECT_EQ(le64(mem, 0x23000), 0x40000087u);
  // Entry 511 of the fourth directory: 3 GiB plus 511 times 2 MiB is 0xFFE00000, the last page
  // below 4 GiB. The tables map well beyond the 512 MiB of RAM.
  EXPECT_EQ(le64(mem, 0x25FF8), 0xFFE00087u);
  // The whole area up to the end of the check is cleared.
  EXPECT_EQ(le64(mem, 0x26FF8), 0u);
}

TEST_F(FakePlatformTest, SetLongMode) {
  // 128 KiB is 0x20000 bytes, but tables at 0x20000 need seven pages and so end at 0x27000. The
  // size is checked before any register is read, hence the empty log.
  auto small = makeVM(128 << 10);
  EXPECT_EQ(small->SetLongMode(0x100200, 0x90000, 0x8F000, 0x20000).message(),
            "paging structures require 0x27000 bytes, memory size 0x20000");
  EXPECT_TRUE(fake.takeCalls().empty());

  auto vm = makeVM();
  // Values left in the registers beforehand show which ones are merged and which replaced. CR4
  // keeps 0x40 and gains 0x20 for physical address extension; EFER keeps 1 and gains 0x500, long
  // mode enabled and active; RFLAGS is replaced by 2. The high half of CR0, preset to 0xFF, must
  // come out zero.
  fake.registers[kRegisterCr0] = {0x10, 0xFF};
  fake.registers[kRegisterCr4] = {0x40, 0};
  fake.registers[kRegisterEfer] = {0x1, 0};
  fake.registers[kRegisterRflags] = {0x202, 0};
  ASSERT_FALSE(vm->SetLongMode(0x100200, 0x90000, 0x8F000, 0x20000));
  EXPECT_THAT(fake.takeCalls(), ElementsAre("WHvGetVirtualProcessorRegisters 14",
                                            "WHvSetVirtualProcessorRegisters 14"));
  auto reg = [&](registerName n) { return fake.registers[n]; };
  EXPECT_EQ(reg(kRegisterCr3).Low, 0x20000u);
  EXPECT_EQ(reg(kRegisterCr4).Low, 0x60u);
  EXPECT_EQ(reg(kRegisterCr0).Low, 0x80050033u | 0x10u);
  EXPECT_EQ(reg(kRegisterCr0).High, 0u);
  EXPECT_EQ(reg(kRegisterEfer).Low, 0x501u);
  EXPECT_EQ(reg(kRegisterRip).Low, 0x100200u);
  EXPECT_EQ(reg(kRegisterRsi).Low, 0x90000u);
  EXPECT_EQ(reg(kRegisterRsp).Low, 0x8F000u);
  EXPECT_EQ(reg(kRegisterRflags).Low, 2u);
  // Attributes 0xA09B describe a present code segment with the long bit set and the default-size
  // bit clear, the combination 64-bit code requires.
  auto cs = registerAs<x64SegmentRegister>(reg(kRegisterCs));
  EXPECT_EQ(cs.Base, 0u);
  EXPECT_EQ(cs.Limit, 0xFFFFFFFFu);
  EXPECT_EQ(cs.Selector, 0x10);
  EXPECT_EQ(cs.Attributes, 0xA09B);
  // The data segments share one descriptor, and their attributes 0xC093 mean present, writable
  // data.
  for (registerName n : {kRegisterDs, kRegisterEs, kRegisterFs, kRegisterGs, kRegisterSs}) {
    auto s = registerAs<x64SegmentRegister>(reg(n));
    EXPECT_EQ(s.Selector, 0x18);
    EXPECT_EQ(s.Attributes, 0xC093);
    EXPECT_EQ(s.Limit, 0xFFFFFFFFu);
  }
  EXPECT_EQ(le64(vm->Memory(), 0x20000), 0x21007u);

  // The read and the write of the registers fail in turn, and the prefix of the message tells
  // which. The second attempt gets past the read because its failure has been used up.
  fake.fail("WHvGetVirtualProcessorRegisters", kErrFail);
  EXPECT_EQ(vm->SetLongMode(0, 0, 0, 0x20000).message(),
            "get long-mode registers: HRESULT 0x80004005: Unspecified error");
  fake.fail("WHvSetVirtualProcessorRegisters", kErrFail);
  EXPECT_EQ(vm->SetLongMode(0, 0, 0, 0x20000).message(),
            "set long-mode registers: HRESULT 0x80004005: Unspecified error");
}

TEST_F(FakePlatformTest, RegisterAccessChecks) {
  auto vm = makeVM();
  const registerName names[] = {kRegisterRax, kRegisterRip};
  registerValue one[1];
  // Two names with room for one value are refused before the platform is called, which would
  // otherwise run past the array. Empty lists succeed, also without a call.
  EXPECT_EQ(vm->getVirtualProcessorRegisters(0, names, one).message(),
            "register values slice too small");
  EXPECT_EQ(vm->setVirtualProcessorRegisters(0, names, one).message(),
            "register values slice too small");
  EXPECT_FALSE(vm->getVirtualProcessorRegisters(0, {}, {}));
  EXPECT_FALSE(vm->setVirtualProcessorRegisters(0, {}, {}));
  EXPECT_TRUE(fake.takeCalls().empty());
}

TEST_F(FakePlatformTest, RegisterArraysInRecordsStayAligned) {
  // A value array after a smaller field, as a caller's record would hold it:
  // the platform reads it with aligned 16-byte moves.
  auto vm = makeVM();
  const registerName names[] = {kRegisterRax, kRegisterRbx};
  struct alignas(16) {
    uint64_t tag = 0;
    registerValue values[2] = {{1, 2}, {3, 4}};
  } held;
  ASSERT_FALSE(vm->setVirtualProcessorRegisters(0, names, held.values));
  // Cleared first, so that the values checked below can only have come back from the platform.
  held.values[0] = held.values[1] = {};
  ASSERT_FALSE(vm->getVirtualProcessorRegisters(0, names, held.values));
  EXPECT_EQ(held.values[1].Low, 3u);
  EXPECT_EQ(held.values[1].High, 4u);
}

TEST_F(FakePlatformTest, InterruptControl) {
  auto vm = makeVM();
  ASSERT_FALSE(vm->RequestInterrupt(0x30));
  ASSERT_FALSE(vm->RequestInterruptWithTrigger(0x31, true));
  ASSERT_EQ(fake.interrupts.size(), 2u);
  // A plain request is fixed, physical and edge-triggered, which together encode as a control word
  // of 0. Only the level-triggered one needs its fields read out separately.
  EXPECT_EQ(fake.interrupts[0].Control, 0u);
  EXPECT_EQ(fake.interrupts[0].Vector, 0x30u);
  EXPECT_EQ(fake.interrupts[0].Destination, 0u);
  EXPECT_EQ(interruptTriggerMode(fake.interrupts[1]), kInterruptTriggerLevel);
  EXPECT_EQ(interruptType(fake.interrupts[1]), kInterruptTypeFixed);
  EXPECT_EQ(interruptDestinationMode(fake.interrupts[1]), kInterruptDestinationPhysical);
  EXPECT_EQ(fake.interrupts[1].Vector, 0x31u);
  EXPECT_THAT(fake.takeCalls(), ElementsAre("WHvRequestInterrupt 16", "WHvRequestInterrupt 16"));
}

using RunTest = FakePlatformTest;

TEST_F(RunTest, ReplaysExit) {
  auto vm = makeVM();
  runVPExitContext scripted{};
  scripted.ExitReason = kExitX64IoPortAccess;
  scripted.VpContext.Rip = 0x1234;
  scripted.VpContext.Rflags = 0x202;
  scripted.Payload.IoPortAccess.Port = 0x3F8;
  // The fake hands out queued exits in place of running a guest. The run must copy reason, RIP and
  // RFLAGS into exit and leave the port details in the context.
  fake.exits.push_back(scripted);
  runVPExitContext ctx{};
  Exit exit;
  ASSERT_FALSE(vm->runWithCancel(base::Context::Background(), ctx, exit));
  EXPECT_EQ(exit.Reason, kExitX64IoPortAccess);
  EXPECT_EQ(exit.RIP, 0x1234u);
  EXPECT_EQ(exit.RFLAGS, 0x202u);
  EXPECT_EQ(ctx.Payload.IoPortAccess.Port, 0x3F8);
  // With a token that never ends, the run makes no cancel request.
  EXPECT_THAT(fake.takeCalls(), ElementsAre("WHvRunVirtualProcessor"));
}

TEST_F(RunTest, FailedRun) {
  auto vm = makeVM();
  fake.fail("WHvRunVirtualProcessor", kErrFail);
  runVPExitContext ctx{};
  Exit exit;
  EXPECT_EQ(vm->runWithCancel(base::Context::Background(), ctx, exit).message(),
            "run virtual processor: HRESULT 0x80004005: Unspecified error");

  // With the token ended the token's error wins.
  auto [token, cancel] = base::WithCancel(base::Context::Background());
  // The token has ended before the run, so the platform's failure is dropped and the bare token
  // error comes back, without the "run virtual processor" prefix.
  cancel();
  fake.fail("WHvRunVirtualProcessor", kErrFail);
  EXPECT_EQ(vm->runWithCancel(token, ctx, exit), base::ErrCanceled);
}

TEST_F(RunTest, CancelBeforeRun) {
  auto vm = makeVM();
  auto [token, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // An exit is waiting, yet the earlier cancel request wins.
  fake.exits.push_back(runVPExitContext{});
  runVPExitContext ctx{};
  Exit exit;
  EXPECT_EQ(vm->runWithCancel(token, ctx, exit), base::ErrCanceled);
  // The exit is filled in although an error is returned. The log below shows that the run is still
  // made after the cancel request, and that this run is what takes the request up.
  EXPECT_EQ(exit.Reason, kExitCanceled);
  EXPECT_THAT(fake.takeCalls(),
              ElementsAre("WHvCancelRunVirtualProcessor", "WHvRunVirtualProcessor"));
}

TEST_F(RunTest, CancelDuringRun) {
  auto vm = makeVM();
  auto [token, cancel] = base::WithCancel(base::Context::Background());
  // Waiting until the fake is inside the run ensures the cancel arrives during it and not before,
  // which would repeat the previous test. The cancel function is captured by copy.
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(fake.waitRunning(std::chrono::seconds(60)));
    cancel();
  });
  runVPExitContext ctx{};
  Exit exit;
  base::Error err = vm->runWithCancel(token, ctx, exit);
  // The thread must be joined before it goes out of scope, since destroying a joinable thread ends
  // the process.
  canceller.join();
  EXPECT_EQ(err, base::ErrCanceled);
  EXPECT_EQ(exit.Reason, kExitCanceled);
  EXPECT_THAT(fake.takeCalls(),
              ElementsAre("WHvRunVirtualProcessor", "WHvCancelRunVirtualProcessor"));
}

TEST_F(RunTest, DeadlineEndsRun) {
  auto vm = makeVM();
  // No exit is queued, so only the 20 ms timeout can end the run. The error must then name the
  // deadline and not a cancellation.
  auto [token, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  runVPExitContext ctx{};
  Exit exit;
  EXPECT_EQ(vm->runWithCancel(token, ctx, exit), base::ErrDeadlineExceeded);
  cancel();
}

TEST_F(RunTest, CanceledExitOfLiveTokenIsNoError) {
  auto vm = makeVM();
  runVPExitContext scripted{};
  // A run can be cancelled for reasons other than the token, such as a waiting external interrupt.
  // The caller then sees reason Canceled without an error and can simply run again.
  scripted.ExitReason = kExitCanceled;
  fake.exits.push_back(scripted);
  runVPExitContext ctx{};
  Exit exit;
  auto [token, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_FALSE(vm->runWithCancel(token, ctx, exit));
  EXPECT_EQ(exit.Reason, kExitCanceled);
  // A token that ends after the run leaves no request behind for the next run.
  cancel();
  EXPECT_THAT(fake.takeCalls(), ElementsAre("WHvRunVirtualProcessor"));
}

}  // namespace
}  // namespace whp
