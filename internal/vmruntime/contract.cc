/*
 * Builds the JSON control lines and the marker lines from plain values. A control message gets its
 * Kind when it is made, becomes one line in EncodeControlLine and is read back by
 * DecodeControlLine. Marker lines go through one local helper that adds the line end. The
 * functions keep no state between calls, and JSON failures come back as an error result.
 */
#include "internal/vmruntime/contract.h"

#include <chrono>
#include <initializer_list>

#include "internal/base/base64.h"

namespace vmruntime {

bool HasFatalBootText(std::string_view text) {
  for (std::string_view t : kFatalBootTexts) {
    if (text.find(t) != std::string_view::npos) return true;
  }
  return false;
}

GuestInitConfig DefaultGuestInitConfig() {
  GuestInitConfig c;
  c.ReadyMarker = kReadyMarker;
  c.BeginMarker = kBeginMarker;
  c.OutputMarkerPrefix = kOutputMarkerPrefix;
  c.ErrorMarkerPrefix = kErrorMarkerPrefix;
  c.ExitMarkerPrefix = kExitMarkerPrefix;
  return c;
}

std::string ModulePath(std::string_view name) {
  std::string p(kModuleDir);
  p += name;
  p += ".ko";
  return p;
}

int64_t HostClockNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ManagedExecRequest ExecMessage(std::string id, const client::ExecRequest& req) {
  ManagedExecRequest m;
  m.ID = std::move(id);
  m.Kind = kKindExec;
  m.Command = req.Command;
  m.Env = req.Env;
  m.RootDir = req.RootDir;
  m.WorkDir = req.WorkDir;
  m.Stdin = req.Stdin;
  m.TTY = req.TTY;
  m.Cols = req.Cols;
  m.Rows = req.Rows;
  // Read while the message is built, so time spent between building and sending makes it older.
  m.HostTimeNS = HostClockNS();
  return m;
}

// Command stays unset, so the line carries "command":null.
ManagedExecRequest StdinCloseMessage(std::string id) {
  ManagedExecRequest m;
  m.ID = std::move(id);
  m.Kind = kKindStdinClose;
  return m;
}

// JSON escapes line breaks inside strings, so the "\n" added here is the only one and ends the
// message.
base::Result<std::string> EncodeControlLine(const ManagedExecRequest& msg) {
  base::Result<std::string> out = base::json::Marshal(msg);
  if (!out) return out.error();
  *out += '\n';
  return out;
}

base::Result<ManagedExecRequest> DecodeControlLine(std::string_view line) {
  ManagedExecRequest m;
  if (base::Error err = base::json::Unmarshal(line, m)) return err;
  return m;
}

namespace {

// Puts nothing between the parts: callers pass each ":" themselves.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  out += '\n';
  return out;
}

}  // namespace

std::string ReadyLine(std::string_view readyMarker) { return join({readyMarker}); }

std::string InitMSLine(int64_t ms) { return join({kInitMSPrefix, std::to_string(ms)}); }

std::string BeginLine(std::string_view beginMarker, std::string_view id) { return join({beginMarker, id}); }

// Base64 keeps line breaks in the output from ending the marker line early. The size is not
// checked here.
std::string ChunkLine(std::string_view prefix, std::string_view id, std::span<const uint8_t> chunk) {
  return join({prefix, id, ":", base::Base64Encode(chunk)});
}

std::string TimingLine(std::string_view id, std::string_view phase, int64_t ms) {
  return join({kTimingPrefix, id, ":", phase, ":", std::to_string(ms)});
}

std::string ExitLine(std::string_view exitPrefix, std::string_view id, int64_t code) {
  return join({exitPrefix, id, ":", std::to_string(code)});
}

// No ":" follows the number, so a reader looking for prefix, id and ":" does not take this for a
// command's exit.
std::string BadControlLine(std::string_view exitPrefix) {
  return join({exitPrefix, std::to_string(kExitBadControl)});
}

}  // namespace vmruntime
