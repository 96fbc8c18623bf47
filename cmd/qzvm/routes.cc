// The daemon's own routes: health, shutdown and the client watchdog, and the
// check of where a request comes from.
#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <thread>

#include "cmd/qzvm/api.h"
#include "cmd/qzvm/daemon.h"
#include "cmd/qzvm/imageroutes.h"
#include "cmd/qzvm/vmroutes.h"
#include "internal/settings/settings.h"

namespace qzvm {

// Independent of the locale; bytes outside A to Z, including those of UTF-8 text, pass unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Brackets are stripped from an IPv6 host: "[::1]:8080" gives "::1" and "8080". The port is ""
// when there is none, and it is not checked to be a number.
std::pair<std::string, std::string> splitHostPort(std::string_view hp) {
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string host(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    return {host, rest.starts_with(':') ? std::string(rest.substr(1)) : ""};
  }
  size_t colon = hp.rfind(':');
  // More than one colon without brackets is a bare IPv6 address, so "::1" is all host.
  if (colon == std::string_view::npos || hp.find(':') != colon) return {std::string(hp), ""};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

bool isLoopbackName(const std::string& host) {
  std::string h = lowerASCII(host);
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

std::optional<origin> parseOrigin(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  origin o;
  o.scheme = lowerASCII(text.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.host = lowerASCII(rest.substr(1, close - 1));
    for (char c : o.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
    rest.remove_prefix(close + 1);
  } else {
    size_t end = rest.find(':');
    o.host = lowerASCII(rest.substr(0, end));
    for (char c : o.host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return std::nullopt;
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (o.host.empty()) return std::nullopt;
  if (rest.starts_with(':')) {
    o.port = std::string(rest.substr(1));
    // At most five digits reach std::stoi below, which therefore cannot overflow.
    if (o.port.empty() || o.port.size() > 5) return std::nullopt;
    for (char c : o.port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (std::stoi(o.port) > 65535) return std::nullopt;
    rest = {};
  }
  // A path, query, fragment or user info is no part of an origin.
  if (!rest.empty()) return std::nullopt;
  return o;
}

namespace {

struct statusReply {
  std::string Status;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // Fields names the members for the JSON code, here and in the two structs below.
    v("status", s.Status, base::json::Always);
  }
};

struct watchingReply {
  std::string Status;
  double TimeoutSeconds = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("status", s.Status, base::json::Always);
    v("timeout_seconds", s.TimeoutSeconds, base::json::Always);
  }
};

struct watchdogRequest {
  double TimeoutSeconds = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("timeout_seconds", s.TimeoutSeconds, base::json::Omit);
  }
};

// The header may repeat the listen address in full, or name the loopback host in some form; in the
// second case the port is not compared.
bool hostAllowed(const std::string& host, const server& s) {
  if (lowerASCII(host) == lowerASCII(s.listenAddr)) return true;
  return isLoopbackName(splitHostPort(host).first);
}

bool originAllowed(const std::string& text, const server& s) {
  std::optional<origin> o = parseOrigin(text);
  if (!o || o->scheme != "http") return false;
  std::string port = o->port.empty() ? "80" : o->port;
  auto [lhost, lport] = splitHostPort(s.listenAddr);
  if (port != lport) return false;
  if (o->host == lowerASCII(lhost)) return true;
  return s.loopback && isLoopbackName(o->host);
}

}  // namespace

// Returns false after it has written the 403. A header that is absent is not held against the
// request, and Host is examined only when state.loopback is set.
bool checkRequestSource(ResponseWriter& w, const Request& req, const RouteOptions& route,
                        const server& state) {
  if (state.loopback && req.header.Has("Host")) {
    std::string host = req.header.Get("Host");
    if (!hostAllowed(host, state)) {
      writeError(w, 403, base::Errorf("host %q is not allowed", host));
      return false;
    }
  }
  // Routes with ownOriginRule skip this test but have already been through the Host test.
  if (!route.ownOriginRule && req.header.Has("Origin")) {
    std::string origin = req.header.Get("Origin");
    if (!originAllowed(origin, state)) {
      writeError(w, 403, base::Errorf("origin %q is not allowed", origin));
      return false;
    }
  }
  return true;
}

// The handlers keep a reference to watchdog, which therefore has to outlive mux; state is shared
// and kept alive by them. Registration goes on after an error, and the errors come back joined.
base::Error newMux(Mux& mux, const std::shared_ptr<server>& state, watchdogController& watchdog,
                   std::function<void()> shutdown) {
  std::vector<base::Error> errs;
  // This and handle refer to locals of newMux, so the registration functions they are passed to
  // must not keep them after returning.
  auto handleWith = [&](const std::string& method, const std::string& pattern, Handler h, RouteOptions o) {
    errs.push_back(mux.Handle(method, pattern, std::move(h), o));
  };
  auto handle = [&](const std::string& method, const std::string& pattern, Handler h) {
    handleWith(method, pattern, std::move(h), {});
  };
  mux.SetGuard([state](ResponseWriter& w, Request& req, const RouteOptions& route) {
    return checkRequestSource(w, req, route, *state);
  });

  const bool debugPprof = settings::DebugPprof();
  // Either setting turns the profiling routes on; debugPprof also gives the named profiles exact
  // routes.
  if (debugPprof || settings::Pprof()) errs.push_back(registerPprofHandlers(mux, state, debugPprof));

  handle("GET", "/healthz", [](ResponseWriter& w, Request&) { writeJSON(w, 200, statusReply{"ok"}); });

  handle("POST", "/shutdown", [&watchdog, shutdown](ResponseWriter& w, Request&) {
    writeJSON(w, 200, statusReply{"ok"});
    // The process ends as soon as the shutdown closes the listener: the
    // reply has to be out before that begins.
    w.AfterReply([&watchdog, shutdown] {
      // The pause and the shutdown run on a separate thread, so the connection that ran this
      // callback is not held by them. The watchdog is stopped before shutdown is called.
      std::thread([&watchdog, shutdown] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        watchdog.Stop();
        shutdown();
      }).detach();
    });
  });

  handle("POST", "/watchdog", [&watchdog](ResponseWriter& w, Request& req) {
    watchdogRequest body;
    if (base::Error err = decodeOptionalJSON(req, body)) {
      writeError(w, 400, err);
      return;
    }
    base::Duration timeout = std::chrono::seconds(30);
    // A missing, zero or negative value leaves the default of 30 seconds in force and is not an
    // error.
    if (body.TimeoutSeconds > 0) timeout = base::DurationFromSeconds(body.TimeoutSeconds);
    // Past what a duration holds is no time the watchdog can wait out.
    if (timeout.count() <= 0 || timeout == base::Duration::max()) {
      writeError(w, 400, base::Error::New("watchdog timeout must be positive"));
      return;
    }
    watchdog.Create(timeout);
    int64_t ns = timeout.count();
    // Whole seconds and the rest are converted separately, which keeps the fraction exact to a
    // double's precision: 1500000000 ns gives 1 + 0.5.
    double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    writeJSON(w, 200, watchingReply{"watching", secs});
  });

  handle("POST", "/watchdog/feed", [&watchdog](ResponseWriter& w, Request&) {
    // Feeding does not create a watchdog: when Feed returns false the client gets 409 and has to
    // post to /watchdog first.
    if (!watchdog.Feed()) {
      writeError(w, 409, base::Error::New("watchdog has not been created"));
      return;
    }
    writeJSON(w, 200, statusReply{"fed"});
  });

  registerImageRoutes(handle, state);
  // The VM routes get the form that takes options, so they can set ownOriginRule; the image routes
  // above get the defaults.
  registerVMRoutes(handleWith, state);

  return base::Join(errs);
}

}  // namespace qzvm
