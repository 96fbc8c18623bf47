/*
 * Drives a virtio-fs device as a guest driver would, over fake guest memory and a fake interrupt
 * line. A test calls start(), posts a request as a chain of buffers, notifies the queue, and then
 * compares the used ring, the reply bytes, the interrupt calls or the trace. In inline mode the
 * results are there when notify returns. In asynchronous mode one worker produces them later, so
 * tests wait with waitUsed and use the gate backend to hold the worker at a known point.
 */
#include "internal/virtio/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/virtio/fake_guest_test.h"
#include "internal/virtio/fuse_request_test.h"
#include "internal/virtio/gate_fs_test.h"

namespace virtio {

// Reaches the completion path directly, to finish requests in an order the
// one worker never produces.
struct fsTestPeer {
  static base::Error complete(FS& d, fsWork w, std::vector<uint8_t> reply) {
    return d.completeWork(std::move(w), std::move(reply));
  }
  static uint32_t generation(FS& d) {
    // The worker and register writes share this state, so it is read under the device's own lock.
    std::lock_guard lk(d.mu_);
    return d.t_.configGeneration();
  }
};

namespace {

using namespace std::chrono_literals;
using testing::chainBuf;
using testing::fakeIRQ;
using testing::fakeMemory;
using testing::fuseBody;
using testing::fuseRequest;
using testing::gateFS;
using testing::getLE;
using testing::replyError;
using testing::ringDriver;
using testing::usedElem;

constexpr uint64_t kFSBase = 0xD0008000;
constexpr uint32_t kLine = 9;
// Fills writable buffers and the byte after each, so that a byte the device should have left alone
// shows up.
constexpr uint8_t kSentinel = 0xEE;
// Also fixes the ring offsets that EventIndexDecidesTheSignal computes by hand.
constexpr uint16_t kQsize = 64;

// Opcode 3 with a 40-byte header and a 16-byte body, 56 bytes in all. Its reply takes 120: a
// 16-byte header, 16 bytes of validity fields and 88 of attributes.
std::vector<uint8_t> getattr(uint64_t node, uint64_t unique = 7) {
  return fuseRequest(3, node, fuseBody().u32(0).u32(0).u64(0), unique);
}
// Opcode 1 on the root node. The name travels with its NUL, so "d" makes a 42-byte request; a
// successful reply takes 144 bytes.
std::vector<uint8_t> lookup(std::string_view name) {
  return fuseRequest(1, 1, fuseBody().cstr(name));
}

// Collects trace lines from any thread.
struct logSink {
  std::mutex mu;
  std::string text;
  // The returned function keeps a pointer to this sink, so the sink must outlive the device that
  // logs through it.
  std::function<void(std::string_view)> writer() {
    return [this](std::string_view s) {
      std::lock_guard lk(mu);
      text += s;
    };
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
};

class FSDeviceTest : public ::testing::Test {
 protected:
  void start(bool async = false, std::string tag = "rootfs") {
    dev = NewFS(kFSBase, 4096, kLine, std::move(tag), be);
    dev->Async = async;
    // Set before the probe, so the log already holds the probe's lines when a test begins. Tests
    // that compare traces cut them off first.
    dev->Log = log.writer();
    dev->Attach(&mem, &irq);
    drv = std::make_unique<ringDriver<FS>>(*dev, mem);
    drv->probe({kQsize, kQsize, kQsize, kQsize, kQsize});
  }

  // Turns off the event index, which is bit 29 of the low feature word. The select register must
  // be written first because it decides which half of the features the next write sets. Afterwards
  // the available ring's flags decide about interrupts.
  void noEventIdx() {
    ASSERT_FALSE(drv->set(regDriverFeatSel, 0));
    ASSERT_FALSE(drv->set(regDriverFeatures, 0));
  }

  struct posted {
    uint16_t head = 0;
    std::vector<chainBuf> out;
  };
  // Posts req, cut into readable buffers of the lengths in split (one buffer when
  // empty), with writable buffers of the lengths in out, each followed by a
  // sentinel byte.
  posted post(uint32_t q, const std::vector<uint8_t>& req, std::vector<uint32_t> out,
              std::vector<uint32_t> split = {}) {
    if (split.empty()) split.push_back(static_cast<uint32_t>(req.size()));
    std::vector<chainBuf> bufs;
    size_t at = 0;
    for (uint32_t n : split) {
      const uint64_t addr = mem.alloc(n + 1);
      // The lengths in split must not add up to more than the request, or this reads past its end.
      mem.put(addr, std::span<const uint8_t>(req.data() + at, n));
      at += n;
      bufs.push_back({addr, n, false});
    }
    posted p;
    for (uint32_t n : out) {
      const uint64_t addr = mem.alloc(n + 1);
      // The buffer itself is filled too, so bytes the device leaves unwritten can be told from a
      // short reply.
      mem.fill(addr, n + 1, kSentinel);
      bufs.push_back({addr, n, true});
      p.out.push_back({addr, n, true});
    }
    // The head names the chain; the device hands the same number back in its used entry.
    p.head = drv->post(q, bufs);
    return p;
  }

  // The bytes the device wrote over the writable buffers, back to back.
  std::vector<uint8_t> written(const posted& p, size_t n) {
    std::vector<uint8_t> all;
    for (const chainBuf& b : p.out) {
      auto got = mem.get(b.addr, b.len);
      all.insert(all.end(), got.begin(), got.end());
    }
    // Whole buffers are gathered first and then cut to n bytes. If the buffers hold fewer than n,
    // the result is shorter.
    all.resize(std::min(all.size(), n));
    return all;
  }

  // Members are destroyed in reverse order: the driver first, then the device, and only then the
  // memory, interrupt line, log and backend that the device uses. Moving dev above them would let
  // its worker outlive what it writes to.
  std::shared_ptr<gateFS> be = std::make_shared<gateFS>();
  logSink log;
  fakeMemory mem{8 << 20};
  fakeIRQ irq;
  std::unique_ptr<FS> dev;
  std::unique_ptr<ringDriver<FS>> drv;
};

TEST_F(FSDeviceTest, RegistersConfigurationAndSummary) {
  // Built without start(), since identity and configuration can be read before the device is
  // attached or probed.
  dev = NewFS(kFSBase, 4096, kLine, "rootfs", be);
  EXPECT_EQ(dev->Summary(),
            "virtio-fs tag=\"rootfs\" mmio_reads=0 mmio_writes=0 status=0x0 "
            "queue_notifies=[0 0 0 0 0] fuse_requests=0 interrupt_raises=0 irq_transitions=0 "
            "irq_high=false interrupt_status=0x0 queue_ready=[false false false false false] "
            "queue_last=[0 0 0 0 0]");
  EXPECT_EQ(Summary(static_cast<FS*>(nullptr)), "virtio-fs=<nil>");
  auto rd = [&](uint64_t off, int size) { return dev->Read(kFSBase + off, size).value(); };
  // 26 is the virtio device type of a file system.
  EXPECT_EQ(rd(regDeviceID, 4), 26u);
  // Bit 29 alone: the event index is the one feature offered in this word.
  EXPECT_EQ(rd(regDeviceFeatures, 4), 0x20000000u);
  EXPECT_EQ(rd(regQueueNumMax, 4), 128u);
  EXPECT_EQ(rd(regConfigGen, 4), 1u);
  EXPECT_EQ(rd(regConfig, 1), uint64_t{'r'});
  // Bytes 4 and 5 of the tag, read little-endian.
  EXPECT_EQ(rd(regConfig + 4, 2), uint64_t{'f' | 's' << 8});
  // The rest of the tag field is zero.
  EXPECT_EQ(rd(regConfig + 6, 8), 0u);
  // The queue count follows the 36-byte tag. It covers the four request queues and leaves out
  // queue 0, the high-priority one.
  EXPECT_EQ(rd(regConfig + 36, 4), 4u);
  // Covers the count's two upper bytes and two bytes past the end of the configuration, which read
  // as zero.
  EXPECT_EQ(rd(regConfig + 38, 4), 0u);

  const std::string long40 = "abcdefghijklmnopqrstuvwxyz0123456789WXYZ";
  auto longDev = NewFS(kFSBase, 4096, kLine, long40, be);
  // Characters 32 to 35 of the tag are "6789", the last ones the field can hold. "WXYZ" is cut off
  // and must not spill into the queue count behind it.
  EXPECT_EQ(longDev->Read(kFSBase + regConfig + 32, 4).value(), uint64_t{0x39383736});
  EXPECT_NE(longDev->Summary().find("tag=\"" + long40.substr(0, 36) + "\" "), std::string::npos);
  EXPECT_EQ(longDev->Stats().Tag, long40.substr(0, 36));
}

TEST_F(FSDeviceTest, RequestsAndRepliesCrossBufferBoundaries) {
  start();
  // split cuts the request and out sizes the reply buffers. The second case cuts 56 bytes into 10,
  // 0 and 46; the fourth spreads 120 bytes over forty buffers of 3.
  const struct {
    const char* name;
    std::vector<uint8_t> req;
    std::vector<uint32_t> split, out;
    size_t replyLen;
  } cases[] = {
      {"one buffer each way", getattr(5), {}, {120}, 120},
      {"request over three buffers", getattr(5), {10, 0, 46}, {200}, 120},
      {"reply over 16 and 200", lookup("d"), {}, {16, 200}, 144},
      {"reply over forty small buffers", getattr(5), {}, std::vector<uint32_t>(40, 3), 120},
      {"empty writable buffers between", lookup("d"), {20, 22}, {0, 100, 0, 44, 8}, 144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posted p = post(1, c.req, c.out, c.split);
    ASSERT_FALSE(drv->notify(1));
    EXPECT_EQ(drv->takeUsed(1), (std::vector<usedElem>{{p.head, uint32_t(c.replyLen)}}));
    // The same request sent straight to the dispatcher gives the expected bytes, so the test needs
    // no copy of the reply layout. It relies on the backend answering a repeated request alike.
    FUSEResult direct = dev->dispatchFUSE(c.req);
    ASSERT_TRUE(direct.Reply);
    EXPECT_EQ(written(p, c.replyLen), *direct.Reply);
    // Nothing past the reply and nothing past any buffer.
    size_t left = c.replyLen;
    for (const chainBuf& b : p.out) {
      auto got = mem.get(b.addr, b.len + 1);
      // Takes from each buffer its share of the reply. With 144 bytes over {0, 100, 0, 44, 8} the
      // shares are 0, 100, 0, 44 and 0, so the last buffer must be untouched.
      const size_t used = std::min<size_t>(left, b.len);
      left -= used;
      for (size_t i = used; i < got.size(); ++i) ASSERT_EQ(got[i], kSentinel) << i;
    }
  }
  // The cases never acknowledge, so the used-buffer bit is still set.
  EXPECT_EQ(drv->reg(regInterruptStatus), 1u);
}

TEST_F(FSDeviceTest, BadChainsFailTheNotify) {
  start();
  // The two lengths of 0xFFFFFFFF add up to 8589934590, which needs more than 32 bits; a 32-bit
  // sum would wrap and report another size. The limit of 135168 is the largest write, 131072, plus
  // 4096.
  const struct {
    const char* name;
    std::vector<chainBuf> chain;
    std::string err;
  } cases[] = {
      {"readable after writable",
       {{0x1000, 16, true}, {0x1100, 40, false}},
       "virtio-fs descriptor order invalid"},
      {"no readable buffer", {{0x1000, 144, true}}, "virtio-fs missing request descriptors"},
      // Lengths claiming far more than any request: refused before a buffer is
      // made or guest memory is read.
      {"too long",
       {{0x1000, 0xFFFFFFFF, false}, {0x1000, 0xFFFFFFFF, false}, {0x2000, 16, true}},
       "virtio-fs request too large: 8589934590 bytes, at most 135168"},
      {"header cut short",
       {{0x1000, 20, false}, {0x2000, 16, true}},
       "virtio-fs short request: 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts over with fresh rings, so the chain that failed in the last round does not affect
    // this one.
    drv->probe({kQsize, kQsize, kQsize, kQsize, kQsize});
    drv->post(2, c.chain);
    EXPECT_EQ(drv->notify(2).message(), c.err);
    // A refused chain gets no used entry.
    EXPECT_EQ(drv->usedIdx(2), 0);
  }
}

TEST_F(FSDeviceTest, ReplyLargerThanItsBuffers) {
  start();
  post(1, lookup("d"), {100});
  // The reply is refused whole: there is no used entry and no interrupt for the 100 bytes that
  // would fit.
  EXPECT_EQ(drv->notify(1).message(), "virtio-fs response truncated: need 144 have 100");
  EXPECT_EQ(drv->usedIdx(1), 0);
  EXPECT_TRUE(irq.calls().empty());

  // A request without writable buffers is taken; its reply cannot be given.
  drv->probe({kQsize, kQsize, kQsize, kQsize, kQsize});
  post(1, getattr(3), {});
  EXPECT_EQ(drv->notify(1).message(), "virtio-fs response truncated: need 120 have 0");
}

TEST_F(FSDeviceTest, ForgetCompletesWithoutBytes) {
  start();
  // FORGET, opcode 2, has no reply in the FUSE protocol. The chain must still go back to the
  // driver, with length 0, or its descriptors would be lost.
  posted p = post(3, fuseRequest(2, 9, fuseBody().u64(1)), {64});
  ASSERT_FALSE(drv->notify(3));
  EXPECT_EQ(drv->takeUsed(3), (std::vector<usedElem>{{p.head, 0}}));
  // 64 bytes of buffer and the sentinel behind it.
  auto got = mem.get(p.out[0].addr, 65);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == kSentinel; }));
  EXPECT_EQ(irq.calls().size(), 1u);
}

TEST_F(FSDeviceTest, OneSignalPerInlineBatch) {
  start();
  noEventIdx();
  // All three are posted before the one notify, so the device takes them as a single batch.
  for (int i = 0; i < 3; ++i) post(1, getattr(10 + i), {120});
  ASSERT_FALSE(drv->notify(1));
  EXPECT_EQ(drv->takeUsed(1).size(), 3u);
  EXPECT_EQ(irq.calls(), (std::vector<std::pair<uint32_t, bool>>{{kLine, true}}));
  EXPECT_EQ(dev->Stats().InterruptRaises, 1u);
  // Lowers the line, which adds a second call to the record.
  drv->ack();

  // With the event index off, this flag alone tells the device to stay quiet. The used entries
  // must appear all the same.
  drv->setAvailFlags(1, kAvailFNoInterrupt);
  for (int i = 0; i < 3; ++i) post(1, getattr(20 + i), {120});
  ASSERT_FALSE(drv->notify(1));
  EXPECT_EQ(drv->takeUsed(1).size(), 3u);
  EXPECT_EQ(irq.calls().size(), 2u);  // only the acknowledgement's
  EXPECT_EQ(dev->Stats().InterruptRaises, 1u);
}

TEST_F(FSDeviceTest, EventIndexDecidesTheSignal) {
  start();
  // The driver's event field sits behind the available ring: 4 bytes of flags and index, then 64
  // entries of 2 bytes, so at offset 132.
  const uint64_t usedEvent = drv->availAddr(1) + 4 + 2 * kQsize;
  // The driver wants a signal once the used index passes 4.
  mem.putLE<uint16_t>(usedEvent, 4);
  post(1, getattr(1), {120});
  post(1, getattr(1), {120});
  ASSERT_FALSE(drv->notify(1));
  // Two completions bring the used index to 2, which has not passed 4.
  EXPECT_TRUE(irq.calls().empty());
  // The device told the driver how far it has read.
  EXPECT_EQ(mem.getLE<uint16_t>(drv->usedAddr(1) + 4 + 8 * kQsize), 2);
  // These move the used index from 2 to 5. That step passes 4, so the batch raises one signal.
  for (int i = 0; i < 3; ++i) post(1, getattr(1), {120});
  ASSERT_FALSE(drv->notify(1));
  EXPECT_EQ(irq.calls(), (std::vector<std::pair<uint32_t, bool>>{{kLine, true}}));
  EXPECT_EQ(drv->takeUsed(1).size(), 5u);
}

TEST_F(FSDeviceTest, NotifyCountsAndIgnoresUnknownQueues) {
  start();
  post(1, getattr(1), {120});
  // Queues are numbered 0 to 4. A notify for another number is no error, counts nowhere and does
  // not make the device look at queue 1.
  ASSERT_FALSE(drv->notify(5));
  ASSERT_FALSE(drv->notify(200));
  EXPECT_EQ(drv->usedIdx(1), 0);
  EXPECT_EQ(dev->Stats().QueueNotifies, (std::vector<uint64_t>{0, 0, 0, 0, 0}));
  ASSERT_FALSE(drv->notify(1));
  // A notify counts even when its queue is empty.
  ASSERT_FALSE(drv->notify(0));
  // The counters survive a reset, so the next notify brings queue 1 to 2.
  drv->probe({kQsize, kQsize, kQsize, kQsize, kQsize});
  ASSERT_FALSE(drv->notify(1));
  EXPECT_EQ(dev->Stats().QueueNotifies, (std::vector<uint64_t>{1, 2, 0, 0, 0}));
  EXPECT_NE(dev->Summary().find(" queue_notifies=[1 2 0 0 0] fuse_requests=1 "), std::string::npos)
      << dev->Summary();
}

TEST_F(FSDeviceTest, TraceOfOneRequest) {
  start();
  noEventIdx();
  posted p = post(1, getattr(5, 3), {120});
  // Marks where the probe's lines end.
  const std::string before = log.get();
  ASSERT_FALSE(drv->notify(1));
  // The driver picks the head, so the expected text takes it from the posted chain.
  const std::string h = std::to_string(p.head);
  EXPECT_EQ(log.get().substr(before.size()),
            "mmio-write off=0x50 size=4 value=0x1\n"
            "queue-notify q=1 head=" +
                h +
                "\n"
                "opcode=3 unique=3 node=5\n"
                "getattr node=5\n"
                "used-ring q=1 head=" +
                h +
                " len=120\n"
                "interrupt-raise status=0x1\n"
                "set-irq irq=9 level=true\n");
  const size_t mark = log.get().size();
  // The driver reads the status and writes the same bits back; the line drops only after that
  // write.
  drv->ack();
  EXPECT_EQ(log.get().substr(mark),
            "mmio-read interrupt-status size=4 value=0x1\n"
            "mmio-write off=0x64 size=4 value=0x1\n"
            "interrupt-ack value=0x1\n"
            "set-irq irq=9 level=false\n");
}

TEST_F(FSDeviceTest, StageTimingsAndStatistics) {
  std::mutex mu;
  std::vector<std::string> names;
  // An empty tag shows as "unknown" in the timing names, while the statistics keep it empty.
  start(false, "");
  dev->RecordTiming = [&](std::string_view n, base::Duration) {
    std::lock_guard lk(mu);
    names.emplace_back(n);
  };
  post(1, getattr(1), {120});
  ASSERT_FALSE(drv->notify(1));
  // A timing is reported when its step ends, so the backend's getattr comes before the dispatch
  // stage that encloses it.
  EXPECT_EQ(names, (std::vector<std::string>{"virtio.fs.unknown.stage.queue_harvest",
                                             "virtio.fs.unknown.fuse.getattr",
                                             "virtio.fs.unknown.stage.inline_dispatch",
                                             "virtio.fs.unknown.stage.inline_complete"}));
  auto json = base::json::Marshal(dev->Stats());
  ASSERT_TRUE(json.ok());
  // A find from the end limited to position 0 tests for a prefix.
  EXPECT_EQ(json->rfind("{\"tag\":\"\",\"mmio_reads\":", 0), 0u) << *json;
  EXPECT_NE(json->find("\"queue_ready\":[true,true,true,true,true],\"queue_last_avail\":[0,1,0,0,0]"
                       ",\"fuse_ops\":[{\"opcode\":3,\"name\":\"GETATTR\",\"count\":1,"),
            std::string::npos)
      << *json;
  // Stages that never ran are still listed, with zeros, so a reader finds the same set whatever
  // the mode.
  EXPECT_NE(json->find("{\"name\":\"async_complete\",\"count\":0,\"total_nanos\":0,"
                       "\"max_nanos\":0,\"average_nanos\":0}]}"),
            std::string::npos)
      << *json;
}

// ---- Asynchronous mode ----

TEST_F(FSDeviceTest, AsyncNotifyDoesNotWaitForTheBackend) {
  be->blockNode = 66;
  start(true);
  posted slow = post(1, getattr(66), {120});
  posted other = post(2, getattr(2), {120});
  posted after = post(1, getattr(3), {120});
  // Harvests both requests of queue 1 before queue 2 is notified. That is why node 3 runs ahead of
  // node 2, although it was posted later.
  ASSERT_FALSE(drv->notify(1));
  // Without this wait the worker might not yet be held, and the checks of the empty used rings
  // would prove nothing.
  ASSERT_TRUE(be->waitEntered(1));
  ASSERT_FALSE(drv->notify(2));  // returns while the worker is held
  EXPECT_EQ(drv->usedIdx(1), 0);
  EXPECT_EQ(drv->usedIdx(2), 0);
  be->release();
  ASSERT_TRUE(drv->waitUsed(1, 2));
  ASSERT_TRUE(drv->waitUsed(2, 1));
  EXPECT_EQ(drv->takeUsed(1), (std::vector<usedElem>{{slow.head, 120}, {after.head, 120}}));
  EXPECT_EQ(drv->takeUsed(2), (std::vector<usedElem>{{other.head, 120}}));
  // Offset 32 is the inode number, behind the 16-byte header and 16 bytes of validity fields. The
  // backend gives the node's own number, so it shows which request each buffer answers.
  EXPECT_EQ(getLE<uint64_t>(written(slow, 120), 32), 66u);
  EXPECT_EQ(getLE<uint64_t>(written(after, 120), 32), 3u);
  // One worker, first in first out across queues.
  EXPECT_EQ(be->calls(), (std::vector<uint64_t>{66, 3, 2}));
}

TEST_F(FSDeviceTest, AsyncCompletionsPublishInHarvestOrder) {
  start(true);
  noEventIdx();
  // Completions carry the generation they were harvested in; one from before a reset is dropped.
  const uint32_t gen = fsTestPeer::generation(*dev);
  // Builds by hand what a harvest would produce. seq is the place in the queue's harvest order,
  // counted from 0.
  auto work = [&](const posted& p, uint64_t seq) {
    fsWork w;
    w.qidx = 1;
    w.head = p.head;
    w.seq = seq;
    w.generation = gen;
    w.respCount = p.out.size();
    for (size_t i = 0; i < p.out.size(); ++i) w.respDescs[i] = {p.out[i].addr, p.out[i].len};
    return w;
  };
  // Different lengths and fill bytes make each reply recognisable in the used ring and in memory.
  const std::vector<uint8_t> r0(20, 0xA0), r1(24, 0xA1), r2(28, 0xA2), r3(32, 0xA3);
  // Posted but not notified, so the device does not harvest these itself and the sequence numbers
  // stay free for the test.
  posted p0 = post(1, getattr(1), {64}), p1 = post(1, getattr(1), {64});
  posted p2 = post(1, getattr(1), {10}), p3 = post(1, getattr(1), {64});

  ASSERT_FALSE(fsTestPeer::complete(*dev, work(p1, 1), r1));
  EXPECT_EQ(drv->usedIdx(1), 0);  // waits for sequence 0
  ASSERT_FALSE(fsTestPeer::complete(*dev, work(p0, 0), r0));
  // Completing sequence 0 also publishes 1, which was waiting, and does so in order.
  EXPECT_EQ(drv->takeUsed(1), (std::vector<usedElem>{{p0.head, 20}, {p1.head, 24}}));
  EXPECT_EQ(written(p1, 24), r1);

  // Sequence 2 does not fit its buffer: it passes its turn, and 3, already
  // waiting, is still published.
  ASSERT_FALSE(fsTestPeer::complete(*dev, work(p3, 3), r3));
  EXPECT_EQ(fsTestPeer::complete(*dev, work(p2, 2), r2).message(),
            "virtio-fs response truncated: need 28 have 10");
  EXPECT_EQ(drv->takeUsed(1), (std::vector<usedElem>{{p3.head, 32}}));
  // The line is not acknowledged between the two publications, so it is raised once and stays
  // high.
  EXPECT_EQ(irq.calls(), (std::vector<std::pair<uint32_t, bool>>{{kLine, true}}));
}

TEST_F(FSDeviceTest, AsyncFailuresReachTheGuestAsErrors) {
  start(true);
  // Dispatch failures become EIO replies carrying the request's unique id
  // (none for a request too short to hold one).
  std::vector<uint8_t> shortReq = getattr(1, 0x1122334455667788);
  // One byte short of the 40-byte header. The unique id in bytes 8 to 15 is still whole, while the
  // 12-byte request below holds only half of it.
  shortReq.resize(39);
  posted a = post(1, std::vector<uint8_t>(shortReq.begin(), shortReq.begin() + 12), {16});
  posted b = post(1, shortReq, {16});
  // A reply too large for its buffer gets no used entry; the next one does.
  posted c = post(1, lookup("d"), {100});
  posted d = post(1, getattr(4), {120});
  ASSERT_FALSE(drv->notify(1));
  // Three entries for four requests, because c gets none. The last one belongs to d, so the worker
  // has been through a, b and c by then.
  ASSERT_TRUE(drv->waitUsed(1, 3));
  EXPECT_EQ(drv->takeUsed(1), (std::vector<usedElem>{{a.head, 16}, {b.head, 16}, {d.head, 120}}));
  for (auto [p, unique] : {std::pair{a, uint64_t{0}}, std::pair{b, uint64_t{0x1122334455667788}}}) {
    auto got = written(p, 16);
    // The error reply is a bare header: length, error and unique id.
    EXPECT_EQ(getLE<uint32_t>(got, 0), 16u);
    EXPECT_EQ(replyError(got), -kLinuxEIO);
    EXPECT_EQ(getLE<uint64_t>(got, 8), unique);
  }
  const std::string text = log.get();
  for (const std::string& want :
       {"async-fuse-error q=1 head=" + std::to_string(a.head) + ": virtio-fs short request: 12\n",
        "async-fuse-error q=1 head=" + std::to_string(b.head) + ": virtio-fs short request: 39\n",
        "async-complete-error q=1 head=" + std::to_string(c.head) +
            ": virtio-fs response truncated: need 144 have 100\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "in\n" << text;
  }
}

TEST_F(FSDeviceTest, AsyncResetDropsCompletionsInFlight) {
  be->blockNode = 66;
  start(true);
  post(1, getattr(66), {120});
  ASSERT_FALSE(drv->notify(1));
  // The request must be inside the backend before the reset; otherwise it would not be in flight.
  ASSERT_TRUE(be->waitEntered(1));

  drv->probe({kQsize, kQsize, kQsize, kQsize, kQsize});  // reset and fresh rings
  // Counted after the probe, so calls caused by the reset itself do not matter.
  const size_t irqCalls = irq.calls().size();
  be->release();
  // Queued behind the stale request; numbered 0 again after the reset, so it
  // is published only if the sequence restarted.
  posted fresh = post(1, getattr(5), {120});
  ASSERT_FALSE(drv->notify(1));
  ASSERT_TRUE(drv->waitUsed(1, 1));
  EXPECT_EQ(drv->takeUsed(1), (std::vector<usedElem>{{fresh.head, 120}}));
  EXPECT_EQ(getLE<uint64_t>(written(fresh, 120), 32), 5u);
  EXPECT_TRUE(be->returned());  // the stale request still reached the backend
  // The interrupt follows the used entry the test has already seen.
  ASSERT_TRUE(irq.waitCallsAbove(irqCalls));
  // Exactly one more call: the dropped completion must not signal the guest.
  EXPECT_EQ(irq.calls().size(), irqCalls + 1);
}

TEST_F(FSDeviceTest, WorkerStopsWithItsDevice) {
  be->blockNode = 66;
  start(true);
  post(1, getattr(66), {120});
  // These wait behind the held request and give the worker something to drop.
  for (int i = 0; i < 5; ++i) post(1, getattr(100 + i), {120});
  ASSERT_FALSE(drv->notify(1));
  ASSERT_TRUE(be->waitEntered(1));

  // The held request returns only once the destructor has raised its stop.
  dev->OnStop = [&] { be->release(); };
  // The destructor waits for the worker, and the worker waits for the gate. Opening the gate from
  // the stop hook breaks that circle. Opening it earlier would let the worker take the next
  // request before it is told to stop.
  dev.reset();
  EXPECT_TRUE(be->returned());
  // The requests still queued were dropped, not dispatched.
  EXPECT_EQ(be->calls(), std::vector<uint64_t>{66});
}

TEST_F(FSDeviceTest, AsyncQueuesUnderLoad) {
  start(true);
  // A request uses one readable and one writable buffer, so 24 of them take 48 of a queue's 64
  // descriptors.
  constexpr int kRounds = 20, kPerQueue = 24;
  std::atomic<bool> done{false};
  // Diagnostics read the counters while the worker publishes.
  std::thread reader([&] {
    while (!done) {
      (void)dev->Summary();
      (void)dev->Stats();
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    // Order is checked within a queue only; how the queues interleave is left open.
    std::map<uint32_t, std::vector<usedElem>> want;
    for (uint32_t q = 1; q <= 4; ++q) {
      for (int i = 0; i < kPerQueue; ++i) {
        posted p = post(q, getattr(q * 1000 + i), {120});
        want[q].push_back({p.head, 120});
      }
    }
    // Notified only after every queue is filled, so the worker has a backlog from several queues.
    for (uint32_t q = 1; q <= 4; ++q) ASSERT_FALSE(drv->notify(q));
    for (uint32_t q = 1; q <= 4; ++q) {
      ASSERT_TRUE(drv->waitUsed(q, kPerQueue)) << "queue " << q;
      EXPECT_EQ(drv->takeUsed(q), want[q]) << "queue " << q;
    }
    drv->ack();
  }
  // The reader loops until it sees this, so it must be set before the join.
  done = true;
  reader.join();
  // 20 rounds of 24 requests on 4 queues make 1920; a lost or doubled count would show here.
  EXPECT_EQ(dev->Stats().FUSERequests, uint64_t{kRounds * kPerQueue * 4});
}

}  // namespace
}  // namespace virtio
