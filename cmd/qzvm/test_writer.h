// A ResponseWriter that keeps what a handler replies, for handler tests.
#pragma once

#include <string>

#include "cmd/qzvm/httpserver.h"

namespace qzvm {

class recordingWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins: WriteHeader(404) and then Write leaves 404, while Write alone records
    // 200.
    if (status_ == 0) status_ = status;
  }
  base::Error Write(std::string_view data) override {
    WriteHeader(200);
    body_ += data;
    return base::Error();
  }
  base::Error Flush() override {
    ++flushes_;
    return base::Error();
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  Header header_;
  // Zero means the handler has set no status and written nothing; Flush leaves it so.
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

inline Request makeRequest(std::string method, std::string rawPath, std::string rawQuery = "") {
  Request r;
  r.method = std::move(method);
  r.rawPath = std::move(rawPath);
  r.rawQuery = std::move(rawQuery);
  // Built from r's fields, since the parameters have been moved from. "/vm" with "id=a" gives
  // "/vm?id=a"; an empty query adds no "?".
  r.target = r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  r.contentLength = 0;
  return r;
}

}  // namespace qzvm
