// Host files and response bodies seen as the archive readers' byte streams.
#pragma once

#include "internal/archive/reader.h"
#include "internal/hostfile/hostfile.h"
#include "internal/httpclient/httpclient.h"

namespace alpine {

class fileSource final : public archive::Reader {
 public:
  explicit fileSource(hostfile::File& f) : f_(f) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return f_.Read(buf); }

 private:
  hostfile::File& f_;
};

// A file read from off on by positioned reads only, so that other positioned
// reads of the same file may go on between them.
class positionedSource final : public archive::Reader {
 public:
  positionedSource(hostfile::File& f, int64_t off) : f_(f), off_(off) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::Result<size_t> n = f_.ReadAt(buf, off_);
    if (n) off_ += static_cast<int64_t>(*n);
    return n;
  }

 private:
  hostfile::File& f_;
  int64_t off_;
};

class bodySource final : public archive::Reader {
 public:
  explicit bodySource(httpclient::BodyReader& body) : body_(body) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return body_.Read(buf); }

 private:
  httpclient::BodyReader& body_;
};

}  // namespace alpine
