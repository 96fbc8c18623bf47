// Monotonic time and periodic host timers for the board's devices. The board
// runs on the system's; tests hand in their own to step time and ticks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace board {

// Calls its tick action once per period on a task of its own. Ticks the task
// did not take in time are dropped, not delivered in a burst.
class hostTicker {
 public:
  // Stops.
  virtual ~hostTicker() = default;
  // From now on one tick per period, replacing the earlier period.
  virtual void Reset(std::chrono::nanoseconds period) = 0;
  // Ends the ticks for good; when it returns no tick action is running.
  virtual void Stop() = 0;
};

class boardClock {
 public:
  virtual ~boardClock() = default;
  // Monotonic; its origin is arbitrary.
  virtual std::chrono::nanoseconds now() = 0;
  // A ticker whose first tick comes one period from now. The tick action must
  // not stop or reset its own ticker.
  virtual std::unique_ptr<hostTicker> newTicker(std::chrono::nanoseconds period,
                                                std::function<void()> tick) = 0;
};

// The host's steady clock and thread-driven tickers.
boardClock& systemClock();

}  // namespace board
