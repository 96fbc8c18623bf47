/*
 * Checks that a command's marker lines read back alike by each route: one line at a time, from a
 * whole transcript, and from pieces fed as they arrive. The tables mostly ask about command "1",
 * so lines of "12" show that ids are compared whole. Whole-text extraction is checked against
 * literal results first, then serves as the reference for the wait test and the incremental
 * reader. A threaded test runs that reader against a live transcript, and the last tests cover
 * merging and completing environment entries.
 */
#include "internal/vmruntime/exec_output.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/vmruntime/contract.h"

namespace vmruntime {
namespace {

// Gives a whole stdout line with its newline: out("1", "x") is "__VELK_OUT__:1:eA==\n". Only the
// view of the data is recast to bytes; the text is not copied first.
std::string out(std::string_view id, std::string_view data) {
  return ChunkLine(kOutputMarkerPrefix, id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// The stderr twin of out, used where the tests need both streams in one result.
std::string err(std::string_view id, std::string_view data) {
  return ChunkLine(kErrorMarkerPrefix, id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// A line of another command, or a chunk that does not decode, is simply not matched; only a bad
// exit code of this command is an error.
TEST(ParseLineTest, Lines) {
  struct Case {
    std::string line;
    bool matched, done;
    std::string kind, output;
    // The default lets rows without an exit line leave the code out; it is still compared for
    // them.
    int64_t code = 0;
  } cases[] = {
      {"__VELK_BEGIN__:1", false, false, "", ""},
      {"__VELK_OUT__:1:aGkK", true, false, "stdout", "hi\n"},
      {"__VELK_ERR__:1:b29wcw==", true, false, "stderr", "oops"},
      {"__VELK_OUT__:1:", true, false, "stdout", ""},
      {"__VELK_OUT__:12:aGkK", false, false, "", ""},     // another command
      {"__VELK_OUT__:1:!!!", false, false, "", ""},       // chunk that does not decode
      {"__VELK_TIMING__:1:exec:3", false, false, "", ""},
      {"__VELK_READY__", false, false, "", ""},
      {"__VELK_EXIT__:1:0", true, true, "exit", "", 0},
      {"__VELK_EXIT__:1: 7 ", true, true, "exit", "", 7},
      {"__VELK_EXIT__:1:-1", true, true, "exit", "", -1},
      {"__VELK_EXIT__:1:+3", true, true, "exit", "", 3},
      {"__VELK_EXIT__:12:5", false, false, "", ""},
      {"x __VELK_OUT__:1:aGkK", false, false, "", ""},    // the line must start with it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<ExecLine> got = ParseManagedExecEventLine(c.line, "1");
    // ASSERT rather than EXPECT, since the lines below dereference got.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Matched, c.matched);
    EXPECT_EQ(got->Done, c.done);
    EXPECT_EQ(got->Event.Kind, c.kind);
    EXPECT_EQ(got->Event.Output, c.output);
    // Data and Output must carry the same bytes: "aGkK" decodes to the three bytes "hi\n" in both.
    EXPECT_EQ(std::string(got->Event.Data.begin(), got->Event.Data.end()), c.output);
    EXPECT_EQ(got->Event.ExitCode, c.code);
    // An output event's stream has the same name as its kind; an exit event has none, and an
    // unmatched line leaves both empty.
    EXPECT_EQ(got->Event.Stream, c.kind == "exit" ? "" : c.kind);
  }
  // Each of these belongs to command 1, so only the code can be at fault: empty, a letter, two
  // numbers, two signs, and twenty nines, which is past the int64_t range. Blanks around a code
  // are accepted above, but not inside one.
  for (const char* bad : {"__VELK_EXIT__:1:", "__VELK_EXIT__:1:x", "__VELK_EXIT__:1:1 2", "__VELK_EXIT__:1:+-1",
                          "__VELK_EXIT__:1:99999999999999999999"}) {
    SCOPED_TRACE(bad);
    base::Result<ExecLine> got = ParseManagedExecEventLine(bad, "1");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("invalid exit code"), std::string::npos);
  }
}

// A result is complete only with a begin line and, after it, an exit line whose code parses. Until
// then nothing is handed out: the row without an exit line has read "x", yet expects empty output
// and code 0.
TEST(ExtractTest, Results) {
  const std::string noise = "__VELK_READY__\n";
  struct Case {
    const char* name;
    std::string text;
    // With console set the markers stay in the output undecoded, and the newline that ends the
    // text is not part of it.
    bool console;
    bool complete;
    int64_t code;
    std::string output;
  } cases[] = {
      {"no begin line", noise + out("1", "x") + ExitLine(kExitMarkerPrefix, "1", 0), false, false, 0, ""},
      {"no exit line", noise + BeginLine(kBeginMarker, "1") + out("1", "x"), false, false, 0, ""},
      {"trailing newlines are kept", BeginLine(kBeginMarker, "1") + out("1", "a\r\n\n") + ExitLine(kExitMarkerPrefix, "1", 0),
       false, true, 0, "a\r\n\n"},
      {"output of only newlines", BeginLine(kBeginMarker, "1") + out("1", "\n") + err("1", "\n") +
                                      ExitLine(kExitMarkerPrefix, "1", 0),
       false, true, 0, "\n\n"},
      {"silent command", BeginLine(kBeginMarker, "1") + ExitLine(kExitMarkerPrefix, "1", 3), false, true, 3, ""},
      {"streams interleave in order",
       BeginLine(kBeginMarker, "1") + out("1", "o1 ") + err("1", "e1 ") + "__VELK_TIMING__:1:x:1\n" + out("1", "o2") +
           ExitLine(kExitMarkerPrefix, "1", 0),
       false, true, 0, "o1 e1 o2"},
      {"begin of 12 opens the scan for 1, which takes only its own lines",
       BeginLine(kBeginMarker, "12") + out("12", "twelve") + out("1", "one") + ExitLine(kExitMarkerPrefix, "12", 9) +
           ExitLine(kExitMarkerPrefix, "1", 4),
       false, true, 4, "one"},
      {"bad chunk adds nothing", BeginLine(kBeginMarker, "1") + "__VELK_OUT__:1:%%%\n" + out("1", "ok") +
                                     ExitLine(kExitMarkerPrefix, "1", 0),
       false, true, 0, "ok"},
      {"markers inside a line count", BeginLine(kBeginMarker, "1") + "[ 1.2] __VELK_OUT__:1:aGk=\n" +
                                          "  __VELK_EXIT__:1: 2  \r\n",
       false, true, 2, "hi"},
      {"bad exit code ends the scan", BeginLine(kBeginMarker, "1") + "__VELK_EXIT__:1:x\n" +
                                          ExitLine(kExitMarkerPrefix, "1", 0),
       false, false, 0, ""},
      {"exit line without its newline", BeginLine(kBeginMarker, "1") + "__VELK_EXIT__:1:5", false, true, 5, ""},
      {"console: raw text from the begin line", noise + BeginLine(kBeginMarker, "1") + out("1", "x") +
                                                    ExitLine(kExitMarkerPrefix, "1", 1),
       true, true, 1, "__VELK_BEGIN__:1\n__VELK_OUT__:1:eA==\n__VELK_EXIT__:1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecResult r = ExtractManagedExecResult(c.text, "1", c.console);
    EXPECT_EQ(r.Complete, c.complete);
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_EQ(r.Output, c.output);
  }
}

// The wait test and the extraction agree, however the text arrives: the test
// holds first on the prefix that ends with the exit line's newline.
TEST(ExtractTest, WaitTestAgreesWithExtraction) {
  // Command 1 never completes here: its own exit line has a bad code, and the good one at the end
  // belongs to command 12.
  const std::string text = "__VELK_READY__\n__VELK_BEGIN__:12\n" + out("12", "no") + "__VELK_BEGIN__:1\n" +
                           out("1", std::string(300, 'x')) + err("1", "warn") + "__VELK_EXIT__:1:bad\n" +
                           ExitLine(kExitMarkerPrefix, "12", 0);
  // The chunk after the exit line must not reach the result.
  const std::string good = "__VELK_BEGIN__:1\n" + out("1", "hello") + "__VELK_TIMING__:1:end:1\n" +
                           ExitLine(kExitMarkerPrefix, "1", 127) + out("1", "after");
  struct Case {
    std::string text;
    // The length of the shortest prefix on which the test holds: where "127\n" starts, plus its
    // four characters.
    size_t firstTrue;  // npos: never
  } cases[] = {
      {text, std::string::npos},
      {"noise\n" + good, ("noise\n" + good).find("127\n") + 4},
  };
  for (const Case& c : cases) {
    // The test remembers how far it has looked, so each text needs a new one.
    TranscriptTest test = ExecResultTest("1");
    size_t first = std::string::npos;
    // Growing by one byte shows the test the code as "1", "12" and "127" before the newline comes;
    // holding on one of the first two would give a wrong exit code.
    for (size_t n = 0; n <= c.text.size(); n += 1) {
      if (test(std::string_view(c.text).substr(0, n))) {
        first = n;
        break;
      }
    }
    EXPECT_EQ(first, c.firstTrue);
    if (first != std::string::npos) {
      // Extraction sees just the prefix on which the test held, so it must already find the whole
      // result there.
      const ExecResult r = ExtractManagedExecResult(std::string_view(c.text).substr(0, first), "1", false);
      EXPECT_TRUE(r.Complete);
      EXPECT_EQ(r.ExitCode, 127);
      EXPECT_EQ(r.Output, "hello");
    }
  }
}

// The reader that decodes as the text comes gives what the extraction of
// the whole text gives, however the text is cut into pieces.
TEST(ExecResultReaderTest, AgreesWithExtractionInAnyPieces) {
  const std::string big(3 << 20, 'z');  // past the longest line the reader holds
  // The last two texts put markers behind 3 MiB of other text on the same line, three times
  // kMaxPending, so the reader must find them without holding the line whole. The chunk made from
  // big is 4 MiB of Base64, which it must decode in parts.
  const std::string texts[] = {
      "__VELK_READY__\n" + out("1", "x") + ExitLine(kExitMarkerPrefix, "1", 0),
      BeginLine(kBeginMarker, "1") + out("1", "x"),
      BeginLine(kBeginMarker, "1") + out("1", "a\r\n\n") + err("1", "\n") + "__VELK_TIMING__:1:x:1\n" +
          ExitLine(kExitMarkerPrefix, "1", 3),
      BeginLine(kBeginMarker, "12") + out("12", "twelve") + out("1", "one") + ExitLine(kExitMarkerPrefix, "12", 9) +
          ExitLine(kExitMarkerPrefix, "1", 4),
      BeginLine(kBeginMarker, "1") + "__VELK_OUT__:1:%%%\n" + "[ 1.2] __VELK_OUT__:1:aGk=\n" + "  __VELK_EXIT__:1: 2  \r\n",
      BeginLine(kBeginMarker, "1") + "__VELK_EXIT__:1:x\n" + ExitLine(kExitMarkerPrefix, "1", 0),
      "noise" + big + "__VELK_BEGIN__:1\n" + out("1", big) + big + out("1", "tail") + ExitLine(kExitMarkerPrefix, "1", 1),
      BeginLine(kBeginMarker, "1") + big + "__VELK_OUT__:1:aGk=\n" + ExitLine(kExitMarkerPrefix, "1", 0),
  };
  for (size_t i = 0; i < std::size(texts); ++i) {
    const ExecResult want = ExtractManagedExecResult(texts[i], "1", false);
    // Pieces of 1, 3 and 7 bytes cut markers, ids and four-character Base64 groups at changing
    // places; the last size feeds the text in one call.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}, size_t{1} << 20, texts[i].size()}) {
      // The text with the large chunk is over 10 MiB, which would take more than ten million Feed
      // calls at one byte each.
      if (piece < 4096 && texts[i].size() > 100000) continue;
      SCOPED_TRACE(base::Sprintf("text %d in pieces of %d", i, piece));
      ExecResultReader r("1", kMaxResultOutput);
      // The extraction takes a last line without its newline; a reader waits for it.
      const std::string text = texts[i] + "\n";
      bool done = false;
      // Feeding stops as soon as the reader reports the end, as a caller would; substr shortens
      // the last piece to what is left.
      for (size_t at = 0; at < text.size() && !done; at += piece) done = r.Feed(std::string_view(text).substr(at, piece));
      const ExecResult got = r.Take();
      EXPECT_EQ(got.Complete, want.Complete);
      EXPECT_EQ(got.ExitCode, want.ExitCode);
      EXPECT_EQ(got.Output.size(), want.Output.size());
      // Compared with == so that a mismatch does not print megabytes; the size check above still
      // tells how far off it is.
      EXPECT_TRUE(got.Output == want.Output);
    }
  }
}

TEST(ExecResultReaderTest, OutputPastTheLimitIsCutWithItsMarker) {
  // The chunks hold 6, 7 and 3 bytes, 16 in all, so the limits below fall at the exact end, inside
  // a chunk, between two chunks, and before the first byte.
  const std::string text = BeginLine(kBeginMarker, "1") + out("1", "012345") + err("1", "6789abc") + out("1", "def") +
                           ExitLine(kExitMarkerPrefix, "1", 7);
  // Output of exactly the limit gets no cut text. With limit 10 the second chunk gives only its
  // first four bytes, "6789", and the third gives none.
  struct Case {
    size_t limit;
    std::string output;
  } cases[] = {
      {16, "0123456789abcdef"},
      {10, "0123456789" + OutputCutText(10)},
      {6, "012345" + OutputCutText(6)},
      {0, OutputCutText(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ExecResultReader r("1", c.limit);
    // Lines past the limit are still read, or the exit code 7 would never be found.
    EXPECT_TRUE(r.Feed(text));
    const ExecResult got = r.Take();
    EXPECT_TRUE(got.Complete);
    EXPECT_EQ(got.ExitCode, 7);
    EXPECT_EQ(got.Output, c.output);
  }
  // The rows above build what they expect with OutputCutText itself, so its wording is checked
  // here once against a literal.
  EXPECT_EQ(OutputCutText(10), "\n[qzvm: output cut at 10 bytes]\n");
}

// Reading a command's result as it arrives holds no transcript text behind
// it: a transcript that keeps little drops what was read, and the result is
// still whole, however far ahead of the reader the guest writes.
TEST(ExecResultReaderTest, ReadingLetsTheTranscriptDropWhatWasRead) {
  // The bound is 64 KiB, far less than the 2 MiB of output the guest writes first, so the answer
  // cannot fit in the transcript at once.
  SerialTranscript t(64 << 10);
  t.Write("__VELK_READY__\n");
  const size_t start = t.Len();
  // Taken before the guest thread starts, so that its begin line cannot be dropped before the
  // reader gets to it.
  SerialTranscript::Hold hold = t.Keep(start);
  // Written by the guest thread and read here only after the join, so it needs no lock.
  std::string want;
  std::thread guest([&] {
    t.Write(BeginLine(kBeginMarker, "1"));
    for (int i = 0; i < 256; ++i) {
      const std::string chunk(8192, static_cast<char>('a' + i % 26));
      want += chunk;
      t.Write(out("1", chunk));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Small pieces until a write finds the reader a mebibyte on: only a
    // reader that moves its hold lets that much go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang detector
    // The transcript drops text only inside Write, so the loop has to keep writing for Dropped to
    // move. Each extra "z" is added to want as well, and the result must contain them.
    while (t.Dropped() <= size_t{1} << 20 && std::chrono::steady_clock::now() < deadline) {
      want += "z";
      t.Write(out("1", "z"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.Write(ExitLine(kExitMarkerPrefix, "1", 0));
  });
  base::Result<ExecResult> got = ReadExecResult(base::Context(), t, std::move(hold), start, "1");
  // Joined before the ASSERT below, which returns on failure; destroying a joinable std::thread
  // would end the program.
  guest.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Complete);
  EXPECT_TRUE(got->Output == want) << got->Output.size() << " bytes";
  EXPECT_GT(t.Dropped(), size_t{1} << 20);

  // Held from before the command was sent, an answer written past the
  // transcript's bound before the read begins is read whole.
  const size_t next = t.Len();
  // The read above took hold by move, so it is empty here and the assignment has nothing to
  // release.
  hold = t.Keep(next);
  t.Write(BeginLine(kBeginMarker, "3"));
  // 256 KiB is four times the bound, and no reader is running yet: only the hold keeps the start
  // of this answer.
  const std::string early(256 << 10, 'e');
  t.Write(out("3", early));
  t.Write(ExitLine(kExitMarkerPrefix, "3", 0));
  auto [limit, stopLimit] = base::WithTimeout(base::Context(), std::chrono::seconds(60));  // a hang detector
  got = ReadExecResult(limit, t, std::move(hold), next, "3");
  stopLimit();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Complete);
  EXPECT_TRUE(got->Output == early) << got->Output.size() << " bytes";

  // Command 2 never answers, so only the cancel can end this read, and its error must come back
  // unchanged in kind.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread stop([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  const size_t end = t.Len();
  got = ReadExecResult(ctx, t, t.Keep(end), end, "2");
  stop.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
}

// A name ends at the first "=", so "X=a=b" sets X to "a=b". If the base has a name twice, the
// override replaces the last one: A=1, B=2, A=3 with A=9 gives A=1, B=2, A=9. Among overrides of
// one name the last wins, and "B=" sets an empty value rather than removing B.
TEST(EnvTest, MergeEnv) {
  using V = std::vector<std::string>;
  struct Case {
    V base, overrides, want;
  } cases[] = {
      {{"A=1", "B=2", "A=3"}, {"A=9"}, {"A=1", "B=2", "A=9"}},
      {{"A=1", "NOEQ", "=x", "B=2"}, {"=y", "C=3", "B=", "C=4"}, {"A=1", "B=", "C=4"}},
      {{}, {"X=a=b"}, {"X=a=b"}},
      {{"PATH=/bin"}, {}, {"PATH=/bin"}},
  };
  for (const Case& c : cases) EXPECT_EQ(MergeEnv(c.base, c.overrides), c.want);
}

// Names are compared whole, so PATHX and HOMEDIR do not stand in for PATH and HOME. Missing ones
// are appended, PATH first, and present ones keep their value and place. Unlike MergeEnv, an entry
// without "=" is kept.
TEST(EnvTest, WithDefaultEnv) {
  using V = std::vector<std::string>;
  const std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  struct Case {
    V in, want;
  } cases[] = {
      {{}, {path, "HOME=/root"}},
      {{"PATHX=1", "HOMEDIR=/h"}, {"PATHX=1", "HOMEDIR=/h", path, "HOME=/root"}},
      {{"HOME=/h", "PATH=/bin", "bad"}, {"HOME=/h", "PATH=/bin", "bad"}},
  };
  for (const Case& c : cases) EXPECT_EQ(WithDefaultEnv(c.in), c.want);
}

}  // namespace
}  // namespace vmruntime
