// The virtio socket device: stream connections that the guest opens towards
// ports on which a host socket backend listens. Each accepted connection joins
// one guest socket to one host connection end; the device moves bytes between
// the guest's queues and that end.
//
// The guest cannot make the virtual processor wait on the host: connecting to
// the backend and writing to a host end happen on the connection's own tasks,
// and data flows towards either side only as far as the receiver's credit
// allows.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/virtio/device.h"
#include "internal/virtio/guest_memory.h"
#include "internal/virtio/mmio.h"
#include "internal/virtio/vsock_backend.h"

namespace virtio {

inline constexpr size_t vsockHeaderSize = 44;

inline constexpr uint16_t vsockTypeStream = 1;

inline constexpr uint16_t vsockOpInvalid = 0;
inline constexpr uint16_t vsockOpRequest = 1;
inline constexpr uint16_t vsockOpResponse = 2;
inline constexpr uint16_t vsockOpRST = 3;
inline constexpr uint16_t vsockOpShutdown = 4;
inline constexpr uint16_t vsockOpRW = 5;
inline constexpr uint16_t vsockOpCreditUpdate = 6;
inline constexpr uint16_t vsockOpCreditRequest = 7;

inline constexpr uint32_t vsockShutdownRecv = 1;
inline constexpr uint32_t vsockShutdownSend = 2;

inline constexpr uint64_t VSockCIDHypervisor = 0;
inline constexpr uint64_t VSockCIDLocal = 1;
inline constexpr uint64_t VSockCIDHost = 2;

inline constexpr uint32_t vsockQueueRX = 0;
inline constexpr uint32_t vsockQueueTX = 1;
inline constexpr uint32_t vsockQueueEvent = 2;
inline constexpr uint32_t vsockQueueSize = 128;

// The receive buffer the host advertises per connection: also the most guest
// data the device holds for a host end that has not taken it yet.
inline constexpr uint32_t vsockDefaultBufSize = 65536;
// Payload bytes per packet towards the guest.
inline constexpr size_t kVsockMaxPayload = 3072;
// Host data one connection may have waiting for guest receive buffers.
inline constexpr size_t kVsockConnBacklog = 65536;
// Connections waiting for the backend to connect them; further requests are
// refused.
inline constexpr size_t kVsockMaxConnecting = 16;
// Refusals of packets without a connection waiting for guest receive buffers;
// more are dropped.
inline constexpr size_t kVsockMaxLooseRx = vsockQueueSize;

struct vsockHeader {
  uint64_t SrcCID = 0;
  uint64_t DstCID = 0;
  uint32_t SrcPort = 0;
  uint32_t DstPort = 0;
  uint32_t Len = 0;
  uint16_t Type = 0;
  uint16_t Op = 0;
  uint32_t Flags = 0;
  uint32_t BufAlloc = 0;
  uint32_t FwdCnt = 0;
  friend bool operator==(const vsockHeader&, const vsockHeader&) = default;
};

base::Result<vsockHeader> parseVsockHeader(std::span<const uint8_t> b);
std::array<uint8_t, vsockHeaderSize> encodeVsockHeader(const vsockHeader& h);

// A connection as the host sees it: its own port and the guest's.
struct vsockConnKey {
  uint32_t localPort = 0;
  uint32_t remotePort = 0;
  friend auto operator<=>(const vsockConnKey&, const vsockConnKey&) = default;
};

enum vsockConnState : int {
  vsockConnStateIdle = 0,
  // The backend is connecting the host end.
  vsockConnStateConnecting = 1,
  vsockConnStateConnected = 2,
  // The host end ended; the guest has been asked to shut down.
  vsockConnStateClosing = 3,
};

// Guarded by the device's lock, except backend, which is set once before the
// connection's tasks start.
struct vsockConnection {
  vsockConnKey key;
  vsockConnState state = vsockConnStateIdle;
  uint32_t peerAlloc = 0;
  uint32_t peerCnt = 0;
  uint32_t txCnt = 0;
  uint32_t rxCnt = 0;
  std::unique_ptr<VsockConn> backend;

  // Out of the table: its tasks stop, and the host end is closed (once the
  // guest's data has been handed over, after a guest shutdown).
  bool ended = false;
  bool backendClosed = false;
  base::CancelFunc cancelConnect;
  // Guest payloads not yet written to the host end, and their bytes.
  std::deque<std::vector<uint8_t>> toHost;
  size_t toHostBytes = 0;
  // Payload bytes of this connection waiting in the device's backlog.
  size_t backlogBytes = 0;
  bool creditUpdateQueued = false;
  // The connection's tasks wait here, with the device's lock.
  std::condition_variable cv;
};

// A packet waiting for a guest receive buffer. The header of a connection's
// packet takes the connection's forwarded count when it is delivered.
struct vsockRxPacket {
  vsockHeader hdr;
  std::vector<uint8_t> payload;
  std::shared_ptr<vsockConnection> conn;
};

class Vsock final : public Device {
 public:
  Vsock(uint64_t base, uint64_t size, uint32_t irq, uint64_t guestCID,
        std::shared_ptr<VsockBackend> backend);
  // Closes the device.
  ~Vsock() override;

  const uint64_t GuestCID;

  void Attach(GuestMemory* mem, IRQController* irq) override;
  void Detach() override;
  base::Result<uint64_t> ReadRegister(uint64_t offset, int size) override;
  base::Error WriteRegister(uint64_t offset, int size, uint64_t value) override;
  std::string Summary();
  // Ends every connection and waits for their tasks; later calls return at
  // once. New connections are refused afterwards.
  base::Error Close();

 private:
  using connPtr = std::shared_ptr<vsockConnection>;
  struct task {
    std::thread thread;
    bool done = false;
  };

  void endAllConnectionsLocked();
  base::Error processTXLocked();
  base::Error processRXLocked();
  base::Error handleTXChainLocked(const queue& q, uint16_t head);
  base::Error handleTXPacketLocked(const vsockHeader& h, const std::vector<descriptor>& segs);
  void handleRequestLocked(const vsockHeader& h);
  base::Error handleRWLocked(const connPtr& c, const vsockHeader& h,
                             const std::vector<descriptor>& segs);
  base::Error gatherLocked(const std::vector<descriptor>& segs, uint64_t off,
                           std::span<uint8_t> dst) const;
  base::Result<uint32_t> fillChainLocked(const queue& q, uint16_t head, const vsockRxPacket& p);
  void deliveredLocked(const vsockRxPacket& p);

  connPtr findLocked(const vsockHeader& h);
  void endConnectionLocked(const connPtr& c, bool drain);
  void closeBackendLocked(vsockConnection& c);
  size_t guestRoomLocked(const vsockConnection& c) const;

  vsockHeader hostHeaderLocked(const vsockConnection& c, uint16_t op) const;
  void queueRxPacketLocked(vsockRxPacket p);
  void sendResponseLocked(const connPtr& c);
  void sendResetLocked(uint32_t srcPort, uint32_t dstPort);
  void sendCreditUpdateLocked(const connPtr& c);
  void sendShutdownLocked(const connPtr& c);
  void sendDataLocked(const connPtr& c, std::span<const uint8_t> data);

  void startTaskLocked(std::function<void()> fn);
  void connectBackend(connPtr c, base::Context ctx, uint32_t port);
  void whenAccepted(const connPtr& c);
  void startConnectionTasks(const connPtr& c);
  void readFromBackend(connPtr c);
  void writeToBackend(connPtr c);

  std::shared_ptr<VsockBackend> backend_;

  // How an acceptor's callback reaches the device, which may have closed or
  // gone by then: dev is cleared, under mu, when the device closes.
  struct acceptGate {
    std::mutex mu;
    Vsock* dev = nullptr;
  };
  std::shared_ptr<acceptGate> gate_;

  std::mutex mu_;
  mmioTransport t_;
  std::map<vsockConnKey, connPtr> connections_;
  // Ended after a guest shutdown, still handing the guest's data to the host.
  std::set<connPtr> draining_;
  std::deque<vsockRxPacket> pendingRx_;
  size_t looseRx_ = 0;
  size_t connecting_ = 0;
  std::atomic<bool> closed_{false};
  bool closeDone_ = false;
  std::condition_variable closeCv_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::list<task> tasks_;

  uint64_t mmioReads_ = 0;
  uint64_t mmioWrites_ = 0;
  uint64_t txNotifies_ = 0;
  uint64_t rxNotifies_ = 0;
  uint64_t connectRequests_ = 0;
  uint64_t queuedRxPackets_ = 0;
};

std::unique_ptr<Vsock> NewVsock(uint64_t base, uint64_t size, uint32_t irq, uint64_t guestCID,
                                std::shared_ptr<VsockBackend> backend);

// The device's one-line counters, or "virtio-vsock=<nil>" without a device.
std::string Summary(Vsock* dev);

}  // namespace virtio
