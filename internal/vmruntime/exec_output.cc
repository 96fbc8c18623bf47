#include "internal/vmruntime/exec_output.h"

#include <charconv>
#include <memory>
#include <unordered_map>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/vmruntime/contract.h"

namespace vmruntime {

namespace {

// A decimal integer with an optional sign, as an exit line carries it.
base::Result<int64_t> parseCode(std::string_view s) {
  std::string_view digits = s;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || (plus && digits.front() == '-') || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return base::Errorf("invalid exit code %q", s);
  }
  return n;
}

std::string prefixFor(std::string_view marker, std::string_view id) {
  std::string p(marker);
  p += id;
  p += ':';
  return p;
}

// The three line prefixes of one exec id; every one ends with the ":" after
// the id, so id 1 never takes the lines of id 12.
struct Prefixes {
  explicit Prefixes(std::string_view id)
      : out(prefixFor(kOutputMarkerPrefix, id)),
        err(prefixFor(kErrorMarkerPrefix, id)),
        exit(prefixFor(kExitMarkerPrefix, id)),
        begin(std::string(kBeginMarker) + std::string(id)) {}
  std::string out, err, exit, begin;
};

// What one piece of a transcript says about a command, as the whole-result
// reader classifies it: a marker anywhere in the piece counts.
struct Piece {
  enum Kind { None, Output, Exit } kind = None;
  std::string_view rest;  // after the marker
};

Piece classify(std::string_view piece, const Prefixes& p) {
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

base::Result<ExecLine> ParseManagedExecEventLine(std::string_view line, std::string_view id) {
  const Prefixes p(id);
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

ExecResult ExtractManagedExecResult(std::string_view text, std::string_view id, bool console) {
  const Prefixes p(id);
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
    if (nl == std::string_view::npos) return r;
    pos = nl + 1;
  }
}

TranscriptTest ExecResultTest(std::string id) {
  struct State {
    explicit State(std::string_view id) : p(id) {}
    Prefixes p;
    size_t searched = 0;                  // how far the begin line was looked for
    size_t next = std::string_view::npos;  // start of the first piece not yet read
    bool failed = false;                   // an exit line that does not parse: never complete
  };
  auto st = std::make_shared<State>(id);
  return [st](std::string_view text) {
    if (st->failed) return false;
    if (st->next == std::string_view::npos) {
      const size_t from = st->searched >= st->p.begin.size() ? st->searched - st->p.begin.size() + 1 : 0;
      const size_t at = text.find(st->p.begin, std::min(from, text.size()));
      st->searched = text.size();
      if (at == std::string_view::npos) return false;
      st->next = at;
    }
    for (size_t nl; (nl = text.find('\n', st->next)) != std::string_view::npos; st->next = nl + 1) {
      const std::string_view piece = base::TrimASCIISpace(text.substr(st->next, nl - st->next));
      const Piece c = classify(piece, st->p);
      if (c.kind != Piece::Exit) continue;
      if (!parseCode(c.rest)) {
        st->failed = true;
        return false;
      }
      return true;
    }
    return false;
  };
}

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
