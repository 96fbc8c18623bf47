// Console output turned into "serial" boot events for a streamed boot.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "client/records.h"
#include "internal/base/error.h"

namespace vmruntime {

using BootEventFunc = std::function<base::Error(const client::BootEvent&)>;

// Sits behind the console UART on the processor's thread, so Write never
// waits: a full queue (128 chunks) or a closed writer drops the bytes. Its own
// thread hands the chunks to the callback in order, one call at a time, and
// stops at the first error the callback returns.
class BootEventWriter {
 public:
  static constexpr size_t kQueueChunks = 128;

  // callback may be empty: the chunks are then taken and dropped.
  explicit BootEventWriter(BootEventFunc callback);
  ~BootEventWriter();
  BootEventWriter(const BootEventWriter&) = delete;
  BootEventWriter& operator=(const BootEventWriter&) = delete;

  // Always reports the whole input taken.
  size_t Write(std::span<const uint8_t> data);
  size_t Write(std::string_view data);

  // Delivers what is queued (unless the callback failed), then returns the
  // callback's first error; again and again the same.
  base::Error Close();

 private:
  void deliver();

  BootEventFunc callback_;
  std::mutex closeMu_;
  bool closed_ = false;
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<std::string> queue_;
  bool queueClosed_ = false;
  std::mutex joinMu_;
  std::mutex errMu_;
  base::Error err_;
  std::thread thread_;
};

}  // namespace vmruntime
