// The HTTP server's pool of request tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qzvm {

// The handlers' tasks: a thread per request in progress, kept a while once
// idle so that a busy server reuses them, and never more than the bound. A
// job goes straight to the task that went idle last, which is woken alone.
// At the bound a job waits for the next task to finish: a connection reads
// its next request while the task of its last one is still returning, so a
// server with every connection busy briefly needs one task more than it has.
class taskPool {
 public:
  explicit taskPool(size_t max) : st_(std::make_shared<state>()) { st_->max = max; }
  ~taskPool() {
    std::unique_lock lock(st_->mu);
    st_->stopping = true;
    for (const auto& w : st_->idle) w->cv.notify_one();
    st_->done.wait(lock, [&] { return st_->threads == 0; });
  }
  taskPool(const taskPool&) = delete;
  taskPool& operator=(const taskPool&) = delete;

  // false once the pool is stopping.
  bool post(std::function<void()> job);

 private:
  struct worker {
    std::condition_variable cv;
    std::function<void()> job;  // guarded by state::mu
  };
  struct state {
    std::mutex mu;
    std::condition_variable done;
    std::vector<std::shared_ptr<worker>> idle;  // the last one idle at the back
    std::deque<std::function<void()>> waiting;  // for a task, in order
    size_t max = 0, threads = 0;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<state>& st, std::function<void()> first);
  std::shared_ptr<state> st_;
};


}  // namespace qzvm
