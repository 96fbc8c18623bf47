/*
 * Turns the guest's marker lines back into a command's output and exit code, and prepares
 * environment lists. The same format is read in four ways: one line at a time as events, a whole
 * transcript at once, piece by piece under an output limit, and as a test that only tells whether
 * the result has arrived. All four build their prefixes from the exec id. The last three first
 * look for the begin line and then take markers anywhere in a line, while the event parser wants
 * them at its start. ReadExecResult drives the piecewise reader over a live transcript.
 */
#include "internal/vmruntime/exec_output.h"

#include <charconv>
#include <deque>
#include <memory>
#include <unordered_map>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/vmruntime/contract.h"

namespace vmruntime {

// Must give the same layout as ChunkLine and ExitLine: for the output marker and id 7,
// "__VELK_OUT__:7:".
static std::string prefixFor(std::string_view marker, std::string_view id) {
  std::string p(marker);
  p += id;
  p += ':';
  return p;
}

// The three line prefixes of one exec id; every one ends with the ":" after
// the id, so id 1 never takes the lines of id 12.
struct execPrefixes {
  explicit execPrefixes(std::string_view id)
      : out(prefixFor(kOutputMarkerPrefix, id)),
        err(prefixFor(kErrorMarkerPrefix, id)),
        exit(prefixFor(kExitMarkerPrefix, id)),
        begin(std::string(kBeginMarker) + std::string(id)) {}
  std::string out, err, exit, begin;
};

namespace {

// A decimal integer with an optional sign, as an exit line carries it.
base::Result<int64_t> parseCode(std::string_view s) {
  // from_chars accepts a leading "-" but not a "+", so the plus is taken off first.
  std::string_view digits = s;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // With the plus gone, "+-5" would read as -5, so it is refused here. The check on end refuses
  // trailing text such as "12x"; ec covers numbers beyond 64 bits.
  if (digits.empty() || (plus && digits.front() == '-') || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return base::Errorf("invalid exit code %q", s);
  }
  return n;
}


// What one piece of a transcript says about a command, as the whole-result
// reader classifies it: a marker anywhere in the piece counts.
struct Piece {
  // rest points into the text given to classify and is valid only as long as that text.
  enum Kind { None, Output, Exit } kind = None;
  std::string_view rest;  // after the marker
};

// Output markers are looked for before the exit marker, so a piece holding both counts as output
// and its exit code is not seen.
Piece classify(std::string_view piece, const execPrefixes& p) {
  for (const std::string* marker : {&p.out, &p.err}) {
    if (size_t at = piece.find(*marker); at != std::string_view::npos) {
      return {Piece::Output, piece.substr(at + marker->size())};
    }
  }
  if (size_t at = piece.find(p.exit); at != std::string_view::npos) {
    return {Piece::Exit, base::TrimASCIISpace(piece.substr(at + p.exit.size()))};
  }
  return {};
}

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// Expects the line without its line end. The begin line, lines of other commands and unknown text
// come back unmatched; a bad exit code is an error, unlike a bad chunk, because without it the
// command's end would be lost.
base::Result<ExecLine> ParseManagedExecEventLine(std::string_view line, std::string_view id) {
  const execPrefixes p(id);
  ExecLine out;
  if (line == p.begin) return out;
  struct Stream {
    const std::string* prefix;
    const char* name;
  } streams[] = {{&p.out, "stdout"}, {&p.err, "stderr"}};
  for (const Stream& s : streams) {
    if (!line.starts_with(*s.prefix)) continue;
    base::Result<std::vector<uint8_t>> data = base::Base64Decode(line.substr(s.prefix->size()));
    if (!data) return out;  // a chunk that does not decode is dropped
    out.Matched = true;
    out.Event.Kind = s.name;
    out.Event.Stream = s.name;
    // Copied before the move below empties data.
    out.Event.Output.assign(data->begin(), data->end());
    out.Event.Data = std::move(*data);
    return out;
  }
  if (line.starts_with(p.exit)) {
    base::Result<int64_t> code = parseCode(base::TrimASCIISpace(line.substr(p.exit.size())));
    if (!code) return code.error();
    out.Matched = true;
    out.Done = true;
    out.Event.Kind = "exit";
    out.Event.ExitCode = *code;
  }
  return out;
}

// Without a begin line or a readable exit code the result stays incomplete and its output empty.
// With console set, Output is the raw text from the begin line to the end of the transcript
// instead of the decoded chunks.
ExecResult ExtractManagedExecResult(std::string_view text, std::string_view id, bool console) {
  const execPrefixes p(id);
  ExecResult r;
  const size_t begin = text.find(p.begin);
  if (begin == std::string_view::npos) return r;
  std::string output;
  size_t pos = begin;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    const std::string_view piece = base::TrimASCIISpace(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!piece.empty()) {
      const Piece c = classify(piece, p);
      if (c.kind == Piece::Output) {
        if (base::Result<std::vector<uint8_t>> data = base::Base64Decode(c.rest)) {
          output.append(data->begin(), data->end());
        }
      } else if (c.kind == Piece::Exit) {
        base::Result<int64_t> code = parseCode(c.rest);
        if (!code) return r;
        r.Complete = true;
        r.ExitCode = *code;
        // The command's bytes stay as written (a trailing newline is data);
        // the raw text only loses the exit line's own line end.
        r.Output = console ? trimTrailingNewlines(std::string(text.substr(begin))) : std::move(output);
        return r;
      }
    }
    // The last piece has been classified even without a line end, so a transcript that stops right
    // after the exit code still completes.
    if (nl == std::string_view::npos) return r;
    pos = nl + 1;
  }
}

std::string OutputCutText(size_t limit) { return base::Sprintf("\n[qzvm: output cut at %d bytes]\n", limit); }

// feed collects bytes into line, endLine classifies each finished line, and keep decodes output
// into blocks. shorten steps in when a line outgrows kMaxPending, so an endless line does not grow
// in memory.
struct ExecResultReader::state {
  state(std::string_view id, size_t limit) : p(id), limit(limit) {}
  execPrefixes p;
  size_t limit;
  bool begun = false;
  std::string line;        // the current line, or before the begin line the tail that may start it
  bool inOutput = false;   // line holds the Base64 after an output marker
  // In blocks, joined once at the end into a string of the exact size: a
  // string grown by doubling would, while it moves, hold the output twice.
  std::deque<std::string> blocks;
  size_t size = 0;
  bool cut = false;
  bool done = false;
  ExecResult result;

  void keep(std::string_view encoded) {
    base::Result<std::vector<uint8_t>> data = base::Base64Decode(encoded);
    if (!data) return;
    constexpr size_t kBlock = size_t{1} << 20;
    // Bytes past the limit are dropped but reading goes on, so the exit code is still found. With
    // limit 10, size 8 and 5 decoded bytes, room is 2: two bytes are kept, size becomes 10 and cut
    // is set.
    const size_t room = limit - std::min(limit, size);
    if (data->size() > room) cut = true;
    std::string_view rest(reinterpret_cast<const char*>(data->data()), std::min(room, data->size()));
    size += rest.size();
    while (!rest.empty()) {
      if (blocks.empty() || blocks.back().size() == kBlock) blocks.emplace_back().reserve(kBlock);
      const size_t n = std::min(rest.size(), kBlock - blocks.back().size());
      blocks.back().append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }

  // A line too long to hold whole: an output line gives up its whole groups.
  void shorten() {
    if (!inOutput) {
      const std::string_view trimmed = base::TrimASCIISpace(line);
      const Piece c = classify(trimmed, p);
      if (c.kind != Piece::Output) {
        // Only a marker that straddles what comes next can still count.
        line.erase(0, line.size() - (p.begin.size() + p.out.size()));
        return;
      }
      line = std::string(c.rest);
      inOutput = true;
    }
    // Four Base64 characters decode on their own to at most three bytes, so whole groups can be
    // decoded early. Of 10 characters, 8 are decoded and 2 wait for the rest of their group.
    const size_t whole = line.size() / 4 * 4;
    keep(std::string_view(line).substr(0, whole));
    line.erase(0, whole);
  }

  void endLine() {
    const std::string_view piece = base::TrimASCIISpace(line);
    if (inOutput) {
      // The marker was removed by shorten, so this line can no longer be classified and is known
      // to be output.
      keep(piece);
    } else if (!piece.empty()) {
      const Piece c = classify(piece, p);
      if (c.kind == Piece::Output) {
        keep(c.rest);
      } else if (c.kind == Piece::Exit) {
        // Set even when the code does not parse: reading stops, and the result stays incomplete.
        done = true;
        if (base::Result<int64_t> code = parseCode(c.rest)) {
          result.Complete = true;
          result.ExitCode = *code;
        }
      }
    }
    line.clear();
    inOutput = false;
  }

  void feed(std::string_view piece) {
    if (!begun) {
      line.append(piece);
      const size_t at = line.find(p.begin);
      if (at == std::string::npos) {
        // Keeps one byte less than the begin text, enough to complete one split between two
        // pieces. For id 7 that text has 16 bytes, so 15 stay.
        if (line.size() >= p.begin.size()) line.erase(0, line.size() - p.begin.size() + 1);
        return;
      }
      begun = true;
      // A copy, because feed appends to line, which must be empty by then. The begin line then
      // passes through as an ordinary line.
      std::string rest = line.substr(at);
      line.clear();
      feed(rest);
      return;
    }
    while (!done && !piece.empty()) {
      const size_t nl = piece.find('\n');
      line.append(piece.substr(0, nl));
      if (line.size() > kMaxPending) shorten();
      if (nl == std::string_view::npos) return;
      piece.remove_prefix(nl + 1);
      endLine();
    }
  }
};

ExecResultReader::ExecResultReader(std::string_view id, size_t limit) : st_(std::make_unique<state>(id, limit)) {}
ExecResultReader::~ExecResultReader() = default;

bool ExecResultReader::Feed(std::string_view piece) {
  if (!st_->done) st_->feed(piece);
  return st_->done;
}

// Empties the blocks while joining them, so the output can be taken only once. The cut notice
// comes on top of the limit, and an incomplete result carries no output.
ExecResult ExecResultReader::Take() {
  ExecResult r = st_->result;
  if (!r.Complete) return r;
  const std::string marker = st_->cut ? OutputCutText(st_->limit) : std::string();
  r.Output.reserve(st_->size + marker.size());
  for (; !st_->blocks.empty(); st_->blocks.pop_front()) r.Output += st_->blocks.front();
  r.Output += marker;
  return r;
}

// Reads in steps of at most 1 MiB from start. An exit line with a bad code gives an incomplete
// result, not an error.
base::Result<ExecResult> ReadExecResult(const base::Context& ctx, SerialTranscript& t,
                                        SerialTranscript::Hold hold, size_t start, std::string_view id,
                                        size_t limit) {
  constexpr size_t kStep = size_t{1} << 20;
  ExecResultReader reader(id, limit);
  for (size_t offset = start;;) {
    if (t.Len() > offset) {
      const std::string chunk = t.Since(offset, kStep);
      offset += chunk.size();
      // chunk already owns its bytes, so the hold can move past them.
      hold.MoveTo(offset);
      if (reader.Feed(chunk)) return reader.Take();
      continue;
    }
    // Looked at only when all present bytes are read, so a result already in the transcript wins
    // over a cancelled context.
    if (base::Error err = ctx.Err()) return err;
    t.WaitPast(ctx, offset, [] { return false; });
  }
}

// The offsets last from call to call, so each call must pass the same transcript, unchanged or
// longer. Copies of the returned function share this progress.
TranscriptTest ExecResultTest(std::string id) {
  struct State {
    explicit State(std::string_view id) : p(id) {}
    execPrefixes p;
    size_t searched = 0;                  // how far the begin line was looked for
    size_t next = std::string_view::npos;  // start of the first piece not yet read
    bool failed = false;                   // an exit line that does not parse: never complete
  };
  auto st = std::make_shared<State>(id);
  return [st](std::string_view text) {
    if (st->failed) return false;
    if (st->next == std::string_view::npos) {
      // Steps back by one byte less than the begin text, in case it was split at the old end: with
      // 100 bytes searched and 16 to find, the search resumes at 85.
      const size_t from = st->searched >= st->p.begin.size() ? st->searched - st->p.begin.size() + 1 : 0;
      const size_t at = text.find(st->p.begin, std::min(from, text.size()));
      st->searched = text.size();
      if (at == std::string_view::npos) return false;
      st->next = at;
    }
    // Only lines with their "\n" are read, since an exit code still arriving could be taken for a
    // shorter number.
    for (size_t nl; (nl = text.find('\n', st->next)) != std::string_view::npos; st->next = nl + 1) {
      const std::string_view piece = base::TrimASCIISpace(text.substr(st->next, nl - st->next));
      const Piece c = classify(piece, st->p);
      if (c.kind != Piece::Exit) continue;
      if (!parseCode(c.rest)) {
        st->failed = true;
        return false;
      }
      // next stays on the exit line, so later calls answer true again.
      return true;
    }
    return false;
  };
}

// Overrides replace entries in place and new names go at the end: A=1, B=2 with B=3, C=4 gives
// A=1, B=3, C=4. Entries without "=" or with an empty name are dropped.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> at;
  auto name = [](const std::string& e) -> std::string_view {
    const size_t eq = e.find('=');
    return eq == std::string::npos ? std::string_view() : std::string_view(e).substr(0, eq);
  };
  for (const std::string& e : base) {
    const std::string_view n = name(e);
    if (n.empty()) continue;
    at[std::string(n)] = out.size();
    out.push_back(e);
  }
  for (const std::string& e : overrides) {
    const std::string_view n = name(e);
    if (n.empty()) continue;
    auto [it, added] = at.try_emplace(std::string(n), out.size());
    if (added) {
      out.push_back(e);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

// A variable set to an empty value, such as "PATH=", counts as present and gets no default.
std::vector<std::string> WithDefaultEnv(std::vector<std::string> entries) {
  auto has = [&](std::string_view prefix) {
    for (const std::string& e : entries) {
      if (e.starts_with(prefix)) return true;
    }
    return false;
  };
  if (!has("PATH=")) entries.emplace_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  if (!has("HOME=")) entries.emplace_back("HOME=/root");
  return entries;
}

}  // namespace vmruntime
