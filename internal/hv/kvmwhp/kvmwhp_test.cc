// Real guests on the KVM platform, through the bindings as the VM platform
// uses them. Where /dev/kvm is absent only the support probe's answer is
// checked; tests/nested/ci.sh runs the rest inside a VM that has KVM.
#include <linux/kvm.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/hv/kvmwhp/guests.h"
#include "internal/hv/whp/vm.h"

namespace {

using namespace whp;
using ::testing::ElementsAre;

constexpr uint64_t kRAM = 4 << 20;
constexpr uint64_t kLoad = 0x100000;
constexpr uint64_t kStack = 0x80000;
constexpr uint64_t kPaging = 0x20000;

bool haveKVM() {
  struct stat st;
  return stat("/dev/kvm", &st) == 0;
}

// A board that records the guest's port and device accesses.
struct Board : platformDevice {
  std::mutex mu;
  std::vector<std::string> log;
  std::string console;  // bytes written to port 0xE9
  std::function<void(char)> onConsole;

  base::Error ReadIO(uint16_t port, std::span<uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(base::Sprintf("in %#x %d", port, data.size()));
    std::memset(data.data(), 0x5A, data.size());
    return {};
  }
  base::Error ReadMMIO(uint64_t addr, std::span<uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(base::Sprintf("read %#x %d", addr, data.size()));
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(0x88 - 0x11 * i);
    return {};
  }
  base::Error WriteIO(uint16_t port, std::span<const uint8_t> data) override {
    std::function<void(char)> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      log.push_back(base::Sprintf("out %#x % x", port, data));
      if (port == 0xE9 && data.size() == 1) {
        console.push_back(static_cast<char>(data[0]));
        hook = onConsole;
      }
    }
    if (hook) hook(static_cast<char>(data[0]));
    return {};
  }
  base::Error WriteMMIO(uint64_t addr, std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(base::Sprintf("write %#x % x", addr, data));
    return {};
  }
};

class KVMGuestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveKVM()) GTEST_SKIP() << "no /dev/kvm on this host";
    auto made = newVM(kRAM, true);
    ASSERT_TRUE(made.ok()) << made.error().message();
    vm = std::move(*made);
    ASSERT_FALSE(vm->EnableEmulation(&board));
  }

  void loadLongMode(std::span<const uint8_t> code) {
    std::memcpy(vm->Memory().data() + kLoad, code.data(), code.size());
    ASSERT_FALSE(vm->SetLongMode(kLoad, 0, kStack, kPaging));
  }

  // The exit loop of the VM platform, until a halt, a cancel or another exit.
  base::Error runUntilStop(const base::Context& token, Exit& last) {
    for (int steps = 0; steps < 10000; steps++) {
      if (token.Done()) return token.Err();
      runVPExitContext ctx{};
      if (auto err = vm->runWithCancel(token, ctx, last)) return err;
      switch (last.Reason) {
        case kExitMemoryAccess:
          mmioInstructionBytes = ctx.Payload.MemoryAccess.InstructionByteCount;
          if (auto err = vm->emulateMMIO(ctx)) return err;
          break;
        case kExitX64IoPortAccess:
          if (auto err = vm->emulateIO(ctx)) return err;
          break;
        case kExitX64ApicEoi: {
          std::lock_guard<std::mutex> lock(board.mu);
          board.log.push_back(base::Sprintf("eoi %#x", ctx.Payload.ApicEoi.InterruptVector));
          board.console.push_back('|');
          break;
        }
        case kExitCanceled:
        case kExitX64InterruptWindow:
          break;
        default:
          return base::Error();
      }
    }
    return base::Error::New("too many exits");
  }

  base::Error runUntilStop(Exit& last) {
    auto [token, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::Error err = runUntilStop(token, last);
    cancel();
    return err;
  }

  Board board;
  std::unique_ptr<VM> vm;
  uint8_t mmioInstructionBytes = 0;
};

TEST(KVMSupport, AnswersForThisHost) {
  base::Error err = Supports();
  if (haveKVM()) {
    EXPECT_FALSE(err) << err.message();
  } else {
    EXPECT_EQ(err.message(),
              "whp unavailable: query hypervisor presence: HRESULT 0xa1000002: open /dev/kvm: no "
              "such file or directory");
    auto vm = newVM(kRAM, true);
    ASSERT_FALSE(vm.ok());
    EXPECT_EQ(vm.error().message(),
              "create partition: HRESULT 0xa1000002: open /dev/kvm: no such file or directory");
  }
}

TEST_F(KVMGuestTest, PortOutputAndHalt) {
  loadLongMode(guests::Port());
  Exit last;
  ASSERT_FALSE(runUntilStop(last));
  EXPECT_EQ(last.Reason, kExitX64Halt) << reasonText(last.Reason);
  EXPECT_THAT(board.log, ElementsAre("out 0xe9 68", "out 0xe9 69", "out 0xe9 61", "out 0xe9 62",
                                     "out 0xe9 63", "in 0x60 1", "out 0xe9 5a",
                                     "out 0xe9 44 33 22 11"));
}

TEST_F(KVMGuestTest, MMIOThroughTheEmulator) {
  loadLongMode(guests::MMIO());
  Exit last;
  ASSERT_FALSE(runUntilStop(last));
  EXPECT_EQ(last.Reason, kExitX64Halt) << reasonText(last.Reason);
  EXPECT_THAT(board.log, ElementsAre("write 0xd0000000 78 56 34 12", "write 0xd0000004 ab",
                                     "read 0xd0000008 8"));
  uint64_t stored;
  std::memcpy(&stored, vm->Memory().data() + 0x200000, 8);
  EXPECT_EQ(stored, 0x1122334455667788u);
  // The exit carries the instruction's bytes for the loop's diagnostics.
  EXPECT_GT(mmioInstructionBytes, 0);
}

TEST_F(KVMGuestTest, RealModeFromRegisters) {
  std::memcpy(vm->Memory().data() + 0x7C00, guests::RealMode().data(), guests::RealMode().size());
  const registerName names[] = {kRegisterCs, kRegisterRip};
  const registerValue values[] = {registerFrom(x64SegmentRegister{0, 0xFFFF, 0, 0x9B}),
                                  {0x7C00, 0}};
  ASSERT_FALSE(vm->setVirtualProcessorRegisters(0, names, values));
  Exit last;
  ASSERT_FALSE(runUntilStop(last));
  EXPECT_EQ(last.Reason, kExitX64Halt);
  EXPECT_THAT(board.log, ElementsAre("out 0xe9 42"));
}

TEST_F(KVMGuestTest, LongModeStateAndTranslation) {
  loadLongMode(guests::Spin());
  const registerName names[] = {kRegisterCr0, kRegisterCr3, kRegisterEfer, kRegisterCs,
                                kRegisterRip, kRegisterRflags};
  registerValue values[std::size(names)];
  ASSERT_FALSE(vm->getVirtualProcessorRegisters(0, names, values));
  EXPECT_EQ(values[0].Low & 0x80000001, 0x80000001u);
  EXPECT_EQ(values[1].Low, kPaging);
  EXPECT_EQ(values[2].Low & 0x500, 0x500u);
  auto cs = registerAs<x64SegmentRegister>(values[3]);
  EXPECT_EQ(cs.Selector, 0x10);
  EXPECT_EQ(cs.Attributes & 0xA09B, 0xA09B);
  EXPECT_EQ(values[4].Low, kLoad);
  EXPECT_EQ(values[5].Low, 2u);

  auto mapped = vm->translateGVA(0x12345678, kTranslateValidateRead);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  EXPECT_EQ(mapped->ResultCode, kTranslateSuccess);
  EXPECT_EQ(mapped->GPA, 0x12345678u);
  auto unmapped = vm->translateGVA(0x100000000, kTranslateValidateRead);
  ASSERT_TRUE(unmapped.ok());
  EXPECT_EQ(unmapped->ResultCode, kTranslatePageNotPresent);
}

// What the Windows platform shows a guest: no leaves of the hypervisor's own
// (KVM's signature and its paravirtual clock among them), no virtualization
// or AMD core counters, yet the bit that says a hypervisor is there.
TEST_F(KVMGuestTest, GuestSeesNoHypervisorLeaves) {
  loadLongMode(guests::CPUID());
  Exit last;
  ASSERT_FALSE(runUntilStop(last));
  EXPECT_EQ(last.Reason, kExitX64Halt) << reasonText(last.Reason);
  uint32_t leaves[10];
  std::memcpy(leaves, vm->Memory().data() + 0x200000, sizeof leaves);
  EXPECT_THAT(std::span(leaves, 8), ::testing::Each(0u));
  EXPECT_EQ(leaves[8] & (1u << 31 | 1u << 5), 1u << 31) << std::hex << leaves[8];
  EXPECT_EQ(leaves[9] & (1u << 23 | 1u << 2), 0u) << std::hex << leaves[9];
}

// KVM's rate of a new processor's counter is the host's, in hertz.
TEST(KVMSupport, ProcessorClockFrequencyIsTheHostsCounter) {
  if (!haveKVM()) GTEST_SKIP() << "no /dev/kvm on this host";
  base::Result<uint64_t> hz = PlatformCounterFrequency(*Platform::System());
  ASSERT_TRUE(hz) << hz.error().message();
  const double measured = static_cast<double>(MeasuredCounterFrequency());
  EXPECT_NEAR(static_cast<double>(*hz), measured, measured * 0.02);
}

// Whether thread tid sleeps inside KVM_RUN, as the kernel reports it: with the
// in-kernel APIC, its processor is halted.
bool asleepInRun(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string fd, request;
  // A running thread reads "running".
  if (!(f >> number >> fd >> request)) return false;
  return number == SYS_ioctl && std::stoul(request, nullptr, 16) == KVM_RUN;
}

// Polls until done() holds; false when the hang detector's minute ran out.
bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One interrupt asked for once the guest has printed "R": from another thread
// once the processor is halted in the kernel, or at once from the port exit,
// while the guest still has interrupts disabled.
struct interruptCase {
  const char* name;
  std::function<base::Error(VM&)> request;
  bool whileHalted;
  const char* console;
};

class InterruptTest : public KVMGuestTest, public ::testing::WithParamInterface<interruptCase> {};

TEST_P(InterruptTest, ReachesTheGuest) {
  const interruptCase& c = GetParam();
  loadLongMode(guests::Interrupts());
  std::thread requester;
  std::atomic<bool> requested{false};
  std::atomic<bool> halted{false};
  board.onConsole = [&](char ch) {
    if (ch != 'R') return;
    if (!c.whileHalted) {
      requested = !c.request(*vm);
      return;
    }
    const pid_t runner = gettid();
    requester = std::thread([&, runner] {
      halted = waitUntil([&] { return asleepInRun(runner); });
      requested = !c.request(*vm);
    });
  };
  Exit last;
  base::Error err = runUntilStop(last);
  if (requester.joinable()) requester.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(requested);
  EXPECT_TRUE(halted || !c.whileHalted) << "the processor never slept in the kernel";
  EXPECT_EQ(last.Reason, kExitX64Halt) << reasonText(last.Reason);
  EXPECT_EQ(board.console, c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InterruptTest,
    ::testing::Values(
        // An edge-triggered interrupt ends without an exit.
        interruptCase{"FixedEdgeWhileHalted", [](VM& vm) { return vm.RequestInterrupt(0x30); }, true,
                      "RE"},
        // A level-triggered one ends with an EOI exit ("|").
        interruptCase{"FixedLevel",
                      [](VM& vm) { return vm.RequestInterruptWithTrigger(0x31, true); }, true,
                      "RL|D"},
        // The 8259's reaches the processor with nothing left in service at the
        // local APIC ("X"), also when it must wait for the interrupt window.
        interruptCase{"ExtIntWhileHalted", [](VM& vm) { return vm.RequestExtInt(0x32); }, true,
                      "RX"},
        interruptCase{"ExtIntBeforeSti", [](VM& vm) { return vm.RequestExtInt(0x32); }, false,
                      "RX"}),
    [](const auto& info) { return std::string(info.param.name); });

// The signal the platform kicks a processor's thread out of KVM_RUN with.
const int kKickSignal = SIGRTMIN + 4;
std::atomic<int> kicks{0};

TEST_F(KVMGuestTest, CancelSpinningGuest) {
  loadLongMode(guests::Spin());
  std::atomic_ref<uint64_t> spins(*reinterpret_cast<uint64_t*>(vm->Memory().data() + 0x200000));
  // The platform's handler does nothing; this one also counts.
  struct sigaction platform {}, counting {};
  ASSERT_EQ(sigaction(kKickSignal, nullptr, &platform), 0);
  counting = platform;
  counting.sa_handler = [](int) { kicks.fetch_add(1); };
  ASSERT_EQ(sigaction(kKickSignal, &counting, nullptr), 0);
  kicks = 0;
  auto [token, cancel] = base::WithCancel(base::Context::Background());
  bool resumed = false;
  std::thread canceller([&, cancel = cancel] {
    // Cancelled once a kick has found the guest running and it spun on.
    resumed = waitUntil([&] { return kicks.load() > 0; });
    const uint64_t atKick = spins.load();
    resumed = resumed && waitUntil([&] { return spins.load() != atKick; });
    cancel();
  });
  runVPExitContext ctx{};
  Exit exit;
  base::Error err;
  // Kicks that find the guest running resume it inside the run.
  err = vm->runWithCancel(token, ctx, exit);
  canceller.join();
  sigaction(kKickSignal, &platform, nullptr);
  EXPECT_TRUE(resumed) << "no kick, or the guest did not run on after one";
  EXPECT_EQ(err, base::ErrCanceled);
  EXPECT_EQ(exit.Reason, kExitCanceled);
  EXPECT_GE(exit.RIP, kLoad);

  // The cancel was used up: the next run spins until its own deadline.
  auto [deadline, stop] = base::WithTimeout(base::Context::Background(),
                                            std::chrono::milliseconds(200));
  EXPECT_EQ(vm->runWithCancel(deadline, ctx, exit), base::ErrDeadlineExceeded);
  stop();
}

TEST_F(KVMGuestTest, CancelBeforeRunIsKept) {
  loadLongMode(guests::Spin());
  auto [token, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  runVPExitContext ctx{};
  Exit exit;
  EXPECT_EQ(vm->runWithCancel(token, ctx, exit), base::ErrCanceled);
  EXPECT_EQ(exit.Reason, kExitCanceled);
}

TEST_F(KVMGuestTest, CloseAndReopen) {
  ASSERT_FALSE(vm->Close());
  EXPECT_FALSE(vm->Close());
  // Everything was released: a second VM of the same size comes up.
  auto again = newVM(kRAM, true);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE((*again)->Close());
}

}  // namespace
