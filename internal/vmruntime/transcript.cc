/*
 * Keeps the recent part of a guest's console text and lets readers wait for more. Offsets count
 * from the first byte ever written: buf_ starts at offset dropped_, so the end is dropped_ +
 * buf_.size(). A write appends, feeds the registered scanners, trims what no hold protects and
 * wakes waiters, all under mu_. The rest supplies conditions to wait for: searches that resume
 * over growing text, and a scanner for fatal boot texts that passes over lines echoed from the
 * guest's init.
 */
#include "internal/vmruntime/transcript.h"

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/vmruntime/contract.h"

namespace vmruntime {

size_t SerialTranscript::Write(std::span<const uint8_t> data) {
  return Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

size_t SerialTranscript::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t from = dropped_ + buf_.size();
  const size_t end = from + data.size();
  buf_.append(data);
  bool wake = waiters_ > 0;
  for (scanner* s : scanners_) {
    if (s->held || s->next >= end) continue;
    // Bytes before the scanner's start are skipped: with from 100 and next 103, the piece begins
    // at data[3].
    const std::string_view piece = data.substr(std::max(s->next, from) - from);
    s->next = end;
    // Runs under mu_, so a scan must not call back into this transcript.
    if ((*s->scan)(piece)) {
      s->held = true;
      wake = true;
    }
  }
  if (buf_.size() > keep_) trimLocked();
  if (wake) grew_.notify_all();
  return data.size();
}

base::Context::Registration SerialTranscript::wakeAtEnd(const base::Context& ctx) {
  return ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    grew_.notify_all();
  });
}

void SerialTranscript::WaitPast(const base::Context& ctx, size_t offset, const std::function<bool()>& stop) {
  auto wake = wakeAtEnd(ctx);
  std::unique_lock<std::mutex> lock(mu_);
  ++waiters_;
  grew_.wait(lock, [&] { return dropped_ + buf_.size() > offset || ctx.Done() || stop(); });
  --waiters_;
}

// Makes WaitPast run its stop test again, for when something other than new text has changed its
// answer.
void SerialTranscript::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  grew_.notify_all();
}

// Drops down to half the limit at a time, so appending stays linear overall.
void SerialTranscript::trimLocked() {
  // With a keep_ of 64 KiB and 70 KiB buffered, this cuts 38 KiB and leaves 32.
  size_t cut = buf_.size() - keep_ / 2;
  // The lowest hold limits the cut, so the buffer may grow past keep_ while one stays put. A hold
  // at or before dropped_ gives 0 rather than wrapping around.
  if (!holds_.empty()) cut = std::min(cut, *holds_.begin() > dropped_ ? *holds_.begin() - dropped_ : 0);
  if (cut == 0) return;
  buf_.erase(0, cut);
  dropped_ += cut;
}

size_t SerialTranscript::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_ + buf_.size();
}

size_t SerialTranscript::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

std::string SerialTranscript::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (dropped_ == 0) return buf_;
  return base::Sprintf("[qzvm: %d earlier bytes dropped]\n", dropped_) + buf_;
}

std::string SerialTranscript::Since(size_t offset, size_t max) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An offset already dropped reads from the oldest byte still kept.
  const size_t at = offset > dropped_ ? offset - dropped_ : 0;
  return at < buf_.size() ? buf_.substr(at, max) : std::string();
}

SerialTranscript::Hold SerialTranscript::Keep(size_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  return Hold(this, holds_.insert(offset));
}

SerialTranscript::Hold::Hold(Hold&& other) noexcept : t_(other.t_), it_(other.it_) { other.t_ = nullptr; }

SerialTranscript::Hold& SerialTranscript::Hold::operator=(Hold&& other) noexcept {
  // On self-assignment, release would clear t_ and lose the hold.
  if (this != &other) {
    release();
    t_ = other.t_;
    it_ = other.it_;
    other.t_ = nullptr;
  }
  return *this;
}

// Moving a hold drops nothing by itself; the next write that finds the buffer over its bound does.
void SerialTranscript::Hold::MoveTo(size_t offset) {
  if (t_ == nullptr) return;
  std::lock_guard<std::mutex> lock(t_->mu_);
  t_->holds_.erase(it_);
  it_ = t_->holds_.insert(offset);
}

void SerialTranscript::Hold::release() {
  if (t_ == nullptr) return;
  std::lock_guard<std::mutex> lock(t_->mu_);
  t_->holds_.erase(it_);
  t_ = nullptr;
}

base::Result<std::string> SerialTranscript::WaitFor(const base::Context& ctx, size_t start,
                                                    const TranscriptTest& test) {
  Hold hold = Keep(start);
  auto wake = wakeAtEnd(ctx);
  size_t tested = 0;
  // Lets the test run once on empty text, when len and tested are both 0.
  bool first = true;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const size_t len = dropped_ + buf_.size();
    if (len >= start && (first || len > tested)) {
      first = false;
      tested = len;
      // Held from start on, so nothing at or after start has been dropped.
      const std::string_view text = std::string_view(buf_).substr(start - std::min(start, dropped_));
      if (test(text)) return std::string(text);
    }
    // Checked after the test, so text that already passes wins over an ended context.
    if (base::Error err = ctx.Err()) return err;
    // Before start is reached there is nothing to test: with start 100 and len 40, seen is 99 and
    // the wait lasts until 100 bytes exist.
    const size_t seen = std::max(len, start > 0 ? start - 1 : 0);
    ++waiters_;
    grew_.wait(lock, [&] { return dropped_ + buf_.size() > seen || ctx.Done(); });
    --waiters_;
  }
}

base::Error SerialTranscript::Scan(const base::Context& ctx, size_t start,
                                   const std::function<bool(std::string_view piece)>& scan) {
  auto wake = wakeAtEnd(ctx);
  std::unique_lock<std::mutex> lock(mu_);
  const size_t len = dropped_ + buf_.size();
  scanner s{std::max(start, len), &scan};
  // Scanned under the same lock that registers the scanner, so no byte is missed or seen twice
  // between this text and the next write.
  if (len > start) s.held = scan(std::string_view(buf_).substr(start - std::min(start, dropped_)));
  if (!s.held) {
    // Not counted among the waiters: only a scan that holds, or the end of
    // ctx, wakes this wait.
    scanners_.push_back(&s);
    grew_.wait(lock, [&] { return s.held || ctx.Done(); });
    // s lives on this stack frame, so Write must not find it after the return.
    std::erase(scanners_, &s);
  }
  if (s.held) return base::Error();
  return ctx.Err();
}

TranscriptTest ContainsAnyTest(std::vector<std::string> needles) {
  size_t longest = 0;
  for (const std::string& n : needles) longest = std::max(longest, n.size());
  // Shared by copies of the test, so one test serves one growing text.
  auto scanned = std::make_shared<size_t>(0);
  return [needles = std::move(needles), longest, scanned](std::string_view text) {
    // A needle may straddle the end of what was looked at last time.
    const size_t from = *scanned >= longest ? *scanned - longest + 1 : 0;
    const std::string_view rest = text.substr(std::min(from, text.size()));
    *scanned = text.size();
    for (const std::string& n : needles) {
      if (rest.find(n) != std::string_view::npos) return true;
    }
    return false;
  };
}

TranscriptTest ReadyOrFatalTest() {
  std::vector<std::string> needles = {std::string(kReadyMarker)};
  for (std::string_view t : kFatalBootTexts) needles.emplace_back(t);
  return ContainsAnyTest(std::move(needles));
}

namespace {

// The length of the kernel's record prefix at the start of a console line:
// "[%5lu.%06lu]", a caller field "[%6s]" ("T123", "C0") when the kernel adds one, then a
// blank; 0 when the line has none.
size_t kernelPrefixLen(std::string_view line) {
  size_t i = 0;
  // Moves i only on a full match, so a missing caller field leaves it where it was.
  auto bracket = [&](bool time) {
    if (i >= line.size() || line[i] != '[') return false;
    size_t j = i + 1;
    if (time) {
      while (j < line.size() && line[j] == ' ') ++j;
      const size_t digits = j;
      while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
      if (j == digits || j >= line.size() || line[j] != '.') return false;
      const size_t frac = ++j;
      while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
      if (j == frac) return false;
    } else {
      while (j < line.size() && line[j] == ' ') ++j;
      const size_t field = j;
      while (j < line.size() && std::isalnum(static_cast<unsigned char>(line[j]))) ++j;
      if (j == field) return false;
    }
    if (j >= line.size() || line[j] != ']') return false;
    i = j + 1;
    return true;
  };
  if (!bracket(true)) return 0;
  bracket(false);
  if (i >= line.size() || line[i] != ' ') return 0;
  // For "[    1.234567] x" this is 15: 14 for the bracket and one for the blank.
  return i + 1;
}

constexpr std::string_view kGuestInitLine = "velk-init: ";

size_t longestFatalText() {
  size_t n = 0;
  for (std::string_view t : kFatalBootTexts) n = std::max(n, t.size());
  return n;
}

}  // namespace

std::string LastFatalLine(std::string_view text) {
  size_t at = std::string_view::npos;
  for (std::string_view t : kFatalBootTexts) {
    const size_t found = text.rfind(t);
    if (found != std::string_view::npos && (at == std::string_view::npos || found > at)) at = found;
  }
  // Without a fatal text, the line is whatever follows the last newline.
  if (at == std::string_view::npos) at = text.size();
  const size_t begin = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  const size_t from = begin == std::string_view::npos ? 0 : begin + 1;
  std::string_view line = text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
  line.remove_prefix(kernelPrefixLen(line));
  return std::string(base::TrimASCIISpace(line));
}

// Sorts a line by its head: an echo is init's own output and is not searched, a counted line is.
void ConsoleFatalScanner::decide() {
  const size_t prefix = kernelPrefixLen(line_);
  const std::string_view rest = std::string_view(line_).substr(prefix);
  // A line with the very prefix of the echo before it continues that record: after "[ 1.5]
  // velk-init: a", "[ 1.5] b" is an echo and "[ 1.6] b" is counted. Without prefix > 0, every bare
  // line after a bare echo would pass as one.
  const bool continues = lastEcho_ && prefix > 0 && line_.compare(0, prefix, echoPrefix_) == 0;
  if (rest.starts_with(kGuestInitLine) || continues) {
    kind_ = lineKind::echo;
    echoPrefix_ = line_.substr(0, prefix);
    line_.clear();
  } else {
    kind_ = lineKind::counted;
  }
}

bool ConsoleFatalScanner::search() {
  if (HasFatalBootText(line_)) return true;
  // Only a text that straddles this piece and the next is still to be found.
  static const size_t keep = longestFatalText() - 1;
  // One byte less than the longest text is enough, as a whole one would have been found above.
  if (line_.size() > keep) line_.erase(0, line_.size() - keep);
  return false;
}

bool ConsoleFatalScanner::Feed(std::string_view piece) {
  while (!seen_ && !piece.empty()) {
    const size_t nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    piece.remove_prefix(nl == std::string_view::npos ? piece.size() : nl + 1);
    if (kind_ != lineKind::echo) line_.append(part);
    // A line is judged once kHead bytes are in, or at its newline if shorter, so that a prefix
    // split across pieces is not misread.
    if (kind_ == lineKind::undecided && (line_.size() >= kHead || nl != std::string_view::npos)) decide();
    if (kind_ == lineKind::counted) seen_ = search();
    if (nl != std::string_view::npos) {
      // Kept for the next line's decide, which must know whether it follows an echo.
      lastEcho_ = kind_ == lineKind::echo;
      kind_ = lineKind::undecided;
      line_.clear();
    }
  }
  return seen_;
}

}  // namespace vmruntime
