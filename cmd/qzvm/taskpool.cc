#include "cmd/qzvm/taskpool.h"

#include <chrono>
#include <thread>

namespace qzvm {

bool taskPool::post(std::function<void()> job) {
  std::unique_lock lock(st_->mu);
  if (st_->stopping) return false;
  if (!st_->idle.empty()) {
    std::shared_ptr<worker> w = std::move(st_->idle.back());
    st_->idle.pop_back();
    w->job = std::move(job);
    lock.unlock();
    // Woken outside the lock, the task need not wait for it.
    w->cv.notify_one();
    return true;
  }
  if (st_->threads >= st_->max) {
    st_->waiting.push_back(std::move(job));
    return true;
  }
  ++st_->threads;
  lock.unlock();
  std::thread([st = st_, job = std::move(job)]() mutable { work(st, std::move(job)); }).detach();
  return true;
}

void taskPool::work(const std::shared_ptr<state>& st, std::function<void()> first) {
  auto self = std::make_shared<worker>();
  std::function<void()> job = std::move(first);
  std::unique_lock lock(st->mu, std::defer_lock);
  for (;;) {
    job();
    job = nullptr;  // its captures go before the count says this task is done
    lock.lock();
    if (!st->waiting.empty()) {
      job = std::move(st->waiting.front());
      st->waiting.pop_front();
      lock.unlock();
      continue;
    }
    if (st->stopping) break;
    st->idle.push_back(self);
    bool woken = self->cv.wait_for(lock, std::chrono::seconds(10), [&] { return self->job || st->stopping; });
    if (!woken || !self->job) {
      std::erase(st->idle, self);  // idle for long, or the server is going
      break;
    }
    job = std::move(self->job);
    self->job = nullptr;
    lock.unlock();
  }
  --st->threads;
  st->done.notify_all();
}

}  // namespace qzvm
