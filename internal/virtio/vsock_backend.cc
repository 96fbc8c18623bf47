/*
 * Joins two ends inside the process through one shared pair state, so that bytes written at one
 * end are read at the other. Connect builds both ends, offers the listening one to the port's
 * listener and returns the other; Accept later hands out the queued end. Read and Write meet on
 * the pair's mutex and condition variable, where a bounded queue of chunks makes a fast writer
 * wait. The listener has its own lock, and neither lock is taken while the other is held.
 */
#include "internal/virtio/vsock_backend.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <vector>

#include "internal/base/format.h"

namespace virtio {

// The state both ends of one connection share. Each end has its queue of
// chunks written by the other and its closed signal. While the listening end
// waits in its listener's queue, the pair knows the listener, so that a
// connecting end closed meanwhile takes it out.
struct pairState {
  struct end {
    std::deque<std::vector<uint8_t>> readCh;
    bool closed = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  // Index 0 is the connecting end and 1 the listening one, so 1 - self_ gives the peer.
  end ends[2];
  // Weak, because the listener's queue owns an end that owns this state; a strong pointer would
  // close an ownership cycle.
  std::weak_ptr<simpleVsockListener> queuedAt;
  std::function<void()> onAccepted;
};

class simpleVsockConn final : public VsockConn {
 public:
  simpleVsockConn(std::shared_ptr<pairState> pair, int self, uint32_t localPort,
                  uint32_t remotePort)
      : pair_(std::move(pair)), self_(self), localPort_(localPort), remotePort_(remotePort) {}

  ~simpleVsockConn() override { (void)Close(); }  // never fails

  base::Error Close() override;

  // While the end is queued, fn is parked for accepted() to run. Otherwise it runs here, after the
  // lock is released, since it may use this end and so lock the same mutex.
  void OnAccepted(std::function<void()> fn) override {
    {
      std::lock_guard lk(pair_->mu);
      if (pair_->ends[self_].closed) return;
      if (!pair_->queuedAt.expired()) {
        pair_->onAccepted = std::move(fn);
        return;
      }
    }
    fn();
  }

  // On the listening end, once its listener handed it out.
  void accepted() {
    std::function<void()> fn;
    {
      std::lock_guard lk(pair_->mu);
      pair_->queuedAt.reset();
      // Taken under the lock but run after it. A Close that came first has already emptied it.
      fn = std::move(pair_->onAccepted);
    }
    if (fn) fn();
  }

  const pairState* pair() const { return pair_.get(); }

  uint32_t LocalPort() const override { return localPort_; }
  uint32_t RemotePort() const override { return remotePort_; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!readBuf_.empty()) return takeFromReadBuf(buf);
    std::unique_lock lk(pair_->mu);
    auto& me = pair_->ends[self_];
    // The peer's close does not end this wait. This end's own close does, and it wins over chunks
    // still queued.
    pair_->cv.wait(lk, [&] { return me.closed || !me.readCh.empty(); });
    if (me.closed) return base::ErrEOF;
    readBuf_ = std::move(me.readCh.front());
    readOff_ = 0;
    me.readCh.pop_front();
    // Readers and writers of both ends share one condition variable, so waking a single waiter
    // could miss the writer this slot is for.
    pair_->cv.notify_all();
    lk.unlock();
    return takeFromReadBuf(buf);
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    // One call makes one chunk, whatever its size; an empty one takes a queue slot too.
    std::vector<uint8_t> chunk(data.begin(), data.end());
    std::unique_lock lk(pair_->mu);
    auto& me = pair_->ends[self_];
    auto& peer = pair_->ends[1 - self_];
    pair_->cv.wait(
        lk, [&] { return me.closed || peer.closed || peer.readCh.size() < kSimpleVsockReadQueue; });
    if (me.closed) return base::Error::New("connection closed");
    if (peer.closed) return base::Error::New("peer closed");
    peer.readCh.push_back(std::move(chunk));
    pair_->cv.notify_all();
    return data.size();
  }

 private:
  // With a chunk of 5 bytes and a buffer of 2, successive calls return 2, 2 and 1; the last
  // empties readBuf_, so the next Read fetches a new chunk.
  size_t takeFromReadBuf(std::span<uint8_t> buf) {
    const size_t n = std::min(buf.size(), readBuf_.size() - readOff_);
    std::copy_n(readBuf_.begin() + static_cast<std::ptrdiff_t>(readOff_), n, buf.begin());
    readOff_ += n;
    if (readOff_ == readBuf_.size()) {
      readBuf_.clear();
      readOff_ = 0;
    }
    return n;
  }

  std::shared_ptr<pairState> pair_;
  const int self_;
  const uint32_t localPort_;
  const uint32_t remotePort_;
  // The unread rest of the last chunk taken; only Read touches it.
  std::vector<uint8_t> readBuf_;
  size_t readOff_ = 0;
};

class simpleVsockListener final : public VsockListener {
 public:
  explicit simpleVsockListener(uint32_t port) : port_(port) {}

  base::Result<std::unique_ptr<VsockConn>> Accept() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !conns_.empty(); });
    if (closed_) return base::Error::New("listener closed");
    std::unique_ptr<simpleVsockConn> conn = std::move(conns_.front());
    conns_.pop_front();
    lk.unlock();
    conn->accepted();
    return std::unique_ptr<VsockConn>(std::move(conn));
  }

  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Error();
  }

  uint32_t Port() const override { return port_; }

  // Queues the listening end, or refuses it when the queue is full.
  base::Error offer(std::unique_ptr<simpleVsockConn>& end) {
    std::lock_guard lk(mu_);
    if (closed_) return base::Error::New("listener closed");
    if (conns_.size() >= kSimpleVsockAcceptQueue) return base::Errorf("accept queue of port %d is full", port_);
    conns_.push_back(std::move(end));
    cv_.notify_all();
    return base::Error();
  }

  // Takes out the queued end of pair, whose connecting end closed.
  void drop(const pairState* pair) {
    std::unique_ptr<simpleVsockConn> gone;
    std::lock_guard lk(mu_);
    auto it = std::find_if(conns_.begin(), conns_.end(), [&](const auto& c) { return c->pair() == pair; });
    // Accept may have taken the end before this lock was gained.
    if (it == conns_.end()) return;
    gone = std::move(*it);  // closed once the lock is released
    conns_.erase(it);
  }

 private:
  const uint32_t port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<simpleVsockConn>> conns_;
  bool closed_ = false;
};

base::Error simpleVsockConn::Close() {
  std::shared_ptr<simpleVsockListener> queuedAt;
  {
    std::lock_guard lk(pair_->mu);
    pair_->ends[self_].closed = true;
    pair_->cv.notify_all();
    pair_->onAccepted = nullptr;
    queuedAt = pair_->queuedAt.lock();
  }
  // Only the connecting end withdraws its peer from the queue. The listening end, closed when drop
  // destroys it, must not search the queue again.
  if (queuedAt && self_ == 0) queuedAt->drop(pair_.get());
  return base::Error();
}

std::shared_ptr<SimpleVsockBackend> NewSimpleVsockBackend() {
  return std::make_shared<SimpleVsockBackend>();
}

base::Result<std::shared_ptr<VsockListener>> SimpleVsockBackend::Listen(uint32_t port) {
  std::lock_guard lk(mu_);
  if (listeners_.contains(port)) return base::Errorf("port %d already in use", port);
  auto l = std::make_shared<simpleVsockListener>(port);
  listeners_.emplace(port, l);
  return std::shared_ptr<VsockListener>(l);
}

base::Result<std::unique_ptr<VsockConn>> SimpleVsockBackend::Connect(const base::Context&,
                                                                     uint32_t port) {
  std::shared_ptr<simpleVsockListener> l;
  {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(port);
    if (it != listeners_.end()) l = it->second;
  }
  if (!l) return base::Errorf("no listener on port %d", port);
  auto pair = std::make_shared<pairState>();
  // Set before the offer, because another thread may accept the end at once, and the reset in
  // accepted() has to come after this.
  pair->queuedAt = l;
  std::unique_ptr<VsockConn> connecting = std::make_unique<simpleVsockConn>(pair, 0, 0, port);
  auto listening = std::make_unique<simpleVsockConn>(pair, 1, port, 0);
  if (base::Error err = l->offer(listening)) {
    pair->queuedAt.reset();
    return err;
  }
  return connecting;
}

}  // namespace virtio
