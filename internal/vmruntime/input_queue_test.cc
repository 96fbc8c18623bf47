#include "internal/vmruntime/input_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vmruntime {
namespace {

client::ExecInput stdinOf(std::string text) {
  client::ExecInput in;
  in.Kind = "stdin";
  in.Input = std::move(text);
  return in;
}

// A bounded queue holds back its producer until the command takes an input,
// so input a guest does not read stays with the client.
TEST(InputQueueTest, BoundedPushWaitsForRoom) {
  InputQueue q(1);
  ASSERT_TRUE(q.Push({}, stdinOf("a")));
  auto [ended, cancel] = base::WithCancel({});
  cancel();
  EXPECT_FALSE(q.Push(ended, stdinOf("dropped")));  // full: only the end of the wait gets it back
  std::thread producer([&] { EXPECT_TRUE(q.Push({}, stdinOf("b"))); });
  std::optional<client::ExecInput> first = q.Pop({});
  producer.join();
  std::optional<client::ExecInput> second = q.Pop({});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Input, "a");
  EXPECT_EQ(second->Input, "b");

  // A producer held back on a full queue gets its input back when the queue
  // closes; a queue that ignored its bound would have taken it. Most often
  // waiting by the close; the verdict is the same if not yet.
  ASSERT_TRUE(q.Push({}, stdinOf("c")));
  std::thread held([&] { EXPECT_FALSE(q.Push({}, stdinOf("d"))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  q.Close();
  held.join();
  std::optional<client::ExecInput> last = q.Pop({});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Input, "c");
  EXPECT_FALSE(q.Pop({}));
}

// Closed, the queue still hands over what it holds, then reports the end; an
// ended context ends a Pop at once, whatever is still queued.
TEST(InputQueueTest, CloseDrainsAndAnEndedContextDoesNot) {
  InputQueue q;
  for (const char* t : {"a", "b"}) ASSERT_TRUE(q.Push({}, stdinOf(t)));
  auto [ended, cancel] = base::WithCancel({});
  cancel();
  EXPECT_FALSE(q.Pop(ended));
  q.Close();
  EXPECT_FALSE(q.Push({}, stdinOf("late")));
  std::optional<client::ExecInput> a = q.Pop({}), b = q.Pop({});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Input + b->Input, "ab");
  EXPECT_FALSE(q.Pop({}));
}

// A Pop asleep on an empty queue is woken by each way its wait can end.
TEST(InputQueueTest, WaitingPopIsWokenByEachOfItsEnds) {
  struct Case {
    const char* name;
    bool push, close, cancel;
    bool want;  // an input comes out
  };
  const Case cases[] = {
      {"push", true, false, false, true},
      {"close", false, true, false, false},
      {"context ended", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputQueue q;
    auto [token, cancel] = base::WithCancel({});
    std::optional<client::ExecInput> got;
    std::thread popper([&, t = token] { got = q.Pop(t); });
    // Most often asleep by then; the verdict is the same if not.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.push) {
      ASSERT_TRUE(q.Push({}, stdinOf("x")));
    }
    if (c.close) q.Close();
    if (c.cancel) cancel();
    popper.join();
    EXPECT_EQ(got.has_value(), c.want);
    cancel();
  }
}

}  // namespace
}  // namespace vmruntime
