// The board under a real guest on the KVM platform: a small freestanding
// guest programs the 8254, the I/O APIC and the 8259 pair, takes timer
// interrupts through KVM's local APIC, writes to the UART, and ends with a
// level-triggered line. It skips where /dev/kvm is absent; tests/nested/ci.sh
// runs it inside a VM that has KVM.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/hv/board/board.h"
#include "internal/hv/kvmwhp/guests.h"
#include "internal/hv/whp/vm.h"
#include "internal/serial/uart8250.h"


namespace board {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kRAM = 4 << 20;
constexpr uint64_t kLoad = 0x100000;

bool haveKVM() {
  struct stat st;
  return stat("/dev/kvm", &st) == 0;
}

// The console; raises line 5 on "W" and again on the first "L", while that
// interrupt is still in flight.
struct transcript : serial::Writer {
  std::mutex mu;
  std::string text;
  bootPlatform* board = nullptr;
  int levels = 0;
  base::Error Write(std::span<const uint8_t> data) override {
    bool raise = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      text.append(data.begin(), data.end());
      for (uint8_t b : data) {
        if (b == 'W' || (b == 'L' && ++levels == 1)) raise = true;
      }
    }
    return raise ? board->SetIRQ(5, true) : base::Error();
  }
};

// The number after "name=" in the board's summary.
uint64_t counter(const std::string& summary, const std::string& name) {
  const size_t at = summary.find(" " + name + "=");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(summary.substr(at + name.size() + 2));
}

// The count of line in the summary's "irq_lines=[l:n,...]".
uint64_t lineCount(const std::string& summary, int line) {
  const size_t open = summary.find("irq_lines=[");
  const size_t close = summary.find(']', open);
  const std::string list = "," + summary.substr(open + 11, close - open - 11);
  const size_t at = list.find("," + std::to_string(line) + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(list.substr(at + std::to_string(line).size() + 2));
}

TEST(BoardGuestTest, TimerThroughBothControllersAndALevelLine) {
  if (!haveKVM()) GTEST_SKIP() << "no /dev/kvm on this host";
  auto made = whp::newVM(kRAM, true);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::unique_ptr<whp::VM> vm = std::move(*made);
  const auto guest = guests::Board();
  std::memcpy(vm->Memory().data() + kLoad, guest.data(), guest.size());
  ASSERT_FALSE(vm->SetLongMode(kLoad, 0, 0x80000, 0x20000));

  transcript console;
  const auto begin = std::chrono::steady_clock::now();
  auto board = newBootPlatform(*vm, serial::NewUART8250(kCOM1Port, 0, &console));
  console.board = board.get();
  ASSERT_FALSE(vm->EnableEmulation(board.get()));

  auto [token, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::Error err;
  whp::Exit exit;
  for (int steps = 0; !err; steps++) {
    whp::runVPExitContext ctx{};
    if ((err = vm->runWithCancel(token, ctx, exit))) break;
    if (exit.Reason == whp::kExitMemoryAccess) {
      err = vm->emulateMMIO(ctx);
    } else if (exit.Reason == whp::kExitX64IoPortAccess) {
      err = vm->emulateIO(ctx);
    } else if (exit.Reason == whp::kExitX64ApicEoi) {
      board->HandleEOI(ctx.Payload.ApicEoi.InterruptVector);
    } else if (exit.Reason == whp::kExitX64Halt) {
      break;
    } else if (exit.Reason != whp::kExitCanceled && exit.Reason != whp::kExitX64InterruptWindow) {
      err = base::Errorf("unexpected exit %s at rip=%#x", whp::reasonText(exit.Reason), exit.RIP);
    }
  }
  cancel();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const std::string summary = board->Summary();
  ASSERT_FALSE(board->Close());
  std::string text;
  {
    std::lock_guard<std::mutex> lock(console.mu);
    text = console.text;
  }
  ASSERT_FALSE(err) << err.message() << "\nserial:\n" << text << "\n" << summary;

  EXPECT_EQ(text, "board\nAAAAA\nPPPPP\nWLL\ndone\n") << summary;
  // Line 5: one delivery, one assertion held while in flight and delivered
  // after the end of interrupt.
  EXPECT_EQ(lineCount(summary, 5), 2u) << summary;
  EXPECT_GE(lineCount(summary, 2), 5u) << summary;
  EXPECT_GE(lineCount(summary, 0), 5u) << summary;
  EXPECT_EQ(counter(summary, "irq_failed"), 0u) << summary;
  // Timer ticks over the run: never more than its length allows, nor far
  // fewer (the guest needs the first half second to reach its set-up here,
  // so whether the quiet period dropped any is left to the unit tests).
  const uint64_t ticks = counter(summary, "irq_attempts") - 2;
  EXPECT_LE(ticks, static_cast<uint64_t>(elapsed * 100) + 2) << summary << " in " << elapsed << "s";
  EXPECT_GE(ticks, static_cast<uint64_t>(elapsed * 100 / 4)) << summary << " in " << elapsed << "s";
  // The held level assertion, and at most the quiet period's ticks.
  EXPECT_GE(counter(summary, "irq_suppressed"), 1u) << summary;
  EXPECT_LE(counter(summary, "irq_suppressed"), 1u + 51) << summary;
  EXPECT_GE(elapsed, 0.5 + 0.09) << "the quiet period and ten ticks";
  EXPECT_FALSE(vm->Close());
}

}  // namespace
}  // namespace board
