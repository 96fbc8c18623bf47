#include "internal/virtio/vsock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "internal/virtio/fake_guest_test.h"

namespace virtio {
namespace {

using namespace std::chrono_literals;
using testing::chainBuf;
using testing::fakeIRQ;
using testing::fakeMemory;
using testing::ringDriver;
using testing::usedElem;

using testing::kVsockBase;
constexpr uint32_t kControlPort = 10777;
constexpr uint32_t kGuestBuf = 1 << 18;

std::vector<uint8_t> payload(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
  return v;
}

// Runs fn, and ends the whole test program when it has not returned in time:
// a deadlock must fail, not hang.
template <class F>
void mustFinish(const char* what, F fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([fn, done] {
    fn();
    done->set_value();
  }).detach();
  if (finished.wait_for(60s) == std::future_status::timeout) {
    std::fprintf(stderr, "%s did not return: deadlock\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

struct packet {
  vsockHeader h;
  std::vector<uint8_t> payload;
};

// The guest's side of the device: its driver, its receive buffers, and a
// listener on the control port as the VM platform opens it.
class VsockTest : public ::testing::Test {
 protected:
  VsockTest() : backend(NewSimpleVsockBackend()) {
    listener = *backend->Listen(kControlPort);
    dev = NewVsock(kVsockBase, 4096, 6, 3, backend);
    dev->Attach(&mem, &irq);
    drv = std::make_unique<ringDriver<Vsock>>(*dev, mem);
    drv->probe({128, 128, 128});
  }
  ~VsockTest() override {
    mustFinish("Close", [this] { EXPECT_FALSE(dev->Close()); });
    EXPECT_FALSE(listener->Close());
  }

  static vsockHeader guest(uint16_t op, uint32_t srcPort, uint32_t dstPort = kControlPort,
                           uint32_t bufAlloc = kGuestBuf, uint32_t fwdCnt = 0) {
    vsockHeader h;
    h.SrcCID = 3;
    h.DstCID = VSockCIDHost;
    h.SrcPort = srcPort;
    h.DstPort = dstPort;
    h.Type = vsockTypeStream;
    h.Op = op;
    h.BufAlloc = bufAlloc;
    h.FwdCnt = fwdCnt;
    return h;
  }

  // Sends one packet: the header in one readable buffer, the payload in another.
  base::Error send(vsockHeader h, std::span<const uint8_t> payload = {}) {
    if (h.Op == vsockOpRW && h.Len == 0) h.Len = static_cast<uint32_t>(payload.size());
    const auto hb = encodeVsockHeader(h);
    std::vector<chainBuf> chain{{mem.alloc(hb.size()), vsockHeaderSize, false}};
    mem.put(chain[0].addr, hb);
    if (!payload.empty()) {
      chain.push_back({mem.alloc(payload.size()), static_cast<uint32_t>(payload.size()), false});
      mem.put(chain[1].addr, payload);
    }
    const uint16_t head = drv->post(vsockQueueTX, chain);
    base::Error err = drv->notify(vsockQueueTX);
    if (!err) {
      EXPECT_EQ(drv->takeUsed(vsockQueueTX), (std::vector<usedElem>{{head, 0}}));
    }
    return err;
  }

  // Offers n receive buffers of size bytes, each one descriptor.
  void offerRx(int n, uint32_t size = 4096) {
    for (int i = 0; i < n; ++i) {
      const uint64_t at = mem.alloc(size);
      rxBufs[drv->post(vsockQueueRX, {{at, size, true}})] = at;
    }
    EXPECT_FALSE(drv->notify(vsockQueueRX));
  }

  // Moves what the guest has received into the inbox, waiting for at least one
  // packet; the used buffers are offered again.
  bool fetch() {
    if (!drv->waitUsed(vsockQueueRX, 1)) {
      ADD_FAILURE() << "no packet from the device; " << dev->Summary();
      return false;
    }
    const auto used = drv->takeUsed(vsockQueueRX);
    for (const usedElem& u : used) {
      const uint64_t at = rxBufs.at(static_cast<uint16_t>(u.id));
      rxBufs.erase(static_cast<uint16_t>(u.id));
      const auto raw = mem.get(at, u.len);
      packet p{*parseVsockHeader(raw), {raw.begin() + vsockHeaderSize, raw.end()}};
      EXPECT_EQ(u.len, vsockHeaderSize + p.h.Len);
      inbox.push_back(std::move(p));
    }
    // Only now: the heads just taken may be handed out again.
    offerRx(static_cast<int>(used.size()));
    return true;
  }

  // The next n packets the guest receives.
  std::vector<packet> recv(size_t n) {
    while (inbox.size() < n) {
      if (!fetch()) return {};
    }
    std::vector<packet> out(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(n));
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  packet recvOne() {
    auto got = recv(1);
    return got.empty() ? packet{} : got[0];
  }

  // The first packet with op to guest port, leaving the others in order.
  packet recvFor(uint32_t port, uint16_t op) {
    for (;;) {
      for (auto it = inbox.begin(); it != inbox.end(); ++it) {
        if (it->h.DstPort == port && it->h.Op == op) {
          packet p = std::move(*it);
          inbox.erase(it);
          return p;
        }
      }
      if (!fetch()) return {};
    }
  }

  // Opens a guest connection from srcPort to the control port and returns the
  // host end the platform accepts.
  std::unique_ptr<VsockConn> open(uint32_t srcPort, uint32_t bufAlloc = kGuestBuf) {
    EXPECT_FALSE(send(guest(vsockOpRequest, srcPort, kControlPort, bufAlloc)));
    recvFor(srcPort, vsockOpResponse);
    auto end = listener->Accept();
    EXPECT_TRUE(end.ok());
    return end.ok() ? std::move(*end) : nullptr;
  }

  // Host data the guest receives on one connection, until n bytes came.
  std::vector<uint8_t> recvData(size_t n, std::vector<size_t>* sizes = nullptr) {
    std::vector<uint8_t> got;
    while (got.size() < n) {
      packet p = recvOne();
      if (p.h.Op != vsockOpRW) {
        ADD_FAILURE() << "op " << p.h.Op << " while waiting for data";
        break;
      }
      if (sizes) sizes->push_back(p.payload.size());
      got.insert(got.end(), p.payload.begin(), p.payload.end());
    }
    return got;
  }

  std::vector<uint8_t> readHost(VsockConn& end, size_t n) {
    std::vector<uint8_t> got, buf(4096);
    while (got.size() < n) {
      auto r = end.Read(buf);
      if (!r) {
        ADD_FAILURE() << r.error().message();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    return got;
  }

  // The count after key= in the summary.
  uint64_t summaryCount(const std::string& key) {
    const std::string s = dev->Summary();
    const size_t at = s.find(" " + key + "=");
    EXPECT_NE(at, std::string::npos) << key;
    return std::stoull(s.substr(at + key.size() + 2));
  }

  bool waitSummary(const std::string& key, uint64_t want) {
    // Only a hang detector.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (summaryCount(key) == want) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  fakeMemory mem{16 << 20};
  fakeIRQ irq;
  std::shared_ptr<SimpleVsockBackend> backend;
  std::shared_ptr<VsockListener> listener;
  std::unique_ptr<Vsock> dev;
  std::unique_ptr<ringDriver<Vsock>> drv;
  std::map<uint16_t, uint64_t> rxBufs;
  std::deque<packet> inbox;
};

TEST(VsockHeader, RoundTripAndShortInput) {
  vsockHeader h{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const auto b = encodeVsockHeader(h);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[8], 2);
  EXPECT_EQ(b[16], 3);
  EXPECT_EQ(b[24], 5);
  EXPECT_EQ(b[30], 7);
  EXPECT_EQ(b[40], 10);
  EXPECT_EQ(*parseVsockHeader(b), h);
  EXPECT_EQ(parseVsockHeader(std::span<const uint8_t>(b).first(43)).error().message(),
            "vsock header too short: 43 < 44");
}

TEST_F(VsockTest, SummaryOfAFreshDevice) {
  auto fresh = NewVsock(kVsockBase, 4096, 6, 3, backend);
  EXPECT_EQ(fresh->Summary(),
            "virtio-vsock mmio_reads=0 mmio_writes=0 status=0x0 tx_notify=0 rx_notify=0 "
            "connect_requests=0 queued_rx=0 pending_rx=0 irq_transitions=0 irq_high=false "
            "interrupt_status=0x0 q0_ready=false q1_ready=false q2_ready=false q0_last=0 "
            "q1_last=0 q2_last=0");
  EXPECT_EQ(Summary(static_cast<Vsock*>(nullptr)), "virtio-vsock=<nil>");
  EXPECT_EQ(summaryCount("q1_last"), 0u);
}

TEST_F(VsockTest, RequestToAPortNobodyListensOnIsReset) {
  offerRx(4);
  ASSERT_FALSE(send(guest(vsockOpRequest, 1234, 4)));
  packet rst = recvOne();
  vsockHeader want;
  want.SrcCID = 2;
  want.DstCID = 3;
  want.SrcPort = 4;
  want.DstPort = 1234;
  want.Type = vsockTypeStream;
  want.Op = vsockOpRST;
  EXPECT_EQ(rst.h, want);
  EXPECT_EQ(summaryCount("connect_requests"), 1u);
}

TEST_F(VsockTest, ConnectionCarriesBytesAndCredit) {
  offerRx(8);
  ASSERT_FALSE(send(guest(vsockOpRequest, 1234)));
  packet resp = recvOne();
  EXPECT_EQ(resp.h.Op, vsockOpResponse);
  EXPECT_EQ(resp.h.SrcPort, kControlPort);
  EXPECT_EQ(resp.h.DstPort, 1234u);
  EXPECT_EQ(resp.h.BufAlloc, 65536u);
  EXPECT_EQ(resp.h.FwdCnt, 0u);
  auto host = listener->Accept();
  ASSERT_TRUE(host.ok());

  const auto ten = payload(10);
  ASSERT_FALSE(send(guest(vsockOpRW, 1234), ten));
  EXPECT_EQ(readHost(**host, 10), ten);
  packet credit = recvOne();
  EXPECT_EQ(credit.h.Op, vsockOpCreditUpdate);
  EXPECT_EQ(credit.h.FwdCnt, 10u);
  EXPECT_EQ(credit.h.BufAlloc, 65536u);

  ASSERT_FALSE(send(guest(vsockOpRW, 1234)));  // empty: only the update
  credit = recvOne();
  EXPECT_EQ(credit.h.Op, vsockOpCreditUpdate);
  EXPECT_EQ(credit.h.FwdCnt, 10u);

  ASSERT_FALSE(send(guest(vsockOpCreditRequest, 1234)));
  EXPECT_EQ(recvOne().h.Op, vsockOpCreditUpdate);

  // Host to guest: 10000 bytes in one write arrive as 3x3072+784, in order.
  const auto data = payload(10000, 3);
  ASSERT_TRUE((*host)->Write(data).ok());
  std::vector<size_t> sizes;
  EXPECT_EQ(recvData(data.size(), &sizes), data);
  EXPECT_EQ(sizes, (std::vector<size_t>{3072, 3072, 3072, 784}));
}

TEST_F(VsockTest, PacketsWithoutAConnection) {
  offerRx(8);
  ASSERT_FALSE(send(guest(vsockOpRW, 99), payload(5)));
  EXPECT_EQ(recvOne().h.Op, vsockOpRST);
  ASSERT_FALSE(send(guest(vsockOpResponse, 99)));
  EXPECT_EQ(recvOne().h.Op, vsockOpRST);
  // These draw nothing; a later RW shows that nothing was created meanwhile.
  for (uint16_t op : {vsockOpRST, vsockOpShutdown, vsockOpCreditUpdate, vsockOpCreditRequest,
                      uint16_t{0}, uint16_t{9}}) {
    ASSERT_FALSE(send(guest(op, 99)));
  }
  ASSERT_FALSE(send(guest(vsockOpRW, 99), payload(5)));
  packet p = recvOne();
  EXPECT_EQ(p.h.Op, vsockOpRST);
  EXPECT_EQ(summaryCount("queued_rx"), 3u);

  // Shorter than a header: returned unread.
  const uint16_t head = drv->post(vsockQueueTX, {{mem.alloc(43), 43, false}});
  ASSERT_FALSE(drv->notify(vsockQueueTX));
  EXPECT_EQ(drv->takeUsed(vsockQueueTX), (std::vector<usedElem>{{head, 0}}));
}

TEST_F(VsockTest, RefusalsWaitingForBuffersAreBounded) {
  // A guest that sends without offering receive buffers cannot grow the
  // backlog of resets without end.
  for (uint32_t port = 0; port < 200; ++port)
    ASSERT_FALSE(send(guest(vsockOpRW, 5000 + port), payload(1)));
  EXPECT_EQ(summaryCount("pending_rx"), kVsockMaxLooseRx);
  offerRx(static_cast<int>(kVsockMaxLooseRx));
  const auto got = recv(kVsockMaxLooseRx);
  ASSERT_EQ(got.size(), kVsockMaxLooseRx);
  EXPECT_EQ(got.front().h.DstPort, 5000u);
  EXPECT_EQ(got.back().h.DstPort, 5000u + kVsockMaxLooseRx - 1);
  EXPECT_EQ(summaryCount("pending_rx"), 0u);
}

TEST_F(VsockTest, GuestShutdownEndsTheConnection) {
  offerRx(8);
  auto host = open(1234);
  ASSERT_TRUE(host);
  // Bytes the guest sent before its shutdown still reach the host end.
  ASSERT_FALSE(send(guest(vsockOpRW, 1234), payload(10)));
  vsockHeader sd = guest(vsockOpShutdown, 1234);
  sd.Flags = vsockShutdownSend;
  ASSERT_FALSE(send(sd));
  bool sawReset = false;
  for (int i = 0; i < 2 && !sawReset; ++i) sawReset = recvOne().h.Op == vsockOpRST;
  EXPECT_TRUE(sawReset);
  EXPECT_EQ(readHost(*host, 10), payload(10));
  mustFinish("peer-closed write", [&] {
    for (;;) {
      auto w = host->Write(payload(1));
      if (!w) {
        EXPECT_EQ(w.error().message(), "peer closed");
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_FALSE(send(guest(vsockOpRW, 1234), payload(1)));
  EXPECT_EQ(recvOne().h.Op, vsockOpRST);
}

// Host ends that report end of input once the host writes an empty chunk to
// them: the host side hanging up.
class hangupConn final : public VsockConn {
 public:
  explicit hangupConn(std::unique_ptr<VsockConn> inner) : inner_(std::move(inner)) {}
  base::Error Close() override { return inner_->Close(); }
  uint32_t LocalPort() const override { return inner_->LocalPort(); }
  uint32_t RemotePort() const override { return inner_->RemotePort(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_->Read(buf);
    if (n && *n == 0) return base::ErrEOF;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return inner_->Write(data); }

 private:
  std::unique_ptr<VsockConn> inner_;
};

class hangupBackend final : public VsockBackend {
 public:
  explicit hangupBackend(std::shared_ptr<VsockBackend> inner) : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<VsockConn>> Connect(const base::Context& ctx,
                                                   uint32_t port) override {
    auto c = inner_->Connect(ctx, port);
    if (!c) return c.error();
    return std::unique_ptr<VsockConn>(std::make_unique<hangupConn>(std::move(*c)));
  }
  base::Result<std::shared_ptr<VsockListener>> Listen(uint32_t port) override {
    return inner_->Listen(port);
  }

 private:
  std::shared_ptr<VsockBackend> inner_;
};

TEST_F(VsockTest, HostEndOfInputAsksTheGuestToShutDown) {
  dev = NewVsock(kVsockBase, 4096, 6, 3, std::make_shared<hangupBackend>(backend));
  dev->Attach(&mem, &irq);
  drv = std::make_unique<ringDriver<Vsock>>(*dev, mem);
  drv->probe({128, 128, 128});
  offerRx(8);
  auto host = open(1234);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->Write({}).ok());
  packet sd = recvOne();
  EXPECT_EQ(sd.h.Op, vsockOpShutdown);
  EXPECT_EQ(sd.h.Flags, 3u);
  EXPECT_EQ(sd.h.BufAlloc, 0u);
  EXPECT_EQ(sd.h.FwdCnt, 0u);
  // Closing: the guest's data is refused until it answers.
  ASSERT_FALSE(send(guest(vsockOpRW, 1234), payload(1)));
  EXPECT_EQ(recvOne().h.Op, vsockOpRST);
  ASSERT_FALSE(send(guest(vsockOpRST, 1234)));
  ASSERT_FALSE(send(guest(vsockOpCreditRequest, 1234)));  // gone: no answer
  ASSERT_FALSE(send(guest(vsockOpRW, 1234), payload(1)));
  EXPECT_EQ(recvOne().h.Op, vsockOpRST);
}

TEST_F(VsockTest, BacklogWaitsForReceiveBuffers) {
  // No receive buffers yet: the response and the data wait.
  ASSERT_FALSE(send(guest(vsockOpRequest, 1234)));
  auto host = listener->Accept();
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE((*host)->Write(payload(5000)).ok());
  ASSERT_TRUE(waitSummary("pending_rx", 3));
  offerRx(3);
  EXPECT_EQ(recvOne().h.Op, vsockOpResponse);
  EXPECT_EQ(recvData(5000), payload(5000));
  EXPECT_EQ(summaryCount("pending_rx"), 0u);
}

TEST_F(VsockTest, HostDataHonoursTheGuestsCredit) {
  offerRx(16);
  auto host = open(1234, 4096);
  ASSERT_TRUE(host);
  const auto data = payload(10000, 1);
  ASSERT_TRUE(host->Write(data).ok());
  std::vector<uint8_t> got = recvData(4096);
  ASSERT_EQ(got.size(), 4096u);
  // The guest's buffer is full: nothing more comes until it frees space.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(drv->usedIdx(vsockQueueRX), 3);  // response, 3072, 1024
  EXPECT_EQ(summaryCount("pending_rx"), 0u);

  ASSERT_FALSE(send(guest(vsockOpCreditUpdate, 1234, kControlPort, 4096, 4096)));
  auto more = recvData(4096);
  got.insert(got.end(), more.begin(), more.end());
  ASSERT_FALSE(send(guest(vsockOpRW, 1234, kControlPort, 4096, 8192)));  // credit with an RW
  EXPECT_EQ(recvOne().h.Op, vsockOpCreditUpdate);
  more = recvData(10000 - 8192);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(got, data);
}

TEST_F(VsockTest, BacklogOfOneConnectionIsBounded) {
  // Endless credit, but no receive buffers: the device stops reading the host
  // end once its backlog holds 64 KiB.
  ASSERT_FALSE(send(guest(vsockOpRequest, 1234, kControlPort, 0xFFFFFFFF)));
  auto host = listener->Accept();
  ASSERT_TRUE(host.ok());
  const auto chunk = payload(3072);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE((*host)->Write(chunk).ok());
  const uint64_t want = 1 + (kVsockConnBacklog + 3071) / 3072;  // response and data
  ASSERT_TRUE(waitSummary("pending_rx", want));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(summaryCount("pending_rx"), want);

  offerRx(64);
  EXPECT_EQ(recvOne().h.Op, vsockOpResponse);
  std::vector<uint8_t> all;
  for (int i = 0; i < 40; ++i) all.insert(all.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(recvData(all.size()), all);
}

// Connections nobody accepts: sixteen wait in the listener's queue, answered
// as the guest's connect succeeded; the ones after those are refused at once.
// A queued one the guest resets gives its place back, and what the guest sent
// on the others while they waited reaches the host once they are accepted.
TEST_F(VsockTest, ConnectsNobodyAcceptsAreQueuedOrRefused) {
  offerRx(64);
  mustFinish("requests", [&] {
    for (uint32_t port = 2000; port < 2016; ++port) ASSERT_FALSE(send(guest(vsockOpRequest, port)));
  });
  for (const packet& p : recv(16)) EXPECT_EQ(p.h.Op, vsockOpResponse);
  for (uint32_t port = 2000; port < 2016; ++port) {
    ASSERT_FALSE(send(guest(vsockOpRW, port), std::vector<uint8_t>{static_cast<uint8_t>(port - 2000)}));
  }
  mustFinish("requests", [&] {
    for (uint32_t port = 2016; port < 2016 + kVsockMaxConnecting + 1; ++port) {
      ASSERT_FALSE(send(guest(vsockOpRequest, port)));
    }
  });
  for (uint32_t port = 2016; port < 2016 + kVsockMaxConnecting + 1; ++port) {
    EXPECT_EQ(recvFor(port, vsockOpRST).h.DstPort, port);
  }

  ASSERT_FALSE(send(guest(vsockOpRST, 2000)));
  ASSERT_FALSE(send(guest(vsockOpRequest, 3000)));
  recvFor(3000, vsockOpResponse);
  ASSERT_FALSE(send(guest(vsockOpRW, 3000), std::vector<uint8_t>{16}));
  std::set<uint8_t> firsts;
  std::vector<std::unique_ptr<VsockConn>> taken;
  for (int i = 0; i < 16; ++i) {
    auto end = listener->Accept();
    ASSERT_TRUE(end.ok());
    firsts.insert(readHost(**end, 1).at(0));
    taken.push_back(std::move(*end));
  }
  std::set<uint8_t> want;
  for (uint8_t b = 1; b <= 16; ++b) want.insert(b);
  EXPECT_EQ(firsts, want);
  // Both ways once taken.
  const auto back = payload(7, 9);
  ASSERT_TRUE(taken[0]->Write(back).ok());
  packet data = recvOne();
  while (data.h.Op != vsockOpRW) data = recvOne();
  EXPECT_EQ(data.payload, back);
  EXPECT_EQ(summaryCount("connect_requests"), 34u);
}

TEST_F(VsockTest, WritesNobodyReadsDoNotStallTheProcessor) {
  offerRx(64);
  auto host = open(1234);
  ASSERT_TRUE(host);
  std::vector<uint8_t> sent;
  mustFinish("writes", [&] {
    for (int i = 0; i < 100; ++i) {
      const auto b = payload(100, static_cast<uint8_t>(i));
      ASSERT_FALSE(send(guest(vsockOpRW, 1234), b));
      sent.insert(sent.end(), b.begin(), b.end());
    }
  });
  EXPECT_EQ(readHost(*host, sent.size()), sent);
}

TEST_F(VsockTest, DataBeyondTheGrantedCreditResetsTheConnection) {
  offerRx(8);
  auto host = open(1234);
  ASSERT_TRUE(host);
  // 65537 bytes claimed through one 4 KiB buffer given seventeen times: read
  // never, allocated never.
  const uint64_t buf = mem.alloc(4096);
  vsockHeader h = guest(vsockOpRW, 1234);
  h.Len = 65537;
  const auto hb = encodeVsockHeader(h);
  std::vector<chainBuf> chain{{mem.alloc(44), 44, false}};
  mem.put(chain[0].addr, hb);
  for (int i = 0; i < 17; ++i) chain.push_back({buf, 4096, false});
  const uint16_t head = drv->post(vsockQueueTX, chain);
  ASSERT_FALSE(drv->notify(vsockQueueTX));
  EXPECT_EQ(drv->takeUsed(vsockQueueTX), (std::vector<usedElem>{{head, 0}}));
  EXPECT_EQ(recvOne().h.Op, vsockOpRST);
  ASSERT_FALSE(send(guest(vsockOpRW, 1234), payload(1)));
  EXPECT_EQ(recvOne().h.Op, vsockOpRST);
}

TEST_F(VsockTest, TruncatedPayloadStopsTheVM) {
  vsockHeader h = guest(vsockOpRW, 1234);
  h.Len = 10;
  const auto hb = encodeVsockHeader(h);
  const uint64_t at = mem.alloc(48);
  mem.put(at, hb);
  drv->post(vsockQueueTX, {{at, 48, false}});
  EXPECT_EQ(drv->notify(vsockQueueTX).message(), "vsock payload truncated: have 4 want 10");
  EXPECT_EQ(drv->usedIdx(vsockQueueTX), 0);
}

TEST_F(VsockTest, PacketLargerThanTheReceiveChain) {
  offerRx(1, 20);
  // The reset answering this stays in the backlog; the receive notify reports
  // why it cannot be delivered.
  ASSERT_FALSE(send(guest(vsockOpRW, 99), payload(1)));
  EXPECT_EQ(drv->notify(vsockQueueRX).message(),
            "virtio-vsock RX chain too small: wrote 20 of 44 bytes");
  EXPECT_EQ(summaryCount("pending_rx"), 1u);
}

TEST_F(VsockTest, ReceiveChainsOfSeveralBuffers) {
  // Header and payload in separate buffers, as older guests post them.
  for (int i = 0; i < 4; ++i) {
    const uint64_t hdr = mem.alloc(44), pay = mem.alloc(4096);
    rxBufs[drv->post(vsockQueueRX, {{hdr, 44, true}, {pay, 4096, true}})] = hdr;
  }
  ASSERT_FALSE(drv->notify(vsockQueueRX));
  ASSERT_FALSE(send(guest(vsockOpRequest, 1234)));
  ASSERT_TRUE(drv->waitUsed(vsockQueueRX, 1));
  const auto used = drv->takeUsed(vsockQueueRX);
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].len, 44u);
  auto host = listener->Accept();
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE((*host)->Write(payload(100)).ok());
  ASSERT_TRUE(drv->waitUsed(vsockQueueRX, 1));
  const auto data = drv->takeUsed(vsockQueueRX);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].len, 144u);
  const uint64_t hdr = rxBufs.at(static_cast<uint16_t>(data[0].id));
  EXPECT_EQ(parseVsockHeader(mem.get(hdr, 44))->Len, 100u);
}

TEST_F(VsockTest, ResetEndsEveryConnection) {
  offerRx(8);
  auto host = open(1234);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->Write(payload(10)).ok());
  ASSERT_FALSE(drv->set(regStatus, 0));
  EXPECT_EQ(summaryCount("pending_rx"), 0u);
  EXPECT_EQ(drv->reg(regConfigGen), 3u);  // construction, probe, this reset
  mustFinish("peer-closed write", [&] {
    while (host->Write(payload(1)).ok()) std::this_thread::sleep_for(1ms);
  });
  mustFinish("Close", [&] { EXPECT_FALSE(dev->Close()); });
}

TEST_F(VsockTest, CloseWithOpenConnectionsReturns) {
  offerRx(64);
  // A connection whose host end is read by nobody and whose writer is blocked,
  // one whose reader waits in Read, and connects waiting in the backend.
  auto stuck = open(1000);
  ASSERT_TRUE(stuck);
  for (int i = 0; i < 80; ++i) ASSERT_FALSE(send(guest(vsockOpRW, 1000), payload(10)));
  auto idle = open(1001);
  ASSERT_TRUE(idle);
  for (uint32_t port = 3000; port < 3020; ++port) ASSERT_FALSE(send(guest(vsockOpRequest, port)));
  mustFinish("Close", [&] { EXPECT_FALSE(dev->Close()); });
  mustFinish("second Close", [&] { EXPECT_FALSE(dev->Close()); });
  // After Close the device refuses new connections.
  ASSERT_FALSE(send(guest(vsockOpRequest, 4000)));
  EXPECT_EQ(idle->Write(payload(1)).error().message(), "peer closed");
}

}  // namespace
}  // namespace virtio
