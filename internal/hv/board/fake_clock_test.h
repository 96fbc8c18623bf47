// A clock the tests step by hand, with one ticker that ticks only when told.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/hv/board/clock.h"

namespace board {

class fakeClock : public boardClock {
 public:
  std::chrono::nanoseconds now() override {
    std::lock_guard<std::mutex> lock(mu);
    return t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu);
    t += d;
  }

  std::unique_ptr<hostTicker> newTicker(std::chrono::nanoseconds period,
                                        std::function<void()> action) override {
    std::lock_guard<std::mutex> lock(mu);
    tickers++;
    periods.push_back(period);
    tick = std::move(action);
    stopped = false;
    return std::make_unique<ticker>(this);
  }

  // One tick, as the ticker's task would run it.
  void fire() {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopped || !tick) return;
      action = tick;
    }
    action();
  }

  std::mutex mu;
  std::chrono::nanoseconds t{std::chrono::hours(1)};
  int tickers = 0;
  bool stopped = false;
  // The period of every start and reset, in order.
  std::vector<std::chrono::nanoseconds> periods;
  std::function<void()> tick;

 private:
  struct ticker : hostTicker {
    explicit ticker(fakeClock* c) : clock(c) {}
    ~ticker() override { Stop(); }
    void Reset(std::chrono::nanoseconds period) override {
      std::lock_guard<std::mutex> lock(clock->mu);
      clock->periods.push_back(period);
    }
    void Stop() override {
      std::lock_guard<std::mutex> lock(clock->mu);
      clock->stopped = true;
    }
    fakeClock* clock;
  };
};

}  // namespace board
