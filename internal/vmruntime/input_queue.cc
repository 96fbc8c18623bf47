/*
 * A blocking queue on one mutex and one condition variable, shared by pushers, poppers, Close and
 * ending contexts, so a change wakes every waiter and each checks its own condition again.
 */
#include "internal/vmruntime/input_queue.h"

#include <utility>

namespace vmruntime {

base::Context::Registration InputQueue::wakeAtEnd(const base::Context& ctx) {
  return ctx.OnDone([this] {
    // Without the lock, the notify could fall between a waiter's check and its sleep and be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

bool InputQueue::Push(const base::Context& ctx, client::ExecInput in) {
  auto wake = wakeAtEnd(ctx);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || ctx.Done() || capacity_ == 0 || items_.size() < capacity_; });
  if (closed_ || ctx.Done()) return false;
  items_.push_back(std::move(in));
  cv_.notify_all();
  return true;
}

std::optional<client::ExecInput> InputQueue::Pop(const base::Context& ctx) {
  auto wake = wakeAtEnd(ctx);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || ctx.Done() || !items_.empty(); });
  // Items left after Close still come out; an ended context leaves them queued.
  if (items_.empty() || ctx.Done()) return std::nullopt;
  client::ExecInput in = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();  // a bounded Push may wait for the room
  return in;
}

void InputQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace vmruntime
