/*
 * Checks the register block both bare, through fsLikeTransport, where queues and line level can be
 * inspected directly, and through the RNG and Vsock windows, where a notify runs a real queue. The
 * chain tests mostly have ringDriver set up rings in fakeMemory, publish and notify, then look at
 * the used ring, the error text and the calls fakeIRQ recorded. Each test builds its own devices
 * and memory, so none depends on another's order. A Result is checked with ok(), while a plain
 * Error tests true when set, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "internal/virtio/mmio.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/virtio/fake_guest_test.h"
#include "internal/virtio/rng.h"
#include "internal/virtio/vsock.h"

namespace virtio {
namespace {

using testing::chainBuf;
using testing::fakeIRQ;
using testing::fakeMemory;
using testing::ringDriver;
using testing::usedElem;

constexpr uint64_t kRngBase = 0xD0006000;
using testing::kVsockBase;

enum class kind { rng, vsock };

// Register reads of the real devices, through their windows.
struct regRead {
  kind dev;
  uint64_t sel;  // written to QueueSel, or DeviceFeaturesSel for the feature word
  uint64_t off;
  int width;
  uint64_t want;
};

// Builds a new device for each read, so no selector carries over from the previous case and the
// generation is still 1.
uint64_t readReg(kind dev, const regRead& r) {
  if (dev == kind::rng) {
    RNG d(kRngBase, 4096, 7);
    // The selector is written in every case, even where the register ignores it; only the feature
    // word needs the other one.
    EXPECT_FALSE(
        d.Write(kRngBase + (r.off == regDeviceFeatures ? regDeviceFeatSel : regQueueSel), 4, r.sel));
    return *d.Read(kRngBase + r.off, r.width);
  }
  Vsock d(kVsockBase, 4096, 6, 3, NewSimpleVsockBackend());
  EXPECT_FALSE(
      d.Write(kVsockBase + (r.off == regDeviceFeatures ? regDeviceFeatSel : regQueueSel), 4, r.sel));
  return *d.Read(kVsockBase + r.off, r.width);
}

TEST(MMIORegisters, ReadsByWidth) {
  // Narrow reads keep the low bytes: the magic value 0x74726976 reads 0x6976 at width 2, and a
  // QueueNumMax of 256 (0x100) reads 0 at width 1. Selectors past the last queue or feature word
  // read 0, as do the offsets 0x0AC and 0x0C0 that name no register.
  const regRead cases[] = {
      {kind::rng, 0, regMagicValue, 1, 0x76},
      {kind::rng, 0, regMagicValue, 2, 0x6976},
      {kind::rng, 0, regMagicValue, 4, 0x74726976},
      {kind::rng, 0, regMagicValue, 8, 0x74726976},
      {kind::vsock, 0, regMagicValue, 1, 0x76},
      {kind::rng, 0, regVendorID, 1, 0x51},
      {kind::rng, 0, regVendorID, 4, 0x554D4551},
      {kind::rng, 0, regVersion, 4, 2},
      {kind::rng, 0, regDeviceID, 4, 4},
      {kind::vsock, 0, regDeviceID, 4, 19},
      {kind::rng, 0, regQueueNumMax, 1, 0},
      {kind::rng, 0, regQueueNumMax, 4, 256},
      {kind::rng, 1, regQueueNumMax, 4, 0},
      {kind::vsock, 2, regQueueNumMax, 4, 128},
      {kind::vsock, 3, regQueueNumMax, 4, 0},
      {kind::rng, 0, regDeviceFeatures, 4, 0},
      {kind::rng, 1, regDeviceFeatures, 4, 1},
      {kind::rng, 2, regDeviceFeatures, 4, 0},
      {kind::vsock, 1, regDeviceFeatures, 4, 1},
      {kind::vsock, 0, regConfigGen, 4, 1},
      {kind::vsock, 0, regConfig, 4, 3},
      {kind::vsock, 0, regConfig, 8, 3},
      {kind::vsock, 0, regConfig + 4, 4, 0},
      {kind::vsock, 0, regConfig + 6, 4, 0},
      {kind::rng, 0, regConfig, 4, 0},
      {kind::rng, 0, 0x0C0, 4, 0},
      {kind::rng, 0, 0x0AC, 4, 0},
      {kind::rng, 0, kRegSHMLenLow, 4, 0xFFFFFFFF},
      {kind::vsock, 0, kRegSHMLenHigh, 4, 0xFFFFFFFF},
      {kind::vsock, 0, kRegSHMBaseLow, 4, 0xFFFFFFFF},
      {kind::rng, 0, kRegSHMBaseHigh, 2, 0xFFFF},
  };
  for (const regRead& r : cases) {
    EXPECT_EQ(readReg(r.dev, r), r.want) << (r.dev == kind::rng ? "rng" : "vsock") << " offset "
                                         << r.off << " width " << r.width << " sel " << r.sel;
  }
}

// A bare transport laid out like the virtio-fs device: tag, then
// num_request_queues, five queues and the event index.
mmioTransport fsLikeTransport() {
  deviceInfo info;
  info.deviceID = mmioDeviceIDFS;
  info.features = featureVersion1 | featureRingEventIdx;
  info.queueCount = 5;
  info.queueNumMax = 128;
  // 36 bytes of tag followed by a 4-byte count. The tag is shorter than its field, and the zeros
  // set here pad it.
  info.config.assign(40, 0);
  const std::string tag = "rootfs";
  std::copy(tag.begin(), tag.end(), info.config.begin());
  // The low byte of the little-endian count. It is one less than queueCount, because the virtio-fs
  // high-priority queue is not a request queue.
  info.config[36] = 4;
  // The line number 5 given here is the one that the interrupt tests expect in SetIRQ calls and
  // trace lines.
  return mmioTransport(info, 5);
}

TEST(MMIORegisters, ConfigurationSpace) {
  mmioTransport t = fsLikeTransport();
  EXPECT_EQ(t.readRegister(regConfig + 36, 4), 4u);
  EXPECT_EQ(t.readRegister(regConfig + 0, 1), uint64_t{'r'});
  // The first byte of the image is the lowest of the value.
  EXPECT_EQ(t.readRegister(regConfig + 0, 2), uint64_t{'r' | 'o' << 8});
  EXPECT_EQ(t.readRegister(regConfig + 38, 4), 0u);  // reaches past the image
  EXPECT_EQ(t.readRegister(regConfig + 38, 2), 0u);  // high half of the count
  EXPECT_EQ(t.readRegister(regConfig + 40, 1), 0u);
  // The selector is 0, so only bit 29 shows; the version bit, 32, belongs to word 1.
  EXPECT_EQ(t.readRegister(regDeviceFeatures, 4), 0x20000000u);
}

TEST(MMIORegisters, QueueRegistersOfAMissingQueueChangeNothing) {
  mmioTransport t = fsLikeTransport();
  // Index 7 is accepted although there are five queues. It is the later register accesses that
  // find no queue.
  ASSERT_TRUE(t.writeRegister(regQueueSel, 4, 7).ok());
  for (uint64_t off : {regQueueNum, regQueueReady, regQueueDescLow, regQueueDescHigh,
                       regQueueAvailLow, regQueueAvailHigh, regQueueUsedLow, regQueueUsedHigh}) {
    ASSERT_TRUE(t.writeRegister(off, 4, 0x1234).ok());
  }
  EXPECT_EQ(t.readRegister(regQueueNumMax, 4), 0u);
  EXPECT_EQ(t.readRegister(regQueueNum, 4), 0u);
  EXPECT_EQ(t.readRegister(regQueueReady, 4), 0u);
  // Looks at the existing queues too, in case a write meant for queue 7 landed in one of them.
  for (size_t i = 0; i < t.queueCount(); ++i) {
    const queue& q = t.queueAt(i);
    EXPECT_EQ(q.size, 0);
    EXPECT_FALSE(q.ready);
    EXPECT_EQ(q.descAddr | q.availAddr | q.usedAddr, 0u);
  }
  // A notify naming no queue leaves nothing to do.
  auto eff = t.writeRegister(regQueueNotify, 4, 5);
  ASSERT_TRUE(eff.ok());
  EXPECT_EQ(eff->kind, mmioTransport::writeEffect::none);
}

TEST(MMIORegisters, FeatureWordsAndAddressHalves) {
  mmioTransport t = fsLikeTransport();
  ASSERT_TRUE(t.writeRegister(regDriverFeatSel, 4, 1).ok());
  ASSERT_TRUE(t.writeRegister(regDriverFeatures, 4, 1).ok());
  ASSERT_TRUE(t.writeRegister(regDriverFeatSel, 4, 0).ok());
  ASSERT_TRUE(t.writeRegister(regDriverFeatures, 4, 0x20000000).ok());
  // Word 2 does not exist, so the all-ones write that follows must leave both real words alone.
  ASSERT_TRUE(t.writeRegister(regDriverFeatSel, 4, 2).ok());
  ASSERT_TRUE(t.writeRegister(regDriverFeatures, 4, 0xFFFFFFFF).ok());
  EXPECT_EQ(t.driverFeatures(), featureVersion1 | featureRingEventIdx);
  EXPECT_TRUE(t.eventIdx());

  ASSERT_TRUE(t.writeRegister(regQueueSel, 4, 2).ok());
  // The high half goes first, and the low half is written twice, to show that each write keeps the
  // other half and replaces its own. Merging the two low values would give 0x7600 instead of
  // 0x5600.
  ASSERT_TRUE(t.writeRegister(regQueueDescHigh, 4, 0x12).ok());
  ASSERT_TRUE(t.writeRegister(regQueueDescLow, 4, 0x3400).ok());
  ASSERT_TRUE(t.writeRegister(regQueueDescLow, 4, 0x5600).ok());
  ASSERT_TRUE(t.writeRegister(regQueueNum, 4, 0x10080).ok());  // low 16 bits, no check
  EXPECT_EQ(t.queueAt(2).descAddr, 0x12'0000'5600u);
  EXPECT_EQ(t.queueAt(2).size, 0x80);
}

TEST(MMIORegisters, QueueReadyZeroRestartsIndicesOnly) {
  mmioTransport t = fsLikeTransport();
  ASSERT_TRUE(t.writeRegister(regQueueSel, 4, 1).ok());
  ASSERT_TRUE(t.writeRegister(regQueueNum, 4, 64).ok());
  ASSERT_TRUE(t.writeRegister(regQueueAvailLow, 4, 0x8000).ok());
  ASSERT_TRUE(t.writeRegister(regQueueReady, 4, 1).ok());
  // Set by hand in place of running the queue, so that a restart from 0 is visible.
  t.queueAt(1).lastAvailIdx = 9;
  t.queueAt(1).usedIdx = 7;
  ASSERT_TRUE(t.writeRegister(regQueueReady, 4, 0).ok());
  const queue& q = t.queueAt(1);
  EXPECT_FALSE(q.ready);
  EXPECT_EQ(q.size, 64);
  EXPECT_EQ(q.availAddr, 0x8000u);
  EXPECT_EQ(q.lastAvailIdx, 0);
  EXPECT_EQ(q.usedIdx, 0);
}

TEST(MMIOLine, LevelChangesOnlyAndResetDoesNotDrive) {
  fakeIRQ irq;
  mmioTransport t = fsLikeTransport();
  // The line needs only the controller, so no memory is attached.
  t.attach(nullptr, &irq);
  std::vector<std::string> traced;
  // Each line is copied into a string, so the record does not depend on how long the view stays
  // valid.
  t.trace = [&](std::string_view line) { traced.emplace_back(line); };

  ASSERT_FALSE(t.signal());
  ASSERT_FALSE(t.signal());  // still high: no second call
  EXPECT_EQ(irq.calls(), (std::vector<std::pair<uint32_t, bool>>{{5, true}}));
  // The acknowledgement clears the only pending bit, so the line goes low within this write.
  ASSERT_TRUE(t.writeRegister(regInterruptAck, 4, 1).ok());
  EXPECT_EQ(irq.calls().back(), std::make_pair(5u, false));

  // Raises the line again, the third call, so that the reset below happens while it is high.
  ASSERT_FALSE(t.signal());
  auto eff = t.writeRegister(regStatus, 4, 0);
  ASSERT_TRUE(eff.ok());
  EXPECT_EQ(eff->kind, mmioTransport::writeEffect::reset);
  EXPECT_EQ(irq.calls().size(), 3u);  // the reset drove nothing
  EXPECT_EQ(t.readRegister(regInterruptStatus, 4), 0u);
  // Construction counted as generation 1 and the status write as 2.
  EXPECT_EQ(t.readRegister(regConfigGen, 4), 2u);
  ASSERT_FALSE(t.signal());  // the recorded level was low: raised again
  EXPECT_EQ(irq.calls().size(), 4u);
  EXPECT_EQ(irq.calls().back(), std::make_pair(5u, true));
  EXPECT_EQ(t.irqTransitions(), 4u);
  EXPECT_EQ(traced.front(), "set-irq irq=5 level=true");
  EXPECT_EQ(traced[1], "set-irq irq=5 level=false");

  // The line is high here, so the acknowledgement is a real level change and reaches SetIRQ. Its
  // error comes back through writeRegister unchanged.
  irq.fail = base::Error::New("line stuck");
  auto acked = t.writeRegister(regInterruptAck, 4, 1);
  ASSERT_FALSE(acked.ok());
  EXPECT_EQ(acked.error().message(), "line stuck");
}

TEST(MMIOEventIndex, AvailEventAndUsedEvent) {
  fakeMemory mem(1 << 16);
  mmioTransport t = fsLikeTransport();
  t.attach(&mem, nullptr);
  std::vector<std::string> traced;
  t.trace = [&](std::string_view line) { traced.emplace_back(line); };
  ASSERT_TRUE(t.writeRegister(regDriverFeatures, 4, 0x20000000).ok());
  ASSERT_TRUE(t.writeRegister(regQueueSel, 4, 0).ok());
  ASSERT_TRUE(t.writeRegister(regQueueNum, 4, 8).ok());
  ASSERT_TRUE(t.writeRegister(regQueueAvailLow, 4, 0x2000).ok());
  ASSERT_TRUE(t.writeRegister(regQueueUsedLow, 4, 0x3000).ok());
  // avail_event follows the used ring: 4 bytes of flags and index, then 8 entries of 8 bytes, so
  // it lies at 0x3044. The marker shows whether ready overwrites it.
  mem.putLE<uint16_t>(0x3000 + 4 + 8 * 8, 0xBEEF);
  ASSERT_TRUE(t.writeRegister(regQueueReady, 4, 1).ok());
  EXPECT_EQ(mem.getLE<uint16_t>(0x3000 + 4 + 8 * 8), 0);  // avail_event = lastAvailIdx

  const queue& q = t.queueAt(0);
  // An interrupt is due when the used event lies in the range from oldIdx up to, but not
  // including, newIdx, modulo 65536. Going from 0xFFFE to 1 covers 0xFFFE, 0xFFFF and 0: event
  // 0xFFFF signals, event 1 does not. Equal indices mean that nothing was returned.
  struct {
    uint16_t usedEvent, oldIdx, newIdx;
    bool want;
  } cases[] = {
      {0, 0, 1, true},  {0, 1, 2, false},          {4, 3, 6, true},       {6, 3, 6, false},
      {5, 5, 5, false}, {0xFFFF, 0xFFFE, 1, true}, {1, 0xFFFE, 1, false},
  };
  for (const auto& c : cases) {
    // used_event follows the avail ring: 4 bytes of header and 8 entries of 2 bytes, so it lies at
    // 0x2014.
    mem.putLE<uint16_t>(0x2000 + 4 + 2 * 8, c.usedEvent);
    EXPECT_EQ(t.shouldInterrupt(q, c.oldIdx, c.newIdx, true), c.want)
        << c.usedEvent << " " << c.oldIdx << " " << c.newIdx;
  }

  // used_event outside memory: traced, and signalled.
  ASSERT_TRUE(t.writeRegister(regQueueAvailLow, 4, 0xFFF0).ok());
  EXPECT_TRUE(t.shouldInterrupt(q, 0, 1, false));
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].rfind("used-event-read-error: ", 0), 0u) << traced[0];

  // Without the event index, the no-interrupt flag decides.
  ASSERT_TRUE(t.writeRegister(regDriverFeatures, 4, 0).ok());
  EXPECT_FALSE(t.shouldInterrupt(q, 0, 1, true));
  EXPECT_TRUE(t.shouldInterrupt(q, 0, 1, false));
}

// Memory that can fill a buffer in place, counting how it was read.
class intoMemory : public fakeMemory {
 public:
  using fakeMemory::fakeMemory;
  base::Error ReadIPAInto(uint64_t addr, std::span<uint8_t> dst) override {
    ++intoCalls;
    auto got = ReadIPA(addr, dst.size());
    // Takes back the count made by the ReadIPA call above, so readCalls covers only reads that the
    // code under test made that way.
    --readCalls;
    // On an error dst is left as it was.
    if (!got) return got.error();
    std::copy(got->begin(), got->end(), dst.begin());
    return base::Error();
  }
  int intoCalls = 0;
};

TEST(MMIOGuestRAM, ReadsInPlaceOnlyForDevicesThatAskForIt) {
  // The memory supports both ways of reading in both rounds; the flag given to guestRAM alone
  // decides which is used.
  for (bool readInto : {false, true}) {
    intoMemory mem(4096);
    mem.putLE<uint16_t>(0x100, 3);
    mem.putLE<uint16_t>(0x102, 9);
    guestRAM ram(&mem, readInto);
    queue q;
    q.availAddr = 0x100;
    auto h = readAvailHeader(ram, q);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->flags, 3);
    EXPECT_EQ(h->idx, 9);
    // Flags and index are fetched together, so one call covers both.
    EXPECT_EQ(mem.intoCalls, readInto ? 1 : 0);
    EXPECT_EQ(mem.readCalls, readInto ? 0 : 1);
  }
}

TEST(MMIOWindow, Contains) {
  struct {
    uint64_t addr;
    int size;
    bool want;
  } cases[] = {
      {0xD0005000, 4, true},     {0xD0005FFC, 4, true},  {0xD0005FFD, 4, false},
      {0xD0004FFF, 1, false},    {0xD0006000, 1, false}, {0xD0005000, 4096, true},
      {0xD0005000, 4097, false},
  };
  const RNG dev(0xD0005000, 4096, 7);
  for (const auto& c : cases) {
    EXPECT_EQ(dev.Contains(c.addr, c.size), c.want) << std::hex << c.addr;
  }
  // This window ends at the very top of the address space, where base plus size wraps to 0. Eight
  // bytes at ...FF8 just fit, while eight at the last address would run past the top.
  const RNG top(0xFFFFFFFFFFFFF000, 4096, 7);
  EXPECT_FALSE(top.Contains(0xFFFFFFFFFFFFFFFF, 8));
  EXPECT_TRUE(top.Contains(0xFFFFFFFFFFFFFFF8, 8));
}

// Chain errors through the real devices: each has its own texts.
TEST(MMIOChains, LoopAndIndexOutOfRange) {
  struct {
    kind dev;
    uint32_t qi;
    const char* loop;
  } cases[] = {
      {kind::rng, 0, "virtio-rng descriptor chain loop"},
      {kind::vsock, vsockQueueTX, "virtio-vsock descriptor chain loop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loop);
    fakeMemory mem(1 << 20);
    fakeIRQ irq;
    // The device is created in the branch for its kind but held here, after mem and irq, so it is
    // destroyed before the memory and controller it points to.
    std::unique_ptr<RNG> rng;
    std::unique_ptr<Vsock> vs;
    int reads = 0;
    auto run = [&](auto& dev) {
      dev.Attach(&mem, &irq);
      ringDriver drv(dev, mem);
      // One size for each queue up to the tested one, so the transmit queue is not set up without
      // those before it.
      std::vector<uint16_t> sizes(c.qi + 1, 4);
      drv.probe(sizes);
      const uint64_t buf = mem.alloc(16);
      // 0 -> 1 -> 2 -> 3 -> 0: a loop of the queue's size.
      for (uint16_t i = 0; i < 4; ++i) {
        // The entropy device fills its buffers, so they must be device-writable; the socket's
        // transmit buffers are read.
        drv.writeDescriptor(c.qi, i, buf, 1, descFNext | (c.dev == kind::rng ? descFWrite : 0),
                            static_cast<uint16_t>((i + 1) % 4));
      }
      drv.publish(c.qi, 0);
      base::Error err = drv.notify(c.qi);
      EXPECT_EQ(err.message(), c.loop);
      // The failing chain is not taken; a head equal to the size is out of range.
      drv.writeDescriptor(c.qi, 3, buf, 1, c.dev == kind::rng ? descFWrite : 0, 0);
      // The next notify thus meets two heads: 0, which succeeds and is returned, and then 4, which
      // fails.
      drv.publish(c.qi, 4);
      err = drv.notify(c.qi);
      EXPECT_EQ(err.message(), "descriptor index 4 out of range");
      EXPECT_EQ(drv.usedIdx(c.qi), 1);  // the first chain, now ending at 3
    };
    if (c.dev == kind::rng) {
      rng = NewRNG(kRngBase, 4096, 7);
      rng->Reader = [&](std::span<uint8_t>) {
        ++reads;
        return base::Error();
      };
      run(*rng);
      EXPECT_EQ(reads, 4 + 4);  // exactly size descriptors, then the fixed chain
    } else {
      vs = NewVsock(kVsockBase, 4096, 6, 3, NewSimpleVsockBackend());
      run(*vs);
    }
  }
}

TEST(MMIOChains, NotifyBeforeAttachOrReadyDoesNothing) {
  RNG dev(kRngBase, 4096, 7);
  // No memory is attached yet, so the queue cannot run, and the notify is still no error.
  EXPECT_FALSE(dev.Write(kRngBase + regQueueNotify, 4, 0));
  fakeMemory mem(1 << 16);
  fakeIRQ irq;
  dev.Attach(&mem, &irq);
  // Memory is there now, but the driver has not set a size or made the queue ready.
  EXPECT_FALSE(dev.Write(kRngBase + regQueueNotify, 4, 0));
  EXPECT_TRUE(irq.calls().empty());
}

TEST(MMIOChains, ChainsPublishedDuringARunWaitForTheNextNotify) {
  fakeMemory mem(1 << 20);
  fakeIRQ irq;
  RNG dev(kRngBase, 4096, 7);
  dev.Attach(&mem, &irq);
  ringDriver drv(dev, mem);
  drv.probe({8});
  const uint64_t a = mem.alloc(8), b = mem.alloc(8);
  bool published = false;
  dev.Reader = [&](std::span<uint8_t> buf) {
    std::fill(buf.begin(), buf.end(), uint8_t{0xAA});
    // Posts only once; otherwise the second run would publish yet another chain.
    if (!published) {
      published = true;
      // Runs inside the device's own notify, so the new chain appears while the queue is being
      // worked on.
      drv.post(0, {{b, 8, true}});
    }
    return base::Error();
  };
  const uint16_t first = drv.post(0, {{a, 8, true}});
  ASSERT_FALSE(drv.notify(0));
  // Just the first chain is returned, although the second was published before this run ended.
  EXPECT_EQ(drv.takeUsed(0), (std::vector<usedElem>{{first, 8}}));
  ASSERT_FALSE(drv.notify(0));
  EXPECT_EQ(drv.takeUsed(0).size(), 1u);
}

TEST(MMIOChains, GuestMemoryErrorsReturnUnchanged) {
  fakeMemory mem(1 << 16);
  fakeIRQ irq;
  RNG dev(kRngBase, 4096, 7);
  dev.Attach(&mem, &irq);
  ringDriver drv(dev, mem);
  drv.probe({4});
  // The address is far beyond the 64 KiB of memory, so the device fails when it comes to fill the
  // buffer.
  drv.post(0, {{0xFFFF0000, 16, true}});
  base::Error err = drv.notify(0);
  EXPECT_EQ(err.message(), "guest range 0xffff0000+16 outside memory");
  // The failed chain is not returned to the driver.
  EXPECT_EQ(drv.usedIdx(0), 0);
  EXPECT_TRUE(irq.calls().empty());  // no signal after a failed run
}

}  // namespace
}  // namespace virtio
