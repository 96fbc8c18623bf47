// The raw deflate inflater under the gzip and zlib readers, over the
// buffered source it reads from. zlib's is built everywhere; the gzip reader
// takes the fastest one the platform build has (gzip_inflate_<platform>.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "internal/archive/reader.h"
#include "internal/base/result.h"

namespace archive {

class inflateCore {
 public:
  inflateCore(const char* name, uint64_t max_size) : name_(name), max_(max_size) {}
  inflateCore(const inflateCore&) = delete;
  inflateCore& operator=(const inflateCore&) = delete;
  virtual ~inflateCore() = default;

  // Starts the next raw deflate stream at the next input byte.
  virtual void reset() = 0;
  // The next input byte, or -1 at the end of the source.
  virtual base::Result<int> byte() = 0;
  // Inflates into out, returning at least one byte unless the deflate stream
  // ends, which sets *end.
  virtual base::Result<size_t> inflate(std::span<uint8_t> out, bool* end) = 0;
  // Input bytes used so far; exact once a deflate stream has ended.
  virtual uint64_t consumed() const = 0;

  // The next input byte, which must exist.
  base::Result<int> need();
  base::Error truncated() const;
  uint64_t produced() const { return produced_; }
  const char* name() const { return name_; }

 protected:
  // How many of n bytes of room to inflate into: one byte past the bound, so
  // that a stream exactly at the bound passes.
  size_t room(size_t n) const;
  // Counts n more bytes inflated; past the bound, fails.
  base::Error count(size_t n);
  base::Error corrupt(const char* why) const;

 private:
  const char* name_;
  uint64_t max_;
  uint64_t produced_ = 0;
};

base::Result<std::unique_ptr<inflateCore>> newZlibCore(Reader& src, const char* name, uint64_t max_size);

// The inflater of gzip members, named "gzip" in its failures.
base::Result<std::unique_ptr<inflateCore>> newGzipCore(Reader& src, uint64_t max_size);
// The CRC-32 of gzip trailers and header checksums, continued from crc.
uint32_t gzipCrc(uint32_t crc, std::span<const uint8_t> data);

}  // namespace archive
