// A bounded run of byte blocks from one producing thread to one reader, so
// that a blob is inflated and stored while the rest of it still downloads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/archive/reader.h"
#include "internal/base/error.h"

namespace oci {

class blockPipe final : public archive::Reader {
 public:
  blockPipe(size_t blocks, size_t blockSize);

  // Producer: the room of the next block, waiting while every block is
  // queued. Once the reader has quit, blocks are only recycled.
  std::span<uint8_t> next();
  // Producer: queues the first n bytes of the block next gave.
  void commit(size_t n);
  // Producer: no more blocks; the reader sees err after the last one, or
  // the end of the stream when it is empty.
  void close(base::Error err);

  // Reader: the queued bytes in order, then close's outcome.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Reader: it reads no more; the producer no longer waits for it.
  void quit();

 private:
  struct block {
    std::unique_ptr<uint8_t[]> data;
    size_t len = 0;
  };

  const size_t blockSize_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<block> full_;     // guarded by mu_
  std::vector<block> free_;    // guarded by mu_
  bool closed_ = false;        // guarded by mu_
  bool quit_ = false;          // guarded by mu_
  base::Error err_;            // guarded by mu_
  block filling_;              // the producer's
  block reading_;              // the reader's
  size_t pos_ = 0;             // the reader's, within reading_
};

}  // namespace oci
