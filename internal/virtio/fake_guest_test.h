// The machine as a device sees it, made small for tests: guest memory as one
// byte array, an interrupt line that records its levels, and a guest driver
// that sets up split rings, posts descriptor chains and reaps used entries
// through a device's registers, the way a virtio-mmio driver does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/virtio/guest_memory.h"
#include "internal/virtio/mmio.h"

namespace virtio::testing {

// Where the device tests place the socket device.
inline constexpr uint64_t kVsockBase = 0xD0005000;

// Guest-physical [0, size). Safe to use from the device's tasks.
class fakeMemory : public GuestMemory {
 public:
  explicit fakeMemory(size_t size) : ram_(size) {}

  base::Result<std::vector<uint8_t>> ReadIPA(uint64_t addr, size_t size) override {
    std::lock_guard lk(mu_);
    ++readCalls;
    if (!inside(addr, size)) return outside(addr, size);
    auto first = ram_.begin() + static_cast<std::ptrdiff_t>(addr);
    return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(size));
  }

  base::Error WriteIPA(uint64_t addr, std::span<const uint8_t> data) override {
    std::lock_guard lk(mu_);
    if (!inside(addr, data.size())) return outside(addr, data.size());
    std::memcpy(ram_.data() + addr, data.data(), data.size());
    return base::Error();
  }

  std::vector<uint8_t> get(uint64_t addr, size_t n) {
    std::lock_guard lk(mu_);
    return std::vector<uint8_t>(ram_.begin() + static_cast<std::ptrdiff_t>(addr),
                                ram_.begin() + static_cast<std::ptrdiff_t>(addr + n));
  }
  void put(uint64_t addr, std::span<const uint8_t> data) {
    std::lock_guard lk(mu_);
    std::memcpy(ram_.data() + addr, data.data(), data.size());
  }
  template <class T>
  T getLE(uint64_t addr) {
    std::lock_guard lk(mu_);
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | T{ram_[addr + i]} << (8 * i));
    return v;
  }
  template <class T>
  void putLE(uint64_t addr, T v) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < sizeof(T); ++i) ram_[addr + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void fill(uint64_t addr, size_t n, uint8_t b) {
    std::lock_guard lk(mu_);
    std::memset(ram_.data() + addr, b, n);
  }
  // The backing bytes, for single-threaded tests that lay rings out in place.
  uint8_t* data() { return ram_.data(); }
  size_t size() const { return ram_.size(); }

  // Bump allocation of guest memory for rings and buffers.
  uint64_t alloc(size_t n, size_t align = 16) {
    next_ = (next_ + align - 1) / align * align;
    uint64_t at = next_;
    next_ += n;
    EXPECT_LE(next_, ram_.size()) << "fake guest memory exhausted";
    return at;
  }

  int readCalls = 0;

 private:
  bool inside(uint64_t addr, size_t n) const {
    return addr <= ram_.size() && n <= ram_.size() - addr;
  }
  static base::Error outside(uint64_t addr, size_t n) {
    return base::Errorf("guest range %#x+%d outside memory", addr, n);
  }

  std::mutex mu_;
  std::vector<uint8_t> ram_;
  uint64_t next_ = 0x1000;
};

class fakeIRQ : public IRQController {
 public:
  base::Error SetIRQ(uint32_t line, bool level) override {
    std::lock_guard lk(mu_);
    calls_.emplace_back(line, level);
    cv_.notify_all();
    return fail;
  }

  std::vector<std::pair<uint32_t, bool>> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits until the number of calls exceeds n; false after the time-out.
  bool waitCallsAbove(size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return calls_.size() > n; });
  }

  base::Error fail;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint32_t, bool>> calls_;
};

struct chainBuf {
  uint64_t addr = 0;
  uint32_t len = 0;
  bool write = false;
};

struct usedElem {
  uint32_t id = 0;
  uint32_t len = 0;
  friend bool operator==(const usedElem&, const usedElem&) = default;
};

// A guest driver for one device: Dev has Read(addr, size) and Write(addr, size,
// value) at absolute addresses from Dev::Base.
template <class Dev>
class ringDriver {
 public:
  ringDriver(Dev& dev, fakeMemory& mem) : dev_(dev), mem_(mem) {}

  uint64_t reg(uint64_t off, int size = 4) {
    auto v = dev_.Read(dev_.Base + off, size);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : 0;
  }
  base::Error set(uint64_t off, uint64_t value, int size = 4) {
    return dev_.Write(dev_.Base + off, size, value);
  }

  // Reset, ACKNOWLEDGE, DRIVER, features (all offered), FEATURES_OK, queues,
  // DRIVER_OK.
  void probe(std::vector<uint16_t> sizes) {
    EXPECT_FALSE(set(regStatus, 0));
    EXPECT_FALSE(set(regStatus, 1));
    EXPECT_FALSE(set(regStatus, 3));
    EXPECT_FALSE(set(regDeviceFeatSel, 1));
    const uint64_t hi = reg(regDeviceFeatures);
    EXPECT_FALSE(set(regDeviceFeatSel, 0));
    const uint64_t lo = reg(regDeviceFeatures);
    EXPECT_FALSE(set(regDriverFeatSel, 1));
    EXPECT_FALSE(set(regDriverFeatures, hi));
    EXPECT_FALSE(set(regDriverFeatSel, 0));
    EXPECT_FALSE(set(regDriverFeatures, lo));
    EXPECT_FALSE(set(regStatus, 11));
    for (size_t i = 0; i < sizes.size(); ++i) setUpQueue(static_cast<uint32_t>(i), sizes[i]);
    EXPECT_FALSE(set(regStatus, 15));
  }

  void setUpQueue(uint32_t qi, uint16_t size) {
    vq& q = queues_[qi];
    q = vq{};
    q.size = size;
    q.desc = mem_.alloc(16u * size, 16);
    q.avail = mem_.alloc(6u + 2u * size, 2);
    q.used = mem_.alloc(6u + 8u * size, 4);
    for (uint16_t i = 0; i < size; ++i) q.free.push_back(static_cast<uint16_t>(size - 1 - i));
    EXPECT_FALSE(set(regQueueSel, qi));
    EXPECT_GE(reg(regQueueNumMax), size);
    EXPECT_FALSE(set(regQueueNum, size));
    EXPECT_FALSE(set(regQueueDescLow, q.desc & 0xFFFFFFFF));
    EXPECT_FALSE(set(regQueueDescHigh, q.desc >> 32));
    EXPECT_FALSE(set(regQueueAvailLow, q.avail & 0xFFFFFFFF));
    EXPECT_FALSE(set(regQueueAvailHigh, q.avail >> 32));
    EXPECT_FALSE(set(regQueueUsedLow, q.used & 0xFFFFFFFF));
    EXPECT_FALSE(set(regQueueUsedHigh, q.used >> 32));
    EXPECT_FALSE(set(regQueueReady, 1));
  }

  // Writes the chain's descriptors and publishes its head; returns the head.
  uint16_t post(uint32_t qi, const std::vector<chainBuf>& bufs) {
    vq& q = queues_[qi];
    EXPECT_GE(q.free.size(), bufs.size()) << "descriptor table full";
    std::vector<uint16_t> idx;
    for (size_t i = 0; i < bufs.size(); ++i) {
      idx.push_back(q.free.back());
      q.free.pop_back();
    }
    for (size_t i = 0; i < bufs.size(); ++i) {
      const uint64_t d = q.desc + 16u * idx[i];
      const bool more = i + 1 < bufs.size();
      mem_.putLE<uint64_t>(d, bufs[i].addr);
      mem_.putLE<uint32_t>(d + 8, bufs[i].len);
      mem_.putLE<uint16_t>(d + 12, static_cast<uint16_t>((more ? 1 : 0) | (bufs[i].write ? 2 : 0)));
      mem_.putLE<uint16_t>(d + 14, more ? idx[i + 1] : 0);
    }
    q.chains[idx[0]] = idx;
    publish(qi, idx[0]);
    return idx[0];
  }

  // Puts head into the available ring and bumps its index.
  void publish(uint32_t qi, uint16_t head) {
    vq& q = queues_[qi];
    mem_.putLE<uint16_t>(q.avail + 4 + 2u * (q.availIdx % q.size), head);
    ++q.availIdx;
    mem_.putLE<uint16_t>(q.avail + 2, q.availIdx);
  }

  void writeDescriptor(uint32_t qi, uint16_t index, uint64_t addr, uint32_t len, uint16_t flags,
                       uint16_t next) {
    const uint64_t d = queues_[qi].desc + 16u * index;
    mem_.putLE<uint64_t>(d, addr);
    mem_.putLE<uint32_t>(d + 8, len);
    mem_.putLE<uint16_t>(d + 12, flags);
    mem_.putLE<uint16_t>(d + 14, next);
  }

  void setAvailFlags(uint32_t qi, uint16_t flags) {
    mem_.putLE<uint16_t>(queues_[qi].avail, flags);
  }

  base::Error notify(uint32_t qi) { return set(regQueueNotify, qi); }

  uint16_t usedIdx(uint32_t qi) { return mem_.getLE<uint16_t>(queues_[qi].used + 2); }

  // The used entries published since the last call; their descriptors are free
  // again.
  std::vector<usedElem> takeUsed(uint32_t qi) {
    vq& q = queues_[qi];
    std::vector<usedElem> out;
    const uint16_t idx = usedIdx(qi);
    for (; q.usedSeen != idx; ++q.usedSeen) {
      const uint64_t e = q.used + 4 + 8u * (q.usedSeen % q.size);
      usedElem u{mem_.getLE<uint32_t>(e), mem_.getLE<uint32_t>(e + 4)};
      out.push_back(u);
      auto it = q.chains.find(static_cast<uint16_t>(u.id));
      if (it != q.chains.end()) {
        for (uint16_t i : it->second) q.free.push_back(i);
        q.chains.erase(it);
      }
    }
    return out;
  }

  // Waits for at least n used entries beyond those taken; the device's tasks
  // publish them.
  bool waitUsed(uint32_t qi, uint16_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (static_cast<uint16_t>(usedIdx(qi) - queues_[qi].usedSeen) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Acknowledges what the interrupt status shows.
  void ack() { EXPECT_FALSE(set(regInterruptAck, reg(regInterruptStatus))); }

  uint64_t availAddr(uint32_t qi) { return queues_[qi].avail; }
  uint64_t usedAddr(uint32_t qi) { return queues_[qi].used; }
  uint64_t descAddr(uint32_t qi) { return queues_[qi].desc; }

 private:
  struct vq {
    uint16_t size = 0;
    uint64_t desc = 0, avail = 0, used = 0;
    uint16_t availIdx = 0;
    uint16_t usedSeen = 0;
    std::vector<uint16_t> free;
    std::map<uint16_t, std::vector<uint16_t>> chains;
  };

  Dev& dev_;
  fakeMemory& mem_;
  std::map<uint32_t, vq> queues_;
};

}  // namespace virtio::testing
