// The host side of socket connections that the socket device carries: a
// backend connects to a port on which a host component listens, and each
// connection has two ends that read and write byte streams.
//
// SimpleVsockBackend keeps both ends of every connection inside the process:
// what one end writes is queued, one chunk per write, for the other end, and
// the bounded queues are the only flow control between the two sides.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace virtio {

// One end of a connection. Close is idempotent and may be called from any
// thread, also while another thread waits in Read or Write on the same end;
// one end is read by one thread at a time.
class VsockConn {
 public:
  virtual ~VsockConn() = default;
  virtual base::Error Close() = 0;
  virtual uint32_t LocalPort() const = 0;
  virtual uint32_t RemotePort() const = 0;
  // Fills at most buf.size() bytes and returns how many it placed.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // Runs fn once the host has taken this connection: at once for one that
  // is not waiting to be accepted, never for one closed first. fn runs on the
  // accepting task and may use this end.
  virtual void OnAccepted(std::function<void()> fn) { fn(); }
};

class VsockListener {
 public:
  virtual ~VsockListener() = default;
  virtual base::Result<std::unique_ptr<VsockConn>> Accept() = 0;
  virtual base::Error Close() = 0;
  virtual uint32_t Port() const = 0;
};

class VsockBackend {
 public:
  virtual ~VsockBackend() = default;
  // A listener that cannot take the connection yet refuses it at once, so
  // a connection nobody accepts costs no waiting task.
  virtual base::Result<std::unique_ptr<VsockConn>> Connect(const base::Context& ctx,
                                                           uint32_t port) = 0;
  virtual base::Result<std::shared_ptr<VsockListener>> Listen(uint32_t port) = 0;
};

// Connections a listener holds before they are accepted; a connection
// closed while it waits leaves the queue.
inline constexpr size_t kSimpleVsockAcceptQueue = 16;
// Unread chunks one end holds for its reader.
inline constexpr size_t kSimpleVsockReadQueue = 64;

class simpleVsockListener;

class SimpleVsockBackend final : public VsockBackend {
 public:
  base::Result<std::unique_ptr<VsockConn>> Connect(const base::Context& ctx,
                                                   uint32_t port) override;
  base::Result<std::shared_ptr<VsockListener>> Listen(uint32_t port) override;

 private:
  std::mutex mu_;
  // A port stays taken for the backend's life, also after its listener closed.
  std::map<uint32_t, std::shared_ptr<simpleVsockListener>> listeners_;
};

std::shared_ptr<SimpleVsockBackend> NewSimpleVsockBackend();

}  // namespace virtio
