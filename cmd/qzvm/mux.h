// Method-and-path routing: whole-path patterns whose "{name}" segments take
// exactly one path segment (escapes decoded), subtree patterns ending in "/",
// HEAD answered by GET routes, 404 and 405 replies, and 301 redirects to the
// canonical form of a path.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cmd/qzvm/httpserver.h"
#include "internal/base/error.h"

namespace qzvm {

struct RouteOptions {
  // The route applies its own rule to the Origin header.
  bool ownOriginRule = false;
};

class Mux {
 public:
  // Runs before the route (or the 404/405 reply); false when it has replied.
  using Guard = std::function<bool(ResponseWriter&, Request&, const RouteOptions&)>;

  // method "" takes every method. A pattern registered twice is refused.
  base::Error Handle(const std::string& method, const std::string& pattern, Handler handler,
                     RouteOptions options = {});
  void SetGuard(Guard guard) { guard_ = std::move(guard); }

  // guarded: the guard runs first; a server that ran Check on the head
  // already passes false.
  void Serve(ResponseWriter& w, Request& req, bool guarded = true) const;
  // The guard on the route the request's head names; a request with a body
  // that no route takes is answered here.
  bool Check(ResponseWriter& w, Request& req) const;
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& req) { Serve(w, req, false); };
  }
  HeadCheck AsHeadCheck() const {
    return [this](ResponseWriter& w, Request& req) { return Check(w, req); };
  }

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segs;  // "{name}" for a wildcard
    bool subtree = false;
    Handler handler;
    RouteOptions options;
  };
  // The route that takes the request; allowed and pathKnown when asked.
  const Route* match(const Request& req, std::set<std::string>* allowed, bool* pathKnown) const;
  bool pathMatches(const Route& r, const std::vector<std::string>& segs,
                   std::vector<std::pair<std::string, std::string>>* values) const;

  std::vector<Route> routes_;
  Guard guard_;
};

// Repeated slashes folded and "." and ".." segments resolved, on the path as
// sent; a trailing slash is kept.
std::string cleanRequestPath(const std::string& rawPath);
std::string pathUnescape(std::string_view s);

}  // namespace qzvm
