// What every route shares: request bodies, JSON replies, error replies, the
// choice between a single reply and a stream, and the stream writers.
#pragma once

#include <string>
#include <utility>

#include "client/records.h"
#include "cmd/qzvm/httpserver.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/vm/vm.h"

namespace qzvm {

base::Error decodeBody(const Request& req, base::json::Value* out);

// A required body: empty or undecodable fails with "decode request body: %w".
template <class T>
base::Error decodeRequiredJSON(const Request& req, T& dest) {
  base::json::Value v;
  if (base::Error err = decodeBody(req, &v)) return err;
  if (base::Error err = base::json::Decode(v, dest)) return base::Errorf("decode request body: %w", err);
  return base::Error();
}

// An optional body: a declared length of 0 keeps dest's zero values.
template <class T>
base::Error decodeOptionalJSON(const Request& req, T& dest) {
  if (req.contentLength && *req.contentLength == 0) return base::Error();
  return decodeRequiredJSON(req, dest);
}

inline base::Result<client::RunRequest> decodeRunRequest(const Request& req) {
  client::RunRequest r;
  if (base::Error err = decodeRequiredJSON(req, r)) return err;
  return r;
}

void writeJSONText(ResponseWriter& w, int status, const base::Result<std::string>& json);

template <class T>
void writeJSON(ResponseWriter& w, int status, const T& value) {
  writeJSONText(w, status, base::json::Marshal(value));
}

// writeJSON of a command's reply, its output written in pieces as it is
// quoted, so that a large output is never held a second time as JSON text.
void writeExecResponse(ResponseWriter& w, int status, client::ExecResponse resp);

void writeError(ResponseWriter& w, int status, const base::Error& err);

// ?stream=1, or failing that an Accept of exactly "application/x-ndjson".
bool wantsStream(const Request& req);
inline bool wantsExecEventStream(const Request& req) { return wantsStream(req); }
inline bool wantsBootEventStream(const Request& req) { return wantsStream(req); }
inline bool wantsProgressStream(const Request& req) { return wantsStream(req); }

// One stream record, flushed.
template <class T>
base::Error writeStreamRecord(ResponseWriter& w, const T& record) {
  w.header().Set("Content-Type", "application/x-ndjson");
  base::Result<std::string> json = base::json::Marshal(record);
  if (!json) return json.error();
  if (base::Error err = w.Write(*json + "\n")) return err;
  return w.Flush();
}

base::Error writeBootEvent(ResponseWriter& w, client::BootEvent ev);
base::Error writeProgressEvent(ResponseWriter& w, const client::ProgressEvent& ev);

// Only the Base64 bytes travel when the output is not valid UTF-8.
client::ExecEvent sanitizeExecEventForJSON(client::ExecEvent ev);

// A positive timeout_seconds gives a deadline of its own, detached from the
// client; otherwise the request's context. Call the release when done.
std::pair<base::Context, base::CancelFunc> runRequestContext(const base::Context& parent,
                                                             const client::RunRequest& req);

// The whole streamed reply of a command run: the head at once, the command's
// records as they come, and a closing record when the run fails. bootTimeout
// bounds the boot of a temporary session.
void writeRunEventStream(ResponseWriter& w, const base::Context& runCtx, vm::Manager& vms,
                         const client::RunRequest& req, base::Duration bootTimeout);

// "\n[qzvm] command timed out after %.1fs\n"
std::string timeoutText(double seconds);

}  // namespace qzvm
