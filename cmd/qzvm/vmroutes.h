// The VM routes: hypervisor support, instance states, instance starts and
// stops, port forwards and command runs; and the WebSocket on /vm/run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/qzvm/httpserver.h"
#include "cmd/qzvm/mux.h"

namespace qzvm {

struct server;

void registerVMRoutes(
    const std::function<void(const std::string&, const std::string&, Handler, RouteOptions)>& handle,
    const std::shared_ptr<server>& state);

}  // namespace qzvm
