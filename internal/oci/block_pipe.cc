/*
 * Passes a fixed set of byte buffers from a producer thread to a reader thread and back, which
 * bounds the memory in use. A block goes from free_ through filling_ to full_, then through
 * reading_ back to free_. The lists change only under mu_, while each side fills or copies its own
 * block without the lock.
 */
#include "internal/oci/block_pipe.h"

#include <algorithm>
#include <cstring>

namespace oci {

blockPipe::blockPipe(size_t blocks, size_t blockSize) : blockSize_(blockSize) {
  free_.resize(std::max<size_t>(blocks, 1));
  // Left unfilled: the producer writes every byte it commits.
  for (block& b : free_) b.data = std::make_unique_for_overwrite<uint8_t[]>(blockSize);
}

std::span<uint8_t> blockPipe::next() {
  // A second call without a commit between gives the same block again.
  if (!filling_.data) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    filling_ = std::move(free_.back());
    free_.pop_back();
  }
  return std::span<uint8_t>(filling_.data.get(), blockSize_);
}

void blockPipe::commit(size_t n) {
  filling_.len = std::min(n, blockSize_);
  std::lock_guard<std::mutex> lock(mu_);
  // An empty block must not be queued: Read would return 0 for it, which means end of stream.
  if (quit_ || filling_.len == 0) {
    free_.push_back(std::move(filling_));
  } else {
    full_.push_back(std::move(filling_));
  }
  filling_ = block{};
  cv_.notify_all();
}

void blockPipe::close(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

base::Result<size_t> blockPipe::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (!reading_.data || pos_ == reading_.len) {
    std::unique_lock<std::mutex> lock(mu_);
    // Given back before waiting; with a single block, both sides would otherwise wait forever.
    if (reading_.data) free_.push_back(std::move(reading_));
    reading_ = block{};
    pos_ = 0;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !full_.empty() || closed_; });
    if (full_.empty()) {
      if (err_) return err_;
      return size_t{0};
    }
    reading_ = std::move(full_.front());
    full_.pop_front();
  }
  size_t n = std::min(buf.size(), reading_.len - pos_);
  std::memcpy(buf.data(), reading_.data.get() + pos_, n);
  pos_ += n;
  return n;
}

void blockPipe::quit() {
  std::lock_guard<std::mutex> lock(mu_);
  quit_ = true;
  for (block& b : full_) free_.push_back(std::move(b));
  full_.clear();
  if (reading_.data) free_.push_back(std::move(reading_));
  reading_ = block{};
  pos_ = 0;
  cv_.notify_all();
}

}  // namespace oci
