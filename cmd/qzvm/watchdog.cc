/*
 * Runs an action once when feeding stops for longer than a timeout. A timer thread sleeps until
 * its due time, then calls expire(), which runs the action if the watchdog is still active. Feed
 * pushes the due time back; after expiry or Stop, only Create arms it again.
 */
#include "cmd/qzvm/watchdog.h"

namespace qzvm {

oneShotTimer::oneShotTimer(std::function<void()> fire)
    : fire_(std::move(fire)), thread_([this] { loop(); }) {}

oneShotTimer::~oneShotTimer() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

bool oneShotTimer::Reset(base::Duration after) {
  std::lock_guard lock(mu_);
  bool pending = due_.has_value();
  due_ = std::chrono::steady_clock::now() + after;
  cv_.notify_all();
  return pending;
}

bool oneShotTimer::Stop() {
  std::lock_guard lock(mu_);
  bool pending = due_.has_value();
  due_.reset();
  cv_.notify_all();
  return pending;
}

void oneShotTimer::loop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!due_) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < *due_) {
      cv_.wait_until(lock, *due_);
      // Back to the top, as Reset or Stop may have changed due_ during the wait.
      continue;
    }
    // Cleared before the call, so Stop now returns false and a Reset made during fire_ survives.
    due_.reset();
    lock.unlock();
    fire_();
    lock.lock();
  }
}

void watchdogController::Create(base::Duration timeout) {
  std::lock_guard lock(mu_);
  timeout_ = timeout;
  active_ = true;
  if (!timer_) timer_ = std::make_unique<oneShotTimer>([this] { expire(); });
  (void)timer_->Reset(timeout);  // whatever it was doing, it now fires after timeout
}

bool watchdogController::Feed() {
  std::lock_guard lock(mu_);
  if (!active_ || !timer_) return false;
  // False here means the timer has already begun firing, too late to feed.
  if (!timer_->Stop()) return false;
  (void)timer_->Reset(timeout_);  // it was stopped just above
  return true;
}

void watchdogController::Stop() {
  std::lock_guard lock(mu_);
  active_ = false;
  if (timer_) (void)timer_->Stop();  // pending or not, it is stopped now
}

void watchdogController::expire() {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    active_ = false;
    action = onExpired_;
  }
  if (action) action();
}

}  // namespace qzvm
