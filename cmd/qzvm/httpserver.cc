/*
 * Listens, accepts and answers HTTP/1.x requests. Each accepted socket becomes a Conn that reads
 * heads on its strand; serveOne then runs on a pool task, where it checks the head, splits the
 * target, reads the body and calls the handler. The handler fills a connWriter, which sends large
 * replies in pieces as they grow and hands the remainder back to the strand as the ending's tail.
 * One mutex guards the connection table, the idle lists and the end of serving. Listen comes
 * before Serve, which without an open listener returns ErrServerClosed.
 */
#include "cmd/qzvm/httpserver.h"

#include "cmd/qzvm/bindopts.h"
#include "cmd/qzvm/httpconn.h"
#include "internal/base/format.h"

namespace qzvm {

const base::Error ErrServerClosed = base::Error::New("http: Server closed");
const base::Error ErrMessageTooBig = base::Error::New("websocket: read limit exceeded");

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

}  // namespace

// A malformed escape is kept as it stands instead of failing: "%2Fa+b" gives "/a b" with
// plusAsSpace (2 * 16 + 15 is 47, the slash), while "%2" and "%zz" come out unchanged.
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

// Keys are decoded before they are compared, and the first match wins: in "a%20b=1&c&c=2", "a b"
// gives "1" and "c" gives "", the same as a missing key.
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


namespace {

bool quietEnd(const ErrorCode& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec == net::error::operation_aborted || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::bad_descriptor;
}

// Gathers one reply on the request's task. Until the head is sent, the reply can still go out in
// one piece with its length, or turn into a 500; after that, status and fields are fixed and the
// rest follows as chunks or, for HTTP/1.0, as plain bytes up to the close. The first write error
// sticks and stops further output.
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
    // A body that stays under 65536 bytes and is not flushed goes out whole with its length; at
    // that size the reply turns to streaming.
    if (pending_.size() >= 64 * 1024) return Flush();
    return base::Error();
  }
  // Sends what is gathered and waits for the write, so a slow client holds back the handler
  // instead of filling memory. The first call commits the head even when there is no body yet.
  base::Error Flush() override {
    WriteHeader(200);
    if (err_) return err_;
    std::vector<std::string> out;
    if (!headSent_) out.push_back(streamHead());
    // An empty chunk would end the body, so none is made of nothing; a HEAD reply drops its body
    // here.
    if (!pending_.empty() && !head()) {
      if (chunked_) out.push_back(render(http::chunk_header(pending_.size())));
      out.push_back(std::move(pending_));
      if (chunked_) out.push_back(render(http::chunk_crlf()));
    }
    pending_.clear();
    if (!out.empty()) fail(c_.writeOwned(std::move(out)));
    return err_;
  }

  base::Result<std::unique_ptr<WebSocket>> Upgrade(const Request& req, size_t readLimit) override;
  void AfterReply(std::function<void()> fn) override { after_.push_back(std::move(fn)); }
  std::function<void()> takeAfterReply() {
    if (after_.empty()) return nullptr;
    return [fns = std::move(after_)] {
      for (const auto& fn : fns) fn();
    };
  }

  // The rest of the reply, for the connection to send; false when the
  // connection cannot carry another one.
  bool finish(std::string& tail) {
    // After an upgrade the connection carries WebSocket frames, so no reply may be added, and it
    // ends when the handler returns.
    if (upgraded_) return false;
    WriteHeader(200);
    if (!headSent_) {
      tail = whole();
    } else if (!err_ && !head()) {
      if (!chunked_) {
        tail = std::move(pending_);
      } else {
        if (!pending_.empty()) tail = render(http::make_chunk(net::buffer(pending_.data(), pending_.size())));
        tail += render(http::make_chunk_last());
      }
    }
    return !err_ && keepAlive_;
  }

  // Where a reply has not begun, the handler's failure is a 500.
  bool abandon(std::string& tail) {
    // A head already sent cannot turn into a 500. No last chunk follows, so the client of a
    // chunked reply sees that it was cut.
    if (upgraded_ || headSent_) return false;
    header_ = Header();
    header_.Set("Content-Type", "text/plain; charset=utf-8");
    status_ = 500;
    pending_ = "500 Internal Server Error\n";
    keepAlive_ = false;
    tail = whole();
    return false;
  }

 private:
  bool head() const { return req_.method == "HEAD"; }

  void fail(const ErrorCode& ec) {
    if (ec && !err_) err_ = socketError(ec);
  }

  template <class Body>
  void fillHead(http::response<Body>& res) {
    res.result(static_cast<unsigned>(status_));
    res.version(static_cast<unsigned>(req_.version));
    // insert keeps repeated fields, such as several Set-Cookie, where set would leave one. The
    // callers set length, chunking and keep-alive afterwards, over what the handler gave.
    for (const auto& [k, v] : header_.fields()) res.insert(k, v);
  }

  // The head and the body in one piece, the body's length in the head.
  std::string whole() {
    headSent_ = true;
    http::response<http::empty_body> res;
    fillHead(res);
    res.content_length(pending_.size());
    res.keep_alive(keepAlive_);
    std::string out = headText(res);
    if (!head()) out += pending_;
    pending_.clear();
    return out;
  }

  // The head of a reply whose body follows in pieces.
  std::string streamHead() {
    headSent_ = true;
    http::response<http::empty_body> res;
    fillHead(res);
    // HTTP/1.0 knows no chunks, so keepAlive_ has to be cleared before the Connection field is
    // written from it.
    if (req_.version >= 11) {
      res.chunked(true);
      chunked_ = true;
    } else {
      keepAlive_ = false;  // the close marks the end
    }
    res.keep_alive(keepAlive_);
    return headText(res);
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
  std::vector<std::function<void()>> after_;
};

base::Result<std::unique_ptr<WebSocket>> connWriter::Upgrade(const Request& req, size_t readLimit) {
  if (status_ != 0 || headSent_) return base::Error::New("the response has begun");
  // The watch must have ended before the WebSocket reads, as both read the same socket; bytes the
  // watch took stay in buf, which connStream gives out first. Only after this is gone final for
  // the check below.
  c_.stopWatch();
  {
    std::lock_guard lock(c_.watchMu);
    if (c_.gone) return base::Error::New("the client went away");
  }
  // Set ahead of the handshake, so that finish and abandon add no HTTP reply whatever its outcome.
  upgraded_ = true;
  return acceptWebSocket(c_.shared_from_this(), req, readLimit);
}

}  // namespace

// On the connection's task: the body with a bound on each pause and on the
// whole, once the body budget has room for it (no_buffer_space when it gets
// none in the body's time), then the request's context. Room taken is held
// for a body that comes at a reasonable pace: while others wait for room, a
// body has the head's time to arrive, else it loses its room the same way.
ErrorCode Conn::readBody() {
  auto deadline = std::chrono::steady_clock::now() + srv.limits.bodyTimeout;
  Request& req = parser->req;
  if (parser->is_done()) return ErrorCode();
  // A chunked body may take all a body may; what it leaves goes back.
  boost::optional<uint64_t> declared = parser->content_length();
  // The cap keeps a chunked body from asking for more than the whole budget, which take could
  // never grant.
  size_t want = declared ? static_cast<size_t>(*declared) : std::min(srv.limits.maxBodyBytes, srv.bodies->total());
  if (!srv.bodies->take(want, deadline)) return net::error::no_buffer_space;
  bodyHeld = want;
  auto roomSince = std::chrono::steady_clock::now();
  if (declared) req.body.reserve(want);
  // Sent only once there is room, so a client that waits for it does not start on a body that
  // cannot be held.
  if (req.version >= 11 && beast::iequals(req.header.Get("Expect"), "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (ErrorCode ec = writeOwned({kContinue})) return ec;
  }
  while (!parser->is_done()) {
    auto now = std::chrono::steady_clock::now();
    auto left = deadline - now;
    if (left <= decltype(left)::zero()) return beast::error::timeout;
    if (now - roomSince > srv.limits.headTimeout && srv.bodies->contended()) return net::error::no_buffer_space;
    ErrorCode ec = await([&](auto h) {
      // The socket will not report the end of input again, so with no bytes left in buf the body
      // can never be completed.
      if (halfClosed && buf.size() == 0) return h(http::error::partial_message, 0);
      stream.expires_after(std::min<std::chrono::steady_clock::duration>(left, srv.limits.headTimeout));
      http::async_read_some(stream, buf, *parser, [this, h](ErrorCode e, size_t n) {
        stream.expires_never();
        h(e, n);
      });
    }).first;
    if (ec) return ec;
  }
  // A chunked body that took 1000000 bytes and ends with a capacity of 15000 returns 985000 now,
  // not after the handler.
  if (size_t used = std::max(req.body.capacity(), req.body.size()); used < bodyHeld) {
    srv.bodies->give(bodyHeld - used);
    bodyHeld = used;
  }
  return ErrorCode();
}

void Conn::releaseBody() {
  if (bodyHeld == 0) return;
  // Assigning a new string frees the memory, which clear would keep. It comes before give, so that
  // the room is real when the next body gets it.
  parser->req.body = std::string();
  srv.bodies->give(bodyHeld);
  bodyHeld = 0;
}

// Runs on a pool task and may block there. What it returns goes to endRequest on the strand; again
// stays false on refusals, failed bodies and throwing handlers, which ends the connection.
Conn::ending Conn::serveOne(ErrorCode ec, bool watched) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(watchMu);
    cancel = cancelRequest;
  }
  struct forget {
    Conn& c;
    ~forget() {
      std::lock_guard lock(c.watchMu);
      c.cancelRequest = base::CancelFunc();
    }
  } forgetCancel{*this};
  struct giveBack {
    Conn& c;
    ~giveBack() { c.releaseBody(); }
  } giveBackBody{*this};
  // The empty ending closes the connection: after a bad head or a body left unread, the start of a
  // next request cannot be found.
  auto refused = [&](const ErrorCode& e) {
    if (e == http::error::header_limit || e == net::error::message_size) {
      replyAndClose(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    } else if (e == http::error::body_limit) {
      replyAndClose(http::status::payload_too_large, "413 Request Entity Too Large");
    } else if (e == net::error::no_buffer_space) {
      replyAndClose(http::status::service_unavailable, "503 Service Unavailable: too many request bodies at once");
    } else if (!quietEnd(e)) {
      replyAndClose(http::status::bad_request, "400 Bad Request");
    }
    return ending();
  };
  if (ec) return refused(ec);

  Request& req = parser->req;
  if (auto len = parser->content_length()) req.contentLength = *len;
  req.chunked = parser->chunked();
  if (!req.contentLength && !req.chunked) req.contentLength = 0;
  std::string_view path = req.target;
  if (path.starts_with("http://") || path.starts_with("https://")) {
    size_t slash = path.find('/', path.find("//") + 2);
    path = slash == std::string_view::npos ? "/" : path.substr(slash);
  }
  size_t q = path.find('?');
  req.rawPath = std::string(path.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(path.substr(q + 1));
  bool keepAlive = parser->keep_alive();

  ending e;
  if (srv.check) {
    // Refused before its body is read; the connection ends with the reply.
    connWriter w(*this, req, false);
    if (!srv.check(w, req)) {
      w.finish(e.tail);
      return e;
    }
  }
  if (!watched) {
    if (ErrorCode bec = readBody()) return refused(bec);
    // Only now, since the body's reads and the watch's would compete for the same bytes.
    startWatch();
  }

  connWriter w(*this, req, keepAlive);
  try {
    srv.handler(w, req);
    e.again = w.finish(e.tail);
  } catch (...) {
    e.again = w.abandon(e.tail);
  }
  e.replied = w.takeAfterReply();
  cancel();
  return e;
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
      endServe(socketError(ec));
      return;
    }
    ErrorCode oec;
    {
      std::lock_guard lock(mu);
      if (shuttingDown || (conns.size() >= limits.maxConns && !makeRoom())) {
        // Past the bound a client is told at once, at no cost but the accept.
        sock.close(oec);
        // An accept's completion never runs inside the call that starts it, so mu, held here, is
        // not taken twice.
        doAccept();
        return;
      }
    }
    sock.set_option(tcp::no_delay(true), oec);
    // A reply is first written without waiting (see endRequest).
    sock.non_blocking(true, oec);
    auto conn = std::make_shared<Conn>(*this, std::move(sock));
    {
      std::lock_guard lock(mu);
      conns.insert(conn);
      conn->idleList = &silent;
      conn->idlePos = silent.insert(silent.end(), conn.get());
    }
    // Outside mu, which readHead takes, as a dispatch may run it right here.
    net::dispatch(conn->stream.get_executor(), [conn] { conn->readHead(); });
    doAccept();
  });
}

void Server::Impl::connEnded(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  unlistIdle(*c);
  conns.erase(c);
  cv.notify_all();
}

void Server::Impl::unlistIdle(Conn& c) {
  if (!c.idleList) return;
  c.idleList->erase(c.idlePos);
  c.idleList = nullptr;
}

// A full table's room for a new client: a connection without a whole
// request head holds no work, and the one that served a request and waited
// longest since goes first; then the oldest that never sent a head. Its
// socket closes on its strand, so the table is over its bound for that
// moment, and a head it completes meanwhile is not served.
bool Server::Impl::makeRoom() {
  std::list<Conn*>& from = !keptIdle.empty() ? keptIdle : silent;
  if (from.empty()) return false;
  Conn* c = from.front();
  unlistIdle(*c);
  c->evicted = true;
  c->close();
  return true;
}

void Server::Impl::closeConns(bool idleOnly) {
  std::vector<std::shared_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu);
    for (const auto& c : conns) {
      if (!idleOnly || c->idle) closing.push_back(c);
    }
  }
  // Outside mu, which an idle connection's close takes to look again.
  for (const auto& c : closing) c->close(idleOnly);
}

Server::Server(Handler handler, Limits limits, HeadCheck check) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->check = std::move(check);
  impl_->limits = limits;
  impl_->tasks = std::make_unique<taskPool>(limits.maxConns);
  impl_->bodies = std::make_unique<bodyBudget>(limits.maxBodyBytesInAll);
}

Server::~Server() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
  }
  // The closing below runs on the io threads; where Serve was never called there are none yet, and
  // the waits would not end.
  impl_->startIO();
  impl_->closeListener();
  // Wakes the tasks that wait for body room, which would otherwise hold their connections until
  // the body's deadline.
  impl_->bodies->close();
  {
    std::unique_lock lock(impl_->mu);
    for (const auto& c : impl_->conns) c->close();
    // A connection whose handler runs leaves the table only after the handler returns, so this
    // waits for handlers too.
    impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  }
  // Without the work guard the io threads return once nothing is pending. The pool has to outlive
  // them, since onHead posts to it.
  impl_->work.reset();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->tasks.reset();
}

// Takes "host:port": "[::1]:8080" splits at the last colon into "::1" and 8080, ":80" binds all
// IPv4 addresses, and an empty port or 0 lets the system choose one, which Addr then tells.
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
  // The resolver would take a number past 65535 modulo 65536.
  if (port.empty()) port = "0";
  if (port.find_first_not_of("0123456789") != std::string::npos) {
    return listenErr(base::Errorf("unknown port %q", port));
  }
  if (port.size() > 5 || std::stoul(port) > 65535) return listenErr(base::Error::New("invalid port"));
  ErrorCode ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(std::stoul(port)));
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return listenErr(base::Errorf("lookup %s: %w", host, socketError(ec)));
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
    return listenErr(base::Errorf("bind: %w", socketError(ec)));
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return listenErr(base::Errorf("listen: %w", socketError(ec)));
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

// Resets the connections that hold a request and leaves idle ones alone. It waits at most a second
// for their strands, and not for handlers to return.
void Server::CutOff() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(impl_->mu);
    all.assign(impl_->conns.begin(), impl_->conns.end());
  }
  struct tally {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  // Shared, because a strand may still count down after the wait has timed out and this call has
  // returned.
  auto t = std::make_shared<tally>();
  t->left = all.size();
  for (const auto& c : all) {
    net::dispatch(c->stream.get_executor(), [c, t] {
      if (c->holdsRequest()) c->resetSocket();
      std::lock_guard lock(t->mu);
      if (--t->left == 0) t->cv.notify_all();
    });
  }
  std::unique_lock lock(t->mu);
  t->cv.wait_for(lock, std::chrono::seconds(1), [&] { return t->left == 0; });
}

base::Error Server::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    // readHead marks a connection idle and reads this flag under the same lock, so one that
    // finishes its request now either sees the flag and ends or is found idle by closeConns.
    // Setting it later would let some slip through.
    impl_->shuttingDown = true;
  }
  impl_->startIO();
  impl_->closeListener();
  impl_->closeConns(true);
  auto wake = ctx.OnDone([this] {
    // Taking mu keeps the notify from falling between the wait's check of ctx and its sleep.
    std::lock_guard lock(impl_->mu);
    impl_->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->conns.empty() || ctx.Done(); });
  return impl_->conns.empty() ? base::Error() : ctx.Err();
}

}  // namespace qzvm
