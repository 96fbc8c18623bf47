// Byte streams that the archive readers are stacked on: a file, bytes in
// memory, a decompressor or a tar entry, each handing out its next bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace hostfile {
class File;
}

namespace archive {

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills the front of buf with the next bytes of the stream and returns their
  // count, which is 0 only at the end of the stream or for an empty buf.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Reads exactly buf.size() bytes. A stream that ends before the first byte
// gives base::ErrEOF, one that ends after it base::ErrUnexpectedEOF.
base::Error ReadFull(Reader& r, std::span<uint8_t> buf);

// Reads the rest of the stream.
base::Result<std::vector<uint8_t>> ReadAll(Reader& r);

// Reads bytes the caller keeps alive for the reader's life.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Reads a host file front to back; the file is closed with the reader.
class FileReader final : public Reader {
 public:
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  friend base::Result<std::unique_ptr<FileReader>> NewFileReader(std::string_view path);
  explicit FileReader(std::unique_ptr<hostfile::File> f);
  std::unique_ptr<hostfile::File> f_;
};

// Opens the host file at path (UTF-8) for reading. Failures read
// "open <path>: <cause>" and carry the system's error number.
base::Result<std::unique_ptr<FileReader>> NewFileReader(std::string_view path);

}  // namespace archive
