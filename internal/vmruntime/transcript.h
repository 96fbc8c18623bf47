// Transcripts: everything a guest prints on its console, or sends on its
// control connection, kept as one growing text that other tasks wait on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vmruntime {

// How much unclaimed text a transcript keeps by default; the rest of a long
// session's output is dropped from the front.
inline constexpr size_t kTranscriptKeep = size_t{16} << 20;

// A test on a transcript's text from a start offset. Within one WaitFor it
// is given the same text each time, only longer, so it may remember how far
// it has looked.
using TranscriptTest = std::function<bool(std::string_view text)>;

// Written by one producer, read by any number of tasks. Offsets count every
// byte ever written, so they stay valid when old text is dropped: text is
// dropped only below the offsets that waiting readers hold.
class SerialTranscript {
 public:
  explicit SerialTranscript(size_t keep = kTranscriptKeep) : keep_(keep) {}
  SerialTranscript(const SerialTranscript&) = delete;
  SerialTranscript& operator=(const SerialTranscript&) = delete;

  // Always takes every byte.
  size_t Write(std::span<const uint8_t> data);
  size_t Write(std::string_view data);

  // Every byte ever written, dropped ones included.
  size_t Len() const;
  // How many bytes were dropped from the front.
  size_t Dropped() const;
  // The kept text; when some was dropped, a note saying how much comes first.
  std::string String() const;
  // The text from offset to the end (from the oldest kept byte when offset
  // lies in the dropped part), or its first max bytes.
  std::string Since(size_t offset, size_t max = std::string::npos) const;

  // Keeps the text from an offset on while it lives, for a reader that reads
  // in steps (Since) outside WaitFor.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }
    void MoveTo(size_t offset);

   private:
    friend class SerialTranscript;
    Hold(SerialTranscript* t, std::multiset<size_t>::iterator it) : t_(t), it_(it) {}
    void release();
    SerialTranscript* t_ = nullptr;
    std::multiset<size_t>::iterator it_;
  };
  Hold Keep(size_t offset);

  // Waits until test holds for the text from start to the end, and returns
  // that text; or the context's error once it has ended. The test is tried at
  // least once, runs under the transcript's lock (it must not use the
  // transcript) and is run again after each write.
  base::Result<std::string> WaitFor(const base::Context& ctx, size_t start, const TranscriptTest& test);

  // Hands each byte from start on to scan once, in pieces as the text grows,
  // until scan holds (none) or the context has ended (its error). Nothing
  // scanned is kept for it, so a reader that watches a whole run holds no
  // text. scan runs under the lock, like a test, and once Scan waits, inside
  // each Write on the writer's task: so a console written a byte at a time
  // wakes the reader only when scan holds, and scan must be quick.
  base::Error Scan(const base::Context& ctx, size_t start, const std::function<bool(std::string_view piece)>& scan);

  // Waits until the text is longer than offset, the context has ended or
  // stop holds; woken by every write while it waits, and by Wake. stop runs
  // under the transcript's lock, so a change it sees must be followed by Wake.
  void WaitPast(const base::Context& ctx, size_t offset, const std::function<bool()>& stop);
  // Wakes WaitPast, for a change its stop looks at.
  void Wake();

 private:
  // A waiting Scan, fed by Write.
  struct scanner {
    size_t next;  // offset of the first byte it has not been handed
    const std::function<bool(std::string_view piece)>* scan;
    bool held = false;
  };

  void trimLocked();
  base::Context::Registration wakeAtEnd(const base::Context& ctx);

  mutable std::mutex mu_;
  std::condition_variable grew_;
  int waiters_ = 0;  // WaitFor and WaitPast, each woken by every write
  std::vector<scanner*> scanners_;
  std::string buf_;  // text from offset dropped_ on
  size_t dropped_ = 0;
  size_t keep_;
  std::multiset<size_t> holds_;
};

// A test that holds once the text contains any of needles (which it copies),
// looking at each byte only about once however often it is run.
TranscriptTest ContainsAnyTest(std::vector<std::string> needles);
// The ready marker or fatal boot text, as a boot waits for on the control connection.
TranscriptTest ReadyOrFatalTest();
// The line of text that holds its last fatal boot text, without the
// kernel's record prefix; the text's last line when none does.
std::string LastFatalLine(std::string_view text);

// Fatal boot text on the console, fed the text in pieces as it comes. The
// guest init's own kernel log lines ("velk-init: ...", after the kernel's
// record prefix when it has one) never count: they echo a command's words.
// Nor do the further lines of such a record, which the kernel prints with the
// record's prefix again. Every other line counts wherever it holds the text.
class ConsoleFatalScanner {
 public:
  // True once fatal text has been seen.
  bool Feed(std::string_view piece);

 private:
  // Enough of a line to hold the kernel's longest prefix and "velk-init: ".
  static constexpr size_t kHead = 64;
  enum class lineKind { undecided, counted, echo };
  void decide();
  bool search();

  std::string line_;  // the current line's head, then a tail for a text split across pieces
  lineKind kind_ = lineKind::undecided;
  std::string echoPrefix_;  // the record prefix of the last line, when it was an echo
  bool lastEcho_ = false;
  bool seen_ = false;
};

}  // namespace vmruntime
