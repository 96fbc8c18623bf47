// A VM's teardown against the devices attached to it: once the board is
// closed no device reaches guest RAM or raises an interrupt, and the RAM goes
// only after every copy into it has ended. The VM runs on the scripted
// platform; the guest driver here is only as much as one request needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "internal/hv/board/board.h"
#include "internal/hv/whp/fakewhp/fixture.h"
#include "internal/hv/whp/vm.h"
#include "internal/virtio/fs.h"
#include "internal/virtio/fuse_request_test.h"
#include "internal/virtio/gate_fs_test.h"
#include "internal/virtio/mmio.h"
#include "internal/virtio/rng.h"
#include "internal/virtio/vsock.h"
#include "internal/virtio/vsock_backend.h"

namespace board {
namespace {

using namespace std::chrono_literals;
using virtio::testing::fuseBody;
using virtio::testing::fuseRequest;
using virtio::testing::gateFS;

constexpr uint64_t kMem = 1 << 20;
constexpr uint64_t kFSBase = 0xD0004000;
constexpr uint64_t kVsockBase = 0xD0005000;
constexpr uint64_t kRNGBase = 0xD0006000;
constexpr uint64_t kDesc = 0x10000, kAvail = 0x11000, kUsed = 0x12000;
constexpr uint64_t kRequest = 0x20000, kReply = 0x21000;
constexpr uint32_t kReplyLen = 120;
constexpr uint64_t kHeldNode = 66;

struct nullConsole : serial::Writer {
  base::Error Write(std::span<const uint8_t>) override { return base::Error(); }
};

// Trace lines from any thread; one kind of line can be made to wait, which
// holds the device in the middle of publishing a reply.
struct heldLog {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  std::string holdAt;  // a line starting with this waits for release
  bool held = false, open = false;

  std::function<void(std::string_view)> writer() {
    return [this](std::string_view line) {
      std::unique_lock lk(mu);
      text += line;
      if (holdAt.empty() || !line.starts_with(holdAt)) return;
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
    };
  }
  bool waitHeld() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return held; });  // a hang detector
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
};

class TeardownTest : public whpfake::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    vm = makeVM(kMem);
    ASSERT_NE(vm, nullptr);
    board = newBootPlatform(*vm, serial::NewUART8250(kCOM1Port, 0, &com1));
    gate->blockNode = kHeldNode;
    fs = virtio::NewFS(kFSBase, 0x1000, 5, "rootfs", gate, {.Cache = "", .Async = true});
    fs->Log = log.writer();
    ASSERT_FALSE(board->Attach(fs.get()));
  }

  void TearDown() override {
    // Whatever a test left held goes on, so that the worker can stop.
    gate->release();
    log.release();
  }

  void mmioWrite(uint64_t addr, uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    ASSERT_FALSE(board->WriteMMIO(addr, b));
  }

  // The driver's probe of request queue 1 (eight entries, no event index),
  // then one GETATTR of node with a reply buffer, published and notified.
  void postGetattr(uint64_t node) {
    using namespace virtio;
    auto reg = [&](uint64_t off, uint32_t v) { mmioWrite(kFSBase + off, v); };
    reg(regStatus, 0);
    reg(regStatus, 3);
    reg(regDriverFeatSel, 1);
    reg(regDriverFeatures, 1);  // VERSION_1
    reg(regStatus, 11);
    reg(regQueueSel, 1);
    reg(regQueueNum, 8);
    reg(regQueueDescLow, kDesc);
    reg(regQueueAvailLow, kAvail);
    reg(regQueueUsedLow, kUsed);
    reg(regQueueReady, 1);
    reg(regStatus, 15);

    const auto req = fuseRequest(3, node, fuseBody().u32(0).u32(0).u64(0));
    ASSERT_FALSE(vm->WriteIPA(kRequest, req));
    auto put = [&](uint64_t at, auto v) {
      ASSERT_FALSE(vm->WriteIPA(at, std::span(reinterpret_cast<const uint8_t*>(&v), sizeof v)));
    };
    put(kDesc, uint64_t{kRequest});
    put(kDesc + 8, static_cast<uint32_t>(req.size()));
    put(kDesc + 12, uint16_t{1});  // next
    put(kDesc + 14, uint16_t{1});
    put(kDesc + 16, uint64_t{kReply});
    put(kDesc + 24, kReplyLen);
    put(kDesc + 28, uint16_t{2});  // device-writable
    put(kAvail + 4, uint16_t{0});
    put(kAvail + 2, uint16_t{1});
    reg(regQueueNotify, 1);
  }

  // The worker has finished with its request: published, or dropped.
  bool waitCompleted() {
    // Only a hang detector.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (fs->Stats().Stages[virtio::fsStageAsyncComplete].Count > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  size_t interrupts() {
    std::lock_guard lk(fake.mu);
    return fake.interrupts.size();
  }

  // The teardown of a finished run: board, then VM.
  void closeBoardAndVM() {
    EXPECT_FALSE(board->Close());
    EXPECT_FALSE(vm->Close());
  }

  nullConsole com1;
  std::unique_ptr<whp::VM> vm;
  std::unique_ptr<bootPlatform> board;
  std::shared_ptr<gateFS> gate = std::make_shared<gateFS>();
  heldLog log;
  std::unique_ptr<virtio::FS> fs;
};

TEST_F(TeardownTest, ReplyAfterTeardownReachesNoLaterVM) {
  postGetattr(kHeldNode);
  ASSERT_TRUE(gate->waitEntered(1));

  closeBoardAndVM();
  vm.reset();
  // The next VM of the process, most likely at the same host address.
  auto next = makeVM(kMem);
  ASSERT_NE(next, nullptr);
  std::memset(next->Memory().data(), 0xA5, kMem);

  gate->release();
  ASSERT_TRUE(waitCompleted());
  EXPECT_TRUE(gate->returned());  // the backend saw the request through
  const auto ram = next->Memory();
  EXPECT_EQ(std::count(ram.begin(), ram.end(), 0xA5), static_cast<ptrdiff_t>(kMem))
      << "the reply of a closed VM's request was written into the next VM";
  // Dropped without a word: the guest it was for is gone.
  EXPECT_EQ(log.get().find("async-complete-error"), std::string::npos) << log.get();
  EXPECT_EQ(interrupts(), 0u);
}

TEST_F(TeardownTest, BoardCloseWaitsForAReplyBeingPublished) {
  log.holdAt = "used-ring";
  postGetattr(1);
  ASSERT_TRUE(log.waitHeld());  // the worker is writing into guest RAM

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    closeBoardAndVM();
    closed = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(closed) << "the VM was closed under a reply still being written";
  log.release();
  closer.join();
  EXPECT_TRUE(closed);
  // The reply that was under way is complete in the RAM it was written to.
  EXPECT_NE(log.get().find("used-ring q=1 head=0 len=120"), std::string::npos) << log.get();
}

TEST_F(TeardownTest, DevicesTakeNoRequestsAfterBoardClose) {
  auto vsock = virtio::NewVsock(kVsockBase, 0x1000, 6, 3, virtio::NewSimpleVsockBackend());
  auto rng = virtio::NewRNG(kRNGBase, 0x1000, 7);
  ASSERT_FALSE(board->Attach(vsock.get()));
  ASSERT_FALSE(board->Attach(rng.get()));
  // A queue of each device that reads its rings on a notify: the socket
  // device's transmit queue, the others' first.
  const struct {
    const char* name;
    uint64_t base;
    uint32_t queue;
  } cases[] = {{"virtio-fs", kFSBase, 0}, {"virtio-vsock", kVsockBase, 1}, {"virtio-rng", kRNGBase, 0}};
  for (const auto& c : cases) {
    using namespace virtio;
    const uint64_t base = c.base;
    mmioWrite(base + regStatus, 0);
    mmioWrite(base + regStatus, 11);
    mmioWrite(base + regQueueSel, c.queue);
    mmioWrite(base + regQueueNum, 8);
    mmioWrite(base + regQueueDescLow, kDesc);
    mmioWrite(base + regQueueAvailLow, kAvail);
    mmioWrite(base + regQueueUsedLow, kUsed);
    mmioWrite(base + regQueueReady, 1);
    mmioWrite(base + regStatus, 15);
  }
  closeBoardAndVM();
  // A notify that still arrives would read rings of a VM that is gone.
  for (const auto& c : cases) {
    const uint8_t b[4] = {static_cast<uint8_t>(c.queue), 0, 0, 0};
    EXPECT_FALSE(board->WriteMMIO(c.base + virtio::regQueueNotify, b)) << c.name;
  }
  EXPECT_EQ(interrupts(), 0u);
}

// Copies into and out of guest RAM from another task while the VM closes:
// each either ends before the RAM is released or fails without touching it.
TEST_F(TeardownTest, GuestMemoryCopiesAgainstClose) {
  const struct {
    const char* name;
    bool write;
  } cases[] = {{"read", false}, {"write", true}};
  for (const auto& c : cases) {
    auto target = makeVM(kMem);
    ASSERT_NE(target, nullptr);
    std::atomic<int> copies{0};
    std::atomic<bool> ended{false};
    std::string last;
    std::thread copier([&] {
      const std::vector<uint8_t> data(kMem / 2, 0x5A);
      for (;;) {
        base::Error err = c.write ? target->WriteIPA(kMem / 4, data)
                                  : target->ReadIPA(kMem / 4, data.size()).error();
        if (err) {
          last = err.message();
          ended = true;
          return;
        }
        ++copies;
      }
    });
    while (copies < 3 && !ended) std::this_thread::yield();
    EXPECT_FALSE(target->Close()) << c.name;
    copier.join();
    EXPECT_EQ(last, "guest memory is not mapped") << c.name;
  }
}

// The timer and the devices inject from their own tasks: a request that
// overlaps Close ends before the partition goes, and a later one reaches no
// partition at all.
TEST_F(TeardownTest, InterruptRequestsAgainstClose) {
  const struct {
    const char* name;
    std::function<base::Error(whp::VM&)> request;
    const char* call;
  } cases[] = {
      {"edge", [](whp::VM& v) { return v.RequestInterrupt(0x30); }, "WHvRequestInterrupt"},
      {"level", [](whp::VM& v) { return v.RequestInterruptWithTrigger(0x31, true); },
       "WHvRequestInterrupt"},
      {"8259", [](whp::VM& v) { return v.RequestExtInt(0x20); }, "WHvCancelRunVirtualProcessor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = makeVM(kMem);
    ASSERT_NE(target, nullptr);
    std::atomic<int> requests{0};
    std::atomic<bool> closed{false}, ended{false};
    std::string last;
    std::thread requester([&] {
      // Once more after Close has returned, should every request succeed.
      for (bool after = false; !after;) {
        after = closed;
        if (base::Error err = c.request(*target)) {
          last = err.message();
          break;
        }
        ++requests;
      }
      ended = true;
    });
    while (requests < 3 && !ended) std::this_thread::yield();
    EXPECT_FALSE(target->Close());
    closed = true;
    requester.join();
    EXPECT_EQ(last, "partition is closed");
    auto calls = fake.takeCalls();
    auto deleted = std::find_if(calls.begin(), calls.end(),
                                [](const std::string& s) { return s.starts_with("WHvDeletePartition"); });
    ASSERT_NE(deleted, calls.end());
    EXPECT_EQ(std::count_if(deleted, calls.end(), [&](const std::string& s) { return s.starts_with(c.call); }), 0)
        << "a request reached a deleted partition";
  }
}

}  // namespace
}  // namespace board
