/*
 * Tests the emulator bridge against a fake platform, whose emulate hook stands where the real
 * instruction emulator would run. A test installs a hook, calls emulateIO or emulateMMIO, and the
 * hook drives the VM's callbacks; results show up in the board's log, guest RAM, the fake's
 * registers and its list of platform calls. EmulatorTest sends single requests, while
 * GuestPagingTest adds page tables and a small string-instruction emulator that uses all five
 * callbacks together. The hook stays installed until replaced, so a test sets it before the
 * emulation call it is meant for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "internal/base/format.h"
#include "internal/hv/whp/fakewhp/fixture.h"
#include "internal/hv/whp/vm.h"

namespace whp {
namespace {

using ::testing::ElementsAre;

// A board that logs each bus operation and answers reads with fill bytes.
struct RecordingBoard : platformDevice {
  // One line per operation in call order, so tests can check both what reached the board and in
  // what sequence.
  std::vector<std::string> log;
  uint8_t fill = 0;
  std::string input;  // port reads take from here first
  // Returned by all four operations, after the log entry is made and any read data is filled in.
  base::Error err;

  static std::string hex(std::span<const uint8_t> data) { return base::Sprintf("% x", data); }

  // Takes input one byte at a time across calls: with "ABCD", four 1-byte reads return A, B, C and
  // D, and a fifth would return fill.
  base::Error ReadIO(uint16_t port, std::span<uint8_t> data) override {
    log.push_back(base::Sprintf("in %#x %d", port, data.size()));
    for (uint8_t& b : data) {
      b = input.empty() ? fill : static_cast<uint8_t>(input.front());
      if (!input.empty()) input.erase(0, 1);
    }
    return err;
  }
  base::Error ReadMMIO(uint64_t addr, std::span<uint8_t> data) override {
    log.push_back(base::Sprintf("read %#x %d", addr, data.size()));
    std::memset(data.data(), fill, data.size());
    return err;
  }
  base::Error WriteIO(uint16_t port, std::span<const uint8_t> data) override {
    log.push_back(base::Sprintf("out %#x %s", port, hex(data)));
    return err;
  }
  base::Error WriteMMIO(uint64_t addr, std::span<const uint8_t> data) override {
    log.push_back(base::Sprintf("write %#x %s", addr, hex(data)));
    return err;
  }
};

// Plays an emulator that makes one callback and reports its outcome in the
// status as the platform's emulator does.
uint32_t statusOf(hresult hr, uint32_t failureBit) {
  // The failure bit comes back without the success bit, so the status alone would already make the
  // emulation call fail.
  return hr == kOK ? kEmulationSuccessful : failureBit;
}

// A VM with 1 MiB of RAM and emulation enabled on a recording board, ready for one request at a
// time through io or memory.
class EmulatorTest : public whpfake::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    vm = makeVM(kRAM);
    ASSERT_FALSE(vm->EnableEmulation(&board));
    // Drops the calls made while setting up, so a test's expected list starts with its own.
    fake.takeCalls();
  }

  // One port request through the emulator; returns emulateIO's error.
  base::Error io(emulatorIOAccessInfo& request) {
    // The hook refers to the caller's request and outlives this call, so another emulation call
    // needs a hook of its own first.
    fake.emulate = [&](void* ctx, const emulatorCallbacks& cb, const runVPExitContext&) {
      return statusOf(cb.IOPortCallback(ctx, &request), kEmulationIOPortCallbackFailed);
    };
    return vm->emulateIO(runVPExitContext{});
  }

  // The memory counterpart of io: the request travels through emulateMMIO and the memory callback,
  // and any data read is left in request.
  base::Error memory(emulatorMemoryAccessInfo& request) {
    fake.emulate = [&](void* ctx, const emulatorCallbacks& cb, const runVPExitContext&) {
      return statusOf(cb.MemoryCallback(ctx, &request), kEmulationMemoryCallbackFailed);
    };
    return vm->emulateMMIO(runVPExitContext{});
  }

  // 0x100000 bytes, so the last valid guest-physical address is 0xFFFFF.
  static constexpr uint64_t kRAM = 1 << 20;
  // Declared before vm so that it is destroyed after it; the VM's emulator context holds a plain
  // pointer to this board.
  RecordingBoard board;
  std::unique_ptr<VM> vm;
};

// Enabling again with another board reports success without a platform call, and the write that
// follows still lands on the first board.
TEST_F(EmulatorTest, EnableChecksAndKeepsTheFirstBoard) {
  EXPECT_EQ(vm->EnableEmulation(nullptr).message(), "platform device is required");
  RecordingBoard other;
  EXPECT_FALSE(vm->EnableEmulation(&other));
  EXPECT_TRUE(fake.takeCalls().empty());

  emulatorIOAccessInfo out{kDirectionOut, 0x3F8, 1, 0x41};
  ASSERT_FALSE(io(out));
  EXPECT_THAT(board.log, ElementsAre("out 0x3f8 41"));
  EXPECT_TRUE(other.log.empty());
}

// The injected failure covers one create call. The VM then refuses both kinds of exit, and a
// second EnableEmulation succeeds, which gives two create entries. The 48 is the table's size:
// five 8-byte callback pointers and 8 bytes before them.
TEST_F(EmulatorTest, CallbackTableAndCreateFailure) {
  auto fresh = makeVM();
  fake.fail("WHvEmulatorCreateEmulator", kErrFail);
  EXPECT_EQ(fresh->EnableEmulation(&board).message(), "HRESULT 0x80004005: Unspecified error");
  EXPECT_EQ(fresh->emulateIO(runVPExitContext{}).message(), "emulator is not enabled");
  EXPECT_EQ(fresh->emulateMMIO(runVPExitContext{}).message(), "emulator is not enabled");
  ASSERT_FALSE(fresh->EnableEmulation(&board));
  EXPECT_THAT(fake.takeCalls(),
              ElementsAre("WHvEmulatorCreateEmulator 48", "WHvEmulatorCreateEmulator 48"));
}

TEST_F(EmulatorTest, PortRequests) {
  board.fill = 0xFF;
  // Data starts with all four bytes non-zero, so the check below shows that a 2-byte read clears
  // the upper half rather than keeping 0xDEAD.
  emulatorIOAccessInfo in{kDirectionIn, 0xCFC, 2, 0xDEADBEEF};
  ASSERT_FALSE(io(in));
  EXPECT_EQ(in.Data, 0x0000FFFFu);

  emulatorIOAccessInfo out{kDirectionOut, 0x80, 4, 0x11223344};
  ASSERT_FALSE(io(out));
  // A 3-byte write drops the top byte 0x11 and sends the other three, lowest first.
  emulatorIOAccessInfo three{kDirectionOut, 0x80, 3, 0x11223344};
  ASSERT_FALSE(io(three));
  EXPECT_THAT(board.log, ElementsAre("in 0xcfc 2", "out 0x80 44 33 22 11", "out 0x80 44 33 22"));
}

// Sizes just outside the ranges 1 to 4 and 1 to 8. The text compared is the callback's own, which
// shows that a stored error is returned ahead of the status.
TEST_F(EmulatorTest, BadSizesFailWithTheCallbacksError) {
  for (uint16_t size : {0, 5}) {
    emulatorIOAccessInfo request{kDirectionIn, 0x60, size, 0};
    EXPECT_EQ(io(request).message(), base::Sprintf("unsupported IO size %d", size));
  }
  for (uint8_t size : {0, 9}) {
    emulatorMemoryAccessInfo request{0xD0000000, kDirectionIn, size, {}};
    EXPECT_EQ(memory(request).message(), base::Sprintf("unsupported MMIO size %d", size));
  }
  // The size check comes before any device access, so a refused request leaves no trace on the
  // board.
  EXPECT_TRUE(board.log.empty());
  // The stored error is taken once: the next good request succeeds.
  emulatorIOAccessInfo good{kDirectionIn, 0x60, 1, 0};
  EXPECT_FALSE(io(good));
}

TEST_F(EmulatorTest, MemoryRequestsInAndOutOfRAM) {
  // The first of the last 8 bytes of RAM. The read below ends exactly at the RAM limit and still
  // counts as inside.
  vm->Memory()[kRAM - 8] = 0x5A;
  emulatorMemoryAccessInfo tail{kRAM - 8, kDirectionIn, 8, {}};
  ASSERT_FALSE(memory(tail));
  EXPECT_EQ(tail.Data[0], 0x5A);

  emulatorMemoryAccessInfo toRAM{0x1000, kDirectionOut, 4, {1, 2, 3, 4}};
  ASSERT_FALSE(memory(toRAM));
  // The fourth byte of the write at 0x1000, so all four arrived in order.
  EXPECT_EQ(vm->Memory()[0x1003], 4);
  EXPECT_TRUE(board.log.empty());

  // Partly outside RAM: the board answers the whole access.
  emulatorMemoryAccessInfo straddle{kRAM - 4, kDirectionIn, 8, {9, 9, 9, 9, 9, 9, 9, 9}};
  // Starts at 0xFFFFC with 4 bytes of RAM left for an 8-byte read, so the RAM copy is not taken.
  ASSERT_FALSE(memory(straddle));
  // The nines are all replaced by the board's fill of 0; none of the eight bytes came from RAM or
  // kept its old value.
  EXPECT_EQ(std::vector<uint8_t>(straddle.Data, straddle.Data + 8), std::vector<uint8_t>(8, 0));

  // Far above RAM, so it goes to the board with the bytes in the order they lie in Data.
  emulatorMemoryAccessInfo device{0xD0004070, kDirectionOut, 2, {0xCD, 0xAB}};
  ASSERT_FALSE(memory(device));
  EXPECT_THAT(board.log, ElementsAre("read 0xffffc 8", "write 0xd0004070 cd ab"));
}

// The hook also reports a callback failure bit, yet the caller sees the board's error itself. This
// is checked for a memory write and for a port read.
TEST_F(EmulatorTest, DeviceErrorReachesTheLoopUnchanged) {
  board.err = base::Error::New("descriptor 0x5000 outside guest memory");
  emulatorMemoryAccessInfo request{0xD0004050, kDirectionOut, 4, {}};
  base::Error err = memory(request);
  EXPECT_EQ(err, board.err);
  emulatorIOAccessInfo port{kDirectionIn, 0x3FD, 1, 0};
  EXPECT_EQ(io(port), board.err);
}

TEST_F(EmulatorTest, StatusAndPlatformFailures) {
  const struct {
    uint32_t status;
    const char* want;
  } cases[] = {
      {kEmulationSuccessful, ""},
      {0, "WHvEmulatorTryIoEmulation status=0x0"},
      {kEmulationSuccessful | kEmulationInternalFailure, "WHvEmulatorTryIoEmulation status=0x3"},
      {kEmulationSuccessful | kEmulationSetRegistersCallbackFailed,
       "WHvEmulatorTryIoEmulation status=0x81"},
      // Bit 5 is not a failure bit.
      {kEmulationSuccessful | (1u << 5), ""},
  };
  // These hooks make no callbacks, so nothing is stored and the status word alone decides. An
  // empty message stands for success.
  for (const auto& c : cases) {
    fake.emulate = [&](void*, const emulatorCallbacks&, const runVPExitContext&) {
      return c.status;
    };
    EXPECT_EQ(vm->emulateIO(runVPExitContext{}).message(), c.want);
  }
  fake.emulate = [](void*, const emulatorCallbacks&, const runVPExitContext&) { return 0u; };
  EXPECT_EQ(vm->emulateMMIO(runVPExitContext{}).message(),
            "WHvEmulatorTryMmioEmulation status=0x0");

  // Here the platform call itself fails, so the message describes its HRESULT and the status word
  // is not consulted.
  fake.fail("WHvEmulatorTryMmioEmulation", 0x80070057);
  EXPECT_EQ(vm->emulateMMIO(runVPExitContext{}).message(),
            "HRESULT 0x80070057: The parameter is incorrect.");
}

// Reads Rip, writes it back 2 higher and asks for one translation, checking that values pass
// through the callbacks both ways: 0x1000 becomes 0x1002, and 0x7000 translates to 0xC000.
TEST_F(EmulatorTest, RegisterAndTranslateCallbacks) {
  fake.registers[kRegisterRip] = {0x1000, 0};
  uint64_t translated = 0;
  // Starts at a value the translation does not return, so a callback that failed to write it would
  // show.
  uint32_t resultCode = 99;
  // A canned translation that adds 0x5000 and reports a violation for write checks. It returns kOK
  // even then, so the emulation succeeds and the violation is seen in resultCode alone.
  fake.translate = [](uint64_t gva, uint32_t flags, translateGVAResult* result, uint64_t* gpa) {
    *result = translateGVAResult{flags == kTranslateValidateWrite ? kTranslatePrivilegeViolation
                                                                   : kTranslateSuccess,
                                 0};
    *gpa = gva + 0x5000;
    return kOK;
  };
  fake.emulate = [&](void* ctx, const emulatorCallbacks& cb, const runVPExitContext&) {
    const registerName rip = kRegisterRip;
    registerValue value{};
    if (cb.GetVirtualProcessorRegisters(ctx, &rip, 1, &value) != kOK) {
      return kEmulationGetRegistersCallbackFailed;
    }
    value.Low += 2;
    if (cb.SetVirtualProcessorRegisters(ctx, &rip, 1, &value) != kOK) {
      return kEmulationSetRegistersCallbackFailed;
    }
    if (cb.TranslateGVAPage(ctx, 0x7000, kTranslateValidateWrite, &resultCode, &translated) !=
        kOK) {
      return kEmulationTranslateCallbackFailed;
    }
    return kEmulationSuccessful;
  };
  ASSERT_FALSE(vm->emulateMMIO(runVPExitContext{}));
  EXPECT_EQ(fake.registers[kRegisterRip].Low, 0x1002u);
  EXPECT_EQ(translated, 0xC000u);
  EXPECT_EQ(resultCode, kTranslatePrivilegeViolation);

  // The same hook runs again: first the register read fails, then, with that failure used up, the
  // hook gets as far as the translation, which fails in turn.
  fake.fail("WHvGetVirtualProcessorRegisters", kErrFail);
  EXPECT_EQ(vm->emulateMMIO(runVPExitContext{}).message(), "HRESULT 0x80004005: Unspecified error");
  fake.fail("WHvTranslateGva", 0x80070057);
  EXPECT_EQ(vm->emulateMMIO(runVPExitContext{}).message(),
            "HRESULT 0x80070057: The parameter is incorrect.");
}

// emulateIO passes the processor context and the port payload as separate pointers, so a field
// from each is followed through to the platform.
TEST_F(EmulatorTest, ExitContextReachesThePlatform) {
  runVPExitContext exit{};
  exit.VpContext.Rip = 0xABC;
  exit.Payload.IoPortAccess.Port = 0x61;
  uint64_t seenRip = 0;
  uint16_t seenPort = 0;
  fake.emulate = [&](void*, const emulatorCallbacks&, const runVPExitContext& got) {
    seenRip = got.VpContext.Rip;
    seenPort = got.Payload.IoPortAccess.Port;
    return kEmulationSuccessful;
  };
  ASSERT_FALSE(vm->emulateIO(exit));
  EXPECT_EQ(seenRip, 0xABCu);
  EXPECT_EQ(seenPort, 0x61);
}

// The instruction emulator as the platform documents it, for a byte-sized
// string port instruction (ins or outs, with or without rep): the registers
// through the get-registers callback, each byte's page through the
// translation callback, the byte through the memory and port callbacks, and
// the advanced registers through the set-registers callback.
uint32_t emulateStringIO(void* ctx, const emulatorCallbacks& cb, const runVPExitContext& exit) {
  const x64IOPortAccessContext& io = exit.Payload.IoPortAccess;
  // Bit 0 gives the direction and bit 5 the rep prefix, matching what stringExit sets.
  const bool out = io.AccessInfo & 1;
  const bool rep = io.AccessInfo & (1u << 5);
  // The order is relied on below, where regs is indexed by position: 0 is Rcx, 3 is Ds and 5 is
  // Rip.
  const registerName names[] = {kRegisterRcx, kRegisterRsi, kRegisterRdi,
                                kRegisterDs,  kRegisterEs,  kRegisterRip};
  registerValue regs[std::size(names)];
  if (cb.GetVirtualProcessorRegisters(ctx, names, std::size(names), regs) != kOK) {
    return kEmulationGetRegistersCallbackFailed;
  }
  // rcx and index are references into regs, so the changes made in the loop are what the final
  // set-registers call writes back.
  uint64_t& rcx = regs[0].Low;
  uint64_t& index = out ? regs[1].Low : regs[2].Low;
  const uint64_t base = registerAs<x64SegmentRegister>(out ? regs[3] : regs[4]).Base;
  // The count is copied before the loop because rcx itself changes inside it. With rep and rcx 0
  // no byte moves, but Rip still advances.
  for (uint64_t n = rep ? rcx : 1; n > 0; n--) {
    const uint64_t gva = base + index;
    uint32_t result = ~0u;
    uint64_t page = ~0ull;
    const uint32_t flags = out ? kTranslateValidateRead : kTranslateValidateWrite;
    if (cb.TranslateGVAPage(ctx, gva & ~0xFFFull, flags, &result, &page) != kOK) {
      return kEmulationTranslateCallbackFailed;
    }
    // A page fault arrives as a result code with kOK, so it needs its own check. Returning here
    // leaves the platform's registers as they were, as the set call is not reached.
    if (result != kTranslateSuccess) return kEmulationInternalFailure;
    // The page is translated from its base and the low 12 bits are added back: 0x40201FFA becomes
    // page 0x30000 and then 0x30FFA. For outs the memory side is a read, hence the reversed
    // directions.
    emulatorMemoryAccessInfo memory{page | (gva & 0xFFF), out ? kDirectionIn : kDirectionOut, 1,
                                    {}};
    emulatorIOAccessInfo port{out ? kDirectionOut : kDirectionIn, io.Port, 1, 0};
    // The source must be read before the destination is written, so outs asks memory first and ins
    // asks the port first.
    if (out) {
      if (cb.MemoryCallback(ctx, &memory) != kOK) return kEmulationMemoryCallbackFailed;
      port.Data = memory.Data[0];
      if (cb.IOPortCallback(ctx, &port) != kOK) return kEmulationIOPortCallbackFailed;
    } else {
      if (cb.IOPortCallback(ctx, &port) != kOK) return kEmulationIOPortCallbackFailed;
      memory.Data[0] = static_cast<uint8_t>(port.Data);
      if (cb.MemoryCallback(ctx, &memory) != kOK) return kEmulationMemoryCallbackFailed;
    }
    index++;
    if (rep) rcx--;
  }
  // The low four bits hold the instruction length: 2 moves Rip from 0x100000 to 0x100002.
  regs[5].Low += exit.VpContext.InstructionLengthCr8 & 0xF;
  // A single write after the last byte, so a failure in the loop changes no register even when
  // earlier bytes have already moved.
  if (cb.SetVirtualProcessorRegisters(ctx, names, std::size(names), regs) != kOK) {
    return kEmulationSetRegistersCallbackFailed;
  }
  return kEmulationSuccessful;
}

// A guest whose page tables map guest-virtual pages to scattered guest
// RAM, for the emulator's string accesses.
class GuestPagingTest : public EmulatorTest {
 protected:
  // The four table pages fill 0x10000 to 0x13FFF, clear of the RAM frames below, which begin at
  // 0x30000.
  static constexpr uint64_t kCr3 = 0x10000;
  // Under PML4 entry 0, directory-pointer entry 1, directory entry 1.
  static constexpr uint64_t kPages = 0x40201000;
  // kPages + i * 0x1000 for i = 0..4: two writable pages apart in RAM, a
  // read-only one, one not present, one in a device window.
  static constexpr uint64_t kFrames[] = {0x30000, 0x50000, 0x60000, 0, 0xD0004000};
  // Indexes into kFrames; page i is reached at kPages + i * 0x1000, so kReadOnly lies at
  // 0x40203000.
  static constexpr uint64_t kReadOnly = 2, kAbsent = 3, kDevice = 4;
  // Directory entry 2 of the same table: a 2 MiB page at guest-physical 0.
  static constexpr uint64_t kLargePage = 0x40400000;

  // The base setup must run first, since the tables are written into the RAM of the VM it makes.
  void SetUp() override {
    EmulatorTest::SetUp();
    auto entry = [&](uint64_t at, uint64_t value) {
      std::memcpy(vm->Memory().data() + at, &value, sizeof value);
    };
    // In this and the next two entries 7 sets the present, writable and user bits, so any refusal
    // comes from the last level. The chain runs 0x10000, 0x11008, 0x12008 and on to the table at
    // 0x13000.
    entry(kCr3, (kCr3 + 0x1000) | 7);
    entry(kCr3 + 0x1000 + 1 * 8, (kCr3 + 0x2000) | 7);
    entry(kCr3 + 0x2000 + 1 * 8, (kCr3 + 0x3000) | 7);
    // 0x87 is the same 7 plus the page-size bit 0x80, with frame address 0, which ends the walk at
    // this level.
    entry(kCr3 + 0x2000 + 2 * 8, 0x87);
    for (uint64_t i = 0; i < std::size(kFrames); i++) {
      // 5 leaves out the writable bit, and 0 leaves the page not present.
      const uint64_t flags = i == kAbsent ? 0 : i == kReadOnly ? 5 : 7;
      // kPages has table index 0x40201 & 0x1FF = 1, so the five entries go to 0x13008 through
      // 0x13028.
      entry(kCr3 + 0x3000 + (((kPages >> 12) & 0x1FF) + i) * 8, kFrames[i] | flags);
    }
    fake.registers[kRegisterCr3] = {kCr3, 0};
    fake.registers[kRegisterRip] = {0x100000, 0};
    // Both segments have base 0, so Rsi and Rdi hold guest-virtual addresses directly.
    fake.registers[kRegisterDs] = fake.registers[kRegisterEs] =
        registerFrom(x64SegmentRegister{0, 0xFFFFFFFF, 0x18, 0xC093});
    fake.emulate = emulateStringIO;
  }

  // The exit of a byte-sized string port instruction of two bytes.
  static runVPExitContext stringExit(bool out, uint16_t port) {
    runVPExitContext exit{};
    exit.ExitReason = kExitX64IoPortAccess;
    exit.VpContext.InstructionLengthCr8 = 2;
    exit.Payload.IoPortAccess.Port = port;
    // Gives 0x33 for outs and 0x32 for ins. The rep bit is set in both, so Rcx must hold the count
    // before the exit is emulated.
    exit.Payload.IoPortAccess.AccessInfo = (out ? 1 : 0) | 1u << 1 | 1u << 4 | 1u << 5;
    return exit;
  }

  uint64_t reg(registerName name) { return fake.registers[name].Low; }
  // Copies guest-physical bytes, bypassing the page tables, so a test can check where the data
  // really landed.
  std::string ram(uint64_t at, size_t size) {
    return std::string(reinterpret_cast<const char*>(vm->Memory().data() + at), size);
  }
};

// The read runs before the write and must return the old values, with both 64-bit halves intact;
// the write must then show in the fake's registers. Segment registers go through the same path to
// cover their packed layout.
TEST_F(GuestPagingTest, RegisterCallbacksReadAndWriteThePlatformsRegisters) {
  fake.registers[kRegisterRax] = {0x1122334455667788, 0x99AABBCCDDEEFF00};
  fake.registers[kRegisterCs] = registerFrom(x64SegmentRegister{0x1000, 0xFFFF, 0x10, 0xA09B});
  const registerName names[] = {kRegisterRax, kRegisterCs, kRegisterRip};
  registerValue read[std::size(names)]{};
  const registerValue write[] = {
      {7, 8}, registerFrom(x64SegmentRegister{0, 0xFFFFFFFF, 0x20, 0xC09B}), {0x100002, 0}};
  // Start as failures, so a callback that was not run cannot pass for a success.
  hresult got = kErrFail, set = kErrFail, none = kErrFail;
  fake.emulate = [&](void* ctx, const emulatorCallbacks& cb, const runVPExitContext&) {
    got = cb.GetVirtualProcessorRegisters(ctx, names, std::size(names), read);
    set = cb.SetVirtualProcessorRegisters(ctx, names, std::size(names), write);
    none = cb.GetVirtualProcessorRegisters(ctx, names, 0, read);
    return kEmulationSuccessful;
  };
  ASSERT_FALSE(vm->emulateMMIO(runVPExitContext{}));
  EXPECT_EQ(got, kOK);
  EXPECT_EQ(set, kOK);
  EXPECT_EQ(none, kOK);
  EXPECT_EQ(read[0].Low, 0x1122334455667788u);
  EXPECT_EQ(read[0].High, 0x99AABBCCDDEEFF00u);
  EXPECT_EQ(registerAs<x64SegmentRegister>(read[1]).Base, 0x1000u);
  EXPECT_EQ(registerAs<x64SegmentRegister>(read[1]).Attributes, 0xA09B);
  EXPECT_EQ(read[2].Low, 0x100000u);
  EXPECT_EQ(fake.registers[kRegisterRax].High, 8u);
  EXPECT_EQ(registerAs<x64SegmentRegister>(fake.registers[kRegisterCs]).Selector, 0x20);
  EXPECT_EQ(reg(kRegisterRip), 0x100002u);
  // An empty list reaches no platform procedure.
  EXPECT_THAT(fake.takeCalls(),
              ElementsAre("WHvEmulatorTryMmioEmulation", "WHvGetVirtualProcessorRegisters 3",
                          "WHvSetVirtualProcessorRegisters 3"));
}

// Runs one translation per row against the tables from SetUp. 0x80000000 falls under
// directory-pointer entry 2, which was not filled in, and 0x40423000 lies 0x23000 into the large
// page at physical 0.
TEST_F(GuestPagingTest, TranslationWalksTheGuestsPageTables) {
  constexpr uint32_t kUnset = 0xEEEE;
  const struct {
    uint64_t gva;
    uint32_t flags;
    uint32_t result;
    uint64_t gpa;
  } cases[] = {
      {kPages, kTranslateValidateRead, kTranslateSuccess, 0x30000},
      {kPages + 0x1000, kTranslateValidateWrite, kTranslateSuccess, 0x50000},
      {kPages + kReadOnly * 0x1000, kTranslateValidateRead, kTranslateSuccess, 0x60000},
      {kPages + kReadOnly * 0x1000, kTranslateValidateWrite, kTranslatePrivilegeViolation, kUnset},
      {kPages + kAbsent * 0x1000, kTranslateValidateRead, kTranslatePageNotPresent, kUnset},
      {kLargePage + 0x23000, kTranslateValidateWrite, kTranslateSuccess, 0x23000},
      {0x80000000, kTranslateValidateRead, kTranslatePageNotPresent, kUnset},
  };
  for (const auto& c : cases) {
    uint32_t result = kUnset;
    uint64_t gpa = kUnset;
    hresult hr = kErrFail;
    fake.emulate = [&](void* ctx, const emulatorCallbacks& cb, const runVPExitContext&) {
      hr = cb.TranslateGVAPage(ctx, c.gva, c.flags, &result, &gpa);
      return kEmulationSuccessful;
    };
    // Succeeds for the refused rows too, because a refusal is an answer and the callback still
    // returns kOK.
    ASSERT_FALSE(vm->emulateMMIO(runVPExitContext{}));
    EXPECT_EQ(hr, kOK) << std::hex << c.gva;
    EXPECT_EQ(result, c.result) << std::hex << c.gva;
    // The address is compared for successful rows alone; for the others kUnset in the table is
    // just a filler.
    if (c.result == kTranslateSuccess) {
      EXPECT_EQ(gpa, c.gpa) << std::hex << c.gva;
    }
    EXPECT_THAT(fake.takeCalls(), ElementsAre("WHvEmulatorTryMmioEmulation",
                                              base::Sprintf("WHvTranslateGva %#x", c.gva)));
  }
}

// Sends 12 bytes from guest-virtual 0x40201FFA. After six of them the address enters the next
// page, whose frame at 0x50000 does not follow 0x30000, so translating the first page alone would
// read the wrong bytes.
TEST_F(GuestPagingTest, RepOutsbReadsGuestMemoryAcrossPages) {
  const std::string text = "hello, world";
  // Six bytes at the end of one page, six at the start of the next.
  std::memcpy(vm->Memory().data() + 0x30FFA, text.data(), 6);
  std::memcpy(vm->Memory().data() + 0x50000, text.data() + 6, 6);
  fake.registers[kRegisterRcx] = {text.size(), 0};
  fake.registers[kRegisterRsi] = {kPages + 0xFFA, 0};
  fake.registers[kRegisterRdi] = {0x1234, 0};
  ASSERT_FALSE(vm->emulateIO(stringExit(true, 0xE9)));
  std::vector<std::string> want;
  for (char ch : text) {
    // One log line per character, as the instruction makes a separate 1-byte port write for each.
    want.push_back(base::Sprintf("out 0xe9 %02x", unsigned{static_cast<uint8_t>(ch)}));
  }
  // The bytes came from RAM directly, never from the board.
  EXPECT_EQ(board.log, want);
  EXPECT_EQ(reg(kRegisterRcx), 0u);
  EXPECT_EQ(reg(kRegisterRsi), kPages + 0xFFA + text.size());
  // outs does not use Rdi, but it is still read and written back with the others, so it must keep
  // its value.
  EXPECT_EQ(reg(kRegisterRdi), 0x1234u);
  EXPECT_EQ(reg(kRegisterRip), 0x100002u);
}

// The opposite direction: two bytes fill the end of frame 0x30000 and two the start of frame
// 0x50000, leaving Rdi 4 higher at kPages + 0x1002.
TEST_F(GuestPagingTest, RepInsbWritesGuestMemoryAcrossPages) {
  board.input = "ABCD";
  fake.registers[kRegisterRcx] = {4, 0};
  fake.registers[kRegisterRdi] = {kPages + 0xFFE, 0};
  fake.registers[kRegisterRsi] = {0x1234, 0};
  ASSERT_FALSE(vm->emulateIO(stringExit(false, 0x60)));
  EXPECT_THAT(board.log, ElementsAre("in 0x60 1", "in 0x60 1", "in 0x60 1", "in 0x60 1"));
  EXPECT_EQ(ram(0x30FFE, 2), "AB");
  EXPECT_EQ(ram(0x50000, 2), "CD");
  EXPECT_EQ(reg(kRegisterRcx), 0u);
  EXPECT_EQ(reg(kRegisterRdi), kPages + 0x1002);
  EXPECT_EQ(reg(kRegisterRsi), 0x1234u);
  EXPECT_EQ(reg(kRegisterRip), 0x100002u);
}

// Each row moves one byte and fails at a different step, and must return that step's error and
// leave RAM unchanged. In the read-only row the translation is refused before the port is read.
TEST_F(GuestPagingTest, FailedAccessEndsTheExitWithItsError) {
  const struct {
    const char* name;
    bool out;
    // An index into kFrames; 0 is an ordinary writable page.
    uint64_t page;
    const char* fails;  // the platform procedure that fails, if any
    const char* want;
  } cases[] = {
      // The source page lies in a device window: the board's own error.
      {"device", true, kDevice, nullptr, "device window refused"},
      // A write to a read-only page: the translation says so and the emulator
      // gives up without touching RAM.
      {"read-only", false, kReadOnly, nullptr, "WHvEmulatorTryIoEmulation status=0x2"},
      {"translate", true, 0, "WHvTranslateGva", "HRESULT 0x80070057: The parameter is incorrect."},
      {"get", true, 0, "WHvGetVirtualProcessorRegisters",
       "HRESULT 0x80070057: The parameter is incorrect."},
      {"set", true, 0, "WHvSetVirtualProcessorRegisters",
       "HRESULT 0x80070057: The parameter is incorrect."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board.log.clear();
    // Differs from the 'q' placed in RAM below, so a byte wrongly stored there would be noticed.
    board.input = "Z";
    board.err = c.page == kDevice ? base::Error::New("device window refused") : base::Error();
    const uint64_t start = kPages + c.page * 0x1000;
    fake.registers[kRegisterRcx] = {1, 0};
    // Both index registers get the address, so a row works for either direction.
    fake.registers[kRegisterRsi] = fake.registers[kRegisterRdi] = {start, 0};
    fake.registers[kRegisterRip] = {0x100000, 0};
    // The device frame lies outside RAM and cannot be indexed; 4 % 4 = 0 picks the frame at
    // 0x30000 instead, while 0 and 2 stay as they are.
    vm->Memory()[kFrames[c.page % kDevice]] = 'q';
    if (c.fails) fake.fail(c.fails, kErrInvalidArg);
    EXPECT_EQ(vm->emulateIO(stringExit(c.out, 0x60)).message(), c.want);
    EXPECT_EQ(vm->Memory()[kFrames[c.page % kDevice]], 'q');
    // Registers move only when the whole instruction was done.
    if (std::string(c.name) != "set") {
      // The set row is left out because there the failing step is the register write itself.
      EXPECT_EQ(reg(kRegisterRip), 0x100000u);
      EXPECT_EQ(reg(kRegisterRcx), 1u);
    }
  }
}

}  // namespace
}  // namespace whp
