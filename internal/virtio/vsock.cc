/*
 * Carries stream connections between guest ports and a host backend. A transmit notify walks the
 * guest's chains, parses each packet's header and acts on its operation, which may open, feed or
 * end an entry of connections_. Packets for the guest queue up in pendingRx_ and go out in order
 * as receive buffers allow, at once or on a later receive notify. Buffer sizes and forwarded
 * counts in the headers give each side its credit. Methods ending in Locked expect mu_ to be held.
 */
#include "internal/virtio/vsock.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/le.h"

namespace virtio {

namespace {

const chainErrors kTxChainErrors{"descriptor index %d out of range",
                                "virtio-vsock descriptor chain loop"};
const chainErrors kRxChainErrors{"descriptor index %d out of range",
                                "virtio-vsock RX descriptor chain loop"};

deviceInfo vsockInfo(uint64_t guestCID) {
  deviceInfo info;
  info.deviceID = mmioDeviceIDVsock;
  info.features = featureVersion1;
  info.queueCount = 3;
  info.queueNumMax = vsockQueueSize;
  // The device's config space is the guest's CID as 8 little-endian bytes.
  info.config.resize(8);
  base::PutLE(info.config.data(), guestCID);
  return info;
}

}  // namespace

// Checks the size and nothing else: whether Len fits the packet and Op is known is left to the
// callers. Bytes after the header are ignored.
base::Result<vsockHeader> parseVsockHeader(std::span<const uint8_t> b) {
  if (b.size() < vsockHeaderSize) {
    return base::Errorf("vsock header too short: %d < %d", b.size(), vsockHeaderSize);
  }
  const uint8_t* p = b.data();
  vsockHeader h;
  h.SrcCID = base::GetLE<uint64_t>(p);
  h.DstCID = base::GetLE<uint64_t>(p + 8);
  h.SrcPort = base::GetLE<uint32_t>(p + 16);
  h.DstPort = base::GetLE<uint32_t>(p + 20);
  h.Len = base::GetLE<uint32_t>(p + 24);
  h.Type = base::GetLE<uint16_t>(p + 28);
  h.Op = base::GetLE<uint16_t>(p + 30);
  h.Flags = base::GetLE<uint32_t>(p + 32);
  h.BufAlloc = base::GetLE<uint32_t>(p + 36);
  h.FwdCnt = base::GetLE<uint32_t>(p + 40);
  return h;
}

// PutLE takes its width from the type of the field, so changing a type in vsockHeader changes the
// bytes on the wire. The offsets must match those in parseVsockHeader.
std::array<uint8_t, vsockHeaderSize> encodeVsockHeader(const vsockHeader& h) {
  std::array<uint8_t, vsockHeaderSize> b{};
  uint8_t* p = b.data();
  base::PutLE(p, h.SrcCID);
  base::PutLE(p + 8, h.DstCID);
  base::PutLE(p + 16, h.SrcPort);
  base::PutLE(p + 20, h.DstPort);
  base::PutLE(p + 24, h.Len);
  base::PutLE(p + 28, h.Type);
  base::PutLE(p + 30, h.Op);
  base::PutLE(p + 32, h.Flags);
  base::PutLE(p + 36, h.BufAlloc);
  base::PutLE(p + 40, h.FwdCnt);
  return b;
}

Vsock::Vsock(uint64_t base, uint64_t size, uint32_t irq, uint64_t guestCID,
             std::shared_ptr<VsockBackend> backend)
    : Device(base, size, irq),
      GuestCID(guestCID),
      backend_(std::move(backend)),
      gate_(std::make_shared<acceptGate>()),
      t_(vsockInfo(guestCID), irq) {
  gate_->dev = this;
  // Connection attempts derive their contexts from ctx_, so cancelling it cancels those still
  // running.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Vsock::~Vsock() { (void)Close(); }  // never fails

std::unique_ptr<Vsock> NewVsock(uint64_t base, uint64_t size, uint32_t irq, uint64_t guestCID,
                                std::shared_ptr<VsockBackend> backend) {
  return std::make_unique<Vsock>(base, size, irq, guestCID, std::move(backend));
}

void Vsock::Attach(GuestMemory* mem, IRQController* irq) {
  std::lock_guard lk(mu_);
  t_.attach(mem, irq);
}

base::Result<uint64_t> Vsock::ReadRegister(uint64_t offset, int size) {
  std::lock_guard lk(mu_);
  ++mmioReads_;
  return t_.readRegister(offset, size);
}

base::Error Vsock::WriteRegister(uint64_t offset, int size, uint64_t value) {
  std::lock_guard lk(mu_);
  ++mmioWrites_;
  auto effect = t_.writeRegister(offset, size, value);
  if (!effect) return effect.error();
  switch (effect->kind) {
    case mmioTransport::writeEffect::reset:
      // Clearing the backlog after ending the connections also drops whatever ending them may have
      // queued. looseRx_ counts packets in that backlog, so it has to return to 0 with it.
      endAllConnectionsLocked();
      pendingRx_.clear();
      looseRx_ = 0;
      break;
    case mmioTransport::writeEffect::notify:
      if (effect->queue == vsockQueueRX) {
        ++rxNotifies_;
        return processRXLocked();
      }
      if (effect->queue == vsockQueueTX) {
        ++txNotifies_;
        return processTXLocked();
      }
      break;
    case mmioTransport::writeEffect::none:
      break;
  }
  return base::Error();
}

std::string Vsock::Summary() {
  std::lock_guard lk(mu_);
  return base::Sprintf(
      "virtio-vsock mmio_reads=%d mmio_writes=%d status=%#x tx_notify=%d rx_notify=%d "
      "connect_requests=%d queued_rx=%d pending_rx=%d irq_transitions=%d irq_high=%t "
      "interrupt_status=%#x q0_ready=%t q1_ready=%t q2_ready=%t q0_last=%d q1_last=%d q2_last=%d",
      mmioReads_, mmioWrites_, t_.status(), txNotifies_, rxNotifies_, connectRequests_,
      queuedRxPackets_, pendingRx_.size(), t_.irqTransitions(), t_.irqHigh(), t_.interruptStatus(),
      t_.queueAt(0).ready, t_.queueAt(1).ready, t_.queueAt(2).ready, t_.queueAt(0).lastAvailIdx,
      t_.queueAt(1).lastAvailIdx, t_.queueAt(2).lastAvailIdx);
}

std::string Summary(Vsock* dev) { return dev ? dev->Summary() : "virtio-vsock=<nil>"; }

// Keys are seen from the host, so a guest packet's ports swap: one from guest port 1024 to host
// port 80 looks up {80, 1024}.
Vsock::connPtr Vsock::findLocked(const vsockHeader& h) {
  auto it = connections_.find(vsockConnKey{h.DstPort, h.SrcPort});
  return it == connections_.end() ? nullptr : it->second;
}

// TX: packets from the guest.

base::Error Vsock::processTXLocked() {
  queue* q = t_.runnable(vsockQueueTX);
  if (!q) return base::Error();
  const guestRAM& ram = t_.ram();
  auto avail = readAvailHeader(ram, *q);
  if (!avail) return avail.error();
  // The used length is 0 because the device writes nothing into a transmit chain. A chain that
  // fails stays available and is met again on the next notify.
  base::Error err = takeAvailable(ram, *q, avail->idx, [&](uint16_t head) -> base::Error {
    if (base::Error herr = handleTXChainLocked(*q, head)) return herr;
    return writeUsed(ram, *q, head, 0);
  });
  if (err) return err;
  return t_.signal();
}

base::Error Vsock::handleTXChainLocked(const queue& q, uint16_t head) {
  // Only the readable descriptors are kept; their bytes are read when needed,
  // never into a buffer sized by the guest before the header says how much
  // there is to read.
  std::vector<descriptor> segs;
  // 64 bits wide, since the 32-bit lengths of a long chain can add up to more than 4 GiB.
  uint64_t total = 0;
  base::Error err = walkChain(t_.ram(), q, head, kTxChainErrors, [&](const descriptor& d) {
    if (!d.writable() && d.len != 0) {
      segs.push_back(d);
      total += d.len;
    }
    return base::Error();
  });
  if (err) return err;
  // A chain too short for a header is dropped and still returned to the guest as used. The check
  // also keeps the subtraction below from wrapping.
  if (total < vsockHeaderSize) return base::Error();
  std::array<uint8_t, vsockHeaderSize> hb{};
  // The guest may split the header over several descriptors, so it is gathered rather than read
  // from the first.
  if (base::Error gerr = gatherLocked(segs, 0, hb)) return gerr;
  auto h = parseVsockHeader(hb);
  if (!h) return h.error();
  // Bytes beyond Len are tolerated, missing ones are not: 60 readable bytes with a 44-byte header
  // leave 16, so a Len of 20 fails.
  if (h->Len > total - vsockHeaderSize) {
    return base::Errorf("vsock payload truncated: have %d want %d", total - vsockHeaderSize,
                        h->Len);
  }
  return handleTXPacketLocked(*h, segs);
}

// Copies dst.size() bytes starting off bytes into the joined segments. With segments of 30 and 100
// bytes and off 44, the first is skipped, off drops to 14, and reading starts at byte 14 of the
// second. Running out of segments is not an error here, so callers compare the lengths beforehand.
base::Error Vsock::gatherLocked(const std::vector<descriptor>& segs, uint64_t off,
                                std::span<uint8_t> dst) const {
  for (const descriptor& d : segs) {
    if (dst.empty()) break;
    if (off >= d.len) {
      off -= d.len;
      continue;
    }
    const size_t n = std::min<uint64_t>(d.len - off, dst.size());
    if (base::Error err = t_.ram().read(d.addr + off, dst.first(n))) return err;
    dst = dst.subspan(n);
    // Later segments are read from their start.
    off = 0;
  }
  return base::Error();
}

base::Error Vsock::handleTXPacketLocked(const vsockHeader& h, const std::vector<descriptor>& segs) {
  // A request does its own lookup, as it replaces an existing connection. For the rest, c shares
  // ownership and keeps the connection alive while it is being ended.
  connPtr c = h.Op == vsockOpRequest ? nullptr : findLocked(h);
  switch (h.Op) {
    case vsockOpRequest:
      handleRequestLocked(h);
      break;
    case vsockOpResponse:
      // The device never connects towards the guest.
      sendResetLocked(h.DstPort, h.SrcPort);
      break;
    case vsockOpRST:
      if (c) endConnectionLocked(c, false);
      break;
    case vsockOpShutdown:
      if (c) {
        c->state = vsockConnStateClosing;
        // What the guest sent before its shutdown still reaches the host.
        endConnectionLocked(c, true);
        sendResetLocked(h.DstPort, h.SrcPort);
      }
      break;
    case vsockOpRW:
      if (c && c->state == vsockConnStateConnected) return handleRWLocked(c, h, segs);
      // Data for an unknown connection, or one not in the connected state, is dropped and answered
      // with a reset.
      sendResetLocked(h.DstPort, h.SrcPort);
      break;
    case vsockOpCreditUpdate:
      if (c) {
        // The new allocation and count can open room for sending, so whoever waits on cv is woken
        // to look again.
        c->peerAlloc = h.BufAlloc;
        c->peerCnt = h.FwdCnt;
        c->cv.notify_all();
      }
      break;
    case vsockOpCreditRequest:
      if (c) sendCreditUpdateLocked(c);
      break;
    default:
      break;
  }
  return base::Error();
}

void Vsock::handleRequestLocked(const vsockHeader& h) {
  ++connectRequests_;
  // Each accepted request starts a task, so the number of attempts under way is capped; beyond it
  // the guest gets a reset.
  if (!backend_ || closed_ || connecting_ >= kVsockMaxConnecting) {
    sendResetLocked(h.DstPort, h.SrcPort);
    return;
  }
  const vsockConnKey key{h.DstPort, h.SrcPort};
  if (auto it = connections_.find(key); it != connections_.end()) {
    // A request on a port pair already in use replaces the old connection. The copied pointer
    // keeps that connection alive even if ending it erases the map entry that it refers to.
    endConnectionLocked(connPtr(it->second), false);
  }
  auto c = std::make_shared<vsockConnection>();
  c->key = key;
  c->state = vsockConnStateConnecting;
  c->peerAlloc = h.BufAlloc;
  c->peerCnt = h.FwdCnt;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  c->cancelConnect = cancel;
  connections_[key] = c;
  ++connecting_;
  // The backend is contacted in a task, as mu_ is held here and a slow connect would stall the
  // guest's register accesses. The entry is already in connections_, so a reset from the guest can
  // find the attempt.
  startTaskLocked([this, c, ctx = ctx, port = h.DstPort] { connectBackend(c, ctx, port); });
}

base::Error Vsock::handleRWLocked(const connPtr& c, const vsockHeader& h,
                                  const std::vector<descriptor>& segs) {
  // Data packets carry the guest's credit as well, so it is taken over even when the payload is
  // empty or refused.
  c->peerAlloc = h.BufAlloc;
  c->peerCnt = h.FwdCnt;
  c->cv.notify_all();
  if (h.Len == 0) {
    sendCreditUpdateLocked(c);
    return base::Error();
  }
  // Checked before the payload is allocated, so the guest cannot make the device hold more than
  // vsockDefaultBufSize for a connection.
  if (c->toHostBytes + h.Len > vsockDefaultBufSize) {
    // More than the credit the device gave: the guest broke the protocol.
    sendResetLocked(h.DstPort, h.SrcPort);
    endConnectionLocked(c, false);
    return base::Error();
  }
  std::vector<uint8_t> payload(h.Len);
  // A failed read returns before the connection's byte count and queue change.
  if (base::Error err = gatherLocked(segs, vsockHeaderSize, payload)) return err;
  c->toHostBytes += payload.size();
  c->toHost.push_back(std::move(payload));
  c->cv.notify_all();
  return base::Error();
}

// RX: packets to the guest.

vsockHeader Vsock::hostHeaderLocked(const vsockConnection& c, uint16_t op) const {
  vsockHeader h;
  h.SrcCID = VSockCIDHost;
  h.DstCID = GuestCID;
  // The local port is the host's, so it is the source of packets towards the guest.
  h.SrcPort = c.key.localPort;
  h.DstPort = c.key.remotePort;
  h.Type = vsockTypeStream;
  h.Op = op;
  h.BufAlloc = vsockDefaultBufSize;
  h.FwdCnt = c.rxCnt;
  return h;
}

void Vsock::queueRxPacketLocked(vsockRxPacket p) {
  if (!p.conn) {
    // Beyond the bound a loose packet is silently dropped. Packets of a connection are not dropped
    // here; data is counted in backlogBytes instead.
    if (looseRx_ >= kVsockMaxLooseRx) return;
    ++looseRx_;
  } else if (p.hdr.Op == vsockOpCreditUpdate) {
    p.conn->creditUpdateQueued = true;
  }
  pendingRx_.push_back(std::move(p));
  ++queuedRxPackets_;
  // A failure leaves the packet at the head of the backlog; the guest's next
  // receive notify reports it.
  (void)processRXLocked();
}

void Vsock::sendResponseLocked(const connPtr& c) {
  vsockHeader h = hostHeaderLocked(*c, vsockOpResponse);
  // Nothing has been forwarded on a new connection, and fillChainLocked does not refresh the count
  // of a response.
  h.FwdCnt = 0;
  queueRxPacketLocked(vsockRxPacket{h, {}, c});
}

// Resets belong to no connection's accounting: they count against the bound
// of loose packets, since a guest can draw one with every packet it sends.
void Vsock::sendResetLocked(uint32_t srcPort, uint32_t dstPort) {
  vsockHeader h;
  h.SrcCID = VSockCIDHost;
  h.DstCID = GuestCID;
  h.SrcPort = srcPort;
  h.DstPort = dstPort;
  h.Type = vsockTypeStream;
  h.Op = vsockOpRST;
  queueRxPacketLocked(vsockRxPacket{h, {}, nullptr});
}

void Vsock::sendCreditUpdateLocked(const connPtr& c) {
  // One waiting update is enough: it takes the forwarded count when delivered.
  if (c->creditUpdateQueued) return;
  // The flag that stops a second update is set on queueing and cleared on delivery.
  queueRxPacketLocked(vsockRxPacket{hostHeaderLocked(*c, vsockOpCreditUpdate), {}, c});
}

void Vsock::sendShutdownLocked(const connPtr& c) {
  vsockHeader h = hostHeaderLocked(*c, vsockOpShutdown);
  // Both flags together say that the host will neither receive nor send any more.
  h.Flags = vsockShutdownRecv | vsockShutdownSend;
  h.BufAlloc = 0;
  h.FwdCnt = 0;
  queueRxPacketLocked(vsockRxPacket{h, {}, c});
}

// Copies data, so the span need only last for the call. txCnt grows on queueing, not on delivery,
// so bytes still waiting already use up the guest's credit. That credit is not checked here; it is
// for the caller to respect.
void Vsock::sendDataLocked(const connPtr& c, std::span<const uint8_t> data) {
  vsockHeader h = hostHeaderLocked(*c, vsockOpRW);
  h.Len = static_cast<uint32_t>(data.size());
  c->txCnt += h.Len;
  c->backlogBytes += data.size();
  queueRxPacketLocked(vsockRxPacket{h, std::vector<uint8_t>(data.begin(), data.end()), c});
}

base::Error Vsock::processRXLocked() {
  queue* q = t_.runnable(vsockQueueRX);
  // With nothing to send, the guest's buffers stay in the ring for later packets.
  if (!q || pendingRx_.empty()) return base::Error();
  const guestRAM& ram = t_.ram();
  auto avail = readAvailHeader(ram, *q);
  if (!avail) return avail.error();
  size_t delivered = 0;
  base::Error err = takeAvailable(
      ram, *q, avail->idx,
      [&](uint16_t head) -> base::Error {
        // The packet leaves the backlog only after its used entry is written, so a failure keeps
        // both packet and chain for the next run.
        auto n = fillChainLocked(*q, head, pendingRx_.front());
        if (!n) return n.error();
        if (base::Error werr = writeUsed(ram, *q, head, *n)) return werr;
        // Moved out first, because pop_front destroys the element while deliveredLocked still
        // needs its header, payload size and connection.
        vsockRxPacket p = std::move(pendingRx_.front());
        pendingRx_.pop_front();
        deliveredLocked(p);
        ++delivered;
        return base::Error();
      },
      [&] { return !pendingRx_.empty(); });
  if (err) return err;
  // Unlike a transmit run, a receive run that returned no buffer raises no signal.
  if (delivered == 0) return base::Error();
  return t_.signal();
}

// Undoes what was counted when the packet was queued, so the two places must change together.
// Waiters on cv are woken because the smaller backlog may let them send more.
void Vsock::deliveredLocked(const vsockRxPacket& p) {
  if (!p.conn) {
    --looseRx_;
    return;
  }
  if (p.hdr.Op == vsockOpCreditUpdate) p.conn->creditUpdateQueued = false;
  if (p.hdr.Op == vsockOpRW) {
    p.conn->backlogBytes -= p.payload.size();
    p.conn->cv.notify_all();
  }
}

base::Result<uint32_t> Vsock::fillChainLocked(const queue& q, uint16_t head,
                                              const vsockRxPacket& p) {
  vsockHeader h = p.hdr;
  // The packet may have waited in the backlog, so the forwarded count is taken now rather than
  // from when it was queued.
  if (p.conn && (h.Op == vsockOpRW || h.Op == vsockOpCreditUpdate)) h.FwdCnt = p.conn->rxCnt;
  const auto hb = encodeVsockHeader(h);
  const size_t total = hb.size() + p.payload.size();
  // Counts across the header and payload as one stream. A 44-byte header and 100 bytes of payload
  // in buffers of 60 and 200 put the header and 16 bytes in the first, 84 in the second, and
  // return 144.
  size_t written = 0;
  const guestRAM& ram = t_.ram();
  base::Error err = walkChain(ram, q, head, kRxChainErrors, [&](const descriptor& d) -> base::Error {
    if (!d.writable()) return base::Error();
    uint64_t room = d.len;
    uint64_t addr = d.addr;
    // The header, then the payload, each as far as this buffer holds.
    while (room > 0 && written < total) {
      std::span<const uint8_t> src =
          written < hb.size() ? std::span<const uint8_t>(hb).subspan(written)
                              : std::span<const uint8_t>(p.payload).subspan(written - hb.size());
      src = src.first(std::min<uint64_t>(src.size(), room));
      if (base::Error werr = ram.write(addr, src)) return werr;
      addr += src.size();
      room -= src.size();
      written += src.size();
    }
    return base::Error();
  });
  if (err) return err;
  // A packet is not split over chains. Part of it may be in guest memory by now, but without a
  // used entry the guest is not told of it.
  if (written < total) {
    return base::Errorf("virtio-vsock RX chain too small: wrote %d of %d bytes", written, total);
  }
  return static_cast<uint32_t>(written);
}

}  // namespace virtio
