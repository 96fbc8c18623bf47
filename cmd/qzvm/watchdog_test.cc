#include "cmd/qzvm/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace qzvm {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogTest, FeedOnlyWhileArmedAndPending) {
  std::atomic<int> expired{0};
  watchdogController w([&] { ++expired; });
  EXPECT_FALSE(w.Feed());
  w.Create(1h);
  EXPECT_TRUE(w.Feed());
  w.Stop();
  EXPECT_FALSE(w.Feed());
  w.Stop();
  w.Create(1h);
  EXPECT_TRUE(w.Feed());
  EXPECT_EQ(expired, 0);
}

TEST(WatchdogTest, ExpiresOncePerArming) {
  std::atomic<int> expired{0};
  watchdogController w([&] { ++expired; });
  const auto waitFor = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (expired < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  };
  w.Create(20ms);
  waitFor(1);
  EXPECT_EQ(expired, 1);
  EXPECT_FALSE(w.Feed());
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(expired, 1);
  w.Create(20ms);
  waitFor(2);
  EXPECT_EQ(expired, 2);
}

// Fed at gaps well inside its time-out, for longer than the time-out in all.
// A round in which this thread was held up past the time-out (a busy machine)
// proves nothing either way and is run again. A gap runs from before one call
// to after the next: whenever in them the controller took each, it was closer.
TEST(WatchdogTest, FeedingMovesTheDeadline) {
  constexpr auto kTimeout = 400ms;
  bool proven = false;
  for (int round = 0; round < 5 && !proven; ++round) {
    std::atomic<int> expired{0};
    watchdogController w([&] { ++expired; });
    auto before = std::chrono::steady_clock::now();
    w.Create(kTimeout);
    bool late = false, fed = true;
    const auto call = [&](const std::function<void()>& f) {
      const auto started = std::chrono::steady_clock::now();
      f();
      late = late || std::chrono::steady_clock::now() - before >= kTimeout;
      before = started;
    };
    for (int i = 0; i < 20 && fed; ++i) {
      std::this_thread::sleep_for(50ms);
      call([&] { fed = w.Feed(); });
    }
    call([&] { w.Stop(); });
    if (late) continue;
    EXPECT_TRUE(fed);
    EXPECT_EQ(expired, 0);
    proven = true;
  }
  EXPECT_TRUE(proven) << "every round was held up past the time-out";
}

}  // namespace
}  // namespace qzvm
