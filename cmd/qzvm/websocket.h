// The WebSocket on /vm/run: one interactive command in a running instance,
// fed input, resizes and signals while it runs.
#pragma once

#include <functional>
#include <string>

#include "cmd/qzvm/httpserver.h"
#include "internal/vm/vm.h"

namespace qzvm {

struct server;

inline constexpr size_t kWebSocketReadLimit = 32 * 1024 * 1024;
inline constexpr size_t kWebSocketInputQueue = 16;
// A connection that never sends its command is not held for ever. The bound
// is on each pause, as for a request body, so that a large command read
// slowly is still answered rather than cut off.
inline constexpr base::Duration kWebSocketFirstMessagePause = std::chrono::seconds(10);
inline constexpr base::Duration kWebSocketFirstMessageWhole = std::chrono::seconds(60);

// Accepts a handshake without Origin, or whose Origin names a loopback host
// or the host of the request's Host header.
bool checkWebSocketOrigin(const Request& req);

using runFunc = std::function<base::Error(const base::Context&, const client::ExecRequest&,
                                          const vm::InputQueuePtr&, const vm::ExecEventFunc&)>;

// The whole exchange on one accepted connection, which is closed on return.
void serveRunWebSocket(WebSocket& conn, const runFunc& runner);

// Every method but POST on /vm/run: refuses what is not a version 13 opening
// handshake (405, 400) or comes from a foreign page (403), then serves it.
void serveRunWebSocketRoute(ResponseWriter& w, Request& req, server& state);

}  // namespace qzvm
