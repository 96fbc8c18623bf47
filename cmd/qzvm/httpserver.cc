#include "cmd/qzvm/httpserver.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/qzvm/bindopts.h"
#include "cmd/qzvm/sockerr.h"
#include "internal/base/format.h"

namespace qzvm {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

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

// The handlers' tasks: a thread per request in progress, kept a while once
// idle so that a busy server reuses them, and never more than the bound. A
// job goes straight to the task that went idle last, which is woken alone.
// At the bound a job waits for the next task to finish: a connection reads
// its next request while the task of its last one is still returning, so a
// server with every connection busy briefly needs one task more than it has.
class taskPool {
 public:
  explicit taskPool(size_t max) : st_(std::make_shared<state>()) { st_->max = max; }
  ~taskPool() {
    std::unique_lock lock(st_->mu);
    st_->stopping = true;
    for (const auto& w : st_->idle) w->cv.notify_one();
    st_->done.wait(lock, [&] { return st_->threads == 0; });
  }
  taskPool(const taskPool&) = delete;
  taskPool& operator=(const taskPool&) = delete;

  // false once the pool is stopping.
  bool post(std::function<void()> job) {
    std::unique_lock lock(st_->mu);
    if (st_->stopping) return false;
    if (!st_->idle.empty()) {
      std::shared_ptr<worker> w = std::move(st_->idle.back());
      st_->idle.pop_back();
      w->job = std::move(job);
      lock.unlock();
      // Woken outside the lock, the task need not wait for it.
      w->cv.notify_one();
      return true;
    }
    if (st_->threads >= st_->max) {
      st_->waiting.push_back(std::move(job));
      return true;
    }
    ++st_->threads;
    lock.unlock();
    std::thread([st = st_, job = std::move(job)]() mutable { work(st, std::move(job)); }).detach();
    return true;
  }

 private:
  struct worker {
    std::condition_variable cv;
    std::function<void()> job;  // guarded by state::mu
  };
  struct state {
    std::mutex mu;
    std::condition_variable done;
    std::vector<std::shared_ptr<worker>> idle;  // the last one idle at the back
    std::deque<std::function<void()>> waiting;  // for a task, in order
    size_t max = 0, threads = 0;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<state>& st, std::function<void()> first) {
    auto self = std::make_shared<worker>();
    std::function<void()> job = std::move(first);
    std::unique_lock lock(st->mu, std::defer_lock);
    for (;;) {
      job();
      job = nullptr;  // its captures go before the count says this task is done
      lock.lock();
      if (!st->waiting.empty()) {
        job = std::move(st->waiting.front());
        st->waiting.pop_front();
        lock.unlock();
        continue;
      }
      if (st->stopping) break;
      st->idle.push_back(self);
      bool woken = self->cv.wait_for(lock, std::chrono::seconds(10), [&] { return self->job || st->stopping; });
      if (!woken || !self->job) {
        std::erase(st->idle, self);  // idle for long, or the server is going
        break;
      }
      job = std::move(self->job);
      self->job = nullptr;
      lock.unlock();
    }
    --st->threads;
    st->done.notify_all();
  }
  std::shared_ptr<state> st_;
};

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

namespace {

template <class Buffers>
std::string render(const Buffers& b) {
  std::string out(net::buffer_size(b), '\0');
  net::buffer_copy(net::buffer(out), b);
  return out;
}

// A reply's head as it goes out.
std::string headText(http::response<http::empty_body>& res) {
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

}  // namespace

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
  void connEnded(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
  void closeConns(bool idleOnly);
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
  bool idle = true;  // guarded by srv.mu: waiting for a request head
  bool ended = false;  // on the strand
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

  void close() {
    auto self = shared_from_this();
    net::dispatch(stream.get_executor(), [self] { self->closeSocket(); });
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
      bool more = false, probe = false;
      {
        std::lock_guard lock(self->watchMu);
        if (!ec && !self->stopWatching) {
          more = true;
        } else if (ec == net::error::eof && !self->stopWatching && self->parser->req.version >= 11) {
          probe = true;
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
          if (rec || pending.value() != 0) self->peerGone();
          over = rec || pending.value() != 0 || wait >= std::chrono::seconds(2);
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

  void setIdle(bool v) {
    std::lock_guard lock(srv.mu);
    idle = v;
  }

  // On the strand: waits for the next request head. A connection between
  // requests waits without a bound; the head's bound starts at its first byte.
  void readHead() {
    bool going = false;
    {
      std::lock_guard lock(srv.mu);
      going = srv.shuttingDown;
      idle = true;
    }
    if (going) return endOnStrand();
    parser = std::make_unique<requestParser>();
    parser->header_limit(static_cast<uint32_t>(srv.limits.maxHeadBytes));
    parser->body_limit(srv.limits.maxBodyBytes);
    auto self = shared_from_this();
    if (buf.size() > 0) return readHeadBounded();
    // The socket reports the end of input once only.
    if (halfClosed) return onHead(net::error::eof);
    stream.async_read_some(buf.prepare(std::min<size_t>(buf.max_size(), 4096)), [self](ErrorCode ec, size_t n) {
      self->buf.commit(n);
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
    setIdle(false);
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
      net::post(self->stream.get_executor(), [self, tail, again = e.again] { self->endRequest(tail, again); });
    });
    if (!posted) afterReply(false);
  }

  ending serveOne(ErrorCode ec, bool watched);
  ErrorCode readBody();
};

namespace {

bool quietEnd(const ErrorCode& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec == net::error::operation_aborted || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::bad_descriptor;
}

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
    std::vector<std::string> out;
    if (!headSent_) out.push_back(streamHead());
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

  // The rest of the reply, for the connection to send; false when the
  // connection cannot carry another one.
  bool finish(std::string& tail) {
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
};

namespace websocket = beast::websocket;

const base::Error ErrWaitedTooLong = base::Error::New("websocket: no message in time");

// The stream borrows the connection's socket; the connection's task owns
// this object until the exchange ends, then closes the socket.
class connWebSocket : public WebSocket {
 public:
  connWebSocket(std::shared_ptr<Conn> c, size_t readLimit)
      : c_(std::move(c)),
        ws_(std::make_shared<websocket::stream<connStream>>(c_->io)),
        readLimit_(readLimit) {
    // The limit is ours: a message past it is answered before the close.
    ws_->read_message_max(0);
    ws_->text(true);
    // Only the closing handshake is bounded; a command may run silently for long.
    websocket::stream_base::timeout t;
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
  }
  ~connWebSocket() override { Close(); }

  // The handshake's reply is a write like the frames: it takes its turn.
  base::Error accept(const Request& req) {
    auto head = std::make_shared<http::request<http::empty_body>>();
    head->method_string(req.method);
    head->target(req.target);
    head->version(static_cast<unsigned>(req.version));
    for (const auto& [k, v] : req.header.fields()) head->insert(k, v);
    ErrorCode ec = c_->timedWrite([ws = ws_, head](Conn::writeDone h) {
      ws->async_accept(*head, [ws, head, h](ErrorCode e) { h(e); });
    });
    return ec ? socketError(ec) : base::Error();
  }

  base::Result<std::string> Read(base::Duration pause, base::Duration whole) override {
    if (tooBig_) return ErrMessageTooBig;
    beast::flat_buffer buf;
    bound b{pause, std::chrono::steady_clock::now() + (whole > base::Duration::zero() ? whole : pause)};
    ErrorCode ec = c_->await([&](auto h) {
      readPiece(buf, b, [this, h, pause](ErrorCode e, size_t n) {
        if (pause > base::Duration::zero()) c_->stream.expires_never();
        h(e, n);
      });
    }).first;
    if (tooBig_) return ErrMessageTooBig;
    if (ec == beast::error::timeout) return ErrWaitedTooLong;
    if (ec == websocket::error::closed || ec == net::error::eof) return base::ErrEOF;
    if (ec) return socketError(ec);
    return beast::buffers_to_string(buf.data());
  }

  base::Error WriteText(std::string_view message) override {
    // The stream and the message go with the write (see Conn::queueWrite).
    auto owned = std::make_shared<std::string>(message);
    ErrorCode ec = c_->timedWrite([ws = ws_, owned](Conn::writeDone h) {
      ws->async_write(net::buffer(*owned), [ws, owned, h](ErrorCode e, size_t) { h(e); });
    });
    return ec ? socketError(ec) : base::Error();
  }

  void Close() override {
    std::lock_guard lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    (void)c_->await([&](auto h) {
      // A peer that closed first or broke the connection has nothing to
      // hear, nor does one whose writes were given up on.
      if (!ws_->is_open() || c_->writeGaveUp) return h(ErrorCode(), 0);
      c_->queueWrite(
          [ws = ws_](Conn::writeDone d) { ws->async_close(websocket::close_code::normal, [ws, d](ErrorCode e) { d(e); }); },
          [h](ErrorCode e) { h(e, 0); });
    });
  }

 private:
  // A read's time bounds: none when pause is zero.
  struct bound {
    base::Duration pause;
    std::chrono::steady_clock::time_point deadline;
  };

  // On the strand: one message, a piece at a time, no further than the limit.
  template <class Done>
  void readPiece(beast::flat_buffer& buf, const bound& b, Done done) {
    if (b.pause > base::Duration::zero()) {
      auto left = b.deadline - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero()) return done(beast::error::timeout, 0);
      c_->stream.expires_after(std::min<std::chrono::steady_clock::duration>(left, b.pause));
    }
    size_t room = readLimit_ + 1 - std::min(buf.size(), readLimit_ + 1);
    ws_->async_read_some(buf.prepare(std::min<size_t>(room, 64 * 1024)), [this, &buf, b, done](ErrorCode ec, size_t n) {
      buf.commit(n);
      if (ec) return done(ec, 0);
      if (buf.size() > readLimit_) {
        tooBig_ = true;
        return done(ErrorCode(), 0);
      }
      if (ws_->is_message_done()) return done(ErrorCode(), buf.size());
      readPiece(buf, b, done);
    });
  }

  std::shared_ptr<Conn> c_;
  std::shared_ptr<websocket::stream<connStream>> ws_;
  size_t readLimit_;
  bool tooBig_ = false;
  std::mutex closeMu_;
  bool closed_ = false;
};

base::Result<std::unique_ptr<WebSocket>> connWriter::Upgrade(const Request& req, size_t readLimit) {
  if (status_ != 0 || headSent_) return base::Error::New("the response has begun");
  c_.stopWatch();
  {
    std::lock_guard lock(c_.watchMu);
    if (c_.gone) return base::Error::New("the client went away");
  }
  upgraded_ = true;
  auto ws = std::make_unique<connWebSocket>(c_.shared_from_this(), readLimit);
  if (base::Error err = ws->accept(req)) return err;
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace

// On the connection's task: the body with a bound on each pause and on the
// whole, then the request's context.
ErrorCode Conn::readBody() {
  auto deadline = std::chrono::steady_clock::now() + srv.limits.bodyTimeout;
  Request& req = parser->req;
  if (req.version >= 11 && !parser->is_done() && beast::iequals(req.header.Get("Expect"), "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (ErrorCode ec = writeOwned({kContinue})) return ec;
  }
  while (!parser->is_done()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return beast::error::timeout;
    ErrorCode ec = await([&](auto h) {
      if (halfClosed && buf.size() == 0) return h(http::error::partial_message, 0);
      stream.expires_after(std::min<std::chrono::steady_clock::duration>(left, srv.limits.headTimeout));
      http::async_read_some(stream, buf, *parser, [this, h](ErrorCode e, size_t n) {
        stream.expires_never();
        h(e, n);
      });
    }).first;
    if (ec) return ec;
  }
  return ErrorCode();
}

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
  auto refused = [&](const ErrorCode& e) {
    if (e == http::error::header_limit || e == net::error::message_size) {
      replyAndClose(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    } else if (e == http::error::body_limit) {
      replyAndClose(http::status::payload_too_large, "413 Request Entity Too Large");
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
    startWatch();
  }

  connWriter w(*this, req, keepAlive);
  try {
    srv.handler(w, req);
    e.again = w.finish(e.tail);
  } catch (...) {
    e.again = w.abandon(e.tail);
  }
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
      if (shuttingDown || conns.size() >= limits.maxConns) {
        // Past the bound a client is told at once, at no cost but the accept.
        sock.close(oec);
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
    }
    net::dispatch(conn->stream.get_executor(), [conn] { conn->readHead(); });
    doAccept();
  });
}

void Server::Impl::closeConns(bool idleOnly) {
  std::lock_guard lock(mu);
  for (const auto& c : conns) {
    if (!idleOnly || c->idle) c->close();
  }
}

Server::Server(Handler handler, Limits limits, HeadCheck check) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->check = std::move(check);
  impl_->limits = limits;
  impl_->tasks = std::make_unique<taskPool>(limits.maxConns);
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
  impl_->tasks.reset();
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
