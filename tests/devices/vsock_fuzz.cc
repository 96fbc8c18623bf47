// libFuzzer target: socket packets from the guest, in every connection
// state. A host listener on port 10777 echoes what each connection brings;
// the input plays the guest: packets of any operation, ports, flags, credit
// and length (a length that lies about the payload included), receive
// buffers, host-side closes, pauses for the connection tasks, and reaping of
// what the device delivered. Besides crashes and the ring checks of guest.h,
// it stops when a delivered packet does not come from the host to the guest
// as a stream packet, when its used length is not its header and payload,
// when a packet other than data carries payload, when data exceeds the
// device's payload size, or when the device sends a connection whose guest
// kept honest credit (4096 bytes, its real forwarded count) more than that
// credit allows.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/virtio/vsock.h"
#include "tests/devices/guest.h"

namespace {

constexpr uint64_t kBase = 0xD0000000;
constexpr uint64_t kMemory = 1 << 20;
constexpr uint16_t kQueueSize = 64;
constexpr uint32_t kHostPort = 10777;
constexpr uint64_t kTxBuffers = 0x10000;  // 0x200 per descriptor index
constexpr uint64_t kRxBuffers = 0x20000;  // 0x1000 per descriptor index
constexpr uint32_t kHonestAlloc = 4096;

// The host side: accepts on one port and echoes every connection until it
// ends; the input may close any accepted connection.
class echoHost {
 public:
  explicit echoHost(std::shared_ptr<virtio::VsockBackend> backend) {
    auto l = backend->Listen(kHostPort);
    if (!l) __builtin_trap();
    listener_ = *l;
    accepter_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::shared_ptr<virtio::VsockConn> conn = std::move(*c);
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        echoes_.emplace_back([conn] {
          uint8_t buf[4096];
          for (;;) {
            auto n = conn->Read(buf);
            if (!n || *n == 0) return;
            auto w = conn->Write(std::span<const uint8_t>(buf, *n));
            if (!w) return;
          }
        });
      }
    });
  }

  void close(size_t which) {
    std::lock_guard lk(mu_);
    if (!conns_.empty()) static_cast<void>(conns_[which % conns_.size()]->Close());
  }

  // After the device closed: ends the listener and every connection, and
  // waits for their threads.
  void stop() {
    static_cast<void>(listener_->Close());
    accepter_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) static_cast<void>(c->Close());
    for (auto& t : echoes_) t.join();
  }

 private:
  std::shared_ptr<virtio::VsockListener> listener_;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::shared_ptr<virtio::VsockConn>> conns_;
  std::vector<std::thread> echoes_;
};

// What the guest knows of one connection, by its port and the host's.
struct guestConn {
  bool honest = true;
  uint32_t fwd = 0;       // the forwarded count it last announced
  uint32_t consumed = 0;  // data bytes it has reaped
  uint32_t received = 0;  // data bytes the device has delivered
};

class guest {
 public:
  guest(virtio::Vsock& dev, fuzzing::checkedMemory& mem) : dev_(dev), mem_(mem), drv_(dev, mem, 3) {
    drv_.probe(kQueueSize);
    for (uint16_t i = 0; i < kQueueSize; ++i) free_[0].push_back(i), free_[1].push_back(i);
  }

  void packet(fuzzing::input& in) {
    uint8_t shape = in.u8();
    virtio::vsockHeader h;
    h.SrcCID = shape & 1 ? in.u32() : dev_.GuestCID;
    h.DstCID = shape & 2 ? in.u32() : virtio::VSockCIDHost;
    static constexpr uint32_t ports[] = {1024, 1025, 1026};
    h.SrcPort = shape & 4 ? in.u32() : ports[in.u8() % 3];
    h.DstPort = shape & 8 ? in.u32() : kHostPort;
    h.Type = shape & 16 ? in.u16() : virtio::vsockTypeStream;
    h.Op = in.u8() % 9;
    h.Flags = in.u8() & 3;
    std::span<const uint8_t> payload = in.bytes(in.u8());
    h.Len = shape & 32 ? in.u32() : static_cast<uint32_t>(payload.size());
    guestConn& c = conns_[{h.SrcPort, h.DstPort}];
    if (h.Op == virtio::vsockOpRequest) {
      if (c.received || c.fwd) c.honest = false;
    }
    if (shape & 64) {
      h.BufAlloc = in.u32();
      h.FwdCnt = in.u32();
      c.honest = false;
    } else {
      h.BufAlloc = kHonestAlloc;
      h.FwdCnt = c.consumed;
      c.fwd = c.consumed;
    }
    if (!freeTx()) return;
    auto hb = virtio::encodeVsockHeader(h);
    std::vector<uint8_t> bytes(hb.begin(), hb.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // One descriptor, or the header split over two.
    auto [first, n] = take(1, shape & 128 ? 2 : 1);
    std::vector<virtio::descriptor> chain;
    size_t cut = n == 2 ? 20 : bytes.size();
    uint64_t at = kTxBuffers + 0x200 * uint64_t{first};
    mem_.put(at, std::span<const uint8_t>(bytes).first(cut));
    chain.push_back({at, static_cast<uint32_t>(cut), 0, 0});
    if (n == 2) {
      uint64_t rest = kTxBuffers + 0x200 * uint64_t{first + 1u};
      mem_.put(rest, std::span<const uint8_t>(bytes).subspan(cut));
      chain[0].flags = virtio::descFNext;
      chain[0].next = static_cast<uint16_t>(first + 1);
      chain.push_back({rest, static_cast<uint32_t>(bytes.size() - cut), 0, 0});
    }
    busy_[1][first] = static_cast<uint16_t>(chain.size());
    drv_.post(1, first, chain);
    reap(1);
  }

  void receiveBuffers(size_t n) {
    for (size_t i = 0; i < n && !free_[0].empty(); ++i) {
      uint16_t idx = take(0, 1).first;
      busy_[0][idx] = 1;
      drv_.post(0, idx, {{kRxBuffers + 0x1000 * uint64_t{idx}, 0x1000, virtio::descFWrite, 0}});
    }
  }

  // Takes the used entries of a queue: receive packets are checked and
  // consumed, their descriptors freed.
  void reap(uint32_t qi) {
    const fuzzing::queueSetup& q = mem_.queues[qi];
    uint16_t idx = mem_.getLE<uint16_t>(q.used + 2);
    for (; seen_[qi] != idx; ++seen_[qi]) {
      uint64_t e = q.used + 4 + 8 * uint64_t(seen_[qi] % q.size);
      uint16_t head = static_cast<uint16_t>(mem_.getLE<uint32_t>(e));
      uint32_t len = mem_.getLE<uint32_t>(e + 4);
      auto it = busy_[qi].find(head);
      if (it == busy_[qi].end()) __builtin_trap();  // a chain the guest never posted
      if (qi == 0) delivered(head, len);
      for (uint16_t i = 0; i < it->second; ++i) free_[qi].push_back(static_cast<uint16_t>(head + i));
      busy_[qi].erase(it);
    }
  }

  bool freeTx() {
    reap(1);
    return !free_[1].empty();
  }

  fuzzing::driver<virtio::Vsock>& driver() { return drv_; }

 private:
  // Two consecutive free indices when asked and there are, else one.
  std::pair<uint16_t, int> take(uint32_t qi, int want) {
    std::vector<uint16_t>& f = free_[qi];
    if (want == 2) {
      for (size_t i = 0; i < f.size(); ++i) {
        auto next = std::find(f.begin(), f.end(), static_cast<uint16_t>(f[i] + 1));
        if (f[i] + 1 >= kQueueSize || next == f.end()) continue;
        uint16_t a = f[i];
        f.erase(next);
        f.erase(std::find(f.begin(), f.end(), a));
        return {a, 2};
      }
    }
    uint16_t a = f.back();
    f.pop_back();
    return {a, 1};
  }

  void delivered(uint16_t head, uint32_t len) {
    uint64_t buf = kRxBuffers + 0x1000 * uint64_t{head};
    auto raw = mem_.ReadIPA(buf, virtio::vsockHeaderSize);
    if (!raw) __builtin_trap();
    auto h = virtio::parseVsockHeader(*raw);
    if (!h) __builtin_trap();
    if (h->SrcCID != virtio::VSockCIDHost || h->DstCID != dev_.GuestCID ||
        h->Type != virtio::vsockTypeStream) {
      __builtin_trap();
    }
    if (len != virtio::vsockHeaderSize + uint64_t{h->Len}) __builtin_trap();
    if (h->Op != virtio::vsockOpRW && h->Len != 0) __builtin_trap();
    if (h->Len > virtio::kVsockMaxPayload) __builtin_trap();
    guestConn& c = conns_[{h->DstPort, h->SrcPort}];
    if (h->Op == virtio::vsockOpRW) {
      c.received += h->Len;
      if (c.honest && static_cast<uint32_t>(c.received - c.fwd) > kHonestAlloc) __builtin_trap();
      c.consumed += h->Len;
    }
  }

  virtio::Vsock& dev_;
  fuzzing::checkedMemory& mem_;
  fuzzing::driver<virtio::Vsock> drv_;
  std::vector<uint16_t> free_[2];
  std::map<uint16_t, uint16_t> busy_[2];  // chain head to its length
  uint16_t seen_[2] = {0, 0};
  std::map<std::pair<uint32_t, uint32_t>, guestConn> conns_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::input in(data, size);
  fuzzing::checkedMemory mem(kMemory);
  mem.fixedRings = true;
  fuzzing::nullIRQ irq;
  auto backend = virtio::NewSimpleVsockBackend();
  echoHost host(backend);
  {
    virtio::Vsock dev(kBase, 0x1000, 6, 3, backend);
    dev.Attach(&mem, &irq);
    guest g(dev, mem);
    for (int ops = 0; !in.empty() && ops < 48 && !g.driver().failed; ++ops) {
      switch (in.u8() % 6) {
        case 0: g.packet(in); break;
        case 1: g.receiveBuffers(1 + in.u8() % 16); break;
        case 2: host.close(in.u8()); break;
        case 3: std::this_thread::sleep_for(std::chrono::microseconds(50 * (in.u8() % 8))); break;
        case 4: g.reap(0); break;
        case 5: g.driver().notify(in.u8() % 3); break;
      }
    }
    g.reap(0);
    static_cast<void>(dev.Close());
  }
  host.stop();
  return 0;
}
