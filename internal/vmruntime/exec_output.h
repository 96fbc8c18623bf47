// Reading a command's marker lines back: one line at a time for a streamed
// command, or the whole result out of a control transcript.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/records.h"
#include "internal/base/result.h"
#include "internal/vmruntime/transcript.h"

namespace vmruntime {

struct ExecLine {
  client::ExecEvent Event;  // set when Matched
  bool Done = false;        // the exit line
  bool Matched = false;
};

// One control line, surrounding blanks already removed. An exit line whose
// code is not a decimal integer is an error.
base::Result<ExecLine> ParseManagedExecEventLine(std::string_view line, std::string_view id);

struct ExecResult {
  int64_t ExitCode = 0;
  std::string Output;
  bool Complete = false;
};

// The command's exit code and combined output, read from its begin line on;
// with console set, the output is the raw text from the begin line on.
ExecResult ExtractManagedExecResult(std::string_view text, std::string_view id, bool console);

// The most output a command's whole result carries; what it wrote past that
// is dropped and the output ends in OutputCutText(kMaxResultOutput).
inline constexpr size_t kMaxResultOutput = size_t{64} << 20;
// "\n[qzvm: output cut at N bytes]\n"
std::string OutputCutText(size_t limit);

// ExtractManagedExecResult without the console flag, fed the text in pieces
// as it arrives: each line is decoded once it ends and then dropped, so a
// reader holds the output once, and at most limit bytes of it. A line longer
// than kMaxPending is taken in pieces, an output line's whole Base64 groups
// at a time.
class ExecResultReader {
 public:
  static constexpr size_t kMaxPending = size_t{1} << 20;
  ExecResultReader(std::string_view id, size_t limit);
  ~ExecResultReader();
  ExecResultReader(const ExecResultReader&) = delete;
  ExecResultReader& operator=(const ExecResultReader&) = delete;
  // True once the result is complete, or can no longer become so (an exit
  // line whose code does not parse): nothing later counts.
  bool Feed(std::string_view piece);
  // The result so far; incomplete until an exit line was read.
  ExecResult Take();

 private:
  struct state;
  std::unique_ptr<state> st_;
};

// Feeds the transcript from start on to an ExecResultReader until it is done
// or ctx ends (its error), moving the hold along, so that the transcript may
// drop what was read. The caller takes the hold at start before the command
// is sent: an answer that comes before the read begins is kept whole.
base::Result<ExecResult> ReadExecResult(const base::Context& ctx, SerialTranscript& t,
                                        SerialTranscript::Hold hold, size_t start, std::string_view id,
                                        size_t limit = kMaxResultOutput);

// A wait test that holds once ExtractManagedExecResult would find a complete
// result, resuming where it stopped instead of rescanning the transcript. It
// waits for the exit line's "\n", so a code split across two reads is never
// taken short.
TranscriptTest ExecResultTest(std::string id);

// Environment entries ("NAME=value"): overrides replace the base's entries of
// the same name in place; entries without a name are dropped.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overrides);
// Adds PATH and HOME when the entries lack them.
std::vector<std::string> WithDefaultEnv(std::vector<std::string> entries);

}  // namespace vmruntime
