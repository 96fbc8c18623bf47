// The client watchdog: once armed, it runs its expiry action (the daemon's
// shutdown) unless it is fed within its time-out.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/format.h"

namespace qzvm {

// A one-shot timer whose callback runs on the timer's own thread.
class oneShotTimer {
 public:
  explicit oneShotTimer(std::function<void()> fire);
  ~oneShotTimer();
  // Both report whether the timer was pending.
  bool Reset(base::Duration after);
  bool Stop();

 private:
  void loop();
  std::function<void()> fire_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::TimePoint> due_;
  bool quit_ = false;
  std::thread thread_;
};

class watchdogController {
 public:
  explicit watchdogController(std::function<void()> onExpired) : onExpired_(std::move(onExpired)) {}
  watchdogController(const watchdogController&) = delete;
  watchdogController& operator=(const watchdogController&) = delete;

  void Create(base::Duration timeout);
  // True when an armed, still pending watchdog was restarted.
  bool Feed();
  void Stop();

 private:
  void expire();

  std::mutex mu_;
  base::Duration timeout_{0};
  std::unique_ptr<oneShotTimer> timer_;
  bool active_ = false;
  std::function<void()> onExpired_;
};

}  // namespace qzvm
