// The transport and the devices against the guest kernel's own definitions:
// Linux's virtio-mmio probe sequence replayed register by register with the
// offsets of linux/virtio_mmio.h, rings laid out by vring_init, and the
// event-index test of linux/virtio_ring.h.
#include <gtest/gtest.h>
#include <linux/virtio_config.h>
#include <linux/virtio_ids.h>
#include <linux/virtio_mmio.h>
#include <linux/virtio_vsock.h>

#include <cstddef>

#include "internal/virtio/fake_guest_test.h"
#include "internal/virtio/mmio.h"
#include "internal/virtio/rng.h"
#include "internal/virtio/vring_linux_test.h"
#include "internal/virtio/vsock.h"

namespace virtio {
namespace {

using testing::fakeIRQ;
using testing::fakeMemory;

constexpr unsigned long kRingAlign = 4096;  // VIRTIO_MMIO_VRING_ALIGN: the guest's page

// A ring the kernel's code lays out at gpa in the fake memory.
struct kernelRing {
  // Not owned: the memory must outlive the ring.
  fakeMemory* mem = nullptr;
  uint64_t gpa = 0;
  unsigned num = 0;

  // The host address is worked out anew on each call from the guest address, so no pointer into
  // the memory is kept here.
  void* p() const { return mem->data() + gpa; }
  // Gives offsets from p(), not addresses; linuxSetupVQ adds gpa to get what the device is told.
  linuxVringLayout layout() const { return linuxVringLayoutOf(p(), num, kRingAlign); }
  void setDesc(unsigned i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next) const {
    linuxVringSetDesc(p(), num, kRingAlign, i, addr, len, flags, next);
  }
  void publish(uint16_t head) const { linuxVringPublish(p(), num, kRingAlign, head); }
  uint16_t usedIdx() const { return linuxVringUsedIdx(p(), num, kRingAlign); }
  // The slot is handed on as given. The entropy test passes its running round count, up to 299 on
  // a ring of 256.
  std::pair<uint32_t, uint32_t> used(unsigned slot) const {
    uint32_t id = 0, len = 0;
    linuxVringUsedElem(p(), num, kRingAlign, slot, &id, &len);
    return {id, len};
  }
};

// What the kernel's driver core does between finding the window and DRIVER_OK,
// with its checks. Returns the feature bits it accepted.
template <class Dev>
uint64_t linuxProbe(Dev& dev, uint32_t wantID, uint64_t driverFeatures) {
  auto readl = [&](uint64_t off) { return static_cast<uint32_t>(*dev.Read(dev.Base + off, 4)); };
  // Write returns an error that tests true when set, so EXPECT_FALSE here means that the write
  // succeeded.
  auto writel = [&](uint32_t v, uint64_t off) { EXPECT_FALSE(dev.Write(dev.Base + off, 4, v)); };

  // vm_probe
  EXPECT_EQ(readl(VIRTIO_MMIO_MAGIC_VALUE), ('v' | 'i' << 8 | 'r' << 16 | 't' << 24));
  EXPECT_EQ(readl(VIRTIO_MMIO_VERSION), 2u);
  EXPECT_EQ(readl(VIRTIO_MMIO_DEVICE_ID), wantID);
  EXPECT_EQ(readl(VIRTIO_MMIO_VENDOR_ID), 0x554D4551u);

  // register_virtio_device: reset, ACKNOWLEDGE
  writel(0, VIRTIO_MMIO_STATUS);
  // A write replaces the whole status word, hence each step reads it back and adds its own bit.
  // Writing just the new bit would drop the earlier ones.
  writel(readl(VIRTIO_MMIO_STATUS) | VIRTIO_CONFIG_S_ACKNOWLEDGE, VIRTIO_MMIO_STATUS);
  // virtio_dev_probe: DRIVER, vm_get_features
  writel(readl(VIRTIO_MMIO_STATUS) | VIRTIO_CONFIG_S_DRIVER, VIRTIO_MMIO_STATUS);
  // The high word is read first so that one shift puts it in place before the low word is merged
  // in.
  writel(1, VIRTIO_MMIO_DEVICE_FEATURES_SEL);
  uint64_t features = readl(VIRTIO_MMIO_DEVICE_FEATURES);
  features <<= 32;
  writel(0, VIRTIO_MMIO_DEVICE_FEATURES_SEL);
  features |= readl(VIRTIO_MMIO_DEVICE_FEATURES);
  // "New virtio-mmio devices (version 2) must provide VIRTIO_F_VERSION_1"
  EXPECT_TRUE(features & (1ull << VIRTIO_F_VERSION_1));
  // Only bits that both sides know are accepted, so a caller passing all ones gets exactly what
  // the device offers.
  features &= driverFeatures;

  // vm_finalize_features, then virtio_features_ok
  writel(1, VIRTIO_MMIO_DRIVER_FEATURES_SEL);
  writel(static_cast<uint32_t>(features >> 32), VIRTIO_MMIO_DRIVER_FEATURES);
  writel(0, VIRTIO_MMIO_DRIVER_FEATURES_SEL);
  writel(static_cast<uint32_t>(features), VIRTIO_MMIO_DRIVER_FEATURES);
  writel(readl(VIRTIO_MMIO_STATUS) | VIRTIO_CONFIG_S_FEATURES_OK, VIRTIO_MMIO_STATUS);
  // A device refuses a feature set by leaving this bit clear. The transport keeps the status as
  // written, so the bit must read back.
  EXPECT_TRUE(readl(VIRTIO_MMIO_STATUS) & VIRTIO_CONFIG_S_FEATURES_OK) << "device refuses features";
  return features;
}

// vm_setup_vq: the ring at p, laid out by the kernel.
template <class Dev>
void linuxSetupVQ(Dev& dev, fakeMemory& mem, unsigned index, kernelRing& vr, uint64_t gpa) {
  auto readl = [&](uint64_t off) { return static_cast<uint32_t>(*dev.Read(dev.Base + off, 4)); };
  auto writel = [&](uint32_t v, uint64_t off) { EXPECT_FALSE(dev.Write(dev.Base + off, 4, v)); };
  // The queue registers below act on the selected queue, so this write has to come first.
  writel(index, VIRTIO_MMIO_QUEUE_SEL);
  EXPECT_EQ(readl(VIRTIO_MMIO_QUEUE_READY), 0u) << "queue already set up";
  const unsigned num = readl(VIRTIO_MMIO_QUEUE_NUM_MAX);
  // ASSERT leaves only this helper, not the calling test. vr then keeps its num of 0, which the
  // caller's size check catches.
  ASSERT_NE(num, 0u);
  // The driver takes the largest size offered, so num also tells the tests what QueueNumMax was.
  vr = kernelRing{&mem, gpa, num};
  const linuxVringLayout l = vr.layout();
  writel(num, VIRTIO_MMIO_QUEUE_NUM);
  writel(static_cast<uint32_t>(gpa + l.desc), VIRTIO_MMIO_QUEUE_DESC_LOW);
  writel(static_cast<uint32_t>((gpa + l.desc) >> 32), VIRTIO_MMIO_QUEUE_DESC_HIGH);
  writel(static_cast<uint32_t>(gpa + l.avail), VIRTIO_MMIO_QUEUE_AVAIL_LOW);
  writel(static_cast<uint32_t>((gpa + l.avail) >> 32), VIRTIO_MMIO_QUEUE_AVAIL_HIGH);
  writel(static_cast<uint32_t>(gpa + l.used), VIRTIO_MMIO_QUEUE_USED_LOW);
  writel(static_cast<uint32_t>((gpa + l.used) >> 32), VIRTIO_MMIO_QUEUE_USED_HIGH);
  // Ready goes last: with the event index accepted, it makes the device write into the used ring
  // at once, so the addresses must already be in place.
  writel(1, VIRTIO_MMIO_QUEUE_READY);
}

template <class Dev>
void linuxDelVQ(Dev& dev, unsigned index) {
  // Selects again, because QueueSel may still name another queue.
  EXPECT_FALSE(dev.Write(dev.Base + VIRTIO_MMIO_QUEUE_SEL, 4, index));
  EXPECT_FALSE(dev.Write(dev.Base + VIRTIO_MMIO_QUEUE_READY, 4, 0));
  EXPECT_EQ(*dev.Read(dev.Base + VIRTIO_MMIO_QUEUE_READY, 4), 0u);
}

// Rings are 64 KiB apart. The largest here has 256 entries: descriptors fill 0x1000 bytes, the
// used ring starts at 0x2000 and ends at 0x2806, so neighbours cannot overlap and the buffers at
// 0x80000 stay clear.
uint64_t ringsAt(unsigned i) { return 0x10000 + uint64_t{i} * 0x10000; }

TEST(LinuxProbe, EntropyDeviceServesTheKernelsRing) {
  fakeMemory mem(1 << 20);
  fakeIRQ irq;
  RNG dev(0xD0006000, 4096, 7);
  dev.Attach(&mem, &irq);
  const uint64_t accepted = linuxProbe(dev, VIRTIO_ID_RNG, ~0ull);
  // The event index is not among the accepted bits, so the driver's no-interrupt flag alone
  // decides, and each round below can expect an interrupt.
  EXPECT_EQ(accepted, 1ull << VIRTIO_F_VERSION_1);
  kernelRing vr;
  linuxSetupVQ(dev, mem, 0, vr, ringsAt(0));
  EXPECT_EQ(vr.num, 256u);
  EXPECT_FALSE(dev.Write(dev.Base + VIRTIO_MMIO_STATUS, 4,
                         VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                             VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK));

  // virtqueue_add_inbuf of two buffers, across the ring's wrap of the index.
  const uint64_t buf = 0x80000;
  // 300 rounds take the ring slots past 256, back to the start. Heads advance by two and wrap
  // sooner: round 128 uses head 0 again.
  for (uint16_t round = 0; round < 300; ++round) {
    const uint16_t head = static_cast<uint16_t>((round * 2) % vr.num);
    vr.setDesc(head, buf, 16, linuxVringDescFlagWrite() | linuxVringDescFlagNext(),
               static_cast<uint16_t>(head + 1));
    vr.setDesc(head + 1, buf + 16, 48, linuxVringDescFlagWrite(), 0);
    vr.publish(head);
    // The queue is run inside this write, so status and used ring can be checked right after it.
    ASSERT_FALSE(dev.Write(dev.Base + VIRTIO_MMIO_QUEUE_NOTIFY, 4, 0));  // vm_notify

    // vm_interrupt
    const auto status =
        static_cast<uint32_t>(*dev.Read(dev.Base + VIRTIO_MMIO_INTERRUPT_STATUS, 4));
    ASSERT_EQ(status, static_cast<uint32_t>(VIRTIO_MMIO_INT_VRING));
    // Without the acknowledgement the line would stay high, and the next round would cause no new
    // SetIRQ call.
    ASSERT_FALSE(dev.Write(dev.Base + VIRTIO_MMIO_INTERRUPT_ACK, 4, status));

    // The used index runs on without wrapping at the ring size: after round 299 it is 300, though
    // the entry lies in slot 43.
    ASSERT_EQ(vr.usedIdx(), static_cast<uint16_t>(round + 1));
    // The length covers the whole chain: 16 + 48 = 64 bytes.
    ASSERT_EQ(vr.used(round), std::make_pair(uint32_t{head}, 64u));
  }
  EXPECT_EQ(irq.calls().size(), 600u);  // raised and lowered once per round
  linuxDelVQ(dev, 0);
}

TEST(LinuxProbe, SocketDeviceQueuesAndConfiguration) {
  fakeMemory mem(1 << 20);
  fakeIRQ irq;
  Vsock dev(0xD0005000, 4096, 6, 3, NewSimpleVsockBackend());
  dev.Attach(&mem, &irq);
  linuxProbe(dev, VIRTIO_ID_VSOCK, ~0ull);

  // virtio_cread_le(guest_cid): two 4-byte reads inside a generation check.
  uint64_t cid = 0;
  uint32_t gen = 0;
  // The two halves belong together only if the generation stayed the same across both reads; a
  // reset in between would change it and repeat the loop.
  do {
    gen = static_cast<uint32_t>(*dev.Read(dev.Base + VIRTIO_MMIO_CONFIG_GENERATION, 4));
    const uint64_t off = offsetof(virtio_vsock_config, guest_cid);
    cid = *dev.Read(dev.Base + VIRTIO_MMIO_CONFIG + off, 4) |
          *dev.Read(dev.Base + VIRTIO_MMIO_CONFIG + off + 4, 4) << 32;
  } while (gen != *dev.Read(dev.Base + VIRTIO_MMIO_CONFIG_GENERATION, 4));
  EXPECT_EQ(cid, 3u);

  kernelRing rings[3];
  for (unsigned i = 0; i < 3; ++i) {
    linuxSetupVQ(dev, mem, i, rings[i], ringsAt(i));
    EXPECT_EQ(rings[i].num, 128u);
  }
  // A fourth queue does not exist: QueueNumMax reads 0 (ENOENT in the kernel).
  ASSERT_FALSE(dev.Write(dev.Base + VIRTIO_MMIO_QUEUE_SEL, 4, 3));
  EXPECT_EQ(*dev.Read(dev.Base + VIRTIO_MMIO_QUEUE_NUM_MAX, 4), 0u);

  // One REQUEST in the kernel's TX ring, to a port nobody listens on.
  virtio_vsock_hdr hdr{};
  hdr.src_cid = 3;
  hdr.dst_cid = 2;
  hdr.src_port = 1024;
  hdr.dst_port = 4;
  hdr.type = VIRTIO_VSOCK_TYPE_STREAM;
  hdr.op = VIRTIO_VSOCK_OP_REQUEST;
  hdr.buf_alloc = 262144;
  std::memcpy(mem.data() + 0x80000, &hdr, sizeof hdr);
  const kernelRing& tx = rings[1];
  // Flags of 0 mean a buffer that the device only reads, with no next descriptor.
  tx.setDesc(0, 0x80000, sizeof hdr, 0, 0);
  tx.publish(0);
  ASSERT_FALSE(dev.Write(dev.Base + VIRTIO_MMIO_QUEUE_NOTIFY, 4, 1));
  EXPECT_EQ(tx.usedIdx(), 1);
  // The entry names head 0 with length 0, as the device writes nothing into a transmit buffer.
  EXPECT_EQ(tx.used(0), std::make_pair(0u, 0u));
  EXPECT_FALSE(dev.Close());
}

TEST(LinuxRing, HeaderLayoutMatchesTheKernels) {
  static_assert(sizeof(virtio_vsock_hdr) == vsockHeaderSize);
  // The numeric fields mostly differ from each other, so two swapped fields would show up in the
  // comparison.
  vsockHeader h{0x1111, 0x2222, 0x33, 0x44, 0x55, 1, VIRTIO_VSOCK_OP_RW, 3, 65536, 777};
  const auto b = encodeVsockHeader(h);
  virtio_vsock_hdr k{};
  std::memcpy(&k, b.data(), sizeof k);
  EXPECT_EQ(k.src_cid, h.SrcCID);
  EXPECT_EQ(k.dst_cid, h.DstCID);
  EXPECT_EQ(k.src_port, h.SrcPort);
  EXPECT_EQ(k.dst_port, h.DstPort);
  EXPECT_EQ(k.len, h.Len);
  EXPECT_EQ(k.type, h.Type);
  EXPECT_EQ(k.op, h.Op);
  EXPECT_EQ(k.flags, h.Flags);
  EXPECT_EQ(k.buf_alloc, h.BufAlloc);
  EXPECT_EQ(k.fwd_cnt, h.FwdCnt);
  EXPECT_EQ(VIRTIO_VSOCK_OP_CREDIT_REQUEST, vsockOpCreditRequest);
  EXPECT_EQ(VIRTIO_VSOCK_SHUTDOWN_SEND, vsockShutdownSend);
}

TEST(LinuxRing, NeedEventMatchesTheKernels) {
  // The points crowd around the places where 16-bit arithmetic may go wrong: 0, ring-sized values,
  // the sign bit at 32768, and the wrap at 65535.
  const uint16_t points[] = {0, 1, 2, 3, 127, 128, 255, 256, 32767, 32768, 65533, 65534, 65535};
  for (uint16_t e : points) {
    for (uint16_t o : points) {
      for (uint16_t d : {0, 1, 2, 3, 200, 40000}) {
        // The sum is cut to 16 bits, so indices wrap as in a ring: 65535 + 2 gives 1.
        const auto n = static_cast<uint16_t>(o + d);
        ASSERT_EQ(vringNeedEvent(e, n, o), linuxVringNeedEvent(e, n, o) != 0)
            << e << " " << n << " " << o;
      }
    }
  }
}

TEST(LinuxRing, EventIndexLocations) {
  fakeMemory mem(1 << 20);
  deviceInfo info;
  info.features = featureVersion1 | featureRingEventIdx;
  info.queueCount = 1;
  info.queueNumMax = 128;
  mmioTransport t(info, 5);
  t.attach(&mem, nullptr);
  const kernelRing vr{&mem, ringsAt(0), 128};
  const linuxVringLayout l = vr.layout();
  // The driver feature selector is still 0 after construction, so the bit lands in the low word
  // without a selector write.
  ASSERT_TRUE(
      t.writeRegister(VIRTIO_MMIO_DRIVER_FEATURES, 4, 1u << linuxVringFeatureEventIdx()).ok());
  ASSERT_TRUE(t.writeRegister(VIRTIO_MMIO_QUEUE_NUM, 4, 128).ok());
  ASSERT_TRUE(t.writeRegister(VIRTIO_MMIO_QUEUE_AVAIL_LOW, 4, vr.gpa + l.avail).ok());
  ASSERT_TRUE(t.writeRegister(VIRTIO_MMIO_QUEUE_USED_LOW, 4, vr.gpa + l.used).ok());
  ASSERT_TRUE(t.writeRegister(VIRTIO_MMIO_QUEUE_DESC_LOW, 4, vr.gpa + l.desc).ok());
  // A marker, so that the 0 written when the queue becomes ready can be told from untouched
  // memory.
  linuxVringSetAvailEvent(vr.p(), 128, kRingAlign, 0xAAAA);
  ASSERT_TRUE(t.writeRegister(VIRTIO_MMIO_QUEUE_READY, 4, 1).ok());
  EXPECT_EQ(linuxVringAvailEvent(vr.p(), 128, kRingAlign), 0);

  queue& q = t.queueAt(0);
  q.lastAvailIdx = 0x1234;
  ASSERT_FALSE(writeAvailEvent(t.ram(), q));
  EXPECT_EQ(linuxVringAvailEvent(vr.p(), 128, kRingAlign), 0x1234);

  // The kernel's used_event against the device's interrupt decision.
  for (uint16_t used : {0, 5, 6, 7, 65535}) {
    linuxVringSetUsedEvent(vr.p(), 128, kRingAlign, used);
    for (uint16_t old : {0, 4, 5, 6, 65534, 65535}) {
      for (uint16_t d : {1, 2, 3}) {
        const auto n = static_cast<uint16_t>(old + d);
        // The no-interrupt flag is passed as true throughout, which shows that it has no say once
        // the event index is accepted.
        EXPECT_EQ(t.shouldInterrupt(q, old, n, true), linuxVringNeedEvent(used, n, old) != 0);
      }
    }
  }

  // Used entries land where the kernel reads them, the index after the element.
  q.usedIdx = 127;
  ASSERT_FALSE(writeUsed(t.ram(), q, 9, 33));
  EXPECT_EQ(vr.used(127), std::make_pair(9u, 33u));
  EXPECT_EQ(vr.usedIdx(), 128);
  ASSERT_FALSE(writeUsed(t.ram(), q, 10, 1));
  EXPECT_EQ(vr.used(0), std::make_pair(10u, 1u));
}

}  // namespace
}  // namespace virtio
