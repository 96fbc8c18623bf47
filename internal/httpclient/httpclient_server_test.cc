// The client against a real server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/testserver.h"
#include "internal/settings/test_env.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace httpclient {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::readAll;
using testing::Reply;
using testing::Server;
using testing::ServerRequest;

// Wine's WinHTTP ends a chunked body cut short as if it were complete.
bool underWine() {
#ifdef _WIN32
  // Wine's ntdll exports wine_get_version and the Windows one does not, so a null address means
  // real Windows.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Tests that do not care about stalls take the 60s default, long enough not to interfere; the
// stall and cancel tests pass their own value.
std::shared_ptr<Client> plainClient(base::Duration stall = 60s) {
  Options o;
  o.StallTimeout = stall;
  return NewClient(o);
}

TEST(ServerTest, StatusHeadersAndBody) {
  Server server([](const ServerRequest& req, Conn& c) {
    // The two header names differ only in case. The check at the end of the loop expects one
    // lookup to return both values in the order sent.
    if (req.Target == "/ok") return c.Write(Reply("200 OK", "hello", {"X-Multi: a", "x-multi: b"}));
    if (req.Target == "/missing") return c.Write(Reply("404 Not Found", "no such object"));
    if (req.Target == "/custom") return c.Write(Reply("503 Slow Down", ""));
    // The reason phrase is empty on the wire, yet the case table expects \"500 Internal Server
    // Error\": the client fills in the standard text. A phrase that is present, such as \"Slow
    // Down\", must be kept.
    if (req.Target == "/bare") return c.Write("HTTP/1.1 500 \r\nContent-Length: 0\r\n\r\n");
    // A 204 reply has no body and carries no Content-Length, and the expected length is 0 rather
    // than the -1 of an unknown length.
    if (req.Target == "/empty") return c.Write("HTTP/1.1 204 No Content\r\n\r\n");
    if (req.Target == "/head") {
      // A reply to HEAD announces a length but sends no body. The client must report 1234 and
      // still finish reading at once with an empty string.
      return c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
    }
    return c.Write(Reply("400 Bad Request", ""));
  });
  struct Case {
    std::string method;
    std::string path;
    int code;
    std::string status;
    int64_t length;
    std::string body;
  } cases[] = {
      {"GET", "/ok", 200, "200 OK", 5, "hello"},
      {"GET", "/missing", 404, "404 Not Found", 14, "no such object"},
      {"GET", "/custom", 503, "503 Slow Down", 0, ""},
      {"GET", "/bare", 500, "500 Internal Server Error", 0, ""},
      {"GET", "/empty", 204, "204 No Content", 0, ""},
      {"HEAD", "/head", 200, "200 OK", 1234, ""},
  };
  auto client = plainClient();
  for (const Case& c : cases) {
    base::Result<Request> req = NewRequest(base::Context(), c.method, server.URL(c.path));
    ASSERT_TRUE(req);
    base::Result<Response> r = client->Do(*req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->StatusCode, c.code) << c.path;
    EXPECT_EQ(r->Status, c.status) << c.path;
    EXPECT_EQ(r->ContentLength, c.length) << c.path;
    EXPECT_EQ(r->URL, server.URL(c.path));
    // Reading to the end matters even where the body is empty, since it lets the connection be
    // used again for the next case.
    base::Result<std::string> body = readAll(*r->Body);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, c.body) << c.path;
    if (c.path == "/ok") {
      EXPECT_EQ(r->Header.Values("X-MULTI"), (std::vector<std::string>{"a", "b"}));
    }
  }
  // The bodies were read to their ends, so one connection served them all.
  EXPECT_EQ(server.Requests(), 6);
}

TEST(ServerTest, SendsHeadersInOrderAndBody) {
  // The handler runs on another thread while the test waits in Do, so the copied request is
  // guarded by this mutex on both sides.
  std::mutex mu;
  ServerRequest seen;
  Server server([&](const ServerRequest& req, Conn& c) {
    std::lock_guard lock(mu);
    seen = req;
    return c.Write(Reply("200 OK", "done"));
  });
  base::Result<Request> req =
      NewRequest(base::Context(), "PUT", server.URL("/upload"),
                 std::vector<uint8_t>{'p', 'a', 'y', 'l', 'o', 'a', 'd'});
  ASSERT_TRUE(req);
  // The same name is added twice on purpose: both values must arrive, in this order, and not just
  // the last one.
  req->Header.Add("Accept", "application/vnd.one+json");
  req->Header.Add("Accept", "application/vnd.two+json");
  req->Header.Add("X-Empty", "");
  base::Result<Response> r = plainClient()->Do(*req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*readAll(*r->Body), "done");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.Method, "PUT");
  EXPECT_EQ(seen.Target, "/upload");
  EXPECT_EQ(seen.Body, "payload");
  EXPECT_EQ(seen.Header.Values("accept"),
            (std::vector<std::string>{"application/vnd.one+json", "application/vnd.two+json"}));
  // Has tells a header sent with an empty value from one that was dropped; Get alone could not
  // show the difference.
  EXPECT_TRUE(seen.Header.Has("X-Empty"));
  EXPECT_EQ(seen.Header.Get("X-Empty"), "");
  // The client must not ask for compression by itself, or the bytes of a body could differ from
  // what the server stores.
  EXPECT_FALSE(seen.Header.Has("Accept-Encoding"));
}

TEST(ServerTest, ChunkedBodyWithoutLength) {
  Server server([](const ServerRequest&, Conn& c) {
    if (!c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
    for (std::string_view part : {"first ", "second ", "third"}) {
      // Each chunk is its size in hex, a line break, the data and another line break: \"first \"
      // has six bytes and goes out as 6, then the text. The short pause lets the chunks arrive
      // apart.
      if (!c.Write(base::Sprintf("%x\r\n%s\r\n", part.size(), part))) return false;
      c.Sleep(5ms);
    }
    // The chunk of size zero marks the proper end of the body; the test of truncated bodies leaves
    // it out.
    return c.Write("0\r\n\r\n");
  });
  base::Result<Response> r = plainClient()->Get(base::Context(), server.URL("/c"));
  ASSERT_TRUE(r) << r.error().message();
  // With chunked encoding the length is not known when the head arrives, which is reported as -1.
  EXPECT_EQ(r->ContentLength, -1);
  base::Result<std::string> body = readAll(*r->Body, 3);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "first second third");
}

TEST(ServerTest, TruncatedBodiesFail) {
  Server server([](const ServerRequest& req, Conn& c) {
    if (req.Target == "/length") {
      // The text is 40 bytes long, so the body ends 60 bytes short of its announced length.
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly forty bytes of the hundred promised");
    } else {
      // One whole chunk arrives, but the closing zero-size chunk does not, so only the missing end
      // mark shows that the body was cut.
      c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    }
    // Returning false makes the server give up the connection, so the client meets an early end
    // instead of waiting for more.
    return false;
  });
  for (std::string_view path : {"/length", "/chunked"}) {
    if (path == "/chunked" && underWine()) continue;
    base::Result<Response> r = plainClient()->Get(base::Context(), server.URL(path));
    ASSERT_TRUE(r) << r.error().message();
    base::Result<std::string> body = readAll(*r->Body);
    ASSERT_FALSE(body) << path;
    // Both kinds of truncation must map to the same error, so callers can detect a cut body
    // without knowing how it was framed.
    EXPECT_TRUE(base::Is(body.error(), base::ErrUnexpectedEOF)) << body.error().message();
  }
}

// The server cannot run far ahead of a reader that stops reading: the body
// is never gathered in memory.
TEST(ServerTest, LargeBodyStreamsWithBoundedMemory) {
  // 128 MiB in blocks of 64 KiB makes 2048 writes, far more than socket buffers are expected to
  // hold.
  constexpr size_t kTotal = 128 << 20;
  constexpr size_t kBlock = 64 << 10;
  std::atomic<size_t> sent{0};
  // The value depends on the position, and the i / 65521 term keeps the pattern from repeating
  // with each block. Byte 0 gives 0, while byte 65536 gives 0 + 1 = 1, so a lost or doubled block
  // shows up as a mismatch.
  auto byteAt = [](size_t i) { return static_cast<char>((i * 7 + i / 65521) & 0xff); };
  Server server([&](const ServerRequest&, Conn& c) {
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n")) {
      return false;
    }
    std::string block(kBlock, '\0');
    for (size_t off = 0; off < kTotal; off += kBlock) {
      for (size_t i = 0; i < kBlock; i++) block[i] = byteAt(off + i);
      if (!c.Write(block)) return false;
      // Counted only after Write succeeds, so sent tells how far the server has got and stops
      // growing while a write is blocked.
      sent += kBlock;
    }
    return true;
  });
  base::Result<Response> r = plainClient()->Get(base::Context(), server.URL("/big"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ContentLength, static_cast<int64_t>(kTotal));

  std::vector<uint8_t> buf(100'000);
  size_t got = 0;
  bool same = true;
  // Reads until at least the given total has arrived or the body ends, checking each byte against
  // its position. It may overshoot by almost one buffer, which is why got is carried over to the
  // next call.
  auto readSome = [&](size_t until) {
    while (got < until) {
      base::Result<size_t> n = r->Body->Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      for (size_t i = 0; i < *n; i++) same = same && static_cast<char>(buf[i]) == byteAt(got + i);
      got += *n;
    }
  };
  // Take the first 1 MiB, then stop reading, so that the transfer is under way when the server is
  // left to run ahead.
  readSome(1 << 20);
  // Wait until the server is held back by the socket buffers.
  size_t last = sent.load();
  // Five unchanged samples in a row, about half a second, count as held back; one change starts
  // the count again. If the client took in everything, sent would settle at 128 MiB and fail the
  // 64 MiB limit below.
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(100ms);
    size_t now = sent.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  EXPECT_LT(last, size_t{64} << 20) << "the client kept receiving while nobody read";
  // Asking for one byte more than the total keeps the loop going until Read returns 0, so surplus
  // bytes would also be counted in got.
  readSome(kTotal + 1);
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(same);
  // Reading again after the end must give 0 once more, not an error.
  base::Result<size_t> end = r->Body->Read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(ServerTest, ClosingEarlyAbortsTheTransfer) {
  std::atomic<bool> aborted{false};
  Server server([&](const ServerRequest&, Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The size line is hex: 4000 stands for 0x4000, or 16384 bytes, matching the length of the
    // string.
    std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    // The body has no end, so this loop is left only when a write fails, which is expected once
    // the client has closed its side.
    while (c.Write(chunk)) {
    }
    aborted = true;
    return false;
  });
  base::Result<Response> r = plainClient()->Get(base::Context(), server.URL("/endless"));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<uint8_t> buf(1000);
  ASSERT_TRUE(r->Body->Read(buf));
  r->Body->Close();
  // After Close a read must fail; returning 0 would look like a complete body.
  base::Result<size_t> after = r->Body->Read(buf);
  EXPECT_FALSE(after);
  // The server notices the close only at a later write, so the flag is polled, with a limit that
  // turns a missing abort into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!aborted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(aborted);
}

// The redirect server: each target names the next hop.
struct RedirectServers {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // target, Authorization
  std::unique_ptr<Server> a;
  std::unique_ptr<Server> b;

  RedirectServers() {
    // The handler looks up a and b when a request comes, not now, so it can be built before either
    // server exists. No request may be sent until the constructor is done.
    auto handler = [this](const ServerRequest& req, Conn& c) {
      {
        // The inner block releases the lock before the reply is written, so no network call is
        // made while holding it.
        std::lock_guard lock(mu);
        seen.emplace_back(req.Target, req.Header.Has("Authorization")
                                          ? req.Header.Get("Authorization")
                                          : "<none>");
      }
      // The relative Location is resolved against the current URL: from /start, same?x=1 leads to
      // /same?x=1 on the same server.
      if (req.Target == "/start") return c.Write(Reply("302 Found", "", {"Location: same?x=1"}));
      if (req.Target == "/same?x=1") {
        return c.Write(Reply("301 Moved Permanently", "moved",
                             {"Location: " + b->URL("/cross")}));
      }
      if (req.Target == "/cross") {
        return c.Write(Reply("307 Temporary Redirect", "", {"Location: " + a->URL("/back")}));
      }
      if (req.Target == "/back") return c.Write(Reply("200 OK", "arrived"));
      if (req.Target == "/loop") return c.Write(Reply("302 Found", "", {"Location: /loop"}));
      // A redirect status without a Location header leaves nowhere to go, so the client has to
      // hand this reply to the caller.
      if (req.Target == "/nolocation") return c.Write(Reply("302 Found", "stay"));
      return c.Write(Reply("404 Not Found", ""));
    };
    a = std::make_unique<Server>(handler);
    b = std::make_unique<Server>(handler);
  }
};

// The chain runs from a to a, over to b and back to a, through 302, 301 and 307. Once the header
// is dropped for the other port, it must stay dropped even though the last hop returns to the
// first origin.
TEST(RedirectTest, AuthorizationStaysOnItsOrigin) {
  RedirectServers s;
  base::Result<Request> req = NewRequest(base::Context(), "GET", s.a->URL("/start"));
  ASSERT_TRUE(req);
  req->Header.Add("Authorization", "Bearer secret");
  base::Result<Response> r = plainClient()->Do(*req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StatusCode, 200);
  // The response carries the URL of the last hop, not the one that was asked for.
  EXPECT_EQ(r->URL, s.a->URL("/back"));
  EXPECT_EQ(*readAll(*r->Body), "arrived");
  std::lock_guard lock(s.mu);
  std::vector<std::pair<std::string, std::string>> want = {
      {"/start", "Bearer secret"},
      {"/same?x=1", "Bearer secret"},  // same host and port
      {"/cross", "<none>"},            // another port
      {"/back", "<none>"},             // not restored on the way back
  };
  EXPECT_EQ(s.seen, want);
}

TEST(RedirectTest, LimitAndMissingLocation) {
  RedirectServers s;
  Options o;
  o.MaxRedirects = 3;
  base::Result<Response> loop = NewClient(o)->Get(base::Context(), s.a->URL("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(),
            "Get \"" + s.a->URL("/loop") + "\": stopped after 3 redirects");
  // The first request plus three followed redirects make four; the fourth reply asks for one
  // redirect too many and nothing more is sent.
  EXPECT_EQ(s.a->Requests(), 4);

  base::Result<Response> stay = plainClient()->Get(base::Context(), s.a->URL("/nolocation"));
  ASSERT_TRUE(stay) << stay.error().message();
  // The missing Location is not an error: status and body arrive as for an ordinary reply.
  EXPECT_EQ(stay->StatusCode, 302);
  EXPECT_EQ(*readAll(*stay->Body), "stay");
}

TEST(RedirectTest, MethodAndBodyByStatus) {
  std::mutex mu;
  std::vector<std::string> finals;  // method and body that reached /final
  Server server([&](const ServerRequest& req, Conn& c) {
    // The status is carried in the path, so /r301 yields \"301\". /final does not start with /r
    // and falls through to the recording below.
    if (req.Target.starts_with("/r")) {
      std::string code = req.Target.substr(2);
      return c.Write(Reply(code + " Redirect", "", {"Location: /final"}));
    }
    std::lock_guard lock(mu);
    finals.push_back(req.Method + " " + req.Body);
    return c.Write(Reply("200 OK", ""));
  });
  struct Case {
    int code;
    std::string want;
  } cases[] = {
      {301, "GET "}, {302, "GET "}, {303, "GET "}, {307, "POST form"}, {308, "POST form"},
  };
  auto client = plainClient();
  for (const Case& c : cases) {
    base::Result<Request> req = NewRequest(base::Context(), "POST",
                                           server.URL("/r" + std::to_string(c.code)),
                                           std::vector<uint8_t>{'f', 'o', 'r', 'm'});
    ASSERT_TRUE(req);
    base::Result<Response> r = client->Do(*req);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(readAll(*r->Body));
    std::lock_guard lock(mu);
    ASSERT_FALSE(finals.empty());
    EXPECT_EQ(finals.back(), c.want) << c.code;
  }
}

TEST(CancelTest, EndsAWaitingTransfer) {
  Server server([](const ServerRequest& req, Conn& c) {
    // For /body the head and 4 of 1000 bytes are sent; for /headers nothing is. Then the server
    // goes quiet, so the client waits in Get in one case and in the body read in the other.
    if (req.Target == "/body") c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome");
    c.Sleep(1h);
    return false;
  });
  // The stall time-out is long: only the context can end these.
  auto client = plainClient(1h);
  struct Case {
    std::string path;
    bool deadline;
  } cases[] = {{"/headers", false}, {"/headers", true}, {"/body", false}, {"/body", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.deadline ? " deadline" : " cancel"));
    const base::Error& want = c.deadline ? base::ErrDeadlineExceeded : base::ErrCanceled;
    // A deadline that ended before the head came (a busy machine) proves
    // nothing about the body: that round runs again with a longer one.
    for (std::chrono::milliseconds limit = 200ms;; limit *= 2) {
      auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Context(), limit)
                                      : base::WithCancel(base::Context());
      std::thread canceller;
      // Starts a thread that cancels after 200ms. For a deadline case it does nothing and
      // canceller stays empty, which the joinable check below allows for.
      const auto cancelSoon = [&canceller, &c, cancel = cancel] {
        if (c.deadline) return;
        canceller = std::thread([cancel] {
          std::this_thread::sleep_for(200ms);
          cancel();
        });
      };
      // The body's cancel comes once its head is here.
      if (c.path == "/headers") cancelSoon();
      base::Result<Response> r = client->Get(ctx, server.URL(c.path));
      // A placeholder failure: if the body is never read, the check for the wanted error cannot
      // pass by accident.
      base::Result<std::string> body = base::Error::New("not read");
      if (r && c.path == "/body") {
        cancelSoon();
        body = readAll(*r->Body);
      }
      // A std::thread destroyed while still joinable ends the program, so it is joined before the
      // round is repeated or left.
      if (canceller.joinable()) canceller.join();
      cancel();
      // The limit doubles from 200ms through 400ms and 800ms up to 51.2s and then 102.4s. Being
      // past 60s, that last round is not repeated, and a head that still misses its deadline fails
      // the test.
      if (c.path == "/body" && c.deadline && !r && base::Is(r.error(), want) && limit < 60s) continue;
      if (c.path == "/headers") {
        ASSERT_FALSE(r);
        EXPECT_TRUE(base::Is(r.error(), want)) << r.error().message();
        // The whole message is compared, so the context's error must follow the method and URL
        // with no extra text.
        EXPECT_EQ(r.error().message(), "Get \"" + server.URL(c.path) + "\": " + want.message());
      } else {
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_FALSE(body);
        EXPECT_TRUE(base::Is(body.error(), want)) << body.error().message();
      }
      break;
    }
  }

  // An ended context sends nothing.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // The count is taken after cancel, so the comparison at the end proves that this Get never
  // reached the server.
  int before = server.Requests();
  base::Result<Response> r = client->Get(ctx, server.URL("/headers"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(server.Requests(), before);
}

TEST(StallTest, NoBytesForTheTimeOutFails) {
  Server server([](const ServerRequest& req, Conn& c) {
    // With /headers the stall comes before any reply and Get itself fails; with /body Get succeeds
    // and the error appears only while reading.
    if (req.Target == "/body") c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome");
    c.Sleep(1h);
    return false;
  });
  auto client = plainClient(300ms);
  base::Result<Response> headers = client->Get(base::Context(), server.URL("/headers"));
  ASSERT_FALSE(headers);
  EXPECT_TRUE(base::Is(headers.error(), ErrStalled)) << headers.error().message();
  // The configured time-out is part of the text, written as 300ms.
  EXPECT_EQ(headers.error().message(),
            "Get \"" + server.URL("/headers") + "\": transfer stalled: no data received for 300ms");

  base::Result<Response> r = client->Get(base::Context(), server.URL("/body"));
  ASSERT_TRUE(r) << r.error().message();
  base::Result<std::string> body = readAll(*r->Body);
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), ErrStalled)) << body.error().message();
}

// A slow but steady server, and a reader slower than the time-out, are not
// stalls: only time spent waiting on the network with nothing arriving is.
// The server's pauses are far inside the time-out, so that a busy machine
// running its thread late is no stall either.
TEST(StallTest, SlowTransfersAreNotStalls) {
  // The reader of /pause comes back after longer than the time-out, and the
  // rest of the body follows a little later.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Since the wait checks it as a condition, the handler goes on even if the flag
  // was set before it began to wait.
  bool resumed = false;
  Server server([&](const ServerRequest& req, Conn& c) {
    if (req.Target == "/trickle") {
      if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n")) return false;
      // Twenty bytes at 50ms apart take about a second, and each gap is a small part of the 2s
      // time-out.
      for (int i = 0; i < 20; i++) {
        if (!c.Sleep(50ms) || !c.Write("x")) return false;
      }
      return true;
    }
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(1000, 'y'))) {
      return false;
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return resumed; });
    }
    // The second half is sent only after the reader is back, so the client really has to wait on
    // the network again after its own long pause.
    return c.Sleep(200ms) && c.Write(std::string(1000, 'z'));
  });
  auto client = plainClient(2s);
  base::Result<Response> trickle = client->Get(base::Context(), server.URL("/trickle"));
  ASSERT_TRUE(trickle) << trickle.error().message();
  base::Result<std::string> body = readAll(*trickle->Body);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, std::string(20, 'x'));

  base::Result<Response> paused = client->Get(base::Context(), server.URL("/pause"));
  ASSERT_TRUE(paused) << paused.error().message();
  std::vector<uint8_t> buf(1000);
  base::Result<size_t> first = paused->Body->Read(buf);
  ASSERT_TRUE(first) << first.error().message();
  // Longer than the 2s time-out, but no read is in progress, so this time must not count as a
  // stall.
  std::this_thread::sleep_for(2500ms);
  {
    std::lock_guard lock(mu);
    resumed = true;
  }
  cv.notify_all();
  base::Result<std::string> rest = readAll(*paused->Body);
  ASSERT_TRUE(rest) << rest.error().message();
  // The first read may return fewer than 1000 bytes, so only the sum is checked.
  EXPECT_EQ(*first + rest->size(), 2000u);
}

TEST(TransportTest, ConnectionFailureNamesTheRequest) {
  uint16_t port;
  {
    // The server lives just long enough to be given a port. After this block nothing listens there
    // and the connection attempt fails.
    Server gone([](const ServerRequest&, Conn&) { return false; });
    port = gone.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  base::Result<Response> r = plainClient()->Get(base::Context(), url);
  ASSERT_FALSE(r);
  std::string prefix = "Get \"" + url + "\": ";
  EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  // The cause after the prefix depends on the platform, so the test only requires that there is
  // some text.
  EXPECT_GT(r.error().message().size(), prefix.size());
}

TEST(TransportTest, ManyThreadsShareOneClient) {
  Server server([](const ServerRequest& req, Conn& c) {
    return c.Write(Reply("200 OK", req.Target));
  });
  auto client = plainClient();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it while the threads run; everything else is
    // shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        base::Result<Response> r = client->Get(base::Context(), server.URL(path));
        if (!r) continue;
        base::Result<std::string> body = readAll(*r->Body);
        // Every path is unique and the server echoes it, so a reply handed to the wrong thread is
        // not counted as good.
        if (body && *body == path) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 40 requests each must give 320 matches, so a single failed or mixed-up reply is
  // noticed.
  EXPECT_EQ(good.load(), 8 * 40);
}

// Sets environment variables for one test and puts the old values back.
class EnvTest : public ::testing::Test {
 protected:
  void SetEnv(const char* name, const char* value) { env_.Set(name, value); }

 private:
  settings::testing::ScopedEnv env_;
};

TEST_F(EnvTest, ProxySettingsPreferUpperCase) {
#ifdef _WIN32
  GTEST_SKIP() << "names of environment variables ignore case on Windows";
#endif
  // All six names are cleared first, so proxy settings of the machine running the test cannot
  // decide the result.
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                        "no_proxy"}) {
    SetEnv(n, nullptr);
  }
  // HTTP has only the lower-case name and HTTPS has both, which tests the fallback and the
  // preference in one call.
  SetEnv("http_proxy", "lower-http:1");
  SetEnv("HTTPS_PROXY", "upper-https:2");
  SetEnv("https_proxy", "lower-https:3");
  SetEnv("no_proxy", "lower.example");
  ProxySettings s = ProxyFromEnvironment();
  EXPECT_EQ(s.HTTPProxy, "lower-http:1");
  EXPECT_EQ(s.HTTPSProxy, "upper-https:2");
  EXPECT_EQ(s.NoProxy, "lower.example");
  SetEnv("NO_PROXY", "upper.example");
  // The lower-case name is still set, so the new value must win over it. DefaultOptions also has
  // to read the environment at the time of the call.
  EXPECT_EQ(DefaultOptions().Proxy.NoProxy, "upper.example");
}

TEST_F(EnvTest, ProxyUsedExceptForLoopback) {
  std::mutex mu;
  std::vector<std::string> via_proxy;
  Server proxy([&](const ServerRequest& req, Conn& c) {
    std::lock_guard lock(mu);
    // A request sent through a proxy names the full URL as its target, which the last check relies
    // on.
    via_proxy.push_back(req.Target);
    return c.Write(Reply("200 OK", "from proxy"));
  });
  Server origin([](const ServerRequest&, Conn& c) { return c.Write(Reply("200 OK", "direct")); });
  for (const char* n : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "no_proxy"}) SetEnv(n, nullptr);
  std::string proxy_addr = "127.0.0.1:" + std::to_string(proxy.Port());
  SetEnv("http_proxy", proxy_addr.c_str());
  SetEnv("https_proxy", proxy_addr.c_str());
  // The client is built after the variables are set because DefaultOptions takes the proxy from
  // them.
  auto client = NewClient(DefaultOptions());

  std::string port = std::to_string(origin.Port());
  // No exception list is set, so a \"direct\" reply shows that the client itself exempts loopback,
  // both by address and by name.
  for (std::string url : {origin.URL("/a"), "http://localhost:" + port + "/b"}) {
    base::Result<Response> r = client->Get(base::Context(), url);
    ASSERT_TRUE(r) << url << ": " << r.error().message();
    EXPECT_EQ(*readAll(*r->Body), "direct") << url;
  }
  // The .invalid domain is reserved and never resolves, so an answer can only come through the
  // proxy.
  base::Result<Response> r = client->Get(base::Context(), "http://mirror.invalid/obj");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*readAll(*r->Body), "from proxy");
  std::lock_guard lock(mu);
  // Exactly one entry also confirms that neither loopback request passed through the proxy.
  ASSERT_EQ(via_proxy.size(), 1u);
  // WinHTTP writes the default port out.
  EXPECT_TRUE(via_proxy[0] == "http://mirror.invalid/obj" ||
              via_proxy[0] == "http://mirror.invalid:80/obj")
      << via_proxy[0];
}

}  // namespace
}  // namespace httpclient
