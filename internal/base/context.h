// Cancellation contexts handed down each call. A Context ends once, with
// ErrCanceled when its cancel function (or an ancestor's) is called, or with
// ErrDeadlineExceeded when its deadline passes; a child ends with the error its
// parent ended with. Contexts are cheap to copy, share their state and are safe
// to use from any thread. The default Context is Background: it never ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace base {

using TimePoint = std::chrono::steady_clock::time_point;

namespace context_internal {
struct State;
}

class CancelFunc;

class Context {
 public:
  // Unregisters an OnDone callback when stopped or destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { Stop(); }

    // After Stop returns the callback does not run, and is not running unless
    // Stop is called from the callback itself. A callback must not Stop
    // another registration whose callback may be running on another thread
    // and waiting for this one: each would wait for the other for ever.
    void Stop();

   private:
    friend class Context;
    Registration(std::weak_ptr<context_internal::State> state, uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::weak_ptr<context_internal::State> state_;
    uint64_t id_ = 0;
  };

  Context() = default;
  static Context Background() { return Context(); }

  // No error while live, else ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const;
  bool Done() const;

  void Wait() const;
  // Report whether the context has ended.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(TimePoint time) const;

  // Runs callback once when the context ends, on the thread that ends it (the
  // shared timer thread for deadlines, so keep it short), or at once on this
  // thread when the context has already ended. Keep the registration for as
  // long as the callback may run.
  [[nodiscard]] Registration OnDone(std::function<void()> callback) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit Context(std::shared_ptr<context_internal::State> state) : state_(std::move(state)) {}
  std::shared_ptr<context_internal::State> state_;
};

// Ends its context with ErrCanceled; calling it again, or after the context
// ended, does nothing. Call it once the work is done to release the context's
// link to its parent and its timer.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit CancelFunc(std::shared_ptr<context_internal::State> state) : state_(std::move(state)) {}
  std::shared_ptr<context_internal::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A deadline later than the parent's leaves the parent's in force.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace base
