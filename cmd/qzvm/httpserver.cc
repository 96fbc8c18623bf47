#include "cmd/qzvm/httpserver.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/qzvm/bindopts.h"
#include "internal/base/format.h"

namespace qzvm {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

const base::Error ErrServerClosed = base::Error::New("http: Server closed");

base::Result<std::unique_ptr<WebSocket>> ResponseWriter::Upgrade(const Request&, size_t) {
  return base::Error::New("this response cannot take its connection over");
}

namespace {

bool equalFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error fromErrorCode(const ErrorCode& ec) {
  // Windows socket codes are not errno values; their portable condition is.
  if (ec.category() == boost::system::system_category()) {
    boost::system::error_condition cond = ec.default_error_condition();
    if (cond.category() == boost::system::generic_category()) return base::Error::FromErrno(cond.value());
  }
  return base::Error::New(ec.message());
}

}  // namespace

std::string unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (plusAsSpace && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

void Header::Set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string Request::Query(std::string_view key) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (unescape(pair.substr(0, eq), true) != key) continue;
    return eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1), true);
  }
  return "";
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues) {
    if (k == name) return v;
  }
  return "";
}

struct Conn;

struct Server::Impl {
  Handler handler;
  Limits limits;
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  net::strand<net::io_context::executor_type> acceptStrand{io.get_executor()};
  tcp::acceptor acceptor{acceptStrand};
  net::steady_timer retryTimer{acceptStrand};
  std::string addr;
  bool loopback = false;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  bool serveDone = false;
  base::Error serveErr;
  std::set<std::shared_ptr<Conn>> conns;

  void startIO() {
    if (!ioThreads.empty()) return;
    work.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) ioThreads.emplace_back([this] { io.run(); });
  }
  void doAccept();
  void endServe(base::Error err) {
    std::lock_guard lock(mu);
    if (serveDone) return;
    serveDone = true;
    serveErr = std::move(err);
    cv.notify_all();
  }
  void closeListener() {
    std::promise<void> done;
    net::dispatch(acceptStrand, [&] {
      ErrorCode ec;
      acceptor.close(ec);
      retryTimer.cancel();
      done.set_value();
    });
    done.get_future().wait();
  }
  void connEnded(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
  void closeConns(bool idleOnly);
};

// One accepted connection. Its own thread runs requests one after another;
// socket operations run on the connection's strand.
struct Conn : std::enable_shared_from_this<Conn> {
  Server::Impl& srv;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  bool idle = true;  // guarded by srv.mu: waiting for a request head

  // The read that notices a client going away while a handler runs.
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool watching = false;
  bool peerGone = false;
  base::CancelFunc cancelRequest;

  Conn(Server::Impl& s, tcp::socket sock) : srv(s), stream(std::move(sock)) {}

  template <class Init>
  std::pair<ErrorCode, size_t> await(Init&& init) {
    std::promise<std::pair<ErrorCode, size_t>> p;
    auto fut = p.get_future();
    net::dispatch(stream.get_executor(), [&] {
      init([&p](ErrorCode ec, size_t n) { p.set_value({ec, n}); });
    });
    return fut.get();
  }

  void close() {
    auto self = shared_from_this();
    net::dispatch(stream.get_executor(), [self] {
      ErrorCode ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.close();
    });
  }

  ErrorCode writeRaw(std::string_view data) {
    return await([&](auto h) { net::async_write(stream, net::buffer(data.data(), data.size()), h); }).first;
  }

  void replyAndClose(http::status status, std::string_view text) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = std::string(text) + "\n";
    res.prepare_payload();
    await([&](auto h) { http::async_write(stream, res, h); });
  }

  // On the strand: the read that ends the request's context when the client
  // goes away while the handler runs.
  void startWatchOnStrand() {
    {
      std::lock_guard lock(watchMu);
      watching = true;
    }
    auto self = shared_from_this();
    stream.async_read_some(buf.prepare(4096), [self](ErrorCode ec, size_t n) {
      self->buf.commit(n);
      std::lock_guard lock(self->watchMu);
      if (ec && ec != net::error::operation_aborted) {
        self->peerGone = true;
        self->cancelRequest();
      }
      self->watching = false;
      self->watchCv.notify_all();
    });
  }

  // On the strand.
  void cancelWatchOnStrand() {
    ErrorCode ec;
    stream.socket().cancel(ec);
  }

  void stopWatch() {
    std::unique_lock lock(watchMu);
    if (!watching) return;
    lock.unlock();
    auto self = shared_from_this();
    net::dispatch(stream.get_executor(), [self] { self->cancelWatchOnStrand(); });
    lock.lock();
    watchCv.wait(lock, [&] { return !watching; });
  }

  // Reads a whole request on the strand, then starts the watch when no
  // further bytes are waiting; one hand-over for the connection's thread.
  using parserType = http::request_parser<http::string_body>;
  ErrorCode readRequest(parserType& parser) {
    std::promise<ErrorCode> p;
    auto fut = p.get_future();
    auto done = [this, &p](ErrorCode ec) {
      if (!ec) {
        stream.expires_never();
        if (buf.size() == 0) startWatchOnStrand();
      }
      p.set_value(ec);
    };
    net::dispatch(stream.get_executor(), [this, &parser, done] {
      stream.expires_after(srv.limits.headTimeout);
      http::async_read_header(stream, buf, parser, [this, &parser, done](ErrorCode ec, size_t) {
        if (ec) return done(ec);
        if (parser.get().version() >= 11 && !parser.is_done() &&
            beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          net::async_write(stream, net::buffer(kContinue), [this, &parser, done](ErrorCode wec, size_t) {
            if (wec) return done(wec);
            readBody(parser, done);
          });
          return;
        }
        readBody(parser, done);
      });
    });
    return fut.get();
  }

  template <class Done>
  void readBody(parserType& parser, Done done) {
    if (parser.is_done()) return done(ErrorCode());
    stream.expires_after(srv.limits.headTimeout);
    http::async_read_some(stream, buf, parser, [this, &parser, done](ErrorCode ec, size_t) {
      if (ec) return done(ec);
      readBody(parser, done);
    });
  }

  void setIdle(bool v) {
    std::lock_guard lock(srv.mu);
    idle = v;
  }

  void run();
  bool serveOne();
};

namespace {

class connWriter : public ResponseWriter {
 public:
  connWriter(Conn& c, Request& req, bool keepAlive) : c_(c), req_(req), keepAlive_(keepAlive) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Error Write(std::string_view data) override {
    WriteHeader(200);
    if (err_) return err_;
    pending_ += data;
    if (pending_.size() >= 64 * 1024) return Flush();
    return base::Error();
  }
  base::Error Flush() override {
    WriteHeader(200);
    if (err_) return err_;
    if (!headSent_) sendHead(true);
    if (!err_ && !pending_.empty()) sendChunk(pending_);
    pending_.clear();
    return err_;
  }

  base::Result<std::unique_ptr<WebSocket>> Upgrade(const Request& req, size_t readLimit) override;

  // Completes the reply; false when the connection cannot carry another one.
  bool finish() {
    if (upgraded_) return false;
    WriteHeader(200);
    if (!headSent_) {
      sendWhole();
    } else {
      if (!err_ && !pending_.empty()) sendChunk(pending_);
      if (!err_ && chunked_ && !head()) {
        fail(c_.await([&](auto h) { net::async_write(c_.stream, http::make_chunk_last(), h); }).first);
      }
    }
    return !err_ && keepAlive_;
  }

 private:
  bool head() const { return req_.method == "HEAD"; }

  void fail(const ErrorCode& ec) {
    if (ec && !err_) err_ = fromErrorCode(ec);
  }

  template <class Body>
  void fillHead(http::response<Body>& res) {
    res.result(static_cast<unsigned>(status_));
    res.version(static_cast<unsigned>(req_.version));
    for (const auto& [k, v] : header_.fields()) res.insert(k, v);
  }

  // The head and the body in one write, the body's length in the head.
  void sendWhole() {
    headSent_ = true;
    if (head()) {
      http::response<http::empty_body> res;
      fillHead(res);
      res.content_length(pending_.size());
      res.keep_alive(keepAlive_);
      http::response_serializer<http::empty_body> sr{res};
      fail(c_.await([&](auto h) { http::async_write_header(c_.stream, sr, h); }).first);
      return;
    }
    http::response<http::string_body> res;
    fillHead(res);
    res.body() = std::move(pending_);
    res.content_length(res.body().size());
    res.keep_alive(keepAlive_);
    fail(c_.await([&](auto h) { http::async_write(c_.stream, res, h); }).first);
  }

  void sendHead(bool streaming) {
    headSent_ = true;
    http::response<http::empty_body> res;
    fillHead(res);
    if (streaming) {
      if (req_.version >= 11) {
        res.chunked(true);
        chunked_ = true;
      } else {
        keepAlive_ = false;  // the close marks the end
      }
    }
    res.keep_alive(keepAlive_);
    http::response_serializer<http::empty_body> sr{res};
    fail(c_.await([&](auto h) { http::async_write_header(c_.stream, sr, h); }).first);
  }

  void sendChunk(const std::string& data) {
    if (head()) return;
    if (chunked_) {
      fail(c_.await([&](auto h) {
        net::async_write(c_.stream, http::make_chunk(net::buffer(data.data(), data.size())), h);
      }).first);
    } else {
      fail(c_.writeRaw(data));
    }
  }

  Conn& c_;
  Request& req_;
  bool keepAlive_;
  Header header_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  std::string pending_;
  base::Error err_;
  bool upgraded_ = false;
};

namespace websocket = beast::websocket;

// The stream borrows the connection's socket; the connection's thread owns
// this object until the exchange ends, then closes the socket.
class connWebSocket : public WebSocket {
 public:
  connWebSocket(std::shared_ptr<Conn> c, size_t readLimit) : c_(std::move(c)), ws_(c_->stream) {
    ws_.read_message_max(readLimit);
    ws_.text(true);
    // Only the closing handshake is bounded; a command may run silently for long.
    websocket::stream_base::timeout t;
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }
  ~connWebSocket() override { Close(); }

  base::Error accept(const Request& req) {
    http::request<http::empty_body> head;
    head.method_string(req.method);
    head.target(req.target);
    head.version(static_cast<unsigned>(req.version));
    for (const auto& [k, v] : req.header.fields()) head.insert(k, v);
    ErrorCode ec = c_->await([&](auto h) { ws_.async_accept(head, [h](ErrorCode e) { h(e, 0); }); }).first;
    return ec ? fromErrorCode(ec) : base::Error();
  }

  base::Result<std::string> Read() override {
    beast::flat_buffer buf;
    ErrorCode ec = c_->await([&](auto h) { ws_.async_read(buf, h); }).first;
    if (ec == websocket::error::closed || ec == net::error::eof) return base::ErrEOF;
    if (ec) return fromErrorCode(ec);
    return beast::buffers_to_string(buf.data());
  }

  base::Error WriteText(std::string_view message) override {
    ErrorCode ec = c_->await([&](auto h) {
      ws_.async_write(net::buffer(message.data(), message.size()), h);
    }).first;
    return ec ? fromErrorCode(ec) : base::Error();
  }

  void Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    // A peer that closed first or broke the connection has nothing to hear.
    (void)c_->await([&](auto h) {
      if (!ws_.is_open()) return h(ErrorCode(), 0);
      ws_.async_close(websocket::close_code::normal, [h](ErrorCode e) { h(e, 0); });
    });
  }

 private:
  std::shared_ptr<Conn> c_;
  websocket::stream<beast::tcp_stream&> ws_;
  std::mutex closeMu_;
  bool closed_ = false;
};

base::Result<std::unique_ptr<WebSocket>> connWriter::Upgrade(const Request& req, size_t readLimit) {
  if (status_ != 0 || headSent_) return base::Error::New("the response has begun");
  c_.stopWatch();
  {
    std::lock_guard lock(c_.watchMu);
    if (c_.peerGone) return base::Error::New("the client went away");
  }
  // A client sends nothing before the handshake's reply; bytes here would be lost.
  if (c_.buf.size() != 0) return base::Error::New("data before the handshake completed");
  upgraded_ = true;
  auto ws = std::make_unique<connWebSocket>(c_.shared_from_this(), readLimit);
  if (base::Error err = ws->accept(req)) return err;
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace

void Conn::run() {
  while (serveOne()) {
    std::lock_guard lock(srv.mu);
    if (srv.shuttingDown) break;
  }
  std::promise<void> done;
  auto self = shared_from_this();
  net::dispatch(stream.get_executor(), [&] {
    ErrorCode ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    done.set_value();
  });
  done.get_future().wait();
}

bool Conn::serveOne() {
  setIdle(true);
  parserType parser;
  parser.header_limit(static_cast<uint32_t>(srv.limits.maxHeadBytes));
  parser.body_limit(srv.limits.maxBodyBytes);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(watchMu);
    cancelRequest = cancel;
    peerGone = false;
  }
  ErrorCode ec = readRequest(parser);
  setIdle(false);
  if (ec == http::error::header_limit) {
    replyAndClose(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    return false;
  }
  if (ec == http::error::body_limit) {
    replyAndClose(http::status::payload_too_large, "413 Request Entity Too Large");
    return false;
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
      ec == net::error::operation_aborted || ec == net::error::eof || ec == net::error::connection_reset ||
      ec == net::error::bad_descriptor) {
    return false;
  }
  if (ec) {
    replyAndClose(http::status::bad_request, "400 Bad Request");
    return false;
  }

  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = static_cast<int>(msg.version());
  for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto len = parser.content_length()) req.contentLength = *len;
  req.chunked = parser.chunked();
  if (!req.contentLength && !req.chunked) req.contentLength = 0;
  req.body = std::move(msg.body());
  std::string_view path = req.target;
  if (path.starts_with("http://") || path.starts_with("https://")) {
    size_t slash = path.find('/', path.find("//") + 2);
    path = slash == std::string_view::npos ? "/" : path.substr(slash);
  }
  size_t q = path.find('?');
  req.rawPath = std::string(path.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(path.substr(q + 1));
  req.ctx = ctx;

  connWriter w(*this, req, msg.keep_alive());
  srv.handler(w, req);
  bool again = w.finish();
  stopWatch();
  cancel();
  std::lock_guard lock(watchMu);
  return again && !peerGone;
}

void Server::Impl::doAccept() {
  acceptor.async_accept(net::make_strand(io), [this](ErrorCode ec, tcp::socket sock) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) {
        endServe(ErrServerClosed);
        return;
      }
      // Running out of descriptors or memory passes; wait a little and go on.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory || ec == net::error::connection_aborted ||
          ec.value() == ENFILE) {
        retryTimer.expires_after(std::chrono::milliseconds(10));
        retryTimer.async_wait([this](ErrorCode tec) {
          if (tec || !acceptor.is_open()) {
            endServe(ErrServerClosed);
            return;
          }
          doAccept();
        });
        return;
      }
      endServe(fromErrorCode(ec));
      return;
    }
    ErrorCode oec;
    sock.set_option(tcp::no_delay(true), oec);
    auto conn = std::make_shared<Conn>(*this, std::move(sock));
    {
      std::lock_guard lock(mu);
      if (shuttingDown) {
        conn->close();
        doAccept();
        return;
      }
      conns.insert(conn);
    }
    std::thread([this, conn]() mutable {
      conn->run();
      auto c = conn;
      conn.reset();
      connEnded(c);
    }).detach();
    doAccept();
  });
}

void Server::Impl::closeConns(bool idleOnly) {
  std::lock_guard lock(mu);
  for (const auto& c : conns) {
    if (!idleOnly || c->idle) c->close();
  }
}

Server::Server(Handler handler, Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->limits = limits;
}

Server::~Server() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
  }
  impl_->startIO();
  impl_->closeListener();
  {
    std::unique_lock lock(impl_->mu);
    for (const auto& c : impl_->conns) c->close();
    impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  }
  impl_->work.reset();
  for (auto& t : impl_->ioThreads) t.join();
}

base::Error Server::Listen(const std::string& addr) {
  std::string host = addr, port;
  size_t colon = addr.rfind(':');
  if (colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  auto listenErr = [&](const base::Error& cause) {
    return base::Errorf("listen tcp %s: %w", addr, cause);
  };
  if (colon == std::string::npos) return listenErr(base::Error::New("missing port in address"));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ErrorCode ec;
  tcp::endpoint ep;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (...) {
      return listenErr(base::Errorf("unknown port %q", port));
    }
    if (p > 65535) return listenErr(base::Error::New("invalid port"));
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return listenErr(base::Errorf("lookup %s: %s", host, ec.message()));
    bool found = false;
    for (const auto& r : results) {
      if (!found || (r.endpoint().address().is_v4() && !ep.address().is_v4())) {
        ep = r.endpoint();
        found = true;
      }
    }
    if (!found) return listenErr(base::Errorf("lookup %s: no such host", host));
  }
  tcp::acceptor& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) setBindOptions(a, ec);
  if (!ec) a.bind(ep, ec);
  if (ec) {
    a.close();
    return listenErr(base::Errorf("bind: %w", fromErrorCode(ec)));
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return listenErr(base::Errorf("listen: %w", fromErrorCode(ec)));
  }
  tcp::endpoint bound = a.local_endpoint(ec);
  impl_->loopback = bound.address().is_loopback();
  std::string ip = bound.address().to_string();
  impl_->addr = (bound.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(bound.port());
  return base::Error();
}

std::string Server::Addr() const { return impl_->addr; }
bool Server::ListensOnLoopback() const { return impl_->loopback; }

void Server::CloseListener() {
  ErrorCode ec;
  impl_->acceptor.close(ec);
}

base::Error Server::Serve() {
  impl_->startIO();
  net::post(impl_->acceptStrand, [this] {
    if (!impl_->acceptor.is_open()) {
      impl_->endServe(ErrServerClosed);
      return;
    }
    impl_->doAccept();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->serveDone; });
  return impl_->serveErr;
}

base::Error Server::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
  }
  impl_->startIO();
  impl_->closeListener();
  impl_->closeConns(true);
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(impl_->mu);
    impl_->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->conns.empty() || ctx.Done(); });
  return impl_->conns.empty() ? base::Error() : ctx.Err();
}

}  // namespace qzvm
