// The daemon's HTTP/1.1 server over Boost.Beast: socket I/O and the wait for
// request heads on a small Asio pool, each request's handler on a bounded pool
// of tasks (threads) that grows with the requests in progress. Replies are
// buffered and sent with a length unless the handler flushes, which turns the
// reply into a chunked stream. A client that goes away while its request is
// handled (a reset, a close, a failed write, never a half-close) ends the
// request's context; a half-close is no departure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qzvm {

// Percent-escapes decoded; a malformed escape stays as it is.
std::string unescape(std::string_view s, bool plusAsSpace);

// Header fields in order; names compared without regard to case.
class Header {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;   // as the client sent it
  std::string rawPath;  // the target's path, percent-escapes kept
  std::string rawQuery;
  int version = 11;     // 10 or 11
  Header header;
  std::optional<uint64_t> contentLength;  // as declared
  bool chunked = false;
  std::string body;
  // Ends when the client goes away or the request is done.
  base::Context ctx;
  // The values of the matched route's wildcards, escapes decoded.
  std::vector<std::pair<std::string, std::string>> pathValues;

  // The first value of a query key, escapes decoded; "" when absent.
  std::string Query(std::string_view key) const;
  std::string PathValue(std::string_view name) const;
};

// A connection taken over from the server after a WebSocket opening handshake
// (RFC 6455, version 13). One task may read while another writes.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next whole message, text or binary; fails once the peer closed, the
  // connection broke, a message passed the read limit (ErrMessageTooBig; the
  // connection stays open for a last message) or, with a positive pause, the
  // peer sent nothing for that long or the message did not end within whole.
  virtual base::Result<std::string> Read(base::Duration pause = base::Duration::zero(),
                                         base::Duration whole = base::Duration::zero()) = 0;
  // One text frame.
  virtual base::Error WriteText(std::string_view message) = 0;
  // A normal closure, then the socket closes; safe to call more than once.
  virtual void Close() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Changes after the head has gone out have no effect.
  virtual Header& header() = 0;
  // The first call counts; a write without one sends status 200.
  virtual void WriteHeader(int status) = 0;
  virtual base::Error Write(std::string_view data) = 0;
  // Sends the head and everything written so far.
  virtual base::Error Flush() = 0;
  // Completes req's WebSocket opening handshake, which the caller has checked,
  // and takes the connection over: nothing more is written to this response.
  virtual base::Result<std::unique_ptr<WebSocket>> Upgrade(const Request& req, size_t readLimit);
  // fn runs once the reply has gone whole to the connection's socket, or
  // can no longer go; at once where there is no connection.
  virtual void AfterReply(std::function<void()> fn) { fn(); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Sees a request once its head is read (the body is still empty); false when
// it has replied, and the body is then never read.
using HeadCheck = std::function<bool(ResponseWriter&, Request&)>;

struct Limits {
  size_t maxHeadBytes = 64 * 1024;
  size_t maxBodyBytes = 32 * 1024 * 1024;
  // The time a client has, from a head's first byte, to send the whole head,
  // and the longest it may pause while sending a body; also the time a new
  // connection has to begin its first request. A connection between requests
  // has no bound but the number of connections.
  base::Duration headTimeout = std::chrono::seconds(10);
  // The time a client has to send a whole body.
  base::Duration bodyTimeout = std::chrono::seconds(60);
  // A connection whose socket takes no byte of its writes for this long, a
  // client that stopped reading rather than one that paused, gets no more
  // writes and is closed; the request goes on, seeing its writes fail.
  base::Duration writeStallTimeout = std::chrono::minutes(10);
  // Connections served at once. At the bound a new one takes the place of
  // the connection idle longest between requests, else of the oldest that
  // has sent nothing; with none of either it is closed as it comes.
  size_t maxConns = 4096;
  // The bytes of request bodies held at once, those being read included. A
  // body waits for room until its time is up, then gets 503; one larger than
  // this gets 413.
  size_t maxBodyBytesInAll = 64 * 1024 * 1024;
};

extern const base::Error ErrMessageTooBig;

// Serving ended because Shutdown closed the listener.
extern const base::Error ErrServerClosed;

class Server {
 public:
  explicit Server(Handler handler, Limits limits = {}, HeadCheck check = nullptr);
  // Closes every connection and waits for the connection tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" ("" host: every interface; port 0: the system's
  // choice). Failures read "listen tcp ADDR: cause".
  base::Error Listen(const std::string& addr);
  // The bound address, "127.0.0.1:50123".
  std::string Addr() const;
  bool ListensOnLoopback() const;
  // Closes the listener; used when start-up fails after Listen.
  void CloseListener();

  // Accepts until Shutdown; returns ErrServerClosed then, else the failure.
  base::Error Serve();
  // Stops listening, closes idle connections and waits for active ones until
  // ctx ends (its error then). A connection that has begun a head is reset,
  // so that its client never reads the close as an empty reply.
  base::Error Shutdown(const base::Context& ctx);
  // For a process that ends without waiting for Shutdown: resets every
  // connection with a request begun and not yet answered whole, for the same
  // reason. Waits a moment for the resets.
  void CutOff();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qzvm
