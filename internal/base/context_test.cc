/*
 * Drives contexts through cancel functions, deadlines, waits and OnDone registrations, and checks
 * which error each one ends with. The early tests build small parent-child chains and check that
 * an end travels down to descendants but not up. Later ones use real sleeps and extra threads to
 * cover timers, stopped callbacks and racing cancels. Elapsed-time checks assert only lower
 * bounds, so a slow machine does not fail them. Every test derives its contexts from Background,
 * so no ended context carries over into the next.
 */
#include "internal/base/context.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  reg.Stop();
  EXPECT_FALSE(ran);
  CancelFunc none;
  none();  // a default cancel function does nothing
}

TEST(ContextTest, CancelReachesEveryDescendant) {
  auto [a, cancelA] = WithCancel(Context::Background());
  // The 1h deadline is far beyond the test's run time, so only a cancel can end b here.
  auto [b, cancelB] = WithTimeout(a, 1h);
  auto [c, cancelC] = WithCancel(b);
  auto [sibling, cancelSibling] = WithCancel(a);

  // The leaf is cancelled first, while its ancestors are live; after cancelA every context would
  // be done and upward leaks could not be seen.
  cancelC();
  EXPECT_TRUE(c.Done());
  EXPECT_FALSE(b.Done()) << "a child's end must not reach its parent";
  EXPECT_FALSE(a.Done());

  cancelA();
  for (const Context* ctx : {&a, &b, &c, &sibling}) {
    EXPECT_TRUE(ctx->Done());
    EXPECT_TRUE(Is(ctx->Err(), ErrCanceled));
    EXPECT_EQ(ctx->Err().message(), "context canceled");
  }
  // Repeating a cancel, or cancelling b after its parent ended it, must leave the stored error as
  // it was.
  cancelA();
  cancelB();
  EXPECT_EQ(b.Err(), ErrCanceled);
}

TEST(ContextTest, CancelPassesDroppedMiddleContexts) {
  auto [root, cancel] = WithCancel(Context::Background());
  // The middle and inner handles go away when the lambda returns, with their cancel functions
  // never called. Only leaf is kept, so the path from root down to it must not depend on anyone
  // holding the contexts between.
  Context leaf = [&root = root] {
    auto [middle, cancelMiddle] = WithCancel(root);
    auto [inner, cancelInner] = WithTimeout(middle, 1h);
    return WithCancel(inner).first;
  }();
  cancel();
  EXPECT_EQ(leaf.Err(), ErrCanceled);
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The parent's error wins over the child's own expired deadline.
  auto [child, cancelChild] = WithTimeout(parent, -1s);
  EXPECT_EQ(child.Err(), ErrCanceled);
  // A context that was born ended must pass its error on just as one that ended later does.
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
}

TEST(ContextTest, ExpiredDeadlineEndsAtOnce) {
  // Zero already counts as expired, and the most negative Duration must behave like any other past
  // deadline. Done is checked without waiting, so the end has to happen inside WithTimeout.
  for (Duration timeout : {Duration(0), Duration(-5s), Duration::min()}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
    EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
    cancel();
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded) << "a later cancel must not replace the error";
  }
}

TEST(ContextTest, DeadlineIsEarliestOfChain) {
  // One clock reading serves every deadline below, which lets them be compared for exact equality.
  TimePoint now = Clock::now();
  auto [parent, cancelParent] = WithDeadline(Context::Background(), now + 1h);
  struct Case {
    Duration offset;
    Duration want;
  };
  // Each case is the child's offset and the offset expected back: 2h is cut to the parent's 1h,
  // 10min is earlier and stays, and an equal 1h is unchanged.
  const Case cases[] = {{2h, 1h}, {10min, 10min}, {1h, 1h}};
  for (const Case& c : cases) {
    auto [child, cancel] = WithDeadline(parent, now + c.offset);
    ASSERT_TRUE(child.Deadline());
    EXPECT_EQ(*child.Deadline(), now + c.want);
  }
  auto [plain, cancelPlain] = WithCancel(parent);
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  // The largest timeout must saturate at TimePoint::max(); wrapping round to a past time would end
  // the context at once.
  auto [forever, cancelForever] = WithTimeout(Context::Background(), Duration::max());
  EXPECT_EQ(forever.Deadline(), TimePoint::max());
  EXPECT_FALSE(forever.Done());
}

TEST(ContextTest, DeadlineFiresWhileWaiting) {
  // Read before the context is made, so the 20ms timeout cannot start earlier than the measured
  // interval.
  TimePoint start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // The child's own deadline is an hour away, so Wait can return promptly only through the
  // parent's 20ms one.
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  std::thread waiter([&, &child = child] { child.Wait(); });
  waiter.join();
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded) << "a child ends with its parent's error";
}

TEST(ContextTest, EarlierDeadlineAddedLaterFiresFirst) {
  // The 1h deadline is set first, so the timer may already be waiting for it when the 20ms one
  // arrives and has to take over.
  auto [late, cancelLate] = WithTimeout(Context::Background(), 1h);
  auto [early, cancelEarly] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(early.WaitFor(60s));  // a hang detector
  EXPECT_EQ(early.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(late.Done());
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  cancel();
  // Sleeping well past the 20ms deadline gives a timer that outlived the cancel time to fire and
  // overwrite the error.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(ContextTest, WaitForTimesOut) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  TimePoint start = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  // A time already past returns at once with false, and timing out must not end the context
  // itself.
  EXPECT_FALSE(ctx.WaitUntil(Clock::now() - 1s));
  EXPECT_FALSE(ctx.Err());

  std::thread canceller([&, &cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(60s));  // a hang detector
  canceller.join();
  // Once the context has ended, a zero or past limit still reports true: the end counts before the
  // time limit does.
  EXPECT_TRUE(ctx.WaitFor(0s));
  EXPECT_TRUE(ctx.WaitUntil(Clock::now() - 1s));
}

TEST(ContextTest, OnDoneRunsOnceWhenEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  Error seen;
  // Calling Err from inside the callback also shows that the context can be queried while its
  // callbacks run.
  auto reg = ctx.OnDone([&, &ctx = ctx] {
    ++runs;
    seen = ctx.Err();
  });
  EXPECT_EQ(runs, 0);
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, ErrCanceled) << "the error is set before callbacks run";
  // Stopping a registration whose callback has already run must return without running it again.
  reg.Stop();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, OnDoneAfterEndRunsAtOnceOnCaller) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::thread::id ranOn;
  // The callback runs before OnDone returns, so ranOn can be read on the next line without
  // synchronisation.
  auto reg = ctx.OnDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ContextTest, StoppedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  // The weights 1, 10 and 100 make the sum show which callbacks ran: 100 means only the moved
  // registration's, while 101 would mean the stopped one ran too.
  auto stopped = ctx.OnDone([&] { runs += 1; });
  // Held in an optional so that reset can destroy it before the cancel, testing the destructor
  // rather than an explicit Stop.
  std::optional<Context::Registration> dropped = ctx.OnDone([&] { runs += 10; });
  auto kept = ctx.OnDone([&] { runs += 100; });
  Context::Registration moved = std::move(kept);
  stopped.Stop();
  dropped.reset();
  kept.Stop();  // moved-from: must not unregister the moved registration
  cancel();
  EXPECT_EQ(runs, 100);
}

TEST(ContextTest, StopWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Atomic because the callback writes these flags on the canceller thread while the test thread
  // reads them.
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // The callback has started and sleeps 50ms before setting finished, so a Stop that only
  // unregistered it would return too early.
  reg.Stop();
  EXPECT_TRUE(finished) << "Stop returned while the callback was still running";
  canceller.join();
}

TEST(ContextTest, CallbackMayStopItself) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared before the callback so that the lambda can reach its own registration, which is
  // assigned before cancel runs it.
  std::optional<Context::Registration> reg;
  bool ran = false;
  reg = ctx.OnDone([&] {
    // Waiting here for the running callback would be waiting for itself and would hang. Setting
    // ran afterwards shows that Stop returned.
    reg->Stop();
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, ConcurrentCancelAndChildren) {
  constexpr int kThreads = 8;
  constexpr int kChildrenPerThread = 200;
  for (int round = 0; round < 20; ++round) {
    auto [root, cancelRoot] = WithCancel(Context::Background());
    std::atomic<int> callbacks = 0;
    std::vector<Context::Registration> regs;
    // The registrations are declared after the counter they increment, so they are destroyed first
    // and the callbacks cannot outlive it.
    for (int i = 0; i < 16; ++i) regs.push_back(root.OnDone([&] { ++callbacks; }));

    std::atomic<bool> go = false;
    // Each thread appends only to its own list, so the lists need no lock; the test thread reads
    // them after the joins.
    std::vector<std::vector<Context>> children(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, &root = root, &cancelRoot = cancelRoot] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kChildrenPerThread; ++i) {
          auto [child, cancelChild] = WithCancel(root);
          // Even i gets a 1ms deadline and odd i 1h, so timer firings race with the cancels while
          // odd ones depend on a cancel to end.
          auto [grandchild, cancelGrandchild] = WithTimeout(child, i % 2 ? 1h : 1ms);
          if (i % 3 == 0) cancelChild();
          children[t].push_back(grandchild);
          // Every thread cancels the root at i == 100, so eight cancels compete, yet the 16
          // callbacks must run once each. Children made after that start from an ended root.
          if (i == kChildrenPerThread / 2) cancelRoot();
        }
      });
    }
    // Holding the threads back until all exist makes their work overlap.
    go = true;
    for (auto& th : threads) th.join();

    EXPECT_EQ(callbacks, 16);
    for (const auto& list : children) {
      for (const Context& c : list) {
        ASSERT_TRUE(c.Done());
        // Either error is right for a given grandchild, depending on whether its deadline or a
        // cancel came first.
        ASSERT_TRUE(Is(c.Err(), ErrCanceled) || Is(c.Err(), ErrDeadlineExceeded));
      }
    }
  }
}

}  // namespace
}  // namespace base
