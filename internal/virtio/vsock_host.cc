// The host side of the socket device's connections: the tasks that connect,
// read and write host ends without the device's lock, and how connections end.

#include "internal/virtio/vsock.h"

#include <algorithm>
#include <cstring>

namespace virtio {

void Vsock::Detach() {
  std::lock_guard lk(mu_);
  t_.attach(nullptr, nullptr);
}

base::Error Vsock::Close() {
  {
    // No connection's tasks start from now on, and no acceptor reaches the device.
    std::lock_guard g(gate_->mu);
    gate_->dev = nullptr;
  }
  std::list<task> tasks;
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      closeCv_.wait(lk, [&] { return closeDone_; });
      return base::Error();
    }
    closed_ = true;
    cancel_();
    endAllConnectionsLocked();
    // Nothing starts a task once closed_ is set; the ones running find their
    // host ends closed, their connects cancelled, or closed_ when they wake.
    tasks.splice(tasks.end(), tasks_);
  }
  for (task& t : tasks) t.thread.join();
  std::lock_guard lk(mu_);
  closeDone_ = true;
  closeCv_.notify_all();
  return base::Error();
}

// Every connection ends at once, also one still handing data to the host.
void Vsock::endAllConnectionsLocked() {
  std::vector<connPtr> conns;
  for (auto& [key, c] : connections_) conns.push_back(c);
  for (const connPtr& c : conns) endConnectionLocked(c, false);
  for (const connPtr& c : draining_) {
    c->toHost.clear();
    closeBackendLocked(*c);
    c->cv.notify_all();
  }
  draining_.clear();
}

void Vsock::startTaskLocked(std::function<void()> fn) {
  if (closed_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // A done task has left the lock for good; what remains of it is unwinding.
    it->thread.join();
    it = tasks_.erase(it);
  }
  auto it = tasks_.emplace(tasks_.end());
  // The task cannot reach the lock before this thread releases it, so the
  // entry is complete by then.
  it->thread = std::thread([this, it, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(mu_);
    it->done = true;
  });
}

void Vsock::endConnectionLocked(const connPtr& c, bool drain) {
  if (c->ended) return;
  c->ended = true;
  auto it = connections_.find(c->key);
  if (it != connections_.end() && it->second == c) connections_.erase(it);
  c->cancelConnect();
  if (drain && c->toHostBytes > 0) {
    draining_.insert(c);
  } else {
    c->toHost.clear();
    closeBackendLocked(*c);
  }
  c->cv.notify_all();
}

void Vsock::closeBackendLocked(vsockConnection& c) {
  if (!c.backend || c.backendClosed) return;
  c.backendClosed = true;
  // The connection ends either way and the guest has its reset; nobody waits on this.
  (void)c.backend->Close();
}

size_t Vsock::guestRoomLocked(const vsockConnection& c) const {
  const uint32_t unacked = c.txCnt - c.peerCnt;
  const size_t credit = c.peerAlloc > unacked ? c.peerAlloc - unacked : 0;
  const size_t backlog = c.backlogBytes < kVsockConnBacklog ? kVsockConnBacklog - c.backlogBytes : 0;
  return std::min(credit, backlog);
}

// The connection's tasks.

void Vsock::connectBackend(connPtr c, base::Context ctx, uint32_t port) {
  auto got = backend_->Connect(ctx, port);
  {
    std::lock_guard lk(mu_);
    --connecting_;
    c->cancelConnect();
    c->cancelConnect = base::CancelFunc();
    if (closed_ || c->ended) {
      if (got) (void)(*got)->Close();  // unwanted: the device closed or the guest gave up
      return;
    }
    if (!got) {
      endConnectionLocked(c, false);
      sendResetLocked(c->key.localPort, c->key.remotePort);
      return;
    }
    c->backend = std::move(*got);
    c->state = vsockConnStateConnected;
    sendResponseLocked(c);
  }
  // Outside the lock: an end that is not queued runs the callback at once.
  whenAccepted(c);
}

// The host end's tasks start only once the host has taken the connection: one
// that waits to be accepted costs no thread.
void Vsock::whenAccepted(const connPtr& c) {
  c->backend->OnAccepted([gate = gate_, c] {
    std::lock_guard g(gate->mu);
    if (gate->dev != nullptr) gate->dev->startConnectionTasks(c);
  });
}

void Vsock::startConnectionTasks(const connPtr& c) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (!c->ended) startTaskLocked([this, c] { readFromBackend(c); });
  // An ended one still hands over what the guest sent before its shutdown.
  if (!c->ended || draining_.contains(c)) startTaskLocked([this, c] { writeToBackend(c); });
}

void Vsock::readFromBackend(connPtr c) {
  std::array<uint8_t, kVsockMaxPayload> buf;
  size_t have = 0;  // bytes read and not yet sent, for a guest that shrank its buffer
  for (;;) {
    size_t want = 0;
    {
      std::unique_lock lk(mu_);
      // The host end is read only as far as the guest can take: the rest stays
      // with the host end, whose writer its own queue holds back.
      c->cv.wait(lk, [&] { return closed_ || c->ended || guestRoomLocked(*c) > 0; });
      if (closed_ || c->ended) return;
      if (c->state != vsockConnStateConnected) {
        have = 0;
      } else if (have > 0) {
        const size_t n = std::min(have, guestRoomLocked(*c));
        sendDataLocked(c, std::span<const uint8_t>(buf.data(), n));
        std::memmove(buf.data(), buf.data() + n, have - n);
        have -= n;
        continue;
      }
      want = std::min(buf.size(), guestRoomLocked(*c));
    }
    auto n = c->backend->Read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      if (closed_) return;
      std::lock_guard lk(mu_);
      if (!c->ended && c->state == vsockConnStateConnected) {
        sendShutdownLocked(c);
        c->state = vsockConnStateClosing;
      }
      return;
    }
    have = *n;
  }
}

void Vsock::writeToBackend(connPtr c) {
  for (;;) {
    std::vector<uint8_t> chunk;
    {
      std::unique_lock lk(mu_);
      c->cv.wait(lk, [&] { return closed_ || c->ended || !c->toHost.empty(); });
      if (closed_) return;
      if (c->toHost.empty()) {
        // Ended, and everything the guest sent has been handed over.
        closeBackendLocked(*c);
        draining_.erase(c);
        return;
      }
      chunk = std::move(c->toHost.front());
      c->toHost.pop_front();
    }
    auto n = c->backend->Write(chunk);
    std::lock_guard lk(mu_);
    c->toHostBytes -= chunk.size();
    if (!n) {
      if (!c->ended) {
        sendResetLocked(c->key.localPort, c->key.remotePort);
        endConnectionLocked(c, false);
      } else {
        c->toHost.clear();
        closeBackendLocked(*c);
        draining_.erase(c);
      }
      return;
    }
    c->rxCnt += static_cast<uint32_t>(chunk.size());
    if (!c->ended && c->state == vsockConnStateConnected) sendCreditUpdateLocked(c);
  }
}

}  // namespace virtio
