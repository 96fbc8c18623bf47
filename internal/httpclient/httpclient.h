// The HTTP(S) client every download goes through: mirrors, registries and the
// kernel package. A request carries a context that cancels it; a response
// arrives once its headers are in and its body streams through a small buffer,
// so bodies of any size cost the same memory. There is no overall time-out: a
// transfer ends when it completes, is cancelled, or receives no byte for the
// stall time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace httpclient {

// Header fields in the order they were added; names compare without regard to
// ASCII case, and a name may have several values.
class Headers {
 public:
  struct Field {
    std::string Name;
    std::string Value;
  };

  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name with this one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of name, "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string Method = "GET";
  // Absolute http or https URL.
  std::string URL;
  Headers Header;
  std::optional<std::vector<uint8_t>> Body;
  // Ends the request, and the reading of its response body, when it ends.
  base::Context Ctx;
};

// A request for ctx. Fails for a method that is not an HTTP token and for a
// URL that does not parse as an absolute URL.
base::Result<Request> NewRequest(const base::Context& ctx, std::string_view method,
                                 std::string_view url,
                                 std::optional<std::vector<uint8_t>> body = std::nullopt);

// The body of a response, read as it arrives. Destroying it closes it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills the front of buf with the next bytes of the body and returns their
  // count, which is 0 only at the end of the body or for an empty buf. A body
  // cut short fails with an error wrapping base::ErrUnexpectedEOF; the
  // request's context ending fails it with an error wrapping the context's.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Ends the transfer, aborting it when the body has not been read to its
  // end. Reads after Close fail.
  virtual void Close() = 0;
};

struct Response {
  int StatusCode = 0;
  // The code and its reason phrase, "404 Not Found"; the standard phrase for
  // the code when the server sent none (as over HTTP/2).
  std::string Status;
  Headers Header;
  // The body's length, -1 when the server did not say.
  int64_t ContentLength = -1;
  // The URL that answered, after redirects.
  std::string URL;
  std::unique_ptr<BodyReader> Body;
};

struct ProxySettings {
  // Proxy URLs for http and https requests; empty for none. A value without
  // a scheme is taken as http.
  std::string HTTPProxy;
  std::string HTTPSProxy;
  // Comma-separated hosts that are reached directly: names (which also cover
  // their subdomains; a leading "." or "*." covers subdomains only), IP
  // addresses, CIDR ranges, each with an optional ":port"; "*" for all.
  // Loopback hosts are always reached directly.
  std::string NoProxy;
};

// HTTP_PROXY, HTTPS_PROXY and NO_PROXY as the environment gives them now,
// each in upper case or else in lower case.
ProxySettings ProxyFromEnvironment();

struct Options {
  ProxySettings Proxy;
  // A PEM file of the certificate authorities to trust instead of the
  // system's; empty for the system's.
  std::string CABundle;
  // A transfer that receives no byte for this long while the caller waits on
  // it fails with an error wrapping ErrStalled. Zero or less: never.
  base::Duration StallTimeout = std::chrono::seconds(60);
  // Redirects followed before a request fails.
  int MaxRedirects = 10;
};

// The options of the shared client: the environment's proxy settings and the
// defaults above.
Options DefaultOptions();

inline const base::Error ErrStalled = base::Error::New("transfer stalled");

class transport;

// Safe to use from many threads at once; connections are kept for reuse.
class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and returns the response once its headers have arrived,
  // following redirects (301, 302, 303, 307, 308 with a Location). A redirect
  // to another scheme, host or port carries no Authorization header, nor does
  // any later one. Failures read like `Get "URL": cause`.
  base::Result<Response> Do(const Request& req) const;
  // A GET of url without extra headers.
  base::Result<Response> Get(const base::Context& ctx, std::string_view url) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
  std::unique_ptr<transport> transport_;
};

std::shared_ptr<Client> NewClient(Options options);

// The one client shared by the process, made with DefaultOptions on first use.
std::shared_ptr<Client> DefaultClient();

}  // namespace httpclient
