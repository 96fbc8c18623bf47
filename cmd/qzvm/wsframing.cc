#include <memory>
#include <string>

#include "cmd/qzvm/httpconn.h"

namespace qzvm {

namespace {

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

}  // namespace

base::Result<std::unique_ptr<WebSocket>> acceptWebSocket(const std::shared_ptr<Conn>& c, const Request& req,
                                                        size_t readLimit) {
  auto ws = std::make_unique<connWebSocket>(c, readLimit);
  if (base::Error err = ws->accept(req)) return err;
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace qzvm
