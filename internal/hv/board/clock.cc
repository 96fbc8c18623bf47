/*
 * Runs each periodic action on a thread of its own, which sleeps on a condition variable until the
 * next deadline. Reset and Stop change the schedule under mu_ and wake the thread to look at it
 * afresh.
 */
#include "internal/hv/board/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace board {

namespace {

using steady = std::chrono::steady_clock;

class threadTicker final : public hostTicker {
 public:
  threadTicker(std::chrono::nanoseconds period, std::function<void()> tick)
      : tick_(std::move(tick)), period_(period), next_(steady::now() + period) {
    thread_ = std::thread([this] { run(); });
  }
  ~threadTicker() override { Stop(); }

  void Reset(std::chrono::nanoseconds period) override {
    std::lock_guard<std::mutex> lock(mu_);
    period_ = period;
    next_ = steady::now() + period;
    changed_.notify_all();
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      changed_.notify_all();
    }
    // mu_ is released by now, as the thread needs it to see stopped_. A second Stop waits here for
    // the first one's join, then finds nothing to join.
    std::lock_guard<std::mutex> lock(joinMu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait_until(lock, next_, [this] { return stopped_ || steady::now() >= next_; });
      if (stopped_) return;
      // Woken by a Reset that moved the next tick.
      if (steady::now() < next_) continue;
      // Counted from the deadline, so small delays do not add up: with a period of 10 ms, a tick
      // due at 100 and taken at 103 is followed by one at 110. Taken at 125, it is followed by one
      // at 135.
      next_ += period_;
      const auto now = steady::now();
      // A late task skips the ticks it missed.
      if (next_ <= now) next_ = now + period_;
      // Lets Reset and Stop take mu_ while the action runs.
      lock.unlock();
      tick_();
      lock.lock();
    }
  }

  const std::function<void()> tick_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::nanoseconds period_;
  steady::time_point next_;
  bool stopped_ = false;
  std::mutex joinMu_;
  std::thread thread_;
};

class steadyClock final : public boardClock {
 public:
  std::chrono::nanoseconds now() override { return steady::now().time_since_epoch(); }
  std::unique_ptr<hostTicker> newTicker(std::chrono::nanoseconds period,
                                        std::function<void()> tick) override {
    return std::make_unique<threadTicker>(period, std::move(tick));
  }
};

}  // namespace

boardClock& systemClock() {
  static steadyClock clock;
  return clock;
}

}  // namespace board
