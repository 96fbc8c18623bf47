/*
 * Routes a request by testing its raw path, split at slashes, against the list of registered
 * patterns and keeping the most specific route whose method fits. Handle fills that list; Check,
 * run on the head, and Serve, run on the full request, pick from it through the same match, so the
 * guard gets the same route options either way. Serve then tries a canonical redirect, the
 * handler, a 405, a redirect to a subtree root and a 404, in that order. Nothing here locks the
 * list or the guard, so both have to be in place before requests are served from several threads.
 */
#include "cmd/qzvm/mux.h"

#include <algorithm>
#include <set>

#include "internal/base/format.h"

namespace qzvm {

namespace {

// Empty segments survive: "/vm" gives {"vm"}, "/debug/pprof/" gives {"debug", "pprof", ""} and "/"
// gives {""}. The result holds at least one segment, which Handle relies on when it pops the last
// one.
std::vector<std::string> splitPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> segs;
  for (;;) {
    size_t slash = path.find('/');
    segs.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// "{}" is too short to carry a name and counts as a literal.
bool isWildcard(const std::string& seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

int literalCount(const std::vector<std::string>& segs) {
  return static_cast<int>(std::count_if(segs.begin(), segs.end(), [](const auto& s) { return !isWildcard(s); }));
}

void writeText(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");  // a client that went away reads nothing more
}

}  // namespace

std::string pathUnescape(std::string_view s) { return unescape(s, false); }

// Segments are decoded just to recognise dots and are kept as sent, so "a%2Fb" stays one segment
// and does not turn into two.
std::string cleanRequestPath(const std::string& rawPath) {
  std::vector<std::string> kept;
  for (const std::string& seg : splitPath(rawPath)) {
    std::string plain = pathUnescape(seg);
    if (seg.empty() || plain == ".") continue;
    if (plain == "..") {
      // At the root there is nothing to climb out of: "/../vm" becomes "/vm".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (const auto& seg : kept) out += "/" + seg;
  if (out.empty()) return "/";
  if (rawPath.ends_with('/')) out += "/";
  return out;
}

base::Error Mux::Handle(const std::string& method, const std::string& pattern, Handler handler,
                        RouteOptions options) {
  // Patterns are compared as text, so two that differ in a wildcard's name are both accepted;
  // match then prefers the one registered first.
  for (const Route& r : routes_) {
    if (r.method == method && r.pattern == pattern) {
      return base::Errorf("pattern %q of method %q is already registered", pattern, method);
    }
  }
  Route r;
  r.method = method;
  r.pattern = pattern;
  r.segs = splitPath(pattern);
  r.subtree = pattern.ends_with('/');
  // The final slash left an empty last segment; without it segs is just the prefix that
  // pathMatches compares.
  if (r.subtree) r.segs.pop_back();
  r.handler = std::move(handler);
  r.options = options;
  routes_.push_back(std::move(r));
  return base::Error();
}

bool Mux::pathMatches(const Route& r, const std::vector<std::string>& segs,
                      std::vector<std::pair<std::string, std::string>>* values) const {
  // A subtree needs one segment past its prefix, even an empty one: for {"debug", "pprof"},
  // "/debug/pprof/" has three and passes, while "/debug/pprof" has two and fails.
  if (r.subtree ? segs.size() <= r.segs.size() : segs.size() != r.segs.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (size_t i = 0; i < r.segs.size(); ++i) {
    std::string plain = pathUnescape(segs[i]);
    if (isWildcard(r.segs[i])) {
      if (plain.empty()) return false;
      found.emplace_back(r.segs[i].substr(1, r.segs[i].size() - 2), std::move(plain));
    } else if (r.segs[i] != plain) {
      return false;
    }
  }
  // Values are handed over after a full match, so a failed try leaves the caller's list alone.
  if (values) *values = std::move(found);
  return true;
}

const Mux::Route* Mux::match(const Request& req, std::set<std::string>* allowed, bool* pathKnown) const {
  std::vector<std::string> segs = splitPath(req.rawPath);
  const Route* best = nullptr;
  // An exact pattern beats a subtree, then more segments win, then more literals, then a named
  // method over "". A full tie is not better, so the earlier route stays.
  auto better = [](const Route& a, const Route* b) {
    if (!b) return true;
    if (a.subtree != b->subtree) return !a.subtree;
    if (a.segs.size() != b->segs.size()) return a.segs.size() > b->segs.size();
    int la = literalCount(a.segs), lb = literalCount(b->segs);
    if (la != lb) return la > lb;
    return !a.method.empty() && b->method.empty();
  };
  for (const Route& r : routes_) {
    if (!pathMatches(r, segs, nullptr)) continue;
    // Set before the method is looked at: this is what separates a 405 from a 404.
    if (pathKnown) *pathKnown = true;
    bool methodOK = r.method.empty() || r.method == req.method ||
                    (req.method == "HEAD" && r.method == "GET");
    if (methodOK && better(r, best)) best = &r;
    if (allowed && !r.method.empty()) {
      allowed->insert(r.method);
      if (r.method == "GET") allowed->insert("HEAD");
    }
  }
  return best;
}

bool Mux::Check(ResponseWriter& w, Request& req) const {
  const Route* best = match(req, nullptr, nullptr);
  if (guard_ && !guard_(w, req, best ? best->options : RouteOptions{})) return false;
  // A body no route would read is never read: the reply (404, 405 or a
  // redirect) goes out on the head.
  bool body = req.chunked || req.contentLength.value_or(0) > 0;
  if (body && (!best || cleanRequestPath(req.rawPath) != req.rawPath)) {
    // The guard has already passed this request, so Serve must not run it again.
    Serve(w, req, false);
    return false;
  }
  return true;
}

void Mux::Serve(ResponseWriter& w, Request& req, bool guarded) const {
  std::vector<std::string> segs = splitPath(req.rawPath);
  std::set<std::string> allowed;
  bool pathKnown = false;
  const Route* best = match(req, &allowed, &pathKnown);
  // The match comes first because the guard needs the route's options; a request without a route
  // gets the defaults.
  if (guarded && guard_ && !guard_(w, req, best ? best->options : RouteOptions{})) return;

  std::string clean = cleanRequestPath(req.rawPath);
  // This comes before the handler because a route can match an unclean path too: "//vm" could
  // otherwise reach a subtree with an odd name.
  if (clean != req.rawPath) {
    std::string location = clean + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    w.header().Set("Location", location);
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    (void)w.Write("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");  // nothing to do if the client left
    return;
  }
  if (best) {
    // match kept no wildcard values, so the winner is matched once more to fill them in.
    pathMatches(*best, segs, &req.pathValues);
    best->handler(w, req);
    return;
  }
  if (pathKnown) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.header().Set("Allow", allow);
    writeText(w, 405, "Method Not Allowed");
    return;
  }
  // A subtree's root named without its slash goes to the subtree.
  std::vector<std::string> withSlash = segs;
  // The added empty segment is what a trailing slash would have produced, so "/debug/pprof" now
  // fits the subtree.
  withSlash.push_back("");
  for (const Route& r : routes_) {
    if (r.subtree && pathMatches(r, withSlash, nullptr)) {
      std::string location = req.rawPath + "/" + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
      w.header().Set("Location", location);
      w.WriteHeader(301);
      return;
    }
  }
  writeText(w, 404, "404 page not found");
}

}  // namespace qzvm
