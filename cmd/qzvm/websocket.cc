/*
 * Carries one interactive command over a WebSocket. The route refuses bad requests before
 * upgrading, then hands the connection to the exchange with a runner bound to the VM manager. The
 * exchange decodes the first message as the command, then splits in two: a reader thread moves
 * later messages into a bounded queue while the calling thread runs the command and sends its
 * events back. Both sides share a cancellable context, which is cancelled when either of them
 * ends.
 */
#include "cmd/qzvm/websocket.h"

#include <thread>

#include "cmd/qzvm/daemon.h"
#include "internal/base/text.h"

namespace qzvm {

namespace {

void plainReply(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");  // a client that went away reads nothing more
}

// Names and tokens compare without regard to case, and repeated fields are all searched. A value
// is a comma-separated list: "keep-alive, Upgrade" holds the token "upgrade".
bool headerHasToken(const Request& req, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : req.header.fields()) {
    if (lowerASCII(k) != lowerASCII(name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string item(base::TrimASCIISpace(rest.substr(0, comma)));
      if (lowerASCII(item) == lowerASCII(token)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

base::Error sendEvent(WebSocket& conn, const client::ExecEvent& ev) {
  base::Result<std::string> json = base::json::Marshal(ev);
  if (!json) return json.error();
  return conn.WriteText(*json);
}

void sendError(WebSocket& conn, const std::string& text) {
  client::ExecEvent ev;
  ev.Kind = "error";
  ev.Error = text;
  (void)sendEvent(conn, ev);  // the connection closes next either way
}

}  // namespace

bool checkWebSocketOrigin(const Request& req) {
  if (!req.header.Has("Origin")) return true;
  // "null" and anything but a bare origin names no host we could accept.
  std::optional<origin> o = parseOrigin(req.header.Get("Origin"));
  if (!o) return false;
  if (isLoopbackName(o->host)) return true;
  // Rebuilds the form a Host header has: host "fe80::1" with port "8080" becomes "[fe80::1]:8080".
  // Only the header is lowered below, so o->host has to be in lower case already.
  std::string own = o->host.find(':') != std::string::npos ? "[" + o->host + "]" : o->host;
  if (!o->port.empty()) own += ":" + o->port;
  return own == lowerASCII(req.header.Get("Host"));
}

void serveRunWebSocket(WebSocket& conn, const runFunc& runner) {
  client::ExecRequest req;
  base::Result<std::string> first = conn.Read(kWebSocketFirstMessagePause, kWebSocketFirstMessageWhole);
  // A failed or late read and malformed JSON take the same path: one error event, then the close.
  base::Error decodeErr = first ? base::json::Unmarshal(*first, req) : first.error();
  if (decodeErr) {
    sendError(conn, base::Sprintf("decode exec request: %v", decodeErr));
    conn.Close();
    return;
  }

  auto input = std::make_shared<vm::InputQueue>(kWebSocketInputQueue);
  auto [runCtx, cancel] = base::WithCancel(base::Context::Background());
  // The only reader of the connection from here on. A push waits while the
  // queue is full, at most until the run ends.
  std::thread reader([&conn, input, runCtx = runCtx, cancel = cancel] {
    for (;;) {
      base::Result<std::string> msg = conn.Read();
      client::ExecInput in;
      // Ends on a failed read, on a message that does not decode, or on a push refused because the
      // run is over.
      if (!msg || base::json::Unmarshal(*msg, in) || !input->Push(runCtx, std::move(in))) break;
    }
    // A client that leaves thus cancels its command; closing the queue marks the end of input.
    cancel();
    input->Close();
  });

  base::Error err = runner(runCtx, req, input, [&conn](const client::ExecEvent& ev) { return sendEvent(conn, ev); });
  if (err) sendError(conn, err.message());
  // The order matters: cancel frees a push waiting on a full queue, and Close ends a pending read,
  // so that join can return. The join comes before the return because the reader holds conn by
  // reference.
  cancel();
  conn.Close();
  reader.join();
}

void serveRunWebSocketRoute(ResponseWriter& w, Request& req, server& state) {
  if (req.method != "GET") {
    plainReply(w, 405, "Method Not Allowed");
    return;
  }
  if (!headerHasToken(req, "Connection", "upgrade") || !headerHasToken(req, "Upgrade", "websocket") ||
      base::TrimASCIISpace(req.header.Get("Sec-WebSocket-Key")).empty()) {
    plainReply(w, 400, "Bad Request");
    return;
  }
  if (base::TrimASCIISpace(req.header.Get("Sec-WebSocket-Version")) != "13") {
    // Tells the client which version to try again with.
    w.header().Set("Sec-WebSocket-Version", "13");
    plainReply(w, 400, "Bad Request");
    return;
  }
  if (!checkWebSocketOrigin(req)) {
    w.WriteHeader(403);
    return;
  }
  base::Result<std::unique_ptr<WebSocket>> conn = w.Upgrade(req, kWebSocketReadLimit);
  if (!conn) return;  // the connection is gone or never became a WebSocket
  // The runner holds its own reference, so the manager lives as long as the exchange.
  std::shared_ptr<vm::Manager> vms = state.vms;
  serveRunWebSocket(**conn, [vms](const base::Context& ctx, const client::ExecRequest& r,
                                  const vm::InputQueuePtr& in, const vm::ExecEventFunc& onEvent) {
    return vms->Stream(ctx, r, in, onEvent);
  });
}

}  // namespace qzvm
