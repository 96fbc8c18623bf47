/*
 * Runs the writer with real threads and checks order, the stop on an error, overflow and a missing
 * callback. The tests write from their own thread while a callback runs on the writer's, and read
 * what it collected after Close has joined that thread. That join is what lets the plain vectors
 * go unlocked.
 */
#include "internal/vmruntime/boot_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vmruntime {
namespace {

TEST(BootEventWriterTest, DeliversChunksInOrderThenCloses) {
  std::vector<client::BootEvent> got;
  BootEventWriter w([&](const client::BootEvent& ev) {
    got.push_back(ev);
    return base::Error();
  });
  EXPECT_EQ(w.Write(""), 0u);
  for (std::string_view s : {"Linux version", " 6.1\n", "velk-init: +1ms\n"}) EXPECT_EQ(w.Write(s), s.size());
  EXPECT_FALSE(w.Close());
  // The string has 11 characters; the full size is reported although got stays at three.
  EXPECT_EQ(w.Write("after close"), 11u);  // taken and dropped
  EXPECT_FALSE(w.Close());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Data + got[1].Data + got[2].Data, "Linux version 6.1\nvelk-init: +1ms\n");
  for (const client::BootEvent& ev : got) {
    EXPECT_EQ(ev.Kind, "serial");
    EXPECT_EQ(*base::json::Marshal(ev), R"({"kind":"serial","data":)" + *base::json::Marshal(ev.Data) +
                                            R"(,"state":{"status":""}})");
  }
}

TEST(BootEventWriterTest, FirstCallbackErrorStopsDelivery) {
  const base::Error gone = base::Error::New("client went away");
  std::atomic<int> calls{0};
  BootEventWriter w([&](const client::BootEvent&) {
    ++calls;
    return gone;
  });
  // At most 129 of the 300 can be taken, one by the callback and 128 queued; the rest still report
  // 5.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(w.Write("chunk"), 5u);
  base::Error err = w.Close();
  EXPECT_EQ(err, gone);
  EXPECT_EQ(w.Close(), gone);
  EXPECT_EQ(calls.load(), 1);
}

TEST(BootEventWriterTest, FullQueueDropsInsteadOfBlocking) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> got;
  BootEventWriter w([&](const client::BootEvent& ev) {
    released.wait();
    got.push_back(ev.Data);
    return base::Error();
  });
  // The callback is stuck on the first chunk; these writes must all return.
  for (int i = 0; i < 500; ++i) w.Write(std::to_string(i));
  release.set_value();
  EXPECT_FALSE(w.Close());
  ASSERT_GE(got.size(), BootEventWriter::kQueueChunks);
  // The queue holds 128, plus one if the callback took a chunk before the writes ended.
  ASSERT_LE(got.size(), BootEventWriter::kQueueChunks + 1);
  // The head is kept and order holds; what came while the queue was full went.
  for (size_t i = 0; i < BootEventWriter::kQueueChunks; ++i) EXPECT_EQ(got[i], std::to_string(i));
  // That extra chunk may be any later number, so only its order is checked.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(std::stoi(got[i - 1]), std::stoi(got[i]));
}

TEST(BootEventWriterTest, WithoutCallbackTakesAndDrops) {
  BootEventWriter w(nullptr);
  EXPECT_EQ(w.Write("x"), 1u);
  EXPECT_FALSE(w.Close());
}

}  // namespace
}  // namespace vmruntime
