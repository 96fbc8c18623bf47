// Readers of deflate streams in their two wrappers: gzip (RFC 1952), whose
// members a file may hold several of, and zlib (RFC 1950). Both read through
// fixed buffers, check the stream's checksum and can bound the inflated size.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/archive/errors.h"
#include "internal/archive/reader.h"

namespace archive {

class inflateCore;

struct GzipOptions {
  // Read all concatenated members as one stream; when false, Read ends at
  // each member's end and NextMember goes on with the next one.
  bool multistream = true;
  // When not 0, inflating more bytes than this over the whole stream fails
  // with ErrTooLarge.
  uint64_t max_size = 0;
};

class GzipReader final : public Reader {
 public:
  GzipReader(GzipReader&&) noexcept;
  GzipReader& operator=(GzipReader&&) noexcept;
  ~GzipReader() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;

  // Without multistream, once Read has returned 0 at a member's end: reads
  // the next member's header and returns true, or false when the input ends
  // there. False too at the end of the stream in multistream mode.
  base::Result<bool> NextMember();

  // Bytes of the compressed input used so far. Once Read has returned 0, the
  // end of the member just read (its trailer included).
  uint64_t InputOffset() const;
  // Bytes inflated so far, all members together.
  uint64_t OutputOffset() const;

 private:
  friend base::Result<GzipReader> NewGzipReader(Reader& src, GzipOptions options);
  enum class State { kMember, kMemberEnd, kEnd };
  GzipReader(std::unique_ptr<inflateCore> core, GzipOptions options);
  base::Error readHeader(bool first);
  base::Error readTrailer();
  base::Error fail(base::Error err);

  std::unique_ptr<inflateCore> core_;
  GzipOptions options_;
  State state_ = State::kEnd;
  uint32_t crc_ = 0;
  uint32_t size_ = 0;
  base::Error err_;
};

// Reads src as gzip from its first member's header on. An empty src fails
// with base::ErrEOF wrapped, any other bad first header with ErrInvalidHeader
// or base::ErrUnexpectedEOF wrapped.
base::Result<GzipReader> NewGzipReader(Reader& src, GzipOptions options = {});

class ZlibReader final : public Reader {
 public:
  ZlibReader(ZlibReader&&) noexcept;
  ZlibReader& operator=(ZlibReader&&) noexcept;
  ~ZlibReader() override;

  // Bytes after the end of the stream are ignored (they may have been read
  // ahead from src).
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  friend base::Result<ZlibReader> NewZlibReader(Reader& src, uint64_t max_size);
  explicit ZlibReader(std::unique_ptr<inflateCore> core);
  base::Error fail(base::Error err);

  std::unique_ptr<inflateCore> core_;
  bool done_ = false;
  uint32_t adler_ = 1;
  base::Error err_;
};

// Reads src as one zlib stream, its header read at once. When max_size is not
// 0, inflating more bytes than that fails with ErrTooLarge.
base::Result<ZlibReader> NewZlibReader(Reader& src, uint64_t max_size = 0);

}  // namespace archive
