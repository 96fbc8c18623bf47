#include "internal/vmruntime/transcript.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/vmruntime/contract.h"

namespace vmruntime {
namespace {

using namespace std::chrono_literals;

TEST(TranscriptTest, WaitForStartBeyondTheText) {
  SerialTranscript t;
  t.Write("0123");
  std::vector<std::string> seen;
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    t.Write("456789");
    std::this_thread::sleep_for(20ms);
    t.Write("abc");
  });
  // Nothing is tested while the text is shorter than start.
  base::Result<std::string> got = t.WaitFor({}, 6, [&](std::string_view text) {
    seen.emplace_back(text);
    return text.find('a') != std::string_view::npos;
  });
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "6789abc");
  ASSERT_FALSE(seen.empty());
  for (const std::string& s : seen) EXPECT_TRUE(s.starts_with("6789")) << s;
}

TEST(TranscriptTest, TestedOnceEvenWhenCancelledAndNotAgainUntilGrown) {
  SerialTranscript t;
  t.Write("ready");
  auto [done, cancel] = base::WithCancel({});
  cancel();
  int calls = 0;
  base::Result<std::string> hit = t.WaitFor(done, 0, [&](std::string_view) { return ++calls == 1; });
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, "ready");

  calls = 0;
  base::Result<std::string> miss = t.WaitFor(done, 0, [&](std::string_view) { return ++calls, false; });
  ASSERT_FALSE(miss);
  EXPECT_TRUE(base::Is(miss.error(), base::ErrCanceled));

  auto [soon, stop] = base::WithTimeout({}, 60ms);
  calls = 0;
  miss = t.WaitFor(soon, 0, [&](std::string_view) { return ++calls, false; });
  stop();
  ASSERT_FALSE(miss);
  EXPECT_TRUE(base::Is(miss.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(calls, 1);  // the text never grew
}

TEST(TranscriptTest, ContainsAnyFindsNeedlesSplitAcrossWrites) {
  SerialTranscript t;
  TranscriptTest test = ReadyOrFatalTest();
  auto [ctx, cancel] = base::WithCancel({});
  std::thread writer([&] {
    for (std::string_view piece : {"velk-init: +3ms modules\n__VELK", "_RE", "ADY", "__\n"}) {
      std::this_thread::sleep_for(10ms);
      t.Write(piece);
    }
  });
  base::Result<std::string> got = t.WaitFor(ctx, 0, test);
  writer.join();
  cancel();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->find("__VELK_READY__"), std::string::npos);

  struct Case {
    std::vector<std::string> writes;
    bool fatal;
  } cases[] = {
      {{"[ 2.1] Kernel pa", "nic - not syn", "cing"}, true},
      {{"velk-init-fa", "tal: mount"}, true},
      {{"reboot: System", " halted"}, true},
      {{"velk-init: +1ms", " panic", ":x"}, false},
  };
  for (const Case& c : cases) {
    TranscriptTest fatal = FatalBootTextTest();
    std::string text;
    bool hit = false;
    for (const std::string& w : c.writes) {
      text += w;
      hit = fatal(text);
    }
    EXPECT_EQ(hit, c.fatal) << text;
  }
}

TEST(TranscriptTest, LongOutputIsBoundedAndOffsetsStayValid) {
  SerialTranscript t(64);
  std::string all;
  for (int i = 0; i < 100; ++i) {
    const std::string line = std::to_string(i) + "\n";
    all += line;
    EXPECT_EQ(t.Write(line), line.size());
  }
  EXPECT_EQ(t.Len(), all.size());
  ASSERT_GT(t.Dropped(), 0u);
  const std::string kept = all.substr(t.Dropped());
  EXPECT_LE(kept.size(), 64u);
  EXPECT_EQ(t.String(), "[qzvm: " + std::to_string(t.Dropped()) + " earlier bytes dropped]\n" + kept);
  EXPECT_EQ(t.Since(all.size() - 3), "99\n");
  EXPECT_EQ(t.Since(0), kept);  // the dropped part is gone
  EXPECT_EQ(t.Since(all.size() + 5), "");

  // A held offset keeps everything after it, however much follows.
  const size_t held = t.Len();
  SerialTranscript::Hold hold = t.Keep(held);
  std::string later;
  for (int i = 0; i < 100; ++i) later += "line " + std::to_string(i) + "\n";
  t.Write(later);
  EXPECT_EQ(t.Since(held), later);
  hold.MoveTo(t.Len() - 10);
  t.Write("x");
  EXPECT_EQ(t.Since(t.Len() - 11), later.substr(later.size() - 10) + "x");
}

TEST(TranscriptTest, WaitersKeepTheirTextWhileAWriterFloods) {
  SerialTranscript t(256);
  t.Write("boot noise\n");
  const size_t start = t.Len();
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "__VELK_OUT__:1:" + std::to_string(i) + "\n";
  want += "END\n";
  std::vector<std::thread> waiters;
  std::atomic<int> ok{0}, waiting{0};
  for (int w = 0; w < 3; ++w) {
    waiters.emplace_back([&] {
      TranscriptTest end = ContainsAnyTest({"END\n"});
      bool first = true;
      base::Result<std::string> got = t.WaitFor({}, start, [&](std::string_view text) {
        if (first) ++waiting;  // tested once its hold is taken
        first = false;
        return end(text);
      });
      if (got && *got == want) ++ok;
    });
  }
  while (waiting.load() < 3) std::this_thread::sleep_for(1ms);
  for (size_t i = 0; i < want.size(); i += 97) t.Write(std::string_view(want).substr(i, 97));
  for (std::thread& th : waiters) th.join();
  EXPECT_EQ(ok.load(), 3);
  t.Write(std::string(1000, 'z'));  // no waiter now: the flood goes
  EXPECT_LE(t.Len() - t.Dropped(), 256u);
}

}  // namespace
}  // namespace vmruntime
