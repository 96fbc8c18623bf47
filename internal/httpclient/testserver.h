// A small HTTP/1.1 server on 127.0.0.1 for the tests. Each connection runs on
// a thread of its own and hands each request to the test's handler, which
// writes the raw response bytes, so a test can answer in any shape: chunked,
// cut short, stalled, redirected.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/format.h"
#include "internal/httpclient/httpclient.h"

namespace httpclient::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Reads into buf, giving up once stopping is set: a blocked read cannot be
// woken portably by closing its socket from another thread. The socket's
// io_context belongs to its connection alone.
template <class AsyncStream, class Socket>
size_t ReadUntilStopped(AsyncStream& s, Socket& socket, char* buf, size_t len,
                        boost::system::error_code& ec, const std::atomic<bool>& stopping) {
  auto& io = static_cast<asio::io_context&>(socket.get_executor().context());
  bool done = false;
  size_t n = 0;
  s.async_read_some(asio::buffer(buf, len), [&](boost::system::error_code e, size_t k) {
    ec = e;
    n = k;
    done = true;
  });
  io.restart();
  while (!done) {
    io.run_for(std::chrono::milliseconds(50));
    if (!done && stopping) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  }
  return n;
}

// The bytes of one connection, plain or wrapped in TLS.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual size_t ReadSome(char* buf, size_t len, boost::system::error_code& ec) = 0;
  virtual void Write(std::string_view data, boost::system::error_code& ec) = 0;
};

class PlainStream final : public Stream {
 public:
  PlainStream(tcp::socket s, const std::atomic<bool>& stopping)
      : s_(std::move(s)), stopping_(stopping) {}
  size_t ReadSome(char* buf, size_t len, boost::system::error_code& ec) override {
    return ReadUntilStopped(s_, s_, buf, len, ec, stopping_);
  }
  void Write(std::string_view data, boost::system::error_code& ec) override {
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
  }

 private:
  tcp::socket s_;
  const std::atomic<bool>& stopping_;
};

// Makes the stream of an accepted socket; null to drop the connection.
using StreamFactory =
    std::function<std::unique_ptr<Stream>(tcp::socket, const std::atomic<bool>& stopping)>;

struct ServerRequest {
  std::string Method;
  std::string Target;
  Headers Header;
  std::string Body;
};

class Server;

// What a handler writes to.
class Conn {
 public:
  // False once the peer has gone or the server stops.
  bool Write(std::string_view data) {
    boost::system::error_code ec;
    stream_.Write(data, ec);
    return !ec;
  }
  // Waits for d, or until the server stops (then false).
  bool Sleep(base::Duration d);

 private:
  friend class Server;
  Conn(Server& server, Stream& stream) : server_(server), stream_(stream) {}
  Server& server_;
  Stream& stream_;
};

// Returns true to keep the connection for another request.
using Handler = std::function<bool(const ServerRequest&, Conn&)>;

// "HTTP/1.1 <status>" with the headers given as "Name: value" lines, a
// Content-Length and the body.
inline std::string Reply(std::string_view status, std::string_view body,
                         std::initializer_list<std::string_view> headers = {}) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (std::string_view h : headers) out += std::string(h) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

class Server {
 public:
  explicit Server(Handler handler, StreamFactory factory = nullptr)
      : handler_(std::move(handler)), factory_(std::move(factory)), acceptor_(io_) {
    if (!factory_) {
      factory_ = [](tcp::socket s, const std::atomic<bool>& stopping) {
        return std::make_unique<PlainStream>(std::move(s), stopping);
      };
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }

  ~Server() { Stop(); }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    // A connection of our own wakes the blocking accept.
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    accept_thread_.join();
    for (auto& t : conn_threads_) t.join();
  }

  uint16_t Port() const { return port_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int Requests() const { return requests_.load(); }

 private:
  friend class Conn;

  void acceptLoop() {
    for (;;) {
      auto io = std::make_shared<asio::io_context>();
      tcp::socket s(*io);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      conn_threads_.emplace_back(
          [this, io, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    std::unique_ptr<Stream> stream = factory_(std::move(socket), stopping_);
    if (!stream) return;
    Conn conn(*this, *stream);
    std::string pending;
    for (;;) {
      ServerRequest req;
      if (!readRequest(*stream, pending, req)) break;
      requests_++;
      if (!handler_(req, conn)) break;
    }
  }

  static bool readRequest(Stream& s, std::string& pending, ServerRequest& req) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(s, pending)) return false;
    }
    std::string_view head(pending.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.Method = std::string(first.substr(0, sp1));
    req.Target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    while (line_end != std::string_view::npos) {
      head = head.substr(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.Header.Add(line.substr(0, colon), value);
    }
    pending.erase(0, end + 4);
    size_t length = 0;
    if (std::string cl = req.Header.Get("Content-Length"); !cl.empty()) length = std::stoul(cl);
    while (pending.size() < length) {
      if (!readMore(s, pending)) return false;
    }
    req.Body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
  }

  static bool readMore(Stream& s, std::string& pending) {
    char buf[4096];
    boost::system::error_code ec;
    size_t n = s.ReadSome(buf, sizeof buf, ec);
    if (ec || n == 0) return false;
    pending.append(buf, n);
    return true;
  }

  Handler handler_;
  StreamFactory factory_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  std::list<std::thread> conn_threads_;
  std::atomic<int> requests_{0};
};

inline bool Conn::Sleep(base::Duration d) {
  std::unique_lock lock(server_.mu_);
  return !server_.cv_.wait_for(lock, d, [this] { return server_.stopping_.load(); });
}

// A body read to its end, chunk bytes at a time.
inline base::Result<std::string> readAll(BodyReader& body, size_t chunk = 4096) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    base::Result<size_t> n = body.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace httpclient::testing
