// Reading a command's marker lines back: one line at a time for a streamed
// command, or the whole result out of a control transcript.
#pragma once

#include <cstdint>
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
