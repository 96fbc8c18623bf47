#include "internal/hv/board/pit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/hv/board/bus_test_util.h"
#include "internal/hv/board/fake_clock_test.h"

namespace board {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The timer at the ports a PC has it.
class PITTest : public ::testing::Test {
 protected:
  PITTest() {
    EXPECT_FALSE(io.Insert(pit, kPITPorts, kPITWindow));
    EXPECT_FALSE(io.Insert(pit.portB(), kPortB, 1));
  }
  void out(uint16_t port, uint8_t v) { ASSERT_FALSE(portOut(io, port, v)); }
  uint8_t in(uint16_t port) {
    auto v = portIn(io, port);
    EXPECT_TRUE(v) << port;
    return v ? *v : 0;
  }

  fakeClock clock;
  std::atomic<int> ticks{0};
  bootPIT pit{clock, [this] { ticks++; }};
  deviceBus io;
};

TEST_F(PITTest, ChannelZeroPeriods) {
  // Mode 0, 2 and 3 and the BCD bit all tick alike.
  const struct {
    uint8_t mode, low, high;
    std::chrono::nanoseconds period;
  } cases[] = {
      {0x34, 0x9C, 0x2E, 10000150ns},  // 11932, the kernel's 100 Hz latch
      {0x36, 0xA9, 0x04, 999847ns},    // 1193, 1000 Hz
      {0x30, 0x00, 0x00, 54924563ns},  // 0 is 0xFFFF
      {0x35, 0xFF, 0xFF, 54924563ns},
      {0x34, 0x01, 0x00, kMinTickPeriod},  // clamped, not 838 ns
      {0x34, 0x54, 0x02, kMinTickPeriod},  // 596: 499,504 ns
      {0x34, 0x55, 0x02, 500342ns},        // 597: just above the clamp
  };
  std::vector<std::chrono::nanoseconds> want;
  for (const auto& c : cases) {
    out(0x43, c.mode);
    out(0x40, c.low);
    out(0x40, c.high);
    want.push_back(c.period);
  }
  EXPECT_EQ(clock.tickers, 1) << "one ticker, reset for each count";
  EXPECT_EQ(clock.periods, want);
}

TEST_F(PITTest, HalfWrittenCountsArmNothing) {
  out(0x43, 0x34);
  out(0x40, 0x9C);
  EXPECT_EQ(clock.tickers, 0);
  // A mode command throws the pending low byte away.
  out(0x43, 0x34);
  out(0x40, 0xE8);
  out(0x40, 0x03);
  EXPECT_THAT(clock.periods, ElementsAre(838095ns));  // 1000
  // Channels 1 and 2 never tick.
  out(0x43, 0xB0);
  out(0x42, 0x10);
  out(0x42, 0x00);
  EXPECT_EQ(clock.periods.size(), 1u);
}

TEST_F(PITTest, CountsReadBack) {
  out(0x43, 0x34);
  out(0x40, 0xE8);
  out(0x40, 0x03);
  EXPECT_EQ(in(0x40), 0xE8);
  EXPECT_EQ(in(0x40), 0x03);
  // 100 input ticks later: 900; the high byte comes from a fresh count.
  clock.advance(83810ns);
  EXPECT_EQ(in(0x40), 0x84);
  clock.advance(838ns * 256);
  EXPECT_EQ(in(0x40), 0x02) << "0x384 - 256 = 0x284";
  // The count wraps to the reload after it reaches 1.
  clock.advance(838096ns - 83810ns - 838ns * 256);
  EXPECT_EQ(in(0x40), 0xE8);
  // A mode command restarts the byte order.
  EXPECT_EQ(in(0x40), 0x03);
  EXPECT_EQ(in(0x40), 0xE8);
  out(0x43, 0x00);
  EXPECT_EQ(in(0x40), 0xE8);

  EXPECT_EQ(in(0x43), 0xFF);
  // Wider accesses read 0 and move no byte toggle; a two-byte mode command
  // discards no pending low byte.
  uint8_t two[2] = {0xEE, 0xEE};
  EXPECT_FALSE(pit.Read(0, two));
  EXPECT_EQ(two[0] | two[1], 0);
  EXPECT_EQ(in(0x40), 0x03) << "the high byte still comes next";
  out(0x40, 0x10);
  const uint8_t mode[2] = {0x34, 0x34};
  EXPECT_FALSE(pit.Write(3, mode));
  out(0x40, 0x10);
  EXPECT_EQ(clock.periods.back(), 3446247ns) << "count 0x1010";
  EXPECT_FALSE(io.Find(0x44, 1));
  EXPECT_FALSE(io.Find(0x60, 1));
}

TEST_F(PITTest, ChannelTwoGateAndOutput) {
  out(0x61, 0x01);
  out(0x43, 0xB0);
  out(0x42, 0x20);
  out(0x42, 0x00);  // 32: 26,819 ns
  EXPECT_EQ(in(0x61), 0x01);
  clock.advance(26818ns);
  EXPECT_EQ(in(0x61), 0x01);
  clock.advance(1ns);
  EXPECT_EQ(in(0x61), 0x21);
  out(0x61, 0x00);
  EXPECT_EQ(in(0x61), 0x00) << "no output with the gate off";
  // Raising the gate starts the period again; other bits read back.
  out(0x61, 0x03);
  EXPECT_EQ(in(0x61), 0x03);
  clock.advance(26819ns);
  EXPECT_EQ(in(0x61), 0x23);
}

TEST_F(PITTest, CalibrationLoop) {
  // The kernel's TSC calibration: gate on, speaker off, mode 0 on channel 2
  // with a 50 ms latch, then poll bit 5 of port 0x61.
  out(0x61, static_cast<uint8_t>((in(0x61) & ~0x02) | 0x01));
  out(0x43, 0xB0);
  const uint16_t latch = kPITFrequency / 20;
  out(0x42, static_cast<uint8_t>(latch));
  out(0x42, static_cast<uint8_t>(latch >> 8));
  int polls = 0;
  while ((in(0x61) & 0x20) == 0 && polls < 100000) {
    clock.advance(1us);
    polls++;
  }
  EXPECT_EQ(polls, 50000) << "50 ms of 1 us polls";
}

TEST_F(PITTest, CloseEndsTheTicks) {
  out(0x43, 0x34);
  out(0x40, 0x9C);
  out(0x40, 0x2E);
  clock.fire();
  EXPECT_EQ(ticks, 1);
  pit.Close();
  clock.fire();
  EXPECT_EQ(ticks, 1);
  // Programming after Close starts nothing; a second Close is harmless.
  out(0x40, 0x9C);
  out(0x40, 0x2E);
  EXPECT_EQ(clock.tickers, 1);
  pit.Close();
}

// The host ticker itself, on the real clock.
TEST(ThreadTickerTest, LateTicksAreDroppedAndStopWaits) {
  std::atomic<int> ticks{0};
  std::atomic<bool> inTick{false};
  const auto start = std::chrono::steady_clock::now();
  auto ticker = systemClock().newTicker(1ms, [&] {
    inTick = true;
    ticks++;
    std::this_thread::sleep_for(5ms);
    inTick = false;
  });
  const auto deadline = start + 60s;
  while (ticks < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ticker->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(inTick) << "Stop returned during a tick";
  const int seen = ticks;
  EXPECT_GE(seen, 5);
  // Each tick takes 5 ms: missed ones are not made up, however late the
  // ticker ran on a busy machine.
  EXPECT_LE(seen, took / 5ms + 1);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks, seen);
}

TEST(ThreadTickerTest, ResetChangesThePeriod) {
  std::atomic<int> ticks{0};
  auto ticker = systemClock().newTicker(std::chrono::hours(1), [&] { ticks++; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, 0);
  ticker->Reset(1ms);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ticks < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_GE(ticks, 5);
  ticker->Reset(std::chrono::hours(1));
  // A tick already under way when the period changed may still land.
  const int seen = ticks;
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(ticks, seen + 1);
}

}  // namespace
}  // namespace board
