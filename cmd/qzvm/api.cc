#include "cmd/qzvm/api.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace qzvm {

base::Error decodeBody(const Request& req, base::json::Value* out) {
  size_t consumed = 0;
  // A request's tree may take a few times its text; a body that needs more
  // (a long list of tiny values) cannot be a record we take.
  size_t budget = 1024 * 1024 + 4 * req.body.size();
  base::Result<base::json::Value> v = base::json::ParseFirst(req.body, &consumed, budget);
  if (!v) return base::Errorf("decode request body: %w", v.error());
  *out = std::move(*v);
  return base::Error();
}

void writeJSONText(ResponseWriter& w, int status, const base::Result<std::string>& json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The status has gone out; a value that cannot be written leaves the body empty.
  if (!json) return;
  (void)w.Write(*json + "\n");  // a client that went away reads nothing more
}

void writeExecResponse(ResponseWriter& w, int status, client::ExecResponse resp) {
  constexpr size_t kPiece = 64 * 1024;
  if (resp.Output.size() <= kPiece) {
    writeJSON(w, status, resp);
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text = base::Sprintf("{\"exit_code\":%d,\"output\":\"", resp.ExitCode);
  std::string quoted;
  for (std::string_view rest = resp.Output; !rest.empty();) {
    size_t n = std::min(kPiece, rest.size());
    // A piece ends where a UTF-8 sequence begins, so each is quoted as the whole would be.
    for (int back = 0; back < 3 && n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80; ++back) {
      --n;
    }
    quoted.clear();
    base::json::AppendQuoted(quoted, rest.substr(0, n));
    text.append(quoted, 1, quoted.size() - 2);
    if (w.Write(text)) return;  // a client that went away reads nothing more
    text.clear();
    rest.remove_prefix(n);
  }
  (void)w.Write("\"}\n");  // as above
}

void writeError(ResponseWriter& w, int status, const base::Error& err) {
  client::ErrorResponse body;
  body.Error = err.message();
  writeJSON(w, status, body);
}

bool wantsStream(const Request& req) {
  return req.Query("stream") == "1" || req.header.Get("Accept") == "application/x-ndjson";
}

base::Error writeBootEvent(ResponseWriter& w, client::BootEvent ev) {
  if (ev.Kind.empty()) ev.Kind = "status";
  return writeStreamRecord(w, ev);
}

base::Error writeProgressEvent(ResponseWriter& w, const client::ProgressEvent& ev) {
  return writeStreamRecord(w, ev);
}

client::ExecEvent sanitizeExecEventForJSON(client::ExecEvent ev) {
  if (!ev.Data.empty() &&
      !base::utf8::Valid(std::string_view(reinterpret_cast<const char*>(ev.Data.data()), ev.Data.size()))) {
    ev.Output.clear();
  }
  return ev;
}

std::pair<base::Context, base::CancelFunc> runRequestContext(const base::Context& parent,
                                                             const client::RunRequest& req) {
  if (req.TimeoutSeconds > 0) {
    // Beyond what a deadline can hold the run simply has none.
    return base::WithTimeout(base::Context::Background(), base::DurationFromSeconds(req.TimeoutSeconds));
  }
  return {parent, base::CancelFunc()};
}

void writeRunEventStream(ResponseWriter& w, const base::Context& runCtx, vm::Manager& vms,
                         const client::RunRequest& req, base::Duration bootTimeout) {
  w.header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  // A boot takes seconds; the client learns at once that the stream is open.
  if (base::Error err = w.Flush()) (void)err;  // a client gone away ends the run through its context
  base::Error err = vms.RunStreamIn(
      runCtx, req.ID, req, nullptr,
      [&](const client::ExecEvent& ev) { return writeStreamRecord(w, sanitizeExecEventForJSON(ev)); }, bootTimeout);
  if (err) {
    auto deadline = runCtx.Deadline();
    if (req.TimeoutSeconds > 0 && deadline && std::chrono::steady_clock::now() >= *deadline) {
      client::ExecEvent out;
      out.Kind = "stderr";
      out.Output = timeoutText(req.TimeoutSeconds);
      client::ExecEvent exit;
      exit.Kind = "exit";
      exit.ExitCode = 124;
      // The client may be gone; nothing more to tell it then.
      if (!writeStreamRecord(w, out)) (void)writeStreamRecord(w, exit);
    } else {
      client::ExecEvent fail;
      fail.Kind = "error";
      fail.Error = err.message();
      (void)writeStreamRecord(w, fail);  // as above
    }
  }
  (void)w.Flush();  // the reply ends with the route either way
}

std::string timeoutText(double seconds) {
  return base::Sprintf("\n[qzvm] command timed out after %.1fs\n", seconds);
}

}  // namespace qzvm
