// Split virtqueues (virtio 1.x) as a device walks them in guest memory: the
// descriptor table, the available ring the driver fills and the used ring the
// device returns buffers through. Every device walks its rings with these and
// nothing else; the state of a queue is guarded by its device's lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/virtio/guest_memory.h"

namespace virtio {

inline constexpr uint16_t descFNext = 1;
inline constexpr uint16_t descFWrite = 2;
// Available-ring flag: the driver asks for no interrupt.
inline constexpr uint16_t kAvailFNoInterrupt = 1;

inline constexpr uint64_t kDescriptorSize = 16;

struct descriptor {
  uint64_t addr = 0;
  uint32_t len = 0;
  uint16_t flags = 0;
  uint16_t next = 0;

  bool writable() const { return (flags & descFWrite) != 0; }
  bool hasNext() const { return (flags & descFNext) != 0; }
};

// One virtqueue as the driver configured it, and the device's two
// free-running indices.
struct queue {
  uint16_t size = 0;
  bool ready = false;
  uint64_t descAddr = 0;
  uint64_t availAddr = 0;
  uint64_t usedAddr = 0;
  uint16_t lastAvailIdx = 0;
  uint16_t usedIdx = 0;
};

// The texts a device's chain walk fails with: a format taking the descriptor
// index, and the text of a chain longer than its queue.
struct chainErrors {
  std::string_view indexOutOfRange;
  std::string_view loop;
};

struct availHeader {
  uint16_t flags = 0;
  uint16_t idx = 0;
};

// The standard's need-event test: whether moving an index from oldIdx to newIdx
// passes the other side's event index.
inline bool vringNeedEvent(uint16_t eventIdx, uint16_t newIdx, uint16_t oldIdx) {
  return static_cast<uint16_t>(newIdx - eventIdx - 1) < static_cast<uint16_t>(newIdx - oldIdx);
}

// Guest memory as one device reaches it; reads go through ReadIPAInto only for
// devices that want it, the others always copy out of ReadIPA.
class guestRAM {
 public:
  guestRAM() = default;
  guestRAM(GuestMemory* mem, bool readInto) : mem_(mem), readInto_(readInto) {}

  explicit operator bool() const { return mem_ != nullptr; }
  GuestMemory* memory() const { return mem_; }

  base::Error read(uint64_t addr, std::span<uint8_t> dst) const;
  base::Result<std::vector<uint8_t>> readBytes(uint64_t addr, size_t size) const;
  base::Error write(uint64_t addr, std::span<const uint8_t> src) const;
  base::Result<uint16_t> readU16(uint64_t addr) const;
  base::Error writeU16(uint64_t addr, uint16_t v) const;

 private:
  GuestMemory* mem_ = nullptr;
  bool readInto_ = false;
};

// The flags and index at the start of the available ring.
base::Result<availHeader> readAvailHeader(const guestRAM& ram, const queue& q);
// The chain head in the available-ring slot of q.lastAvailIdx.
base::Result<uint16_t> readAvailHead(const guestRAM& ram, const queue& q);
base::Result<descriptor> readDescriptor(const guestRAM& ram, const queue& q, uint32_t index,
                                        const chainErrors& errs);
// Publishes {head, len} and then the new used index; a failed element write
// leaves the index unchanged.
base::Error writeUsed(const guestRAM& ram, queue& q, uint16_t head, uint32_t len);
// Writes lastAvailIdx as avail_event after the used ring (event index); nothing
// for a queue without size or used ring.
base::Error writeAvailEvent(const guestRAM& ram, const queue& q);
// used_event, after the available ring.
base::Result<uint16_t> readUsedEvent(const guestRAM& ram, const queue& q);

// Walks the chain at head, at most q.size descriptors, calling
// visit(const descriptor&) -> base::Error on each in chain order.
template <class Visit>
base::Error walkChain(const guestRAM& ram, const queue& q, uint16_t head, const chainErrors& errs,
                      Visit&& visit) {
  uint32_t index = head;
  for (uint32_t n = 0; n < q.size; ++n) {
    auto d = readDescriptor(ram, q, index, errs);
    if (!d) return d.error();
    if (base::Error err = visit(*d)) return err;
    if (!d->hasNext()) return base::Error();
    index = d->next;
  }
  return base::Error::New(std::string(errs.loop));
}

// Takes the chains published up to availIdx (one snapshot: chains added
// meanwhile wait for the next run), while more() holds. handle(head) ->
// base::Error handles one chain; only a handled chain is taken, so an error
// leaves lastAvailIdx on the failing chain.
template <class Handle, class More>
base::Error takeAvailable(const guestRAM& ram, queue& q, uint16_t availIdx, Handle&& handle,
                          More&& more) {
  while (q.lastAvailIdx != availIdx && more()) {
    auto head = readAvailHead(ram, q);
    if (!head) return head.error();
    if (base::Error err = handle(*head)) return err;
    ++q.lastAvailIdx;
  }
  return base::Error();
}

template <class Handle>
base::Error takeAvailable(const guestRAM& ram, queue& q, uint16_t availIdx, Handle&& handle) {
  return takeAvailable(ram, q, availIdx, std::forward<Handle>(handle), [] { return true; });
}

}  // namespace virtio
