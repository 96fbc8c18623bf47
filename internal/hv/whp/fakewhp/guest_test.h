// A guest played on the host, over the scripted platform: its console text
// goes out as port exits, and a minimal virtio driver, reached through memory
// exits at the socket device's window with its rings in guest RAM, connects to
// the control port and answers each control message as a test says.
//
// Everything the guest does happens on the processor's task, inside the
// emulation calls. Every step starts with a register read of the socket
// device and ends with one.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/hv/whp/fakewhp/fake_platform.h"
#include "internal/virtio/mmio.h"
#include "internal/virtio/vsock.h"
#include "internal/vmruntime/contract.h"

namespace whpfake {

class FakeGuest {
 public:
  using Handler = std::function<void(FakeGuest&, const vmruntime::ManagedExecRequest&)>;

  // What the guest does: print console, then connect (or not) and send the
  // ready line (or not), then answer every control message with handler.
  std::string console;
  bool connect = true;
  bool ready = true;
  Handler handler;

  // For handlers: queue control text, console text, or a halt.
  void send(std::string text) { out_ += text; }
  void print(std::string text) { console += text; }
  void halt() { halting_ = true; }

  std::vector<vmruntime::ManagedExecRequest> received;  // read once the VM is gone

  void install(State& s) {
    state_ = &s;
    s.nextExit = [this](whp::runVPExitContext& e) { return next(e); };
    s.emulate = [this](void* ctx, const whp::emulatorCallbacks& cb,
                       const whp::runVPExitContext& e) {
      step(ctx, cb, e);
      return whp::kEmulationSuccessful;
    };
  }

 private:
  static constexpr uint64_t kVsockBase = 0xD0005000;
  static constexpr uint64_t kRings = 0x200000;
  static constexpr uint16_t kQueueSize = 16;
  static constexpr uint32_t kBuf = 4096;
  static constexpr uint32_t kGuestPort = 1024;

  uint64_t desc(int q) const { return kRings + 0x3000u * q; }
  uint64_t avail(int q) const { return desc(q) + 0x1000; }
  uint64_t used(int q) const { return desc(q) + 0x2000; }
  uint64_t buf(int q, int i) const { return kRings + 0x10000 + 0x20000u * q + kBuf * i; }

  bool next(whp::runVPExitContext& e) {
    e = whp::runVPExitContext{};
    if (!console.empty()) {
      e.ExitReason = whp::kExitX64IoPortAccess;
      e.Payload.IoPortAccess.Port = 0x3F8;
      return true;
    }
    if (halting_) {
      e.ExitReason = whp::kExitX64Halt;
      return true;
    }
    if (!connect) return false;
    if (idle_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    e.ExitReason = whp::kExitMemoryAccess;
    e.Payload.MemoryAccess.GPA = kVsockBase;
    return true;
  }

  // Guest RAM is shared with the devices' tasks the way a processor shares
  // it: rings are read while a device may write them. The thread sanitizer is
  // kept out of these accesses, as it is out of a real guest's.
  __attribute__((no_sanitize("thread"))) static void copy(volatile uint8_t* dst,
                                                          const volatile uint8_t* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
  void load(uint64_t a, void* dst, size_t n) {
    copy(static_cast<uint8_t*>(dst), state_->ram + a, n);
  }
  void store(uint64_t a, const void* src, size_t n) {
    copy(state_->ram + a, static_cast<const uint8_t*>(src), n);
  }
  template <class T>
  T get(uint64_t a) {
    T v;
    load(a, &v, sizeof v);
    return v;
  }
  template <class T>
  void put(uint64_t a, T v) {
    store(a, &v, sizeof v);
  }

  uint32_t reg(uint64_t off) {
    whp::emulatorMemoryAccessInfo a{kVsockBase + off, whp::kDirectionIn, 4, {}};
    cb_.MemoryCallback(ctx_, &a);
    uint32_t v;
    std::memcpy(&v, a.Data, 4);
    return v;
  }
  void set(uint64_t off, uint32_t v) {
    whp::emulatorMemoryAccessInfo a{kVsockBase + off, whp::kDirectionOut, 4, {}};
    std::memcpy(a.Data, &v, 4);
    cb_.MemoryCallback(ctx_, &a);
  }

  void step(void* ctx, const whp::emulatorCallbacks& cb, const whp::runVPExitContext& e) {
    ctx_ = ctx;
    cb_ = cb;
    if (e.ExitReason == whp::kExitX64IoPortAccess) {
      for (char c : std::exchange(console, {})) {
        whp::emulatorIOAccessInfo io{whp::kDirectionOut, 0x3F8, 1, static_cast<uint8_t>(c)};
        cb.IOPortCallback(ctx, &io);
      }
      return;
    }
    (void)reg(virtio::regInterruptStatus);
    if (!probed_) {
      probe();
    } else {
      poll();
    }
    (void)reg(virtio::regInterruptStatus);
  }

  void poll() {
    idle_ = true;
    set(virtio::regInterruptAck, reg(virtio::regInterruptStatus));
    reapTX();
    receive();
    // Within the credit the host gave, as a driver must; the rest waits for
    // the host's next credit update.
    while (outAt_ < out_.size() && connected_) {
      const size_t n = std::min<size_t>(2048, out_.size() - outAt_);
      if (txCnt_ - hostFwd_ + n > hostAlloc_) break;
      if (!packet(virtio::vsockOpRW, out_.substr(outAt_, n))) break;
      idle_ = false;
      outAt_ += n;
      txCnt_ += static_cast<uint32_t>(n);
    }
    if (outAt_ == out_.size()) {
      out_.clear();
      outAt_ = 0;
    }
  }

  void probe() {
    using namespace virtio;
    set(regStatus, 0);
    set(regStatus, 3);
    set(regDeviceFeatSel, 1);
    const uint32_t hi = reg(regDeviceFeatures);
    set(regDriverFeatSel, 1);
    set(regDriverFeatures, hi);
    set(regDriverFeatSel, 0);
    set(regDriverFeatures, 0);
    set(regStatus, 11);
    for (int q = 0; q < 3; ++q) {
      const std::vector<uint8_t> zero(0x3000);
      store(desc(q), zero.data(), zero.size());
      set(regQueueSel, q);
      set(regQueueNum, kQueueSize);
      set(regQueueDescLow, static_cast<uint32_t>(desc(q)));
      set(regQueueDescHigh, 0);
      set(regQueueAvailLow, static_cast<uint32_t>(avail(q)));
      set(regQueueAvailHigh, 0);
      set(regQueueUsedLow, static_cast<uint32_t>(used(q)));
      set(regQueueUsedHigh, 0);
      set(regQueueReady, 1);
    }
    set(regStatus, 15);
    for (uint16_t i = 0; i < kQueueSize; ++i) {
      writeDesc(0, i, buf(0, i), kBuf, 2);
      postRX(i);
      txFree_.push_back(i);
    }
    set(regQueueNotify, 0);
    probed_ = true;
    packet(virtio::vsockOpRequest, "");
  }

  void writeDesc(int q, uint16_t i, uint64_t addr, uint32_t len, uint16_t flags) {
    put<uint64_t>(desc(q) + 16u * i, addr);
    put<uint32_t>(desc(q) + 16u * i + 8, len);
    put<uint16_t>(desc(q) + 16u * i + 12, flags);
    put<uint16_t>(desc(q) + 16u * i + 14, 0);
  }

  void publish(int q, uint16_t head) {
    uint16_t& idx = availIdx_[q];
    put<uint16_t>(avail(q) + 4 + 2u * (idx % kQueueSize), head);
    ++idx;
    put<uint16_t>(avail(q) + 2, idx);
  }
  void postRX(uint16_t i) { publish(0, i); }

  // False when the ring is full: the caller tries again on a later step.
  bool packet(uint16_t op, const std::string& payload) {
    if (txFree_.empty()) reapTX();
    if (txFree_.empty()) return false;
    const uint16_t i = txFree_.back();
    txFree_.pop_back();
    virtio::vsockHeader h;
    h.SrcCID = 3;
    h.DstCID = 2;
    h.SrcPort = kGuestPort;
    h.DstPort = vmruntime::kControlPort;
    h.Len = static_cast<uint32_t>(payload.size());
    h.Type = virtio::vsockTypeStream;
    h.Op = op;
    h.BufAlloc = 1 << 20;
    h.FwdCnt = fwdCnt_;
    auto hb = virtio::encodeVsockHeader(h);
    store(buf(1, i), hb.data(), hb.size());
    store(buf(1, i) + hb.size(), payload.data(), payload.size());
    writeDesc(1, i, buf(1, i), static_cast<uint32_t>(hb.size() + payload.size()), 0);
    publish(1, i);
    set(virtio::regQueueNotify, 1);
    return true;
  }

  void reapTX() {
    const uint16_t idx = get<uint16_t>(used(1) + 2);
    for (; usedSeen_[1] != idx; ++usedSeen_[1]) {
      txFree_.push_back(
          static_cast<uint16_t>(get<uint32_t>(used(1) + 4 + 8u * (usedSeen_[1] % kQueueSize))));
    }
  }

  void receive() {
    const uint16_t idx = get<uint16_t>(used(0) + 2);
    bool reposted = false;
    for (; usedSeen_[0] != idx; ++usedSeen_[0]) {
      idle_ = false;
      const auto id =
          static_cast<uint16_t>(get<uint32_t>(used(0) + 4 + 8u * (usedSeen_[0] % kQueueSize)));
      uint8_t hb[virtio::vsockHeaderSize];
      load(buf(0, id), hb, sizeof hb);
      auto h = virtio::parseVsockHeader(hb);
      if (h) handle(*h, buf(0, id) + virtio::vsockHeaderSize);
      postRX(id);
      reposted = true;
    }
    if (reposted) set(virtio::regQueueNotify, 0);
  }

  void handle(const virtio::vsockHeader& h, uint64_t payload) {
    hostAlloc_ = h.BufAlloc;
    hostFwd_ = h.FwdCnt;
    switch (h.Op) {
      case virtio::vsockOpResponse:
        connected_ = true;
        if (ready) send(vmruntime::ReadyLine(vmruntime::kReadyMarker));
        break;
      case virtio::vsockOpRW: {
        std::string data(std::min<uint32_t>(h.Len, kBuf - virtio::vsockHeaderSize), '\0');
        load(payload, data.data(), data.size());
        inbox_ += data;
        fwdCnt_ += h.Len;
        size_t nl;
        while ((nl = inbox_.find('\n')) != std::string::npos) {
          auto msg = vmruntime::DecodeControlLine(inbox_.substr(0, nl));
          inbox_.erase(0, nl + 1);
          if (!msg) continue;
          received.push_back(*msg);
          // A halted processor runs nothing more, even for lines that came
          // in the same packet.
          if (handler && !halting_) handler(*this, *msg);
        }
        break;
      }
      case virtio::vsockOpCreditRequest:
        packet(virtio::vsockOpCreditUpdate, "");
        break;
      default:
        break;
    }
  }

  State* state_ = nullptr;
  void* ctx_ = nullptr;
  whp::emulatorCallbacks cb_{};
  bool probed_ = false;
  bool connected_ = false;
  bool halting_ = false;
  bool idle_ = false;
  std::string out_;
  size_t outAt_ = 0;  // what of out_ has gone
  uint32_t txCnt_ = 0, hostFwd_ = 0, hostAlloc_ = 0;
  std::string inbox_;
  uint32_t fwdCnt_ = 0;
  uint16_t availIdx_[3] = {};
  uint16_t usedSeen_[3] = {};
  std::vector<uint16_t> txFree_;
};

}  // namespace whpfake
