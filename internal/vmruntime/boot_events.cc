/*
 * Hands console bytes from the writing thread to a delivery thread through a bounded queue. Write
 * queues a copy or drops it, and deliver pops chunks and runs the callback with no lock held.
 * Close marks the queue finished, joins the thread and returns the stored error.
 */
#include "internal/vmruntime/boot_events.h"

namespace vmruntime {

// The thread can start here because thread_ is declared last, after all that deliver uses.
BootEventWriter::BootEventWriter(BootEventFunc callback)
    : callback_(std::move(callback)), thread_([this] { deliver(); }) {}

BootEventWriter::~BootEventWriter() {
  base::Error ignored = Close();  // the owner that wanted the error has closed already
  (void)ignored;
}

size_t BootEventWriter::Write(std::span<const uint8_t> data) {
  return Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

size_t BootEventWriter::Write(std::string_view data) {
  if (data.empty()) return 0;
  // Held across the push, so nothing is queued once Close has set closed_.
  std::lock_guard<std::mutex> close(closeMu_);
  if (closed_) return data.size();
  {
    std::lock_guard<std::mutex> lock(queueMu_);
    if (queue_.size() >= kQueueChunks) return data.size();
    queue_.emplace_back(data);
  }
  queueCv_.notify_one();
  return data.size();
}

void BootEventWriter::deliver() {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock<std::mutex> lock(queueMu_);
      queueCv_.wait(lock, [&] { return !queue_.empty() || queueClosed_; });
      // Closed but not empty keeps looping, so queued chunks still go out.
      if (queue_.empty()) return;
      chunk = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!callback_ || chunk.empty()) continue;
    client::BootEvent ev;
    ev.Kind = "serial";
    ev.Data = std::move(chunk);
    if (base::Error err = callback_(ev)) {
      std::lock_guard<std::mutex> lock(errMu_);
      if (!err_) err_ = std::move(err);
      return;
    }
  }
}

base::Error BootEventWriter::Close() {
  {
    std::lock_guard<std::mutex> close(closeMu_);
    if (!closed_) {
      closed_ = true;
      {
        std::lock_guard<std::mutex> lock(queueMu_);
        queueClosed_ = true;
      }
      queueCv_.notify_one();
    }
  }
  // Not under closeMu_: a Write meanwhile must not wait for the callback.
  {
    std::lock_guard<std::mutex> join(joinMu_);
    // Only the first Close joins; later ones find it not joinable.
    if (thread_.joinable()) thread_.join();
  }
  std::lock_guard<std::mutex> lock(errMu_);
  return err_;
}

}  // namespace vmruntime
