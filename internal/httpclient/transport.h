// The seam between the client's policy (redirects, proxies, headers that must
// not travel) and the platform's HTTP stack, which sends one request and
// streams its one response.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/httpclient/httpclient.h"

namespace httpclient {

// One request as it goes on the wire: no redirect is followed below this.
struct hop {
  std::string_view method;
  std::string_view url;  // absolute http or https
  const Headers* header = nullptr;
  const std::vector<uint8_t>* body = nullptr;  // null for none
  std::string proxy;  // proxy URL, empty to go direct
  base::Context ctx;
};

struct hopResponse {
  int statusCode = 0;
  std::string reason;  // as the server sent it, possibly empty
  Headers header;
  std::unique_ptr<BodyReader> body;
};

class transport {
 public:
  virtual ~transport() = default;
  // Errors are bare causes: the client adds the method and URL.
  virtual base::Result<hopResponse> roundTrip(const hop& h) = 0;
};

// The platform's stack, one per client.
std::unique_ptr<transport> newTransport(const Options& options);

// Shared by the platform files and tested on their own.

// "HTTP/1.1 404 Not Found" or "HTTP/2 404": the code and the reason as given.
bool parseStatusLine(std::string_view line, int* code, std::string* reason);
// "404 Not Found"; the standard phrase when reason is empty.
std::string statusText(int code, std::string_view reason);
// The standard reason phrase of code, "" for codes without one.
std::string_view reasonPhrase(int code);
// The proxy URL for url under settings, or "" to go direct.
std::string proxyFor(const ProxySettings& settings, std::string_view url);
// The body length that header announces for a response of code; -1 unknown.
int64_t contentLength(int code, const Headers& header);

// Bytes a transfer buffers ahead of its reader before it stops receiving.
constexpr size_t kBodyBuffer = 128 * 1024;

}  // namespace httpclient
