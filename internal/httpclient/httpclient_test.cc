// The parts of the client that need no network: status lines, proxy choice,
// header fields, request building and checks.
#include "internal/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include "internal/httpclient/transport.h"

namespace httpclient {
namespace {

// Feeds literal input to the helpers of transport.h, to Headers, NewRequest and Client::Do, and
// compares the results with expected values. The larger groups are tables walked by one loop,
// where the streamed line or URL tells which row failed. ASSERT stands where the following lines
// depend on the outcome, such as reading an error. The tests share no state, so their order does
// not matter.
TEST(StatusTest, LinesFromBothProtocolVersions) {
  struct Case {
    std::string_view line;
    int code;
    std::string_view status;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.0 200 OK", 200, "200 OK"},
      {"HTTP/1.1 503 Slow Down Please", 503, "503 Slow Down Please"},
      {"HTTP/1.1 204", 204, "204 No Content"},
      {"HTTP/2 404", 404, "404 Not Found"},
      {"HTTP/2 404 ", 404, "404 Not Found"},
      {"HTTP/2 301", 301, "301 Moved Permanently"},
      {"HTTP/3 200", 200, "200 OK"},
      {"HTTP/2 599", 599, "599"},
  };
  // A reason the server sent is kept, as in "Slow Down Please". Without one, as in "HTTP/2 301",
  // the standard phrase fills in, and 599, which has none, gives the bare "599".
  for (const Case& c : cases) {
    int code = 0;
    std::string reason;
    ASSERT_TRUE(parseStatusLine(c.line, &code, &reason)) << c.line;
    EXPECT_EQ(code, c.code) << c.line;
    EXPECT_EQ(statusText(code, reason), c.status) << c.line;
  }
  // The code must be exactly three digits after an HTTP version, so "20", "2000" and "abc" fail,
  // as does another protocol name.
  for (std::string_view bad : {"HTTP/1.1", "HTTP/1.1 20", "HTTP/1.1 2000 OK", "HTTP/1.1 abc",
                               "ICY 200 OK", ""}) {
    int code = 0;
    std::string reason;
    EXPECT_FALSE(parseStatusLine(bad, &code, &reason)) << bad;
  }
}

TEST(ProxyTest, ChoiceByScheme_NoProxyAndLoopback) {
  ProxySettings s;
  s.HTTPProxy = "proxy.example:3128";
  s.HTTPSProxy = "http://secure.example:8080";
  // Blanks around an entry are not part of it, and an IPv6 address may stand in brackets. fd00::/8
  // covers fd12::5 because the first eight bits match.
  s.NoProxy = " internal.example, .sub.example ,*.star.example,10.0.0.0/8, 192.168.1.7,"
              "ported.example:8443,[2001:db8::1],fd00::/8";
  const std::string plain = "http://proxy.example:3128";
  const std::string secure = "http://secure.example:8080";
  struct Case {
    std::string_view url;
    std::string want;
  } cases[] = {
      {"http://mirror.example/x", plain},
      {"https://mirror.example/x", secure},
      {"HTTP://Mirror.Example/x", plain},
      // Loopback is never proxied, whatever the lists say.
      {"http://127.0.0.1:8080/", ""},
      {"http://127.5.6.7/", ""},
      {"http://localhost:9/", ""},
      {"http://LOCALHOST/", ""},
      {"http://[::1]:80/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://128.0.0.1/", plain},
      {"http://localhost.example/", plain},
      // A plain name covers itself and its subdomains.
      {"http://internal.example/", ""},
      {"http://a.b.internal.example/", ""},
      {"http://notinternal.example/", plain},
      // A leading dot or "*." covers subdomains only.
      {"http://sub.example/", plain},
      {"http://x.sub.example/", ""},
      {"http://star.example/", plain},
      {"http://y.star.example/", ""},
      // Addresses and ranges.
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", plain},
      {"http://192.168.1.7/", ""},
      {"http://192.168.1.8/", plain},
      {"http://[2001:db8::1]/", ""},
      {"http://[2001:db8::2]/", plain},
      {"http://[fd12::5]/", ""},
      // A port in the list narrows the entry to that port.
      {"https://ported.example:8443/", ""},
      {"https://ported.example/", secure},
  };
  for (const Case& c : cases) EXPECT_EQ(proxyFor(s, c.url), c.want) << c.url;

  s.NoProxy = "*";
  EXPECT_EQ(proxyFor(s, "http://mirror.example/"), "");
  s.NoProxy = "";
  // An https URL without an HTTPS proxy goes direct; it does not fall back to HTTPProxy, which
  // still serves the http URL.
  s.HTTPSProxy = "";
  EXPECT_EQ(proxyFor(s, "https://mirror.example/"), "");
  EXPECT_EQ(proxyFor(s, "http://mirror.example/"), plain);
}

TEST(HeadersTest, CaseInsensitiveAndMultiValued) {
  Headers h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  h.Add("X-One", "1");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.Has("x-one"));
  EXPECT_EQ(h.Get("missing"), "");
  // Set drops both earlier values and takes the spelling it is given, which is why the field left
  // after Del is named "ACCEPT".
  h.Set("ACCEPT", "c");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"c"}));
  h.Del("x-ONE");
  EXPECT_FALSE(h.Has("X-One"));
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Fields()[0].Name, "ACCEPT");
}

TEST(ContentLengthTest, FromHeaders) {
  auto with = [](std::initializer_list<std::pair<const char*, const char*>> fields) {
    Headers h;
    for (auto [n, v] : fields) h.Add(n, v);
    return h;
  };
  EXPECT_EQ(contentLength(200, with({{"Content-Length", "42"}})), 42);
  EXPECT_EQ(contentLength(200, with({{"content-length", " 7 "}})), 7);
  EXPECT_EQ(contentLength(200, with({})), -1);
  // Equal repeats count as one length, but 5 against 6 leaves it unknown.
  EXPECT_EQ(contentLength(200, with({{"Content-Length", "5"}, {"Content-Length", "5"}})), 5);
  EXPECT_EQ(contentLength(200, with({{"Content-Length", "5"}, {"Content-Length", "6"}})), -1);
  EXPECT_EQ(contentLength(200, with({{"Content-Length", "-1"}})), -1);
  EXPECT_EQ(contentLength(200, with({{"Content-Length", "12x"}})), -1);
  // Chunked coding marks its own end, so the Content-Length beside it is ignored.
  EXPECT_EQ(contentLength(200, with({{"Transfer-Encoding", "chunked"}, {"Content-Length", "9"}})),
            -1);
  // 204 and 304 responses carry no body, so the length is 0 even where the field says 100.
  EXPECT_EQ(contentLength(204, with({})), 0);
  EXPECT_EQ(contentLength(304, with({{"Content-Length", "100"}})), 0);
}

TEST(RequestTest, BuildAndCheck) {
  EXPECT_TRUE(NewRequest(base::Context(), "GET", "https://mirror.example/a?b=c"));
  base::Result<Request> bad_method = NewRequest(base::Context(), "GE T", "http://x/");
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().message(), "invalid method \"GE T\"");
  base::Result<Request> relative = NewRequest(base::Context(), "GET", "/just/a/path");
  ASSERT_FALSE(relative);
  // Just the prefix is compared, as the rest is the URL parser's wording.
  EXPECT_TRUE(relative.error().message().starts_with("parse \"/just/a/path\": "))
      << relative.error().message();

  // Checks of Do that need no server: they fail before anything is sent.
  Client client{Options{}};
  struct Case {
    std::string method;
    std::string url;
    std::pair<std::string, std::string> header;
    std::string want;
  } cases[] = {
      {"GET", "ftp://mirror.example/x", {}, "Get \"ftp://mirror.example/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "http:/x", {}, "Get \"http:/x\": no host in request URL"},
      {"POST", "http://h/", {"X-Bad", "a\r\nInjected: 1"}, "Post \"http://h/\": invalid header field value for \"X-Bad\""},
      {"GET", "http://h/", {"Bad Name", "v"}, "Get \"http://h/\": invalid header field name \"Bad Name\""},
  };
  // The requests are filled in by hand, without NewRequest, so Do has to make these checks itself.
  // Its errors write "GET" as "Get" and name a bad field without quoting its value.
  for (const Case& c : cases) {
    Request req;
    req.Method = c.method;
    req.URL = c.url;
    if (!c.header.first.empty()) req.Header.Add(c.header.first, c.header.second);
    base::Result<Response> r = client.Do(req);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace httpclient
