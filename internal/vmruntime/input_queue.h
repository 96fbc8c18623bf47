// The inputs of a streamed command on their way from the client to the
// guest: the client's connection pushes, the session's forwarder pops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "client/records.h"
#include "internal/base/context.h"

namespace vmruntime {

// The producer closes it; Pop then drains what is left and reports the end.
// A bounded queue holds its producer back while full, so input a guest does
// not read stays with the client.
class InputQueue {
 public:
  // capacity 0: unbounded.
  explicit InputQueue(size_t capacity = 0) : capacity_(capacity) {}
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // Waits while full; false once closed or ctx ended (the input is dropped).
  bool Push(const base::Context& ctx, client::ExecInput in);
  // Waits for an input; none once closed and empty, or once ctx has ended.
  std::optional<client::ExecInput> Pop(const base::Context& ctx);
  void Close();

 private:
  base::Context::Registration wakeAtEnd(const base::Context& ctx);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<client::ExecInput> items_;
  size_t capacity_;
  bool closed_ = false;
};

using InputQueuePtr = std::shared_ptr<InputQueue>;

}  // namespace vmruntime
