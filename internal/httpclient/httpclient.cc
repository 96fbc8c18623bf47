/*
 * Turns a request into a response by sending it hop by hop until an answer is no longer a redirect
 * to follow. Client::Do checks the request, then loops: it picks a proxy for the current URL,
 * hands one exchange to the transport's roundTrip, and either returns the answer or works out the
 * next URL, method, body and header. The loop's state is local to the call, so calls on one Client
 * share just its options and its transport. The free functions below the anonymous namespace hold
 * the rules for status lines, body lengths and proxy choice; the transport also uses
 * parseStatusLine while headers arrive.
 */
#include "internal/httpclient/httpclient.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/httpclient/transport.h"
#include "internal/settings/settings.h"

namespace httpclient {
namespace {

// Folds ASCII letters only and ignores the locale, so bytes from 0x80 up pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating zero of its string, so a NUL byte passes the test above
    // and has to be refused here.
    if (!ok || c == '\0') return false;
  }
  return true;
}

// Control characters in a value would let it end the header line early.
bool isFieldValue(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters;
    // the cast keeps them allowed.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// "Get", as the failures of a GET begin.
std::string opName(std::string_view method) {
  // Matches Do, which sends an empty method as GET. Do calls this before the method is validated,
  // so any other text may arrive here; "DELETE" gives "Delete".
  if (method.empty()) return "Get";
  std::string op = lowered(method);
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

bool isHTTPScheme(const boost::urls::url_view& u) {
  return u.scheme_id() == boost::urls::scheme::http || u.scheme_id() == boost::urls::scheme::https;
}

uint16_t effectivePort(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  return u.scheme_id() == boost::urls::scheme::https ? 443 : 80;
}

// The host as compared: lower case, IPv6 without its brackets.
std::string hostOf(const boost::urls::url_view& u) {
  std::string h = lowered(u.encoded_host_address());
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

bool sameOrigin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  return a.scheme_id() == b.scheme_id() && hostOf(a) == hostOf(b) &&
         effectivePort(a) == effectivePort(b);
}

// An IP address as 16 bytes, IPv4 in its IPv6-mapped form.
std::optional<std::array<uint8_t, 16>> parseIP(std::string_view s) {
  std::array<uint8_t, 16> out{};
  if (auto v4 = boost::urls::parse_ipv4_address(s)) {
    out[10] = out[11] = 0xff;
    auto b = v4->to_bytes();
    std::memcpy(out.data() + 12, b.data(), 4);
    return out;
  }
  if (auto v6 = boost::urls::parse_ipv6_address(s)) {
    auto b = v6->to_bytes();
    std::memcpy(out.data(), b.data(), 16);
    return out;
  }
  return std::nullopt;
}

bool isV4(const std::array<uint8_t, 16>& ip) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = parseIP(host);
  if (!ip) return false;
  if (isV4(*ip)) return (*ip)[12] == 127;
  static constexpr std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *ip == one;
}

bool inCIDR(const std::array<uint8_t, 16>& ip, std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net) return false;
  std::string_view bits_text = cidr.substr(slash + 1);
  int bits = 0;
  // At most three digits, so the sum below cannot overflow; the range itself is checked once the
  // address family is known.
  if (bits_text.empty() || bits_text.size() > 3) return false;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (isV4(*net)) {
    if (bits > 32 || !isV4(ip)) return false;
    // The IPv4 bits sit behind the 96-bit mapped prefix, so the length is counted from the front
    // of the 16 bytes.
    bits += 96;
  } else if (bits > 128) {
    return false;
  }
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[static_cast<size_t>(i)] & mask) != ((*net)[static_cast<size_t>(i)] & mask)) {
      return false;
    }
  }
  return true;
}

// One NO_PROXY entry against a request's host and port.
bool noProxyMatches(std::string_view entry, std::string_view host, uint16_t port) {
  // Empty when the host is a name. Names are never looked up, so an address or range entry matches
  // only a URL that spells out an address.
  auto ip = parseIP(host);
  if (entry.find('/') != std::string_view::npos) return ip && inCIDR(*ip, entry);
  std::string_view ehost = entry;
  std::string_view eport;
  if (!ehost.empty() && ehost.front() == '[') {
    size_t close = ehost.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < ehost.size() && ehost[close + 1] == ':') eport = ehost.substr(close + 2);
    ehost = ehost.substr(1, close - 1);
  } else if (size_t colon = ehost.rfind(':');
             colon != std::string_view::npos && ehost.find(':') == colon) {
    eport = ehost.substr(colon + 1);
    ehost = ehost.substr(0, colon);
  }
  if (!eport.empty() && eport != std::to_string(port)) return false;
  if (ehost.empty()) return false;
  if (auto eip = parseIP(ehost)) return ip && *ip == *eip;
  // Leaves the dot in place: "*.example.com" becomes ".example.com", which "a.example.com" ends
  // with and "example.com" does not.
  if (ehost.starts_with("*.")) ehost.remove_prefix(1);
  if (ehost.front() == '.') return host.ends_with(ehost);
  // If the names differ and the suffix matches, host is the longer one, so the index cannot wrap
  // below zero. The dot test keeps "notexample.com" from matching "example.com", while
  // "a.example.com" has its dot at index 13 - 11 - 1 = 1.
  return host == ehost || (host.ends_with(ehost) && host[host.size() - ehost.size() - 1] == '.');
}

// Request's fields are public and can be set without NewRequest, so everything is checked again
// before the first hop, including the header fields NewRequest never sees. An empty method passes
// because Do replaces it.
base::Error validate(const Request& req, std::string_view op) {
  if (!isToken(req.Method) && !req.Method.empty()) {
    return base::Errorf("%s %q: invalid method %q", op, req.URL, req.Method);
  }
  auto u = boost::urls::parse_uri(req.URL);
  if (!u) return base::Errorf("%s %q: parse URL: %s", op, req.URL, u.error().message());
  if (!isHTTPScheme(*u)) {
    return base::Errorf("%s %q: unsupported protocol scheme %q", op, req.URL, std::string_view(u->scheme()));
  }
  if (!u->has_authority() || u->encoded_host().empty()) {
    return base::Errorf("%s %q: no host in request URL", op, req.URL);
  }
  for (const auto& f : req.Header.Fields()) {
    if (!isToken(f.Name)) return base::Errorf("%s %q: invalid header field name %q", op, req.URL, f.Name);
    if (!isFieldValue(f.Value)) {
      return base::Errorf("%s %q: invalid header field value for %q", op, req.URL, f.Name);
    }
  }
  return {};
}

// Other 3xx codes, such as 304, go back to the caller as ordinary responses even when they carry a
// Location.
bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Reads a little of a redirect's body so that its connection can be reused;
// a longer body is cut off with the connection.
void drain(BodyReader& body) {
  std::vector<uint8_t> scratch(16 * 1024);
  // The limit is tested before each read of up to 16 KiB, so the total can go somewhat past 64
  // KiB. A failed read just ends the loop, because the redirect can be followed without its body.
  for (size_t total = 0; total < 64 * 1024;) {
    base::Result<size_t> n = body.Read(scratch);
    if (!n || *n == 0) break;
    total += *n;
  }
  body.Close();
}

}  // namespace

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

// The field moves to the end of the order. The arguments must not view strings held by this
// object, since Del may free them before Add copies them.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.Name, name); });
}

// A field with an empty value looks the same as a missing one; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.Name, name)) return f.Value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (equalFold(f.Name, name)) out.push_back(f.Value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.Name, name)) return true;
  }
  return false;
}

base::Result<Request> NewRequest(const base::Context& ctx, std::string_view method,
                                 std::string_view url, std::optional<std::vector<uint8_t>> body) {
  if (!isToken(method)) return base::Errorf("invalid method %q", method);
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Errorf("parse %q: %s", url, u.error().message());
  Request req;
  req.Method = std::string(method);
  req.URL = std::string(url);
  req.Body = std::move(body);
  req.Ctx = ctx;
  return req;
}

// "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 200" gives 200 and an empty reason.
// The outputs are written only on success, so a malformed line leaves the caller's values alone.
bool parseStatusLine(std::string_view line, int* code, std::string* reason) {
  if (!line.starts_with("HTTP/")) return false;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3) return false;
  int c = 0;
  for (int i = 0; i < 3; i++) {
    if (rest[static_cast<size_t>(i)] < '0' || rest[static_cast<size_t>(i)] > '9') return false;
    c = c * 10 + (rest[static_cast<size_t>(i)] - '0');
  }
  rest.remove_prefix(3);
  // Refuses a code that runs on past three digits, such as "2000", instead of reading it as 200.
  if (!rest.empty() && rest.front() != ' ') return false;
  *code = c;
  *reason = std::string(base::TrimBlanks(rest));
  return true;
}

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// The server's own phrase wins over the standard one. 404 without a reason gives "404 Not Found";
// a code missing from the table, such as 599, gives just "599".
std::string statusText(int code, std::string_view reason) {
  std::string text = std::to_string(code);
  if (reason.empty()) reason = reasonPhrase(code);
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

// Do asks again for each hop, so a redirect from http to https can change the proxy. An empty
// result means a direct connection, and a URL that cannot be parsed gives that too.
std::string proxyFor(const ProxySettings& settings, std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !isHTTPScheme(*u)) return "";
  std::string proxy = u->scheme_id() == boost::urls::scheme::https ? settings.HTTPSProxy
                                                                   : settings.HTTPProxy;
  if (proxy.empty()) return "";
  std::string host = hostOf(*u);
  if (isLoopback(host)) return "";
  uint16_t port = effectivePort(*u);
  std::string_view list = settings.NoProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lowered(base::TrimBlanks(list.substr(0, comma)));
    // Without a further comma the list becomes empty and ends the loop; empty entries, as in
    // "a,,b", are skipped below.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return "";
    if (!entry.empty() && noProxyMatches(entry, host, port)) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// Works from the status and header alone, without the method, so a HEAD response reports the
// length its header names although no body follows.
int64_t contentLength(int code, const Headers& header) {
  if (code / 100 == 1 || code == 204 || code == 304) return 0;
  // A transfer coding decides where the body ends, so a Content-Length beside it is not used.
  if (header.Has("Transfer-Encoding")) return -1;
  int64_t length = -1;
  for (const std::string& v : header.Values("Content-Length")) {
    std::string_view t = base::TrimBlanks(v);
    // Eighteen digits stay below 10^18, which fits int64_t, so the sum cannot overflow. Longer
    // values are reported as unknown.
    if (t.empty() || t.size() > 18) return -1;
    int64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    // Repeated fields are accepted when they agree: 5 and 5 give 5, while 5 and 6 give -1.
    if (length >= 0 && n != length) return -1;
    length = n;
  }
  return length;
}

ProxySettings ProxyFromEnvironment() {
  ProxySettings s;
  settings::ProxyVariables v = settings::Proxy();
  s.HTTPProxy = std::move(v.HTTP);
  s.HTTPSProxy = std::move(v.HTTPS);
  s.NoProxy = std::move(v.No);
  return s;
}

Options DefaultOptions() {
  Options o;
  o.Proxy = ProxyFromEnvironment();
  return o;
}

Client::Client(Options options)
    : options_(std::move(options)), transport_(newTransport(options_)) {}

// Defined here because the header only forward-declares transport, and unique_ptr needs the
// complete type to delete it.
Client::~Client() = default;

base::Result<Response> Client::Do(const Request& req) const {
  // Taken once from the caller's method, so errors after a POST has turned into a GET still begin
  // with "Post".
  const std::string op = opName(req.Method);
  if (base::Error err = validate(req, op)) return err;

  std::string method = req.Method.empty() ? "GET" : req.Method;
  // Borrowed from req rather than copied; null means no body, while a present but empty body gives
  // a non-null pointer.
  const std::vector<uint8_t>* body = req.Body ? &*req.Body : nullptr;
  // A copy, so that dropping Authorization on a redirect leaves the caller's request as it was.
  Headers header = req.Header;
  // Dereferenced without a check because validate has already parsed the same string.
  boost::urls::url cur = *boost::urls::parse_uri(req.URL);
  cur.remove_fragment();
  for (int redirects = 0;; redirects++) {
    const std::string url(cur.buffer());
    // Tested before every hop, so a context that ended during a redirect starts no further
    // exchange.
    if (base::Error err = req.Ctx.Err()) return base::Errorf("%s %q: %w", op, url, err);
    hop h;
    h.method = method;
    h.url = url;
    h.header = &header;
    h.body = body;
    h.proxy = proxyFor(options_.Proxy, url);
    h.ctx = req.Ctx;
    base::Result<hopResponse> r = transport_->roundTrip(h);
    if (!r) return base::Errorf("%s %q: %w", op, url, r.error());

    const std::string location = r->header.Get("Location");
    if (!isRedirect(r->statusCode) || location.empty()) {
      Response resp;
      resp.StatusCode = r->statusCode;
      resp.Status = statusText(r->statusCode, r->reason);
      // Has to read the header before the next statement moves it away.
      resp.ContentLength = contentLength(r->statusCode, r->header);
      resp.Header = std::move(r->header);
      resp.URL = url;
      resp.Body = std::move(r->body);
      return resp;
    }
    drain(*r->body);
    // With a limit of 10, ten redirects are followed and the eleventh redirect response fails,
    // after 11 requests in all. A limit of 0 fails on the first.
    if (redirects >= options_.MaxRedirects) {
      return base::Errorf("%s %q: stopped after %d redirects", op, url, options_.MaxRedirects);
    }
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url next;
    if (!ref || !boost::urls::resolve(cur, *ref, next)) {
      return base::Errorf("%s %q: failed to parse Location header %q", op, url, location);
    }
    next.remove_fragment();
    if (!isHTTPScheme(next)) {
      return base::Errorf("%s %q: unsupported protocol scheme %q", op, std::string_view(next.buffer()),
                          std::string_view(next.scheme()));
    }
    // The registry's bearer token must not reach a blob host; once dropped
    // it stays dropped, even on a way back.
    if (!sameOrigin(cur, next)) header.Del("Authorization");
    int code = r->statusCode;
    // 307 and 308 repeat the method and body unchanged. For the other three, a PUT or POST goes on
    // as a GET without a body, while HEAD stays HEAD so that no body is fetched.
    if ((code == 301 || code == 302 || code == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body = nullptr;
    }
    cur = std::move(next);
  }
}

base::Result<Response> Client::Get(const base::Context& ctx, std::string_view url) const {
  base::Result<Request> req = NewRequest(ctx, "GET", url);
  if (!req) return req.error();
  return Do(*req);
}

std::shared_ptr<Client> NewClient(Options options) {
  return std::make_shared<Client>(std::move(options));
}

// The static is initialised once even when several threads call first. The proxy variables are
// read at that moment, so later changes to the environment do not reach this client.
std::shared_ptr<Client> DefaultClient() {
  // Never destroyed: requests may still run on other threads at exit.
  static const auto* client = new std::shared_ptr<Client>(NewClient(DefaultOptions()));
  return *client;
}

}  // namespace httpclient
