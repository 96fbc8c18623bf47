/*
 * Checks the in-process backend through its public interface: refusals, the accept queue, the
 * acceptance callback, chunk boundaries, the bounded read queue and closing. Most tests start from
 * connectPair, which yields a listener and both ends of an accepted connection. Calls that should
 * block run on a second thread through std::async; the test sees them time out, then does what
 * should release them and checks their result.
 */
#include "internal/virtio/vsock_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace virtio {
namespace {

using namespace std::chrono_literals;

// How long a call that must wait is given to show it does not return.
constexpr auto kStillWaiting = 50ms;

// Counts up from first and wraps after 255, so bytes(5, 5) is 5 to 9. The values let a test tell
// where in a stream it is.
std::vector<uint8_t> bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

struct pair {
  std::shared_ptr<VsockListener> listener;
  std::unique_ptr<VsockConn> connecting;
  std::unique_ptr<VsockConn> listening;
};

// Needs a port not yet listened on. One thread is enough: Connect returns with the listening end
// queued, so Accept finds it without waiting.
pair connectPair(SimpleVsockBackend& b, uint32_t port) {
  pair p;
  auto l = b.Listen(port);
  EXPECT_TRUE(l.ok());
  p.listener = *l;
  auto c = b.Connect(base::Context(), port);
  EXPECT_TRUE(c.ok());
  p.connecting = std::move(*c);
  auto a = p.listener->Accept();
  EXPECT_TRUE(a.ok());
  p.listening = std::move(*a);
  return p;
}

TEST(SimpleVsockBackend, ListenAndConnectFailures) {
  SimpleVsockBackend b;
  auto l = b.Listen(10777);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)->Port(), 10777u);
  EXPECT_EQ(b.Listen(10777).error().message(), "port 10777 already in use");
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE((*l)->Close());
  // Closing the listener does not free its port, so a connect to it reports a closed listener
  // instead of a missing one.
  EXPECT_EQ(b.Listen(10777).error().message(), "port 10777 already in use");
  EXPECT_EQ((*l)->Accept().error().message(), "listener closed");
  EXPECT_EQ(b.Connect(base::Context(), 10777).error().message(), "listener closed");
  EXPECT_EQ(b.Connect(base::Context(), 4).error().message(), "no listener on port 4");
}

TEST(SimpleVsockBackend, PortsOfTheEnds) {
  SimpleVsockBackend b;
  pair p = connectPair(b, 10777);
  EXPECT_EQ(p.connecting->LocalPort(), 0u);
  EXPECT_EQ(p.connecting->RemotePort(), 10777u);
  EXPECT_EQ(p.listening->LocalPort(), 10777u);
  EXPECT_EQ(p.listening->RemotePort(), 0u);
}

// A connection nobody accepts must not hold its connector: past the queue's
// room the connect is refused at once, and a queued one whose connecting end
// closes gives its place back.
TEST(SimpleVsockBackend, FullAcceptQueueRefusesAndClosedOnesLeaveIt) {
  SimpleVsockBackend b;
  auto l = *b.Listen(10777);
  // Keeps the connecting ends alive; destroying one would close it and take its peer out of the
  // accept queue.
  std::vector<std::unique_ptr<VsockConn>> ends;
  for (int i = 0; i < 16; ++i) {
    auto c = b.Connect(base::Context(), 10777);
    ASSERT_TRUE(c.ok());
    // Writing works before acceptance, as the chunk waits in the peer's read queue. Its one byte
    // numbers the connection for the order check below.
    ASSERT_TRUE((*c)->Write(bytes(1, uint8_t(i))).ok());
    ends.push_back(std::move(*c));
  }
  EXPECT_EQ(b.Connect(base::Context(), 10777).error().message(), "accept queue of port 10777 is full");

  // Two closed while queued: their places go to new ones, and Accept never
  // hands them out.
  ASSERT_FALSE(ends[0]->Close());
  // Destroying the end must free the place just as the explicit Close above does.
  ends[5].reset();
  for (int i = 0; i < 2; ++i) {
    auto c = b.Connect(base::Context(), 10777);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_TRUE((*c)->Write(bytes(1, uint8_t(16 + i))).ok());
    ends.push_back(std::move(*c));
  }
  EXPECT_FALSE(b.Connect(base::Context(), 10777).ok());
  std::vector<int> firsts;
  for (int i = 0; i < 16; ++i) {
    auto a = l->Accept();
    ASSERT_TRUE(a.ok());
    uint8_t first = 0;
    ASSERT_TRUE((*a)->Read(std::span<uint8_t>(&first, 1)).ok());
    firsts.push_back(first);
  }
  // 18 connections were queued in total; without 0 and 5 that leaves 1 to 4 and 6 to 17, 16 values
  // in the order of connecting.
  std::vector<int> want;
  for (int i = 0; i < 18; ++i) {
    if (i != 0 && i != 5) want.push_back(i);
  }
  EXPECT_EQ(firsts, want);
}

TEST(SimpleVsockBackend, OnAcceptedRunsWhenTheHostTakesTheConnection) {
  SimpleVsockBackend b;
  auto l = *b.Listen(10777);
  auto queued = *b.Connect(base::Context(), 10777);
  auto closedFirst = *b.Connect(base::Context(), 10777);
  std::atomic<int> ran{0}, ranForClosed{0};
  queued->OnAccepted([&] { ++ran; });
  closedFirst->OnAccepted([&] { ++ranForClosed; });
  EXPECT_EQ(ran, 0);
  ASSERT_FALSE(closedFirst->Close());
  // Takes the first queued connection and runs its callback on this thread before returning, so
  // the count can be checked without waiting. The accepted end is destroyed with the temporary,
  // but that does not close the connecting end, whose next callback still runs.
  ASSERT_TRUE(l->Accept().ok());
  EXPECT_EQ(ran, 1);
  // Accepted already: at once.
  queued->OnAccepted([&] { ++ran; });
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(ranForClosed, 0);
}

TEST(SimpleVsockBackend, ReadsNeverJoinChunks) {
  SimpleVsockBackend b;
  pair p = connectPair(b, 10777);
  const auto data = bytes(10000);
  ASSERT_EQ(*p.listening->Write(data), 10000u);
  std::vector<uint8_t> got, buf(3072);
  std::vector<size_t> sizes;
  while (got.size() < data.size()) {
    auto n = p.connecting->Read(buf);
    ASSERT_TRUE(n.ok());
    sizes.push_back(*n);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // The single 10000-byte chunk is handed out in pieces of the buffer's size: three times 3072
  // makes 9216, and 784 remain.
  EXPECT_EQ(sizes, (std::vector<size_t>{3072, 3072, 3072, 784}));
  EXPECT_EQ(got, data);

  ASSERT_EQ(*p.connecting->Write(bytes(5)), 5u);
  ASSERT_EQ(*p.connecting->Write(bytes(5, 5)), 5u);
  ASSERT_EQ(*p.connecting->Write({}), 0u);
  // Has room for both 5-byte chunks, yet each Read stops at the end of one.
  std::vector<uint8_t> big(100);
  EXPECT_EQ(*p.listening->Read(big), 5u);
  EXPECT_EQ(*p.listening->Read(big), 5u);
  EXPECT_EQ(big[0], 5);
  EXPECT_EQ(*p.listening->Read(big), 0u);  // the empty chunk
}

TEST(SimpleVsockBackend, SixtyFifthWriteWaitsForTheReader) {
  SimpleVsockBackend b;
  pair p = connectPair(b, 10777);
  // Fills the read queue to its 64 chunks. The limit counts chunks, not bytes, so single bytes are
  // enough.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(p.connecting->Write(bytes(1, uint8_t(i))).ok());
  auto waiting = std::async(std::launch::async, [&] { return p.connecting->Write(bytes(1, 64)); });
  EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
  std::vector<uint8_t> buf(8);
  ASSERT_EQ(*p.listening->Read(buf), 1u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(*waiting.get(), 1u);

  // A writer waiting on a full queue ends when its own end closes.
  auto closing = std::async(std::launch::async, [&] { return p.connecting->Write(bytes(1)); });
  EXPECT_EQ(closing.wait_for(kStillWaiting), std::future_status::timeout);
  EXPECT_FALSE(p.connecting->Close());
  EXPECT_EQ(closing.get().error().message(), "connection closed");
}

TEST(SimpleVsockBackend, ClosingOneEnd) {
  SimpleVsockBackend b;
  pair p = connectPair(b, 10777);
  auto waiting = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(8);
    return p.connecting->Read(buf);
  });
  EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
  EXPECT_FALSE(p.connecting->Close());
  EXPECT_FALSE(p.connecting->Close());
  EXPECT_EQ(waiting.get().error().message(), "EOF");

  EXPECT_EQ(p.listening->Write(bytes(1)).error().message(), "peer closed");
  // The peer is not told: its reader waits until its own end closes.
  auto peerRead = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(8);
    return p.listening->Read(buf);
  });
  EXPECT_EQ(peerRead.wait_for(kStillWaiting), std::future_status::timeout);
  // The reader ends with EOF through its own end's close, not the peer's earlier one.
  EXPECT_FALSE(p.listening->Close());
  EXPECT_TRUE(base::Is(peerRead.get().error(), base::ErrEOF));
  // Both ends are closed now, and Write reports its own end's state first.
  EXPECT_EQ(p.listening->Write(bytes(1)).error().message(), "connection closed");
}

TEST(SimpleVsockBackend, BytesInHandOutliveTheClose) {
  SimpleVsockBackend b;
  pair p = connectPair(b, 10777);
  ASSERT_TRUE(p.listening->Write(bytes(10)).ok());
  ASSERT_TRUE(p.listening->Write(bytes(3)).ok());
  std::vector<uint8_t> buf(4);
  ASSERT_EQ(*p.connecting->Read(buf), 4u);
  EXPECT_FALSE(p.connecting->Close());
  std::vector<uint8_t> rest(100);
  // The first Read took the whole 10-byte chunk into the end's own buffer and returned 4 bytes.
  // The other 6 need no queue, so they are still returned after the close; the 3-byte chunk is
  // not.
  EXPECT_EQ(*p.connecting->Read(rest), 6u);
  EXPECT_EQ(rest[0], 4);
  // Chunks still queued are not: the end is closed.
  EXPECT_EQ(p.connecting->Read(rest).error().message(), "EOF");
}

}  // namespace
}  // namespace virtio
