#include "cmd/qzvm/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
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
  w.Create(20ms);
  for (int i = 0; i < 500 && expired == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(expired, 1);
  EXPECT_FALSE(w.Feed());
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(expired, 1);
  w.Create(20ms);
  for (int i = 0; i < 500 && expired == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(expired, 2);
}

TEST(WatchdogTest, FeedingMovesTheDeadline) {
  std::atomic<int> expired{0};
  watchdogController w([&] { ++expired; });
  w.Create(200ms);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(w.Feed());
  }
  EXPECT_EQ(expired, 0);
  w.Stop();
}

}  // namespace
}  // namespace qzvm
