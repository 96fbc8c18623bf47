// The HTTP server's inside: the server's state and one accepted connection,
// whose strand runs its socket, its write queue and its watch for a client
// that goes away. The server's file serves requests on it; the WebSocket
// framing file takes it over after an upgrade.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/qzvm/httpserver.h"
#include "cmd/qzvm/sockerr.h"
#include "cmd/qzvm/taskpool.h"

namespace qzvm {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// A request read straight into our own record: fields without the library's
// per-field size limit (a long value would throw there), trailers dropped.
class requestParser : public http::basic_parser<true> {
 public:
  Request req;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       ErrorCode&) override {
    req.method = std::string(method);
    req.target = std::string(target);
    req.version = version;
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, ErrorCode&) override {
    if (!headDone_) req.header.Add(std::string(name), std::string(value));
  }
  void on_header_impl(ErrorCode&) override { headDone_ = true; }
  void on_body_init_impl(const boost::optional<uint64_t>&, ErrorCode&) override {}
  size_t on_body_impl(beast::string_view body, ErrorCode&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(uint64_t, beast::string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, ErrorCode&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(ErrorCode&) override {}

  bool headDone_ = false;
};

struct Conn;

template <class Buffers>
std::string render(const Buffers& b) {
  std::string out(net::buffer_size(b), '\0');
  net::buffer_copy(net::buffer(out), b);
  return out;
}

// A reply's head as it goes out.
inline std::string headText(http::response<http::empty_body>& res) {
  http::response_serializer<http::empty_body> sr{res};
  std::string out;
  ErrorCode ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](ErrorCode&, const auto& b) {
      out += render(b);
      sr.consume(net::buffer_size(b));
    });
  }
  return out;
}

// The bytes of request bodies held at once. Room is given in the order it
// was asked for, so a large body is not passed over by small ones for good.
class bodyBudget {
 public:
  explicit bodyBudget(size_t total) : total_(total) {}
  size_t total() const { return total_; }
  // false at the deadline or once the server closes.
  bool take(size_t n, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    auto me = waiting_.insert(waiting_.end(), n);
    bool got = cv_.wait_until(lock, deadline, [&] {
      return closed_ || (waiting_.begin() == me && used_ + n <= total_);
    });
    got = got && !closed_;
    if (got) used_ += n;
    waiting_.erase(me);
    cv_.notify_all();
    return got;
  }
  // Whether a body waits for room.
  bool contended() {
    std::lock_guard lock(mu_);
    return !waiting_.empty();
  }
  void give(size_t n) {
    std::lock_guard lock(mu_);
    used_ -= n;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t total_;
  size_t used_ = 0;
  std::list<size_t> waiting_;
  bool closed_ = false;
};

struct Server::Impl {
  Handler handler;
  HeadCheck check;
  Limits limits;
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  net::strand<net::io_context::executor_type> acceptStrand{io.get_executor()};
  tcp::acceptor acceptor{acceptStrand};
  net::steady_timer retryTimer{acceptStrand};
  std::string addr;
  bool loopback = false;
  std::unique_ptr<taskPool> tasks;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  bool serveDone = false;
  base::Error serveErr;
  std::set<std::shared_ptr<Conn>> conns;
  // Connections waiting for a request's first byte, the longest waiting
  // first: those that served one already, and those that never sent any.
  std::list<Conn*> keptIdle, silent;
  std::unique_ptr<bodyBudget> bodies;

  void startIO() {
    if (!ioThreads.empty()) return;
    work.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) {
      ioThreads.emplace_back([this] {
        // A failure inside the library ends that connection, never the process.
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
          }
        }
      });
    }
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
  void connEnded(const std::shared_ptr<Conn>& c);
  void closeConns(bool idleOnly);
  // With mu held.
  void unlistIdle(Conn& c);
  bool makeRoom();
};

// The connection's socket as its writes and its WebSocket use it: it counts
// the bytes the socket takes, and reads first what the client sent beyond
// the handshake, the start of the WebSocket's frames.
struct connStream {
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  beast::tcp_stream& s;
  beast::flat_buffer& prefix;
  uint64_t& written;  // on the strand

  executor_type get_executor() { return s.get_executor(); }
  next_layer_type& next_layer() { return s; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return net::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (prefix.size() == 0) {
            s.async_read_some(bufs, std::move(handler));
            return;
          }
          size_t n = net::buffer_copy(bufs, prefix.data());
          prefix.consume(n);
          net::post(s.get_executor(), beast::bind_front_handler(std::move(handler), ErrorCode(), n));
        },
        token, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return net::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          auto ex = net::get_associated_executor(handler, s.get_executor());
          s.async_write_some(bufs, net::bind_executor(ex, [&w = written, handler = std::move(handler)](
                                                              ErrorCode ec, size_t n) mutable {
            w += n;
            std::move(handler)(ec, n);
          }));
        },
        token, b);
  }
};

template <class Handler>
void async_teardown(beast::role_type role, connStream& p, Handler&& h) {
  beast::websocket::async_teardown(role, p.s.socket(), std::forward<Handler>(h));
}

// One accepted connection. Its socket operations run on its strand; the wait
// for a request head is asynchronous there, and each request, body included,
// is then handled on a task of the server's pool.
struct Conn : std::enable_shared_from_this<Conn> {
  Server::Impl& srv;
  beast::tcp_stream stream;
  // Holds a head, or what the client sends beyond the request it is on.
  beast::flat_buffer buf;
  // Guarded by srv.mu: waiting for a request head; where it is in the
  // server's lists of connections waiting for a whole head; taken for a new
  // client, when the head it may still get is never served.
  bool idle = true;
  std::list<Conn*>* idleList = nullptr;
  std::list<Conn*>::iterator idlePos;
  bool evicted = false;
  bool servedOne = false;  // on the strand
  bool ended = false;  // on the strand
  // On the strand: bytes of a request have been read that are not answered
  // whole yet; what runs once the reply being written is out.
  bool begun = false;
  std::function<void()> replied;
  // On the strand: the writes waiting, the one in flight and the stall
  // bound's state (see queueWrite).
  std::deque<std::pair<std::function<void(std::function<void(ErrorCode)>)>, std::function<void(ErrorCode)>>> writes;
  std::shared_ptr<std::function<void(ErrorCode)>> inFlight;
  bool writing = false;
  bool writeGaveUp = false;
  bool wroteSinceHead = false;
  uint64_t written = 0, stallMark = 0, stallGen = 0;
  net::steady_timer stallTimer{stream.get_executor()};
  connStream io{stream, buf, written};
  std::unique_ptr<requestParser> parser;
  size_t bodyHeld = 0;  // on the request's task: its share of the body budget

  // The read that notices a client going away while a handler runs.
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool watching = false;
  bool stopWatching = false;
  bool gone = false;
  base::CancelFunc cancelRequest;
  // On the strand: the client sent its end of input, which the socket
  // reports once; the timer polls for the reset that tells a closed client
  // from a half-closed one.
  bool halfClosed = false;
  net::steady_timer probeTimer{stream.get_executor()};
  // On the strand: what follows once the watch has ended.
  bool resumeAfterWatch = false;
  bool resumeAgain = false;

  // What a request leaves for the strand: the rest of its reply, and
  // whether the connection carries another request.
  struct ending {
    std::string tail;
    bool again = false;
    std::function<void()> replied;
  };

  Conn(Server::Impl& s, tcp::socket sock) : srv(s), stream(std::move(sock)), buf(s.limits.maxHeadBytes + 4096) {}

  template <class Init>
  std::pair<ErrorCode, size_t> await(Init&& init) {
    std::promise<std::pair<ErrorCode, size_t>> p;
    auto fut = p.get_future();
    net::dispatch(stream.get_executor(), [&] {
      init([&p](ErrorCode ec, size_t n) { p.set_value({ec, n}); });
    });
    return fut.get();
  }

  // On the strand: the socket closes and the server forgets the connection.
  // What the client still sends (the body of a refused request) is read
  // and dropped for a moment first: closing on unread bytes would reset the
  // connection and could take the reply with it.
  void endOnStrand() {
    if (ended) return;
    ended = true;
    ErrorCode ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (halfClosed) {
      stream.close();
      return srv.connEnded(shared_from_this());
    }
    stream.expires_after(std::chrono::seconds(1));
    drain(256 * 1024);
  }
  void drain(size_t left) {
    auto self = shared_from_this();
    buf.clear();
    stream.async_read_some(buf.prepare(std::min<size_t>(buf.max_size(), 16 * 1024)),
                           [self, left](ErrorCode ec, size_t n) {
                             if (!ec && n < left) return self->drain(left - n);
                             self->stream.close();
                             self->srv.connEnded(self);
                           });
  }

  // With onlyIdle, a connection that has taken a whole head meanwhile is
  // left to finish its request.
  void close(bool onlyIdle = false) {
    auto self = shared_from_this();
    net::dispatch(stream.get_executor(), [self, onlyIdle] {
      if (onlyIdle) {
        std::lock_guard lock(self->srv.mu);
        if (!self->idle) return;
      }
      if (self->holdsRequest()) return self->resetSocket();
      self->closeSocket();
    });
  }
  // On the strand: bytes of a request read, or waiting in the socket.
  bool holdsRequest() {
    ErrorCode ec;
    return begun || stream.socket().available(ec) > 0;
  }
  // On the strand. A plain close after a request came reads to its client as
  // an empty reply (the shutdown sends the end of replies first); a reset
  // says the request was cut. What is unsent goes with it.
  void resetSocket() {
    ErrorCode ec;
    stream.socket().cancel(ec);
    stream.socket().set_option(net::socket_base::linger(true, 0), ec);
    stream.close();
  }
  // On the strand. Under wine a close leaves a send that waits for room
  // pending for good, the connection up and no completion coming; a cancel
  // ends it (and every other operation) first.
  void closeSocket() {
    ErrorCode ec;
    stream.socket().cancel(ec);
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  // On the strand: writes go out one at a time, in the order they were asked
  // for, each calling done once with its outcome. A stall bound watches the
  // bytes the socket takes: a writing connection that takes none for
  // writeStallTimeout gives up writing for good, fails what is queued and
  // closes its socket, which frees a client that stopped reading; what was
  // in flight then completes late or never, so every write owns what it uses.
  using writeDone = std::function<void(ErrorCode)>;
  using writeStart = std::function<void(writeDone)>;
  void queueWrite(writeStart start, writeDone done) {
    if (writeGaveUp) return done(beast::error::timeout);
    wroteSinceHead = true;
    writes.push_back({std::move(start), std::move(done)});
    if (!writing) nextWrite();
  }
  void nextWrite() {
    if (writes.empty()) {
      writing = false;
      ++stallGen;
      stallTimer.cancel();
      return;
    }
    if (!writing) {
      writing = true;
      armStall();
    }
    auto job = std::move(writes.front());
    writes.pop_front();
    inFlight = std::make_shared<writeDone>(std::move(job.second));
    auto self = shared_from_this();
    job.first([self, mine = inFlight](ErrorCode ec) {
      if (self->writeGaveUp) return;  // told at the give-up
      self->inFlight = nullptr;
      (*mine)(ec);
      self->nextWrite();
    });
  }
  void armStall() {
    uint64_t gen = ++stallGen;
    stallMark = written;
    stallTimer.expires_after(srv.limits.writeStallTimeout);
    stallTimer.async_wait([self = shared_from_this(), gen](ErrorCode ec) {
      if (ec || gen != self->stallGen || !self->writing || self->writeGaveUp) return;
      if (self->written != self->stallMark) return self->armStall();
      self->giveUpWriting();
    });
  }
  void giveUpWriting() {
    writeGaveUp = true;
    std::shared_ptr<writeDone> current = std::move(inFlight);
    auto queued = std::move(writes);
    writes.clear();
    closeSocket();
    if (current) (*current)(beast::error::timeout);
    for (auto& job : queued) job.second(beast::error::timeout);
  }

  // On a task: a queued write, waited for. A write that fails means the
  // client is gone, which ends the request; one given up on at the stall
  // bound ends only the connection's writes.
  ErrorCode timedWrite(writeStart start) {
    auto result = std::make_shared<std::promise<ErrorCode>>();
    auto fut = result->get_future();
    net::dispatch(stream.get_executor(), [self = shared_from_this(), start = std::move(start), result]() mutable {
      self->queueWrite(std::move(start), [result](ErrorCode ec) { result->set_value(ec); });
    });
    ErrorCode ec = fut.get();
    if (ec && ec != beast::error::timeout) {
      std::lock_guard lock(watchMu);
      cancelRequest();
    }
    return ec;
  }

  // The pieces go with the write (see queueWrite).
  writeStart ownedWrite(std::vector<std::string> pieces) {
    auto owned = std::make_shared<std::vector<std::string>>(std::move(pieces));
    return [this, owned](writeDone h) {
      std::vector<net::const_buffer> bufs;
      for (const std::string& piece : *owned) bufs.push_back(net::buffer(piece));
      net::async_write(io, bufs, [owned, h](ErrorCode ec, size_t) { h(ec); });
    };
  }
  ErrorCode writeOwned(std::vector<std::string> pieces) { return timedWrite(ownedWrite(std::move(pieces))); }

  void replyAndClose(http::status status, std::string_view text) {
    http::response<http::empty_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.content_length(text.size() + 1);
    (void)writeOwned({headText(res), std::string(text) + "\n"});
  }

  // On the strand: reads while the handler runs, so that a client that goes
  // away ends the request's context, also after it sent more requests; what
  // it sends stays in buf for later.
  void watchOnStrand() {
    size_t room = buf.max_size() - buf.size();
    if (room == 0 || halfClosed) {
      // A client this far ahead is reading nothing, and one that half-closed
      // was probed once already; either is noticed on a write.
      std::lock_guard lock(watchMu);
      watching = false;
      watchCv.notify_all();
      return;
    }
    auto self = shared_from_this();
    stream.async_read_some(buf.prepare(std::min<size_t>(room, 4096)), [self](ErrorCode ec, size_t n) {
      self->buf.commit(n);
      if (n > 0) self->begun = true;  // the next request, also once the reply is out
      bool more = false, probe = false;
      {
        std::lock_guard lock(self->watchMu);
        if (!ec && !self->stopWatching) {
          more = true;
        } else if (ec == net::error::eof) {
          // The end of input, whenever it is read, leaves the client waiting
          // for its replies. An HTTP/1.0 client may get no interim reply to
          // probe it with: one that left is noticed when a write fails.
          self->halfClosed = true;
          probe = !self->stopWatching && self->parser->req.version >= 11;
          if (!probe) {
            self->watching = false;
            self->watchCv.notify_all();
          }
        } else {
          if (ec && ec != net::error::operation_aborted) self->peerGone();
          self->watching = false;
          self->watchCv.notify_all();
        }
      }
      if (more) return self->watchOnStrand();
      if (probe) return self->probePeer();
      self->afterWatch();
    });
  }
  // On the strand, with watchMu held: the client is gone.
  void peerGone() {
    gone = true;
    cancelRequest();
  }
  void afterWatch() {
    if (resumeAfterWatch) {
      resumeAfterWatch = false;
      resume(resumeAgain);
    }
  }

  // On the strand: the client's end of input. A client that half-closed
  // still waits for its replies; one that closed answers the next bytes it
  // gets with a reset. An interim reply, which an HTTP/1.1 client skips, is
  // such bytes before the reply has begun.
  void probePeer() {
    halfClosed = true;
    if (!wroteSinceHead) {
      static const std::string kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
      queueWrite(ownedWrite({kProbe}), [](ErrorCode) {});
    }
    pollPeer(std::chrono::milliseconds(5));
  }
  void pollPeer(std::chrono::milliseconds wait) {
    probeTimer.expires_after(wait);
    probeTimer.async_wait([self = shared_from_this(), wait](ErrorCode ec) {
      ErrorCode rec;
      bool over = false;
      {
        std::lock_guard lock(self->watchMu);
        if (!ec && !self->stopWatching && !self->writeGaveUp) {
          // A read still sees the end of input first; the reset is the
          // socket's pending error. It comes within a round trip of the probe.
          net::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> pending;
          self->stream.socket().get_option(pending, rec);
          if (!rec && pending.value() == 0) {
            // Where the error is not kept there (wine), an empty send
            // still fails on a reset connection.
            net::detail::socket_ops::buf none;
            net::detail::socket_ops::init_buf(none, static_cast<const void*>(nullptr), 0);
            net::detail::socket_ops::send(self->stream.socket().native_handle(), &none, 1, 0, rec);
            if (rec == net::error::would_block || rec == net::error::try_again) rec = {};
          }
          bool reset = rec || pending.value() != 0;
          if (reset) self->peerGone();
          over = reset || wait >= std::chrono::seconds(2);
        } else {
          over = true;
        }
        if (over) {
          self->watching = false;
          self->watchCv.notify_all();
        }
      }
      if (!over) return self->pollPeer(wait * 2);
      self->afterWatch();
    });
  }
  // On the strand: ends the watch's read or poll.
  void cancelWatch() {
    ErrorCode ec;
    stream.socket().cancel(ec);
    probeTimer.cancel();
  }

  // On the strand, once a request's handler is done: the rest of its reply,
  // then, once the watch has ended, the next request or the end. Most replies
  // go out in one write at once and need no timer.
  void endRequest(const std::shared_ptr<std::string>& tail, bool again) {
    if (writeGaveUp) return afterReply(false);
    size_t n = 0;
    if (!tail->empty() && !writing) {
      ErrorCode ec;
      n = stream.socket().write_some(net::buffer(*tail), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = ErrorCode();
        n = 0;
      }
      if (ec) return afterReply(false);
      written += n;
    }
    if (n == tail->size()) return afterReply(again);
    auto self = shared_from_this();
    queueWrite(
        [self, tail, n](writeDone h) {
          net::async_write(self->io, net::buffer(*tail) + n, [tail, h](ErrorCode ec, size_t) { h(ec); });
        },
        [self, again](ErrorCode ec) { self->afterReply(again && !ec); });
  }
  void afterReply(bool again) {
    begun = buf.size() > 0;
    if (replied) std::exchange(replied, nullptr)();
    bool wait = false;
    {
      std::lock_guard lock(watchMu);
      stopWatching = true;
      wait = watching;
    }
    if (!wait) return resume(again);
    resumeAfterWatch = true;
    resumeAgain = again;
    cancelWatch();
  }
  void resume(bool again) {
    bool isGone = false;
    {
      std::lock_guard lock(watchMu);
      isGone = gone;
    }
    if (again && !isGone && !writeGaveUp) {
      readHead();
    } else {
      endOnStrand();
    }
  }

  void startWatch() {
    {
      std::lock_guard lock(watchMu);
      watching = true;
      stopWatching = false;
    }
    auto self = shared_from_this();
    net::dispatch(stream.get_executor(), [self] { self->watchOnStrand(); });
  }

  void stopWatch() {
    std::unique_lock lock(watchMu);
    stopWatching = true;
    if (!watching) return;
    lock.unlock();
    auto self = shared_from_this();
    net::dispatch(stream.get_executor(), [self] { self->cancelWatch(); });
    lock.lock();
    watchCv.wait(lock, [&] { return !watching; });
  }

  // On the strand: waits for the next request head. A connection between
  // requests waits without a bound but its place in a full table, which it
  // keeps until the head is whole; the head's bound starts at its first
  // byte, or at the accept for the first head.
  void readHead() {
    bool going = false;
    // Once the server is going, a request the client sent beyond the last
    // one is still served, not read and dropped.
    bool sentOn = buf.size() > 0;
    {
      std::lock_guard lock(srv.mu);
      going = srv.shuttingDown;
      idle = !(going && sentOn);
      // A new connection was listed as it was accepted.
      if (!going && !idleList && !evicted) {
        idleList = &srv.keptIdle;
        idlePos = idleList->insert(idleList->end(), this);
      }
    }
    if (going && !sentOn) return endOnStrand();
    begun = buf.size() > 0;
    parser = std::make_unique<requestParser>();
    parser->header_limit(static_cast<uint32_t>(srv.limits.maxHeadBytes));
    parser->body_limit(std::min(srv.limits.maxBodyBytes, srv.bodies->total()));
    auto self = shared_from_this();
    if (buf.size() > 0) return readHeadBounded();
    // The socket reports the end of input once only.
    if (halfClosed) return onHead(net::error::eof);
    if (!servedOne) stream.expires_after(srv.limits.headTimeout);
    stream.async_read_some(buf.prepare(std::min<size_t>(buf.max_size(), 4096)), [self](ErrorCode ec, size_t n) {
      self->buf.commit(n);
      if (n > 0) self->begun = true;
      if (ec) return self->onHead(ec);
      self->readHeadBounded();
    });
  }
  void readHeadBounded() {
    stream.expires_after(srv.limits.headTimeout);
    auto self = shared_from_this();
    http::async_read_header(stream, buf, *parser, [self](ErrorCode ec, size_t) { self->onHead(ec); });
  }

  void onHead(ErrorCode ec) {
    stream.expires_never();
    bool taken = false;
    {
      std::lock_guard lock(srv.mu);
      idle = false;
      srv.unlistIdle(*this);
      taken = evicted;
    }
    servedOne = true;
    if (taken) {
      ended = true;
      resetSocket();
      return srv.connEnded(shared_from_this());
    }
    if (ec == net::error::eof || ec == net::error::operation_aborted || ec == beast::error::timeout ||
        ec == http::error::end_of_stream) {
      return endOnStrand();  // nothing to answer
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    parser->req.ctx = ctx;
    // A request without a body is watched from here on; one with a body
    // once the body is read.
    bool watched = !ec && parser->is_done();
    {
      std::lock_guard lock(watchMu);
      cancelRequest = cancel;
      gone = false;
      watching = watched;
      stopWatching = false;
    }
    wroteSinceHead = false;
    if (watched) watchOnStrand();
    auto self = shared_from_this();
    bool posted = srv.tasks->post([self, ec, watched] {
      ending e;
      try {
        e = self->serveOne(ec, watched);
      } catch (...) {
        // A handler that throws loses its connection, not the process.
        e = ending();
      }
      auto tail = std::make_shared<std::string>(std::move(e.tail));
      net::post(self->stream.get_executor(), [self, tail, again = e.again, replied = std::move(e.replied)] {
        self->replied = replied;
        self->endRequest(tail, again);
      });
    });
    if (!posted) afterReply(false);
  }

  ending serveOne(ErrorCode ec, bool watched);
  ErrorCode readBody();
  // The body's memory and its share of the budget go back.
  void releaseBody();
};

// After the handshake's checks: completes it and takes the connection over.
base::Result<std::unique_ptr<WebSocket>> acceptWebSocket(const std::shared_ptr<Conn>& c, const Request& req,
                                                        size_t readLimit);

}  // namespace qzvm
