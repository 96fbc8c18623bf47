/*
 * Runs the entropy device against a fake guest: a driver posts chains in fake memory, notifies the
 * device and inspects the used ring, the buffers and the interrupt calls. Most cases replace
 * Reader with a source whose bytes or failure they can recognise. Since a notify is handled within
 * the call, the results can be checked as soon as it returns.
 */
#include "internal/virtio/rng.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/virtio/fake_guest_test.h"

namespace virtio {
namespace {

using testing::chainBuf;
using testing::fakeIRQ;
using testing::fakeMemory;
using testing::ringDriver;
using testing::usedElem;

constexpr uint64_t kRNGBase = 0xD0006000;

class RNGTest : public ::testing::Test {
 protected:
  RNGTest() : dev(kRNGBase, 4096, 7), drv(dev, mem) {
    dev.Attach(&mem, &irq);
    drv.probe({16});
  }

  // Declared before dev and drv, which use them: members are built in this order and destroyed in
  // reverse, so the memory and the controller outlive the device.
  fakeMemory mem{4 << 20};
  fakeIRQ irq;
  RNG dev;
  ringDriver<RNG> drv;
};

TEST_F(RNGTest, FillsWritableBuffersOnly) {
  struct part {
    uint32_t len;
    bool write;
  };
  struct {
    const char* name;
    std::vector<part> chain;
    uint32_t used;
  } cases[] = {
      {"two writable", {{16, true}, {48, true}}, 64},
      {"readable then writable", {{24, false}, {32, true}}, 32},
      {"empty writable", {{0, true}}, 0},
      {"writable around empty", {{8, true}, {0, true}, {8, true}}, 16},
  };
  uint8_t next = 1;
  dev.Reader = [&](std::span<uint8_t> buf) {
    for (uint8_t& b : buf) b = next++ | 0x80;  // never the fill byte below
    return base::Error();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<chainBuf> bufs;
    for (const part& p : c.chain) {
      // The extra byte behind the buffer must keep its 0x5A, which shows that the device stops at
      // the length.
      const uint64_t at = mem.alloc(p.len + 1);
      mem.fill(at, p.len + 1, 0x5A);
      bufs.push_back({at, p.len, p.write});
    }
    const uint16_t head = drv.post(0, bufs);
    ASSERT_FALSE(drv.notify(0));
    EXPECT_EQ(drv.takeUsed(0), (std::vector<usedElem>{{head, c.used}}));
    for (const chainBuf& b : bufs) {
      const auto got = mem.get(b.addr, b.len + 1);
      // For the empty buffer the range is empty and none_of is true, so it counts as filled and
      // matches its write flag.
      const bool filled =
          std::none_of(got.begin(), got.end() - 1, [](uint8_t v) { return v == 0x5A; });
      EXPECT_EQ(filled, b.write) << "buffer of " << b.len;
      EXPECT_EQ(got.back(), 0x5A) << "written past a buffer of " << b.len;
      if (!b.write) {
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t v) { return v == 0x5A; }));
      }
    }
  }
}

TEST_F(RNGTest, ReadsTheSystemSourceByDefault) {
  const uint64_t at = mem.alloc(64);
  drv.post(0, {{at, 64, true}});
  ASSERT_FALSE(drv.notify(0));
  const auto got = mem.get(at, 64);
  // A working random source gives 64 zero bytes with a chance of 2^-512, so the check does not
  // fail by accident.
  EXPECT_FALSE(std::all_of(got.begin(), got.end(), [](uint8_t v) { return v == 0; }));
}

TEST_F(RNGTest, SignalsEveryRun) {
  // No chain, and the driver asks for no interrupt: signalled all the same.
  drv.setAvailFlags(0, 1);
  ASSERT_FALSE(drv.notify(0));
  EXPECT_EQ(irq.calls(), (std::vector<std::pair<uint32_t, bool>>{{7, true}}));
  EXPECT_EQ(drv.reg(regInterruptStatus), 1u);
  drv.ack();
  EXPECT_EQ(irq.calls().back(), std::make_pair(7u, false));

  // Queue 1 does not exist.
  drv.post(0, {{mem.alloc(8), 8, true}});
  // The chain was posted on queue 0, so a notify for queue 1 must leave it there and add nothing
  // to the two earlier interrupt calls, raise and lower.
  ASSERT_FALSE(drv.notify(1));
  EXPECT_EQ(drv.usedIdx(0), 0);
  EXPECT_EQ(irq.calls().size(), 2u);
}

// The message gains a prefix while the cause stays findable through base::Is. The chain must stay
// available too: the second notify, with nothing posted in between, returns the same head.
TEST_F(RNGTest, SourceFailureLeavesTheChainUntaken) {
  const base::Error cause = base::Error::New("no entropy");
  dev.Reader = [&](std::span<uint8_t>) { return cause; };
  const uint16_t head = drv.post(0, {{mem.alloc(8), 8, true}});
  base::Error err = drv.notify(0);
  EXPECT_EQ(err.message(), "read random bytes: no entropy");
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(drv.usedIdx(0), 0);
  EXPECT_TRUE(irq.calls().empty());

  // This source succeeds without touching the buffer; the used length is still 8, as it comes from
  // the descriptor.
  dev.Reader = [](std::span<uint8_t>) { return base::Error(); };
  ASSERT_FALSE(drv.notify(0));
  EXPECT_EQ(drv.takeUsed(0), (std::vector<usedElem>{{head, 8}}));
}

TEST_F(RNGTest, LargeBuffersAreFilledInChunks) {
  size_t largest = 0, total = 0;
  dev.Reader = [&](std::span<uint8_t> buf) {
    largest = std::max(largest, buf.size());
    total += buf.size();
    std::fill(buf.begin(), buf.end(), uint8_t{0xC3});
    return base::Error();
  };
  // 1 MiB takes 256 chunks of 4096 bytes.
  const uint32_t big = 1 << 20;
  const uint64_t at = mem.alloc(big);
  const uint16_t head = drv.post(0, {{at, big, true}});
  ASSERT_FALSE(drv.notify(0));
  EXPECT_EQ(drv.takeUsed(0), (std::vector<usedElem>{{head, big}}));
  EXPECT_EQ(total, big);
  EXPECT_LE(largest, 4096u);
  const auto got = mem.get(at, big);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t v) { return v == 0xC3; }));

  // A buffer of almost 4 GiB costs one chunk before the memory refuses it.
  largest = total = 0;
  // The buffer starts 100 bytes before the end of memory, so the first chunk of 4096 bytes already
  // crosses it and its write fails after one call of Reader.
  drv.post(0, {{mem.size() - 100, 0xFFFFFF00, true}});
  base::Error err = drv.notify(0);
  EXPECT_NE(err.message().find("outside memory"), std::string::npos) << err.message();
  EXPECT_LE(total, 2 * 4096u);
}

}  // namespace
}  // namespace virtio
