// A guest as the device fuzz targets play it: guest memory (64 KiB unless
// asked for more) that
// checks every device write, a driver that programs a device's registers the
// way the input says and remembers what it programmed, and the standard
// probe and ring layout the inputs can ask for in one step.
//
// The check is the promise of every device: it writes guest memory only into
// the used ring of a queue the driver set up, or into a device-writable
// buffer of a descriptor it has read; and every used element's length stays
// within the writable bytes of the chain it returns.
#pragma once

#include <algorithm>  // before testtree.h, which uses std::copy_n
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/imagefs/testtree.h"
#include "internal/virtio/guest_memory.h"
#include "internal/virtio/mmio.h"

namespace fuzzing {

inline constexpr uint64_t kGuestSize = 64 * 1024;
// Where the standard layout puts queue i: descriptors, then the available
// ring, then the used ring; buffers live above kBufferBase.
inline constexpr uint64_t kQueueStride = 0x2000;
inline constexpr uint64_t kBufferBase = 0xB000;
inline uint64_t stdDesc(uint32_t qi) { return 0x1000 + qi * kQueueStride; }
inline uint64_t stdAvail(uint32_t qi) { return stdDesc(qi) + 0x1000; }
inline uint64_t stdUsed(uint32_t qi) { return stdDesc(qi) + 0x1400; }

struct queueSetup {
  uint16_t size = 0;
  bool ready = false;
  uint64_t desc = 0, avail = 0, used = 0;
};

// The input's bytes, taken from the front.
class input {
 public:
  input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Queues of up to 65535 entries are the guest's right; a notify that walks
// them all only costs its own virtual processor time. Past these budgets the
// memory fails, as a device must handle, so an input ends in good time.
inline constexpr uint64_t kAccessBudget = 1 << 18;
inline constexpr uint64_t kWriteBytesBudget = 64 << 20;

class checkedMemory : public virtio::GuestMemory {
 public:
  explicit checkedMemory(size_t size = kGuestSize) : ram_(size) {}

  base::Result<std::vector<uint8_t>> ReadIPA(uint64_t addr, size_t size) override {
    std::lock_guard lk(mu_);
    if (++reads_ > kAccessBudget) return base::Error::New("guest memory access budget spent");
    if (!inside(addr, size)) return base::Errorf("guest range %#x+%d outside memory", addr, size);
    if (size == virtio::kDescriptorSize) noteDescriptorLocked(addr);
    return std::vector<uint8_t>(ram_.begin() + static_cast<std::ptrdiff_t>(addr),
                                ram_.begin() + static_cast<std::ptrdiff_t>(addr + size));
  }

  base::Error WriteIPA(uint64_t addr, std::span<const uint8_t> data) override {
    std::lock_guard lk(mu_);
    written_ += data.size();
    if (++writes_ > kAccessBudget || written_ > kWriteBytesBudget) {
      return base::Error::New("guest memory access budget spent");
    }
    if (!inside(addr, data.size())) {
      return base::Errorf("guest range %#x+%d outside memory", addr, data.size());
    }
    // Devices also write from their own tasks, while the driver may change
    // its rings; unless it never does, only writes made on the driver's
    // thread are held to its view.
    if (fixedRings || std::this_thread::get_id() == driverThread) {
      if (!allowedLocked(addr, data.size())) __builtin_trap();
      checkUsedLocked(addr, data);
    }
    for (const queueSetup& q : queues) {
      if (addr < q.desc + 16 * uint64_t{q.size} && q.desc < addr + data.size()) tableWritten = true;
    }
    std::memcpy(ram_.data() + addr, data.data(), data.size());
    return base::Error();
  }

  void put(uint64_t addr, std::span<const uint8_t> data) {
    std::lock_guard lk(mu_);
    if (!inside(addr, data.size())) return;
    std::memcpy(ram_.data() + addr, data.data(), data.size());
  }
  template <class T>
  void putLE(uint64_t addr, T v) {
    uint8_t b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    put(addr, b);
  }
  template <class T>
  T getLE(uint64_t addr) {
    std::lock_guard lk(mu_);
    return getLocked<T>(addr);
  }

  // The sum of the writable lengths of the chain at head, walked as a device
  // may walk it (at most size descriptors).
  uint64_t writableBytesLocked(const queueSetup& q, uint16_t head) const {
    uint64_t sum = 0;
    uint32_t index = head;
    for (uint32_t n = 0; n < q.size && index < q.size; ++n) {
      uint64_t d = q.desc + 16 * index;
      if (!inside(d, 16)) break;
      uint32_t len = getLocked<uint32_t>(d + 8);
      uint16_t flags = getLocked<uint16_t>(d + 12);
      if (flags & virtio::descFWrite) sum += len;
      if (!(flags & virtio::descFNext)) break;
      index = getLocked<uint16_t>(d + 14);
    }
    return sum;
  }

  std::vector<queueSetup> queues;
  std::thread::id driverThread = std::this_thread::get_id();
  bool fixedRings = false;
  // A device wrote over a descriptor table (the guest put a buffer there):
  // the chains in memory are no longer the ones the device walked.
  bool tableWritten = false;

 private:
  bool inside(uint64_t addr, size_t n) const { return addr <= ram_.size() && n <= ram_.size() - addr; }

  template <class T>
  T getLocked(uint64_t addr) const {
    T v = 0;
    if (!inside(addr, sizeof(T))) return 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | T{ram_[addr + i]} << (8 * i));
    return v;
  }

  // A used element the device publishes: the head of a chain of the queue,
  // no longer than the chain's writable bytes. Skipped where the guest put a
  // buffer over the ring or a device write changed the table.
  void checkUsedLocked(uint64_t addr, std::span<const uint8_t> data) const {
    if (data.size() != 8 || givenLocked(addr, 8)) return;
    const queueSetup* owner = nullptr;
    for (const queueSetup& q : queues) {
      if (addr + 8 <= q.used || addr >= q.used + 6 + 8 * uint64_t{q.size}) continue;
      // Rings the guest laid over each other are not one queue's to judge.
      if (owner || q.size == 0 || addr < q.used + 4 || (addr - q.used - 4) % 8 != 0) return;
      owner = &q;
    }
    if (!owner) return;
    uint32_t id = 0, len = 0;
    for (int i = 0; i < 4; ++i) {
      id |= uint32_t{data[i]} << (8 * i);
      len |= uint32_t{data[4 + i]} << (8 * i);
    }
    if (id >= owner->size) __builtin_trap();
    if (!tableWritten && len > writableBytesLocked(*owner, static_cast<uint16_t>(id))) __builtin_trap();
  }

  // Adds [from, to) to the given spans, merged with those it touches.
  void giveLocked(uint64_t from, uint64_t to) {
    if (from >= to) return;
    auto it = given_.upper_bound(from);
    if (it != given_.begin() && std::prev(it)->second >= from) --it;
    while (it != given_.end() && it->first <= to) {
      from = std::min(from, it->first);
      to = std::max(to, it->second);
      it = given_.erase(it);
    }
    given_.emplace(from, to);
  }

  bool givenLocked(uint64_t addr, size_t n) const {
    auto it = given_.upper_bound(addr + n);
    return it != given_.begin() && std::prev(it)->second > addr;
  }

  bool coveredLocked(uint64_t addr, size_t n) const {
    auto it = given_.upper_bound(addr);
    return it != given_.begin() && std::prev(it)->second >= addr + n;
  }

  // A read of one descriptor of a queue's table: its buffer, when writable,
  // is the device's to fill.
  void noteDescriptorLocked(uint64_t addr) {
    for (const queueSetup& q : queues) {
      if (addr < q.desc || addr >= q.desc + 16 * uint64_t{q.size} || (addr - q.desc) % 16 != 0) continue;
      if (getLocked<uint16_t>(addr + 12) & virtio::descFWrite) {
        uint64_t a = getLocked<uint64_t>(addr);
        if (a < ram_.size()) giveLocked(a, std::min<uint64_t>(ram_.size(), a + getLocked<uint32_t>(addr + 8)));
      }
      return;
    }
  }

  bool allowedLocked(uint64_t addr, size_t n) const {
    if (n == 0 || coveredLocked(addr, n)) return true;
    // The used ring with the available-event word after it.
    for (const queueSetup& q : queues) {
      if (addr >= q.used && addr + n <= q.used + 6 + 8 * uint64_t{q.size}) return true;
    }
    return false;
  }

  // Start to end of the buffers given so far, merged.
  std::map<uint64_t, uint64_t> given_;
  uint64_t reads_ = 0, writes_ = 0, written_ = 0;
  std::mutex mu_;
  std::vector<uint8_t> ram_;
};

// The small fixed tree the virtio-fs targets serve.
inline imagefs::DirPtr smallTree() {
  static const imagefs::DirPtr root = [] {
    auto r = std::make_shared<imagefs::testtree::MemDir>();
    r->File("hello", "hello, world\n");
    r->Dir("etc")->File("passwd", "root:x:0:0::/root:/bin/sh\n");
    r->Link("lnk", "hello");
    return r;
  }();
  return root;
}

class nullIRQ : public virtio::IRQController {
 public:
  base::Error SetIRQ(uint32_t, bool) override { return base::Error(); }
};

// Programs Dev (Read/Write at absolute addresses from Dev::Base) and mirrors
// the queue registers into mem.queues, as a driver knows what it wrote.
template <class Dev>
class driver {
 public:
  driver(Dev& dev, checkedMemory& mem, uint32_t queueCount) : dev_(dev), mem_(mem) {
    mem_.queues.assign(queueCount, queueSetup{});
  }

  void write(uint64_t off, uint32_t v) {
    // The device reports a ring it cannot reach; the machine would stop the
    // VM, the next input starts afresh.
    if (dev_.Write(dev_.Base + off, 4, v)) failed = true;
    queueSetup* q = sel_ < mem_.queues.size() ? &mem_.queues[sel_] : nullptr;
    auto low = [v](uint64_t& a) { a = (a & ~uint64_t{0xFFFFFFFF}) | v; };
    auto high = [v](uint64_t& a) { a = (a & 0xFFFFFFFF) | uint64_t{v} << 32; };
    switch (off) {
      case virtio::regQueueSel: sel_ = v; break;
      case virtio::regStatus:
        if (v == 0) {
          sel_ = 0;
          for (queueSetup& s : mem_.queues) s = queueSetup{};
        }
        break;
      case virtio::regQueueNum: if (q) q->size = static_cast<uint16_t>(v); break;
      case virtio::regQueueReady: if (q) q->ready = v != 0; break;
      case virtio::regQueueDescLow: if (q) low(q->desc); break;
      case virtio::regQueueDescHigh: if (q) high(q->desc); break;
      case virtio::regQueueAvailLow: if (q) low(q->avail); break;
      case virtio::regQueueAvailHigh: if (q) high(q->avail); break;
      case virtio::regQueueUsedLow: if (q) low(q->used); break;
      case virtio::regQueueUsedHigh: if (q) high(q->used); break;
      default: break;
    }
  }

  uint64_t read(uint64_t off, int size) {
    auto v = dev_.Read(dev_.Base + off, size);
    return v ? *v : 0;
  }

  // Reset, features as offered, the standard layout for every queue with
  // the given size, and DRIVER_OK.
  void probe(uint16_t size) {
    write(virtio::regStatus, 0);
    write(virtio::regStatus, 3);
    for (uint32_t sel = 0; sel < 2; ++sel) {
      write(virtio::regDeviceFeatSel, sel);
      write(virtio::regDriverFeatSel, sel);
      write(virtio::regDriverFeatures, static_cast<uint32_t>(read(virtio::regDeviceFeatures, 4)));
    }
    write(virtio::regStatus, 11);
    for (uint32_t qi = 0; qi < mem_.queues.size(); ++qi) {
      write(virtio::regQueueSel, qi);
      write(virtio::regQueueNum, size);
      write(virtio::regQueueDescLow, static_cast<uint32_t>(stdDesc(qi)));
      write(virtio::regQueueAvailLow, static_cast<uint32_t>(stdAvail(qi)));
      write(virtio::regQueueUsedLow, static_cast<uint32_t>(stdUsed(qi)));
      write(virtio::regQueueReady, 1);
    }
    write(virtio::regStatus, 15);
  }

  // Writes n descriptors from index first on (each linked to the next but the
  // last), publishes first in the available ring and notifies the queue.
  void post(uint32_t qi, uint16_t first, const std::vector<virtio::descriptor>& chain) {
    if (qi >= mem_.queues.size()) return;
    queueSetup& q = mem_.queues[qi];
    for (size_t i = 0; i < chain.size(); ++i) {
      uint64_t d = q.desc + 16 * uint64_t(static_cast<uint16_t>(first + i));
      mem_.putLE<uint64_t>(d, chain[i].addr);
      mem_.putLE<uint32_t>(d + 8, chain[i].len);
      mem_.putLE<uint16_t>(d + 12, chain[i].flags);
      mem_.putLE<uint16_t>(d + 14, chain[i].next);
    }
    uint16_t idx = mem_.getLE<uint16_t>(q.avail + 2);
    if (q.size) mem_.putLE<uint16_t>(q.avail + 4 + 2 * uint64_t(idx % q.size), first);
    mem_.putLE<uint16_t>(q.avail + 2, static_cast<uint16_t>(idx + 1));
    notify(qi);
  }

  void notify(uint32_t qi) {
    mem_.tableWritten = false;
    write(virtio::regQueueNotify, qi);
  }

  bool failed = false;

 private:
  Dev& dev_;
  checkedMemory& mem_;
  uint32_t sel_ = 0;
};

}  // namespace fuzzing
