#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "internal/base/format.h"
#include "internal/hv/whp/fakewhp/fixture.h"
#include "internal/hv/whp/vm.h"

namespace whp {
namespace {

using ::testing::ElementsAre;

// A board that logs each bus operation and answers reads with fill bytes.
struct RecordingBoard : platformDevice {
  std::vector<std::string> log;
  uint8_t fill = 0;
  base::Error err;

  static std::string hex(std::span<const uint8_t> data) { return base::Sprintf("% x", data); }

  base::Error ReadIO(uint16_t port, std::span<uint8_t> data) override {
    log.push_back(base::Sprintf("in %#x %d", port, data.size()));
    std::memset(data.data(), fill, data.size());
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
  return hr == kOK ? kEmulationSuccessful : failureBit;
}

class EmulatorTest : public whpfake::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    vm = makeVM(kRAM);
    ASSERT_FALSE(vm->EnableEmulation(&board));
    fake.takeCalls();
  }

  // One port request through the emulator; returns emulateIO's error.
  base::Error io(emulatorIOAccessInfo& request) {
    fake.emulate = [&](void* ctx, const emulatorCallbacks& cb, const runVPExitContext&) {
      return statusOf(cb.IOPortCallback(ctx, &request), kEmulationIOPortCallbackFailed);
    };
    return vm->emulateIO(runVPExitContext{});
  }

  base::Error memory(emulatorMemoryAccessInfo& request) {
    fake.emulate = [&](void* ctx, const emulatorCallbacks& cb, const runVPExitContext&) {
      return statusOf(cb.MemoryCallback(ctx, &request), kEmulationMemoryCallbackFailed);
    };
    return vm->emulateMMIO(runVPExitContext{});
  }

  static constexpr uint64_t kRAM = 1 << 20;
  RecordingBoard board;
  std::unique_ptr<VM> vm;
};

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
  emulatorIOAccessInfo in{kDirectionIn, 0xCFC, 2, 0xDEADBEEF};
  ASSERT_FALSE(io(in));
  EXPECT_EQ(in.Data, 0x0000FFFFu);

  emulatorIOAccessInfo out{kDirectionOut, 0x80, 4, 0x11223344};
  ASSERT_FALSE(io(out));
  emulatorIOAccessInfo three{kDirectionOut, 0x80, 3, 0x11223344};
  ASSERT_FALSE(io(three));
  EXPECT_THAT(board.log, ElementsAre("in 0xcfc 2", "out 0x80 44 33 22 11", "out 0x80 44 33 22"));
}

TEST_F(EmulatorTest, BadSizesFailWithTheCallbacksError) {
  for (uint16_t size : {0, 5}) {
    emulatorIOAccessInfo request{kDirectionIn, 0x60, size, 0};
    EXPECT_EQ(io(request).message(), base::Sprintf("unsupported IO size %d", size));
  }
  for (uint8_t size : {0, 9}) {
    emulatorMemoryAccessInfo request{0xD0000000, kDirectionIn, size, {}};
    EXPECT_EQ(memory(request).message(), base::Sprintf("unsupported MMIO size %d", size));
  }
  EXPECT_TRUE(board.log.empty());
  // The stored error is taken once: the next good request succeeds.
  emulatorIOAccessInfo good{kDirectionIn, 0x60, 1, 0};
  EXPECT_FALSE(io(good));
}

TEST_F(EmulatorTest, MemoryRequestsInAndOutOfRAM) {
  vm->Memory()[kRAM - 8] = 0x5A;
  emulatorMemoryAccessInfo tail{kRAM - 8, kDirectionIn, 8, {}};
  ASSERT_FALSE(memory(tail));
  EXPECT_EQ(tail.Data[0], 0x5A);

  emulatorMemoryAccessInfo toRAM{0x1000, kDirectionOut, 4, {1, 2, 3, 4}};
  ASSERT_FALSE(memory(toRAM));
  EXPECT_EQ(vm->Memory()[0x1003], 4);
  EXPECT_TRUE(board.log.empty());

  // Partly outside RAM: the board answers the whole access.
  emulatorMemoryAccessInfo straddle{kRAM - 4, kDirectionIn, 8, {9, 9, 9, 9, 9, 9, 9, 9}};
  ASSERT_FALSE(memory(straddle));
  EXPECT_EQ(std::vector<uint8_t>(straddle.Data, straddle.Data + 8), std::vector<uint8_t>(8, 0));

  emulatorMemoryAccessInfo device{0xD0004070, kDirectionOut, 2, {0xCD, 0xAB}};
  ASSERT_FALSE(memory(device));
  EXPECT_THAT(board.log, ElementsAre("read 0xffffc 8", "write 0xd0004070 cd ab"));
}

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
  for (const auto& c : cases) {
    fake.emulate = [&](void*, const emulatorCallbacks&, const runVPExitContext&) {
      return c.status;
    };
    EXPECT_EQ(vm->emulateIO(runVPExitContext{}).message(), c.want);
  }
  fake.emulate = [](void*, const emulatorCallbacks&, const runVPExitContext&) { return 0u; };
  EXPECT_EQ(vm->emulateMMIO(runVPExitContext{}).message(),
            "WHvEmulatorTryMmioEmulation status=0x0");

  fake.fail("WHvEmulatorTryMmioEmulation", 0x80070057);
  EXPECT_EQ(vm->emulateMMIO(runVPExitContext{}).message(),
            "HRESULT 0x80070057: The parameter is incorrect.");
}

TEST_F(EmulatorTest, RegisterAndTranslateCallbacks) {
  fake.registers[kRegisterRip] = {0x1000, 0};
  uint64_t translated = 0;
  uint32_t resultCode = 99;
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

  fake.fail("WHvGetVirtualProcessorRegisters", kErrFail);
  EXPECT_EQ(vm->emulateMMIO(runVPExitContext{}).message(), "HRESULT 0x80004005: Unspecified error");
  fake.fail("WHvTranslateGva", 0x80070057);
  EXPECT_EQ(vm->emulateMMIO(runVPExitContext{}).message(),
            "HRESULT 0x80070057: The parameter is incorrect.");
}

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

}  // namespace
}  // namespace whp
