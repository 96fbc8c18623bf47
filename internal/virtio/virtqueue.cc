/*
 * Reads and writes the parts of a split virtqueue in guest memory. guestRAM does the access and
 * picks one of two ways to read; the ring functions above it turn slots into addresses and
 * little-endian bytes into values. The indices run freely through 16 bits and are reduced modulo
 * the queue size only to find a slot, so a queue must have a size other than 0 before its slots
 * are used.
 */
#include "internal/virtio/virtqueue.h"

#include <algorithm>
#include <array>

#include "internal/base/format.h"
#include "internal/base/le.h"

namespace virtio {

namespace {

// Offsets of the ring parts; the guest's 64-bit addresses may wrap, and the
// guest memory then refuses the access.
uint64_t availSlot(const queue& q, uint32_t slot) { return q.availAddr + 4 + 2 * uint64_t{slot}; }
// Skips the 2-byte flags and 2-byte index, then 8 bytes per element: slot 3 is at offset 28. Slot
// q.size, one past the last, is where the event index lies.
uint64_t usedSlot(const queue& q, uint32_t slot) { return q.usedAddr + 4 + 8 * uint64_t{slot}; }

}  // namespace

base::Error guestRAM::read(uint64_t addr, std::span<uint8_t> dst) const {
  if (readInto_) return mem_->ReadIPAInto(addr, dst);
  auto got = mem_->ReadIPA(addr, dst.size());
  if (!got) return got.error();
  std::copy_n(got->begin(), std::min(got->size(), dst.size()), dst.begin());
  return base::Error();
}

// With readInto_ the whole size is allocated before the memory checks the address, so callers
// should bound a size that the guest chose.
base::Result<std::vector<uint8_t>> guestRAM::readBytes(uint64_t addr, size_t size) const {
  if (!readInto_) return mem_->ReadIPA(addr, size);
  std::vector<uint8_t> out(size);
  if (base::Error err = mem_->ReadIPAInto(addr, out)) return err;
  return out;
}

base::Error guestRAM::write(uint64_t addr, std::span<const uint8_t> src) const {
  return mem_->WriteIPA(addr, src);
}

base::Result<uint16_t> guestRAM::readU16(uint64_t addr) const {
  std::array<uint8_t, 2> b{};
  if (base::Error err = read(addr, b)) return err;
  return base::GetLE<uint16_t>(b.data());
}

base::Error guestRAM::writeU16(uint64_t addr, uint16_t v) const {
  const std::array<uint8_t, 2> b{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  return write(addr, b);
}

base::Result<availHeader> readAvailHeader(const guestRAM& ram, const queue& q) {
  std::array<uint8_t, 4> b{};
  if (base::Error err = ram.read(q.availAddr, b)) return err;
  return availHeader{base::GetLE<uint16_t>(b.data()), base::GetLE<uint16_t>(b.data() + 2)};
}

base::Result<uint16_t> readAvailHead(const guestRAM& ram, const queue& q) {
  // With size 256, a lastAvailIdx of 258 reads slot 2.
  return ram.readU16(availSlot(q, q.lastAvailIdx % q.size));
}

base::Result<descriptor> readDescriptor(const guestRAM& ram, const queue& q, uint32_t index,
                                        const chainErrors& errs) {
  // Both the head and the next links come from the guest, so this check keeps the read inside the
  // descriptor table.
  if (index >= q.size) return base::Errorf(errs.indexOutOfRange, index);
  std::array<uint8_t, kDescriptorSize> b{};
  if (base::Error err = ram.read(q.descAddr + kDescriptorSize * index, b)) return err;
  descriptor d;
  d.addr = uint64_t{base::GetLE<uint32_t>(b.data())} | uint64_t{base::GetLE<uint32_t>(b.data() + 4)} << 32;
  d.len = base::GetLE<uint32_t>(b.data() + 8);
  d.flags = base::GetLE<uint16_t>(b.data() + 12);
  d.next = base::GetLE<uint16_t>(b.data() + 14);
  return d;
}

base::Error writeUsed(const guestRAM& ram, queue& q, uint16_t head, uint32_t len) {
  std::array<uint8_t, 8> elem{};
  base::PutLE<uint32_t>(elem.data(), head);
  base::PutLE<uint32_t>(elem.data() + 4, len);
  // The element must be in place before the index moves, because the index tells the driver which
  // elements it may read. After 65535 the index wraps to 0, as the ring's own 16-bit field does.
  if (base::Error err = ram.write(usedSlot(q, q.usedIdx % q.size), elem)) return err;
  ++q.usedIdx;
  return ram.writeU16(q.usedAddr + 2, q.usedIdx);
}

base::Error writeAvailEvent(const guestRAM& ram, const queue& q) {
  if (q.size == 0 || q.usedAddr == 0) return base::Error();
  return ram.writeU16(usedSlot(q, q.size), q.lastAvailIdx);
}

base::Result<uint16_t> readUsedEvent(const guestRAM& ram, const queue& q) {
  return ram.readU16(availSlot(q, q.size));
}

}  // namespace virtio
