#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace base {
namespace context_internal {

using Callback = std::function<void(const Error&)>;

void Unregister(State& s, uint64_t id, bool wait);

struct State {
  explicit State(std::optional<TimePoint> deadline) : deadline(deadline) {}
  // A child dropped without being cancelled must not stay in its parent's list.
  ~State() {
    if (parent && parent_link != 0) Unregister(*parent, parent_link, false);
  }

  const std::optional<TimePoint> deadline;

  std::mutex mu;
  // Signalled when the context ends and after each callback has run.
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;  // written once, before done is set
  // Held until this context ends, so that an ancestor's end still reaches it
  // when nobody else keeps the contexts in between.
  std::shared_ptr<State> parent;
  uint64_t parent_link = 0;  // id of our callback in parent
  bool timer_armed = false;
  uint64_t next_id = 1;
  std::map<uint64_t, Callback> callbacks;
  uint64_t running = 0;  // id of the callback being run, 0 for none
  std::thread::id runner;
};

void End(std::shared_ptr<State> s, const Error& err);

namespace {

// One thread ends every context whose deadline passes. It is detached and its
// queue is never destroyed, so it neither blocks exit nor outlives its state.
class Timer {
 public:
  static Timer& Get() {
    static Timer* timer = new Timer();
    return *timer;
  }

  void Add(const std::shared_ptr<State>& s) {
    std::lock_guard lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "start context timer thread: %s\n", e.what());
        std::abort();
      }
      started_ = true;
    }
    auto [it, inserted] = queue_.emplace(Key{*s->deadline, s.get()}, s);
    if (it == queue_.begin()) cv_.notify_one();
  }

  void Remove(State* s) {
    std::shared_ptr<State> drop;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = queue_.find(Key{*s->deadline, s});
    if (it == queue_.end()) return;
    drop = std::move(it->second);
    queue_.erase(it);
  }

 private:
  using Key = std::pair<TimePoint, State*>;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may go while we wait.
      TimePoint when = it->first.first;
      if (when > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<State> s = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      End(std::move(s), ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  // The queue holds its contexts so that a deadline fires even when only an
  // OnDone registration is left.
  std::map<Key, std::shared_ptr<State>> queue_;
};

TimePoint After(Duration d) {
  TimePoint now = std::chrono::steady_clock::now();
  if (d <= Duration::zero()) return now;
  if (d >= TimePoint::max() - now) return TimePoint::max();
  return now + std::chrono::duration_cast<TimePoint::duration>(d);
}

}  // namespace

void Unregister(State& s, uint64_t id, bool wait) {
  Callback callback;  // destroyed after the lock: it may hold contexts
  std::unique_lock lock(s.mu);
  auto it = s.callbacks.find(id);
  if (it != s.callbacks.end()) {
    callback = std::move(it->second);
    s.callbacks.erase(it);
    return;
  }
  if (!wait) return;
  s.cv.wait(lock, [&] { return s.running != id || s.runner == std::this_thread::get_id(); });
}

void End(std::shared_ptr<State> s, const Error& err) {
  std::shared_ptr<State> parent;
  uint64_t link;
  bool armed;
  {
    std::lock_guard lock(s->mu);
    if (s->done.load(std::memory_order_relaxed)) return;
    s->err = err;
    s->done.store(true, std::memory_order_release);
    parent = std::move(s->parent);
    link = std::exchange(s->parent_link, 0);
    armed = std::exchange(s->timer_armed, false);
    s->runner = std::this_thread::get_id();
  }
  s->cv.notify_all();
  if (armed) Timer::Get().Remove(s.get());
  if (parent) Unregister(*parent, link, false);

  // No callback is added once done is set, so the list only shrinks.
  std::unique_lock lock(s->mu);
  while (!s->callbacks.empty()) {
    auto node = s->callbacks.extract(s->callbacks.begin());
    s->running = node.key();
    lock.unlock();
    node.mapped()(err);
    node = {};
    lock.lock();
    s->running = 0;
    s->cv.notify_all();
  }
}

}  // namespace context_internal

using context_internal::State;

namespace {

std::shared_ptr<State> NewState(const std::shared_ptr<State>& parent,
                                std::optional<TimePoint> deadline) {
  std::optional<TimePoint> inherited = parent ? parent->deadline : std::nullopt;
  bool own_deadline = deadline && (!inherited || *deadline < *inherited);
  auto s = std::make_shared<State>(own_deadline ? deadline : inherited);
  Error parent_err;
  if (parent) {
    std::lock_guard lock(parent->mu);
    if (parent->done.load(std::memory_order_relaxed)) {
      parent_err = parent->err;
    } else {
      uint64_t id = parent->next_id++;
      parent->callbacks.emplace(id, [weak = std::weak_ptr<State>(s)](const Error& err) {
        if (auto child = weak.lock()) context_internal::End(std::move(child), err);
      });
      // Only that callback, which runs after parent->mu is taken again, can
      // reach s yet.
      s->parent = parent;
      s->parent_link = id;
    }
  }
  if (parent_err) {
    context_internal::End(s, parent_err);
  } else if (own_deadline) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      context_internal::End(s, ErrDeadlineExceeded);
    } else if (*deadline != TimePoint::max()) {
      std::lock_guard lock(s->mu);
      if (!s->done.load(std::memory_order_relaxed)) {
        s->timer_armed = true;
        context_internal::Timer::Get().Add(s);
      }
    }
  }
  return s;
}

}  // namespace

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::Stop() {
  if (auto s = state_.lock()) context_internal::Unregister(*s, id_, true);
  state_.reset();
  id_ = 0;
}

Error Context::Err() const {
  if (!state_ || !state_->done.load(std::memory_order_acquire)) return Error();
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

bool Context::Done() const { return state_ && state_->done.load(std::memory_order_acquire); }

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Duration timeout) const { return WaitUntil(context_internal::After(timeout)); }

bool Context::WaitUntil(TimePoint time) const {
  if (!state_) {
    std::this_thread::sleep_until(time);
    return false;
  }
  if (time == TimePoint::max()) {
    Wait();
    return true;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, time,
                               [&] { return state_->done.load(std::memory_order_relaxed); });
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  if (!state_) return Registration();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, [callback = std::move(callback)](const Error&) { callback(); });
      return Registration(state_, id);
    }
  }
  callback();
  return Registration();
}

void CancelFunc::operator()() const {
  if (state_) context_internal::End(state_, ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewState(parent.state_, std::nullopt);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto s = NewState(parent.state_, deadline);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, context_internal::After(timeout));
}

}  // namespace base
