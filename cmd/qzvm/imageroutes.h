// Image, kernel and CVMFS routes, with the capabilities and the virtio-fs
// counters, and the path helpers of the CVMFS routes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/qzvm/httpserver.h"

namespace qzvm {

struct server;

// Never failing: text in, text out.
std::string ensureAbsolutePath(std::string_view value);
std::string pathJoin(std::string_view base, std::string_view name);
std::string ensureCVMFSMirrorPath(std::string_view mirror);
std::string cvmfsTarget(std::string_view mirror, std::string_view repo, std::string_view path);

void registerImageRoutes(const std::function<void(const std::string&, const std::string&, Handler)>& handle,
                         const std::shared_ptr<server>& state);

}  // namespace qzvm
