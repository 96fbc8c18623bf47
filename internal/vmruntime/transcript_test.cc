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

// Waiters are woken by what they wait for, from another task: a line end, a
// byte that ends no line (the console's way of writing), or their token
// ending; and a Scan, which the writer feeds, as soon as its scan holds.
TEST(TranscriptTest, WaitersWakeOnEveryKindOfChange) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // by another task, once the waiter waits
    bool cancel;                      // then the waiter's token ends
    const char* want;                 // the text WaitFor gets, or null for the token's error
  };
  const Case cases[] = {
      {"line", {"ready\n"}, false, "boot\nready\n"},
      {"bytes without a line end", {"r", "e", "a", "d", "y"}, false, "boot\nready"},
      {"cancelled", {"other\n"}, true, nullptr},
  };
  for (bool scan : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (scan ? ", Scan" : ", WaitFor"));
      SerialTranscript t;
      t.Write("boot\n");  // so that Scan, too, looks once before it waits
      auto [token, cancel] = base::WithCancel({});
      std::atomic<int> looks{0};
      std::thread writer([&, cancel = cancel] {
        // The first look is made under the lock the waiter then sleeps on.
        while (looks.load() == 0) std::this_thread::yield();
        for (const std::string& w : c.writes) t.Write(w);
        if (c.cancel) cancel();
      });
      std::string scanned;
      base::Result<std::string> got = std::string();
      if (scan) {
        base::Error err = t.Scan(token, 0, [&](std::string_view piece) {
          looks.fetch_add(1);
          scanned.append(piece);
          return scanned.find("ready") != std::string::npos;
        });
        got = err ? base::Result<std::string>(err) : base::Result<std::string>(scanned);
      } else {
        got = t.WaitFor(token, 0, [&](std::string_view text) {
          looks.fetch_add(1);
          return text.find("ready") != std::string_view::npos;
        });
      }
      writer.join();
      cancel();
      if (c.want == nullptr) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
      } else {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
      }
    }
  }
}

// WaitPast has no timed poll to fall back on: each way of ending the wait
// must wake a waiter that is already asleep, a lone byte included.
TEST(TranscriptTest, WaitPastIsWokenByEachOfItsEnds) {
  struct Case {
    const char* name;
    const char* write;  // by another task once the waiter sleeps, or null
    bool stop;          // then stop holds and Wake is called
    bool cancel;        // then the waiter's token ends
  };
  const Case cases[] = {
      {"a byte that ends no line", "x", false, false},
      {"stop and Wake", nullptr, true, false},
      {"token ended", nullptr, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialTranscript t;
    t.Write("seen\n");
    auto [token, cancel] = base::WithCancel({});
    std::atomic<int> looks{0};
    std::atomic<bool> stop{false};
    std::thread other([&, cancel = cancel] {
      // The first look is made under the lock the waiter then sleeps on, so
      // what follows reaches it asleep.
      while (looks.load() == 0) std::this_thread::yield();
      if (c.write != nullptr) t.Write(c.write);
      if (c.stop) {
        stop = true;
        t.Wake();
      }
      if (c.cancel) cancel();
    });
    t.WaitPast(token, 5, [&] {
      looks.fetch_add(1);
      return stop.load();
    });
    other.join();
    EXPECT_EQ(t.Len() > 5, c.write != nullptr);
    EXPECT_EQ(token.Done(), c.cancel);
    cancel();
  }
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

}

// The guest init writes "velk-init: exec " and a command's words to the
// kernel log; the kernel prints that record on the console with its prefix,
// a further line of the record with the same prefix again.
TEST(ConsoleFatalScannerTest, KernelAndFatalReportCountEchoesDoNot) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool fatal;
  } cases[] = {
      {"kernel panic in pieces", {"[    2.100000] Kernel pa", "nic - not syn", "cing: Attempted to kill init!\r\n"}, true},
      {"fatal report", {"velk-init-fa", "tal: mount rootfs: no such device\n"}, true},
      {"halt", {"[    3.000000] reboot: System", " halted\r\n"}, true},
      {"stage line", {"velk-init: +3ms modules\n", "[    0.1] velk-init: +4ms mounted\r\n"}, false},
      {"exec echo", {"[    0.500000] velk-init: exec sh -c echo \"Kernel panic\"\r\n"}, false},
      {"exec echo without the kernel's prefix", {"velk-init: exec grep not syncing /var/log/x\n"}, false},
      {"caller field", {"[    0.500000][    T1] velk-init: exec echo panic: x\r\n"}, false},
      {"further lines of the record",
       {"[    0.500000] velk-init: exec sh -c a\r\n[    0.500000] Kernel panic\r\n[    0.500000] not syncing\r\n"},
       false},
      {"the next record", {"[    0.500000] velk-init: exec sh -c a\r\n[    0.500001] Kernel panic - not syncing\r\n"}, true},
      {"a kernel line after a line of another kind",
       {"[    0.500000] velk-init: exec x\r\nplain\r\n[    0.500000] Kernel panic\r\n"}, true},
      {"elsewhere on a line", {"x velk-init: exec Kernel panic\n"}, true},
      {"a long line, split", {"[    1.000000] " + std::string(100, 'x') + "Kernel pa", "nic\n"}, true},
      {"a long echo", {"[    1.000000] velk-init: exec " + std::string(5000, 'x') + " Kernel panic\n"}, false},
      {"not yet a whole line", {"[    2.100000] Kernel panic - not syncing"}, false},
  };
  for (const Case& c : cases) {
    ConsoleFatalScanner scan;
    bool hit = false;
    for (const std::string& w : c.writes) hit = scan.Feed(w);
    EXPECT_EQ(hit, c.fatal) << c.name;
  }
  // Each text in an echo, and each on a line of its own.
  for (std::string_view text : kFatalBootTexts) {
    ConsoleFatalScanner scan;
    EXPECT_FALSE(scan.Feed("[   10.250000] velk-init: exec echo " + std::string(text) + "\r\n")) << text;
    EXPECT_TRUE(scan.Feed("[   10.250001] " + std::string(text) + "\r\n")) << text;
  }
}

// A reader that watches the whole text holds none of it: the transcript's
// bound applies behind it, and it still sees every byte once.
TEST(TranscriptTest, ScanSeesEveryByteAndHoldsNone) {
  SerialTranscript t(64);
  std::string seen;
  std::atomic<size_t> scanned{0};
  std::thread reader([&] {
    base::Error err = t.Scan({}, 0, [&](std::string_view piece) {
      seen.append(piece);
      scanned = seen.size();
      return seen.ends_with("END");
    });
    EXPECT_FALSE(err);
  });
  // Short of the bound, so kept until the reader has begun.
  std::string all = "start\n";
  t.Write(all);
  while (scanned.load() < all.size()) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 50; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    all += line;
    t.Write(line);
  }
  while (scanned.load() < all.size()) std::this_thread::sleep_for(1ms);
  // Once the reader has moved on, a write trims what it has seen.
  while (t.Dropped() == 0) {
    all += ".";
    t.Write(".");
    std::this_thread::sleep_for(1ms);
  }
  all += "END";
  t.Write("END");
  reader.join();
  EXPECT_EQ(seen, all);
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

// What a stopped guest's error names: the line of its last fatal text,
// without the kernel's record prefix.
TEST(TranscriptTest, LastFatalLine) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"boot\n[   16.275292] Kernel panic - not syncing: sysrq triggered crash\nKernel Offset: disabled\n",
       "Kernel panic - not syncing: sysrq triggered crash"},
      {"[    1.0] velk-init: run sh -c panic: x\n[    2.5][    T1] panic: second\n", "panic: second"},
      {"velk-init-fatal: mount /dev/vda: no such device", "velk-init-fatal: mount /dev/vda: no such device"},
  };
  for (const auto& c : cases) EXPECT_EQ(LastFatalLine(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vmruntime
