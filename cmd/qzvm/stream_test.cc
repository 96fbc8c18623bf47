// The server with a real socket client: records of a stream reach the client
// while the handler is still running, a client that goes away ends the
// request's context, and so does one that stops reading; bodies decode by the
// required and optional rules.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "cmd/qzvm/api.h"
#include "cmd/qzvm/httpserver.h"
#include "cmd/qzvm/test_writer.h"
#include "cmd/qzvm/websocket.h"

namespace qzvm {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Reads until the server closes; what came before.
std::string readToClose(tcp::socket& s) {
  std::string text;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) return text;
    text.append(buf, n);
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h, Limits limits = {}) {
    server_ = std::make_unique<Server>(std::move(h), limits);
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }
  void TearDown() override { stop(); }
  void stop() {
    if (!server_) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    EXPECT_FALSE(server_->Shutdown(ctx));
    cancel();
    serving_.join();
    EXPECT_EQ(served_, ErrServerClosed);
    server_.reset();
  }
  // With a receive buffer of rcvbuf bytes where given: a client that takes little at a time.
  tcp::socket connect(int rcvbuf = 0) {
    std::string addr = server_->Addr();
    size_t colon = addr.rfind(':');
    tcp::socket s(io_);
    s.open(tcp::v4());
    if (rcvbuf > 0) s.set_option(net::socket_base::receive_buffer_size(rcvbuf));
    s.connect(tcp::endpoint(net::ip::make_address(addr.substr(0, colon)),
                            static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))));
    return s;
  }
  // Reads until text holds what.
  static std::string readUntil(tcp::socket& s, std::string text, std::string_view what) {
    char buf[4096];
    while (text.find(what) == std::string::npos) {
      boost::system::error_code ec;
      size_t n = s.read_some(net::buffer(buf), ec);
      if (ec) break;
      text.append(buf, n);
    }
    return text;
  }

  // Whether the server closes s, what it sent unread, within a bound that
  // only catches a connection held for good.
  bool closedBy(tcp::socket& s, std::chrono::seconds bound = std::chrono::seconds(60)) {
    bool closed = false;
    char buf[4096];
    std::function<void()> next = [&] {
      s.async_read_some(net::buffer(buf), [&](boost::system::error_code ec, size_t) {
        if (ec) {
          closed = ec != net::error::operation_aborted;
          return;
        }
        next();
      });
    };
    next();
    io_.restart();
    if (io_.run_for(bound) == 0 || !closed) {
      boost::system::error_code ec;
      s.cancel(ec);
      io_.restart();
      io_.run();
    }
    return closed;
  }

  // Answers "ok"; a request for /hold says it has entered, then waits for
  // the release.
  struct holdingRoute {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    Handler handler() {
      return [this](ResponseWriter& w, Request& req) {
        if (req.rawPath == "/hold") {
          entered.set_value();
          released.wait();
        }
        (void)w.Write("ok");
      };
    }
  };

  net::io_context io_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Error served_;
};

TEST_F(ServerTest, StreamRecordsArriveOneByOne) {
  std::promise<void> firstRead;
  auto firstReadDone = firstRead.get_future();
  start([&](ResponseWriter& w, Request&) {
    client::ProgressEvent ev;
    ev.Status = "first";
    EXPECT_FALSE(writeProgressEvent(w, ev));
    // The second record waits for the client to have the first.
    EXPECT_EQ(firstReadDone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ev.Status = "second";
    EXPECT_FALSE(writeProgressEvent(w, ev));
  });
  tcp::socket s = connect();
  net::write(s, net::buffer(std::string("POST /x HTTP/1.1\r\nHost: localhost\r\n\r\n")));
  std::string text = readUntil(s, "", "\"first\"}\n");
  EXPECT_NE(text.find("Content-Type: application/x-ndjson"), std::string::npos) << text;
  EXPECT_NE(text.find("Transfer-Encoding: chunked"), std::string::npos) << text;
  EXPECT_EQ(text.find("second"), std::string::npos);
  firstRead.set_value();
  text = readUntil(s, text, "\r\n0\r\n\r\n");
  EXPECT_NE(text.find("{\"status\":\"second\"}\n"), std::string::npos) << text;
}

TEST_F(ServerTest, ClientGoingAwayEndsTheRequestContext) {
  std::promise<void> entered;
  std::promise<base::Error> ended;
  start([&](ResponseWriter&, Request& req) {
    entered.set_value();
    req.ctx.WaitFor(std::chrono::seconds(60));
    ended.set_value(req.ctx.Err());
  });
  {
    tcp::socket s = connect();
    net::write(s, net::buffer(std::string("GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    // Gone only once the handler runs, or there is no request to end.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(fut.get(), base::ErrCanceled);
}

TEST_F(ServerTest, AClientThatStopsReadingLosesItsWritesNotItsRequest) {
  Limits limits;
  limits.writeStallTimeout = std::chrono::milliseconds(300);
  std::promise<base::Error> ended;
  start([&](ResponseWriter& w, Request& req) {
    const std::string record(64 * 1024, 'r');
    while (!w.Write(record)) {
    }
    // A route whose work goes on past its client's failures still can.
    ended.set_value(req.ctx.Err());
  }, limits);
  tcp::socket s = connect(4096);
  net::write(s, net::buffer(std::string("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Never read: the writes fail once the buffers stay full, and the server
  // lets the connection go.
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  readToClose(s);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  EXPECT_FALSE(server_->Shutdown(ctx));
  cancel();
}

TEST_F(ServerTest, ALargeReplyToASteadyReaderArrivesWhole) {
  // The stall bound is a small part of the time the reply takes to read,
  // and far above any pause between two reads.
  Limits limits;
  limits.writeStallTimeout = std::chrono::seconds(2);
  const std::string reply(24 << 20, 'e');
  start([&](ResponseWriter& w, Request&) { (void)w.Write(reply); }, limits);
  tcp::socket s = connect(64 * 1024);
  net::write(s, net::buffer(std::string("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string text;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    size_t n = net::read(s, net::buffer(buf), ec);
    text.append(buf.data(), n);
    if (ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  size_t body = text.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_GT(text.size() - body, reply.size()) << "cut after " << text.size() << " bytes";
  EXPECT_TRUE(text.ends_with("\r\n0\r\n\r\n")) << text.size() << " bytes";
}

TEST_F(ServerTest, AnIdleKeptConnectionOutlastsTheHeadBound) {
  Limits limits;
  limits.headTimeout = std::chrono::milliseconds(200);
  start([](ResponseWriter& w, Request& req) { (void)w.Write("<" + req.rawPath + ">"); }, limits);
  tcp::socket s = connect();
  net::write(s, net::buffer(std::string("GET /first HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string text = readUntil(s, "", "</first>");
  ASSERT_NE(text.find("</first>"), std::string::npos) << text;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  net::write(s, net::buffer(std::string("GET /second HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_NE(readUntil(s, "", "</second>").find("</second>"), std::string::npos);
  // A head that has begun still has the bound, and so has a connection
  // that has sent nothing yet.
  tcp::socket slow = connect();
  net::write(slow, net::buffer(std::string("GET /slow HTTP/1.1\r\n")));
  EXPECT_EQ(readToClose(slow), "");
  tcp::socket silent = connect();
  EXPECT_TRUE(closedBy(silent));
}

TEST_F(ServerTest, AHalfClosingClientGetsEveryReply) {
  // Each handler outlasts the client's end of input; a request the server
  // took for cancelled would say so in its reply.
  start([](ResponseWriter& w, Request& req) {
    req.ctx.WaitFor(std::chrono::milliseconds(300));
    (void)w.Write("<" + req.rawPath + (req.ctx.Err() ? " cancelled" : "") + ">");
  });
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    tcp::socket s = connect();
    std::string requests;
    for (const char* path : {"/a", "/b"}) {
      requests += std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    }
    net::write(s, net::buffer(requests));
    s.shutdown(tcp::socket::shutdown_send);
    std::string text = readToClose(s);
    size_t a = text.find("</a>"), b = text.find("</b>");
    EXPECT_NE(a, std::string::npos) << text;
    EXPECT_NE(b, std::string::npos) << text;
    EXPECT_LT(a, b) << text;
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  // At the bound of one connection: each request's task must be free again
  // by the time the next request is read.
  Limits limits;
  limits.maxConns = 1;
  start([](ResponseWriter& w, Request& req) { (void)w.Write("<" + req.rawPath + ">"); }, limits);
  tcp::socket s = connect();
  const int n = 50;
  std::string requests;
  for (int i = 0; i < n; ++i) {
    requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n";
    requests += i == n - 1 ? "Connection: close\r\n\r\n" : "\r\n";
  }
  net::write(s, net::buffer(requests));
  std::string text = readToClose(s);
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    size_t next = text.find("</" + std::to_string(i) + ">", at);
    ASSERT_NE(next, std::string::npos) << "request " << i << " of " << n << " unanswered";
    at = next;
  }
}

TEST_F(ServerTest, LargeRepliesArriveWholeOnAKeptConnection) {
  // The end of a reply leaves the handler's task for the connection to
  // write: a whole reply, and the last chunk of a streamed one, to a client
  // that takes little at a time.
  const std::string small(60 * 1024, 'w'), large(300 * 1024, 's');
  // The next request goes out only once the client has read the whole
  // reply, long after the server began waiting for it on a slow machine.
  Limits limits;
  limits.headTimeout = std::chrono::minutes(10);
  start([&](ResponseWriter& w, Request& req) {
    if (req.rawPath == "/streamed") (void)w.Write(large);
    (void)w.Write(small);
  }, limits);
  tcp::socket s = connect(4096);
  struct Case {
    const char* path;
    std::string body;
    bool chunked;
  };
  const Case cases[] = {{"/whole", small, false}, {"/streamed", large + small, true}, {"/whole", small, false}};
  namespace http = boost::beast::http;
  boost::beast::flat_buffer buf;
  for (const Case& c : cases) {
    net::write(s, net::buffer(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    http::response_parser<http::string_body> p;
    p.body_limit(4 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(s, buf, p, ec);
    ASSERT_FALSE(ec) << c.path << ": " << ec.message();
    EXPECT_EQ(p.get().result_int(), 200) << c.path;
    EXPECT_EQ(p.chunked(), c.chunked) << c.path;
    EXPECT_TRUE(p.get().body() == c.body) << c.path << ": " << p.get().body().size() << " bytes";
  }
}

TEST_F(ServerTest, AThrowingHandlerLosesItsRequestNotTheServer) {
  start([](ResponseWriter& w, Request& req) {
    if (req.rawPath == "/throw") throw std::length_error("field value too large");
    (void)w.Write("ok");
  });
  tcp::socket s = connect();
  net::write(s, net::buffer(std::string("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(readToClose(s).substr(0, 13), "HTTP/1.1 500 ");
  tcp::socket again = connect();
  net::write(again, net::buffer(std::string("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_NE(readUntil(again, "", "ok").find("ok"), std::string::npos);
}

TEST_F(ServerTest, AFullTableMakesRoomForANewClient) {
  // No head bound may end a waiting connection here, however slow the
  // machine: only a new client can.
  Limits limits;
  limits.maxConns = 16;
  limits.headTimeout = std::chrono::minutes(10);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n", hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  auto served = [&](tcp::socket& s) {
    boost::system::error_code ec;
    net::write(s, net::buffer(get), ec);
    return !ec && readUntil(s, "", "ok").find("ok") != std::string::npos;
  };
  // Heads begun and never ended, by connections that sent nothing before
  // and by ones that served a request, hold no work either.
  const std::string begin = "GET / HTTP/1.1\r\nHost: x\r\n";
  enum { silent, kept, silentBegun, keptBegun, busy };
  for (int table : {silent, kept, silentBegun, keptBegun, busy}) {
    bool begun = table == silentBegun || table == keptBegun;
    SCOPED_TRACE(table);
    std::atomic<int> holding = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    start([&](ResponseWriter& w, Request& req) {
      if (req.rawPath == "/hold") {
        ++holding;
        released.wait();
      }
      (void)w.Write("ok");
    }, limits);
    std::vector<tcp::socket> full;
    for (size_t i = 0; i < limits.maxConns; ++i) {
      full.push_back(connect());
      if (table == kept) {
        ASSERT_TRUE(served(full.back()));
      } else if (table == busy) {
        net::write(full.back(), net::buffer(hold));
      } else if (begun) {
        if (table == keptBegun) {
          ASSERT_TRUE(served(full.back()));
        }
        net::write(full.back(), net::buffer(begin));
      }
    }
    // The begun heads' bytes are read before the new client comes.
    if (begun) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Connections at work are never taken: the new client is closed
    // unanswered.
    while (table == busy && holding < static_cast<int>(limits.maxConns)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    tcp::socket late = connect();
    if (table == busy) {
      boost::system::error_code ec;
      net::write(late, net::buffer(get), ec);
      EXPECT_EQ(readToClose(late), "");
      release.set_value();
      for (tcp::socket& s : full) EXPECT_NE(readUntil(s, "", "ok").find("ok"), std::string::npos);
    } else if (table == kept || table == keptBegun) {
      // One kept connection makes room; the others stay. Which one is the
      // server's to say: a connection counts as waiting once the server has
      // taken up its next head, a moment after its client has the reply,
      // and that moment may come after the next client's whole exchange.
      EXPECT_TRUE(served(late));
      int taken = 0;
      for (tcp::socket& s : full) {
        if (begun) {
          boost::system::error_code ec;
          net::write(s, net::buffer(std::string("\r\n")), ec);
          taken += ec || readUntil(s, "", "ok").find("ok") == std::string::npos;
        } else {
          taken += !served(s);
        }
      }
      EXPECT_EQ(taken, 1);
      release.set_value();
    } else {
      // The one waiting longest makes room; the others stay.
      EXPECT_TRUE(served(late));
      EXPECT_TRUE(closedBy(full.front()));
      if (begun) {
        net::write(full.back(), net::buffer(std::string("\r\n")));
        EXPECT_NE(readUntil(full.back(), "", "ok").find("ok"), std::string::npos);
      } else {
        EXPECT_TRUE(served(full.back()));
      }
      release.set_value();
    }
    stop();
  }
}

TEST_F(ServerTest, BodiesHeldAtOnceStayWithinTheBudget) {
  Limits limits;
  limits.maxBodyBytesInAll = 4 << 20;
  const size_t body = 1 << 20;
  std::atomic<size_t> held = 0, peak = 0;
  start([&](ResponseWriter& w, Request& req) {
    size_t now = held += req.body.size();
    for (size_t p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held -= req.body.size();
    (void)w.Write(req.body.size() == body ? "whole" : "cut");
  }, limits);
  const std::string request =
      "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" +
      std::string(body, 'b');
  std::vector<std::thread> clients;
  std::atomic<int> whole = 0;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&] {
      net::io_context io;
      tcp::socket s(io);
      std::string addr = server_->Addr();
      size_t colon = addr.rfind(':');
      s.connect(tcp::endpoint(net::ip::make_address(addr.substr(0, colon)),
                              static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))));
      boost::system::error_code ec;
      net::write(s, net::buffer(request), ec);
      if (readToClose(s).ends_with("whole")) ++whole;
    });
  }
  for (auto& t : clients) t.join();
  // Each waited for room rather than being refused.
  EXPECT_EQ(whole, 64);
  EXPECT_LE(peak, limits.maxBodyBytesInAll);
  EXPECT_GE(peak, body);
}

TEST_F(ServerTest, ABodyThatFindsNoRoomIsRefused) {
  Limits limits;
  // Small enough for every body to fit the sockets' buffers unread.
  limits.maxBodyBytesInAll = 64 << 10;
  limits.bodyTimeout = std::chrono::milliseconds(300);
  holdingRoute route;
  start(route.handler(), limits);
  auto post = [&](const char* path, size_t n) {
    tcp::socket s = connect();
    boost::system::error_code ec;
    net::write(s, net::buffer(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                              "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b')), ec);
    return s;
  };
  tcp::socket holder = post("/hold", 40 << 10);
  ASSERT_EQ(route.entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  struct Case {
    size_t size;
    std::string status;
  };
  // Larger than the whole budget, and larger than what is left of it.
  const Case cases[] = {{(64 << 10) + 1, "HTTP/1.1 413 "}, {40 << 10, "HTTP/1.1 503 "}};
  for (const Case& c : cases) {
    tcp::socket s = post("/x", c.size);
    EXPECT_EQ(readToClose(s).substr(0, 13), c.status) << c.size;
  }
  route.release.set_value();
  EXPECT_TRUE(readToClose(holder).ends_with("ok"));
  // The held body's room is back.
  tcp::socket after = post("/x", 40 << 10);
  EXPECT_TRUE(readToClose(after).ends_with("ok"));
}

TEST_F(ServerTest, ABodyThatDripsLosesItsRoomToOnesWaiting) {
  // The drips come well within the pause bound, and the whole bound is far
  // off: only the waiting body can end them.
  Limits limits;
  limits.maxBodyBytesInAll = 1 << 20;
  limits.headTimeout = std::chrono::seconds(3);
  limits.bodyTimeout = std::chrono::minutes(10);
  start([](ResponseWriter& w, Request& req) { (void)w.Write(req.body.size() == 1024 ? "ok" : "cut"); }, limits);
  struct Case {
    std::string name;
    int clients;
    std::string head, drip;
  };
  // Two that take half the budget each, and one chunked body that takes all.
  const Case cases[] = {
      {"length", 2, "Content-Length: 524288\r\n\r\nxx", "x"},
      {"chunked", 1, "Transfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<tcp::socket> slow;
    for (int i = 0; i < c.clients; ++i) {
      slow.push_back(connect());
      net::write(slow.back(), net::buffer("POST /slow HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + c.head));
    }
    // The slow bodies have their room before the one that waits asks: the
    // interim reply comes once a body's room is taken.
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    for (tcp::socket& s : slow) {
      std::string got(kContinue.size(), '\0');
      net::read(s, net::buffer(got));
      ASSERT_EQ(got, kContinue);
    }
    std::atomic<bool> stop = false;
    // A client that has its reply sends no more: a byte the server gets
    // after its close resets the connection, and under wine the reset then
    // comes before the reply that waits to be read.
    std::thread dripper([&] {
      while (!stop) {
        for (tcp::socket& s : slow) {
          boost::system::error_code ec;
          if (s.available(ec) == 0 && !ec) net::write(s, net::buffer(c.drip), ec);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
    tcp::socket waiting = connect();
    net::write(waiting, net::buffer("POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1024\r\n\r\n" +
                                    std::string(1024, 'b')));
    auto reply = std::async(std::launch::async, [&] { return readToClose(waiting); });
    // A bound that only catches a body kept waiting as long as the drips go on.
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      boost::system::error_code ec;
      waiting.shutdown(tcp::socket::shutdown_both, ec);
    }
    EXPECT_TRUE(reply.get().ends_with("ok"));
    stop = true;
    dripper.join();
    // One body's room is enough for the one that waits: a second dripper
    // loses its room too only if its drip is seen before the first one's
    // room is taken. One kept is ended by the pause bound once the drips
    // stop, with no reply.
    int refused = 0;
    for (tcp::socket& s : slow) {
      std::string got = readToClose(s).substr(0, 13);
      EXPECT_TRUE(got.empty() || got == "HTTP/1.1 503 ") << got;
      refused += got == "HTTP/1.1 503 ";
    }
    EXPECT_GE(refused, 1);
  }
}

TEST_F(ServerTest, AConnectionTakenForANewClientServesNoHalfRequest) {
  // A request may come on the kept connection as a new client takes its
  // place: it is served whole, or never begun.
  Limits limits;
  limits.maxConns = 1;
  limits.headTimeout = std::chrono::minutes(10);
  std::atomic<int> begun = 0;
  int answered = 0, taken = 0;
  for (int round = 0; round < 150; ++round) {
    start([&](ResponseWriter& w, Request& req) {
      if (req.rawPath == "/race") ++begun;
      (void)w.Write("ok");
    }, limits);
    tcp::socket kept = connect();
    net::write(kept, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_NE(readUntil(kept, "", "ok").find("ok"), std::string::npos);
    std::atomic<bool> go = false;
    std::thread racer([&] {
      while (!go) {
      }
      boost::system::error_code ec;
      net::write(kept, net::buffer(std::string("GET /race HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), ec);
    });
    go = true;
    tcp::socket late = connect();
    racer.join();
    std::string text = readToClose(kept);
    if (text.ends_with("ok")) ++answered;
    if (text.empty()) ++taken;
    late.close();
    stop();
  }
  EXPECT_EQ(begun, answered);
  EXPECT_EQ(answered + taken, 150);
}

TEST_F(ServerTest, ABodyHasABoundOnItsWholeTime) {
  Limits limits;
  limits.bodyTimeout = std::chrono::milliseconds(300);
  std::atomic<bool> handled = false;
  start([&](ResponseWriter&, Request&) { handled = true; }, limits);
  tcp::socket s = connect();
  net::write(s, net::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")));
  // Never pausing long, it is cut off anyway.
  boost::system::error_code ec;
  for (int i = 0; i < 12000 && !ec; ++i) {  // a minute at most: a hang detector
    net::write(s, net::buffer("x", 1), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ec);
  EXPECT_FALSE(handled);
}

// What the server sends until the connection ends, and how it ends.
std::pair<std::string, boost::system::error_code> readEnd(tcp::socket& s) {
  std::string text;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) return {text, ec};
    text.append(buf, n);
  }
}

TEST_F(ServerTest, WhatRunsAfterAReplyWaitsForItsLastByte) {
  // Far more than the sockets hold: the reply goes out as the client reads,
  // or fails once it leaves.
  const std::string reply(16 << 20, 'a');
  for (bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "leaves" : "reads");
    std::promise<void> ran;
    start([&](ResponseWriter& w, Request&) {
      w.AfterReply([&] { ran.set_value(); });
      (void)w.Write(reply);
    });
    tcp::socket s = connect(4096);
    net::write(s, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    auto fut = ran.get_future();
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    if (leaves) {
      s.close();
    } else {
      auto [text, ec] = readEnd(s);
      EXPECT_TRUE(text.ends_with("\r\n0\r\n\r\n")) << text.size() << " bytes";
    }
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    stop();
  }
}

TEST_F(ServerTest, ShutdownResetsAHeadBegunAndFinishesARequestTaken) {
  holdingRoute route;
  start(route.handler());
  tcp::socket silent = connect(), begun = connect(), held = connect();
  net::write(begun, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
  // With a request sent beyond it, read with it: the server has taken both.
  net::write(held, net::buffer(std::string("GET /hold HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_EQ(route.entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  base::Error stopped;
  std::thread stopping([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    stopped = server_->Shutdown(ctx);
    cancel();
  });
  // Closed plainly, a head begun would read as an empty reply once sent whole.
  EXPECT_EQ(readEnd(begun), std::make_pair(std::string(), boost::system::error_code(net::error::connection_reset)));
  EXPECT_EQ(readEnd(silent), std::make_pair(std::string(), boost::system::error_code(net::error::eof)));
  route.release.set_value();
  std::string text = readToClose(held);
  size_t replies = 0;
  for (size_t at = text.find("\r\n\r\nok"); at != std::string::npos; at = text.find("\r\n\r\nok", at + 1)) ++replies;
  EXPECT_EQ(replies, 2u) << "both requests taken are answered whole: " << text;
  EXPECT_TRUE(text.ends_with("ok")) << text;
  stopping.join();
  EXPECT_FALSE(stopped);
}

// The run endpoint's exchange over the server, with a runner that sends
// output records as fast as they go.
class WebSocketTest : public ServerTest {
 protected:
  // A client that frames by hand, with a zero mask: the library's client
  // would share the server's templates at other flags.
  struct wsClient {
    tcp::socket s;
    std::string in;  // read past the last frame

    void write(const std::string& payload, boost::system::error_code& ec) {
      std::string f(1, '\x81');
      if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
      } else {
        f += '\xfe';
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
      }
      f += std::string(4, '\0') + payload;
      net::write(s, net::buffer(f), ec);
    }
    // The next message, its fragments joined; false once the connection ends.
    bool read(std::string& payload) {
      auto need = [&](size_t n) {
        char buf[65536];
        while (in.size() < n) {
          boost::system::error_code ec;
          size_t got = s.read_some(net::buffer(buf), ec);
          if (ec) return false;
          in.append(buf, got);
        }
        return true;
      };
      payload.clear();
      for (;;) {
        if (!need(2)) return false;
        bool fin = in[0] & 0x80;
        size_t len = static_cast<unsigned char>(in[1]) & 0x7f, at = 2;
        if (len >= 126) {
          size_t bytes = len == 126 ? 2 : 8;
          if (!need(2 + bytes)) return false;
          len = 0;
          for (size_t i = 0; i < bytes; ++i) len = len << 8 | static_cast<unsigned char>(in[2 + i]);
          at += bytes;
        }
        if (!need(at + len)) return false;
        payload += in.substr(at, len);
        in.erase(0, at + len);
        if (fin) return true;
      }
    }
  };

  void startRuns(runFunc runner, Limits limits = {}) {
    start([runner](ResponseWriter& w, Request& req) {
      base::Result<std::unique_ptr<WebSocket>> conn = w.Upgrade(req, kWebSocketReadLimit);
      if (conn) serveRunWebSocket(**conn, runner);
    }, limits);
  }
  // A client with a small receive buffer that has sent its command.
  std::unique_ptr<wsClient> open(int rcvbuf) {
    auto ws = std::make_unique<wsClient>(wsClient{connect(rcvbuf), ""});
    net::write(ws->s, net::buffer(std::string(
        "GET /vm/run HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    std::string head = readUntil(ws->s, "", "\r\n\r\n");
    EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 101 ");
    ws->in = head.substr(std::min(head.size(), head.find("\r\n\r\n") + 4));
    boost::system::error_code ec;
    ws->write(R"({"id":"a","command":["cat"]})", ec);
    EXPECT_FALSE(ec);
    return ws;
  }
  static client::ExecEvent output(size_t n) {
    client::ExecEvent ev;
    ev.Kind = "stdout";
    ev.Stream = "stdout";
    ev.Output = std::string(n, 'o');
    return ev;
  }
};

TEST_F(WebSocketTest, ClientsThatStopReadingAndLeaveEndOnlyTheirRuns) {
  // Writes are given up on quickly; the route then tries its error record
  // and its close on the same connection, and clients leave mid-write.
  Limits limits;
  limits.writeStallTimeout = std::chrono::milliseconds(100);
  startRuns([](const base::Context& ctx, const client::ExecRequest&, const vm::InputQueuePtr&,
               const vm::ExecEventFunc& onEvent) {
    const client::ExecEvent ev = output(8 * 1024);
    while (!ctx.Done()) {
      if (base::Error err = onEvent(ev)) return err;
    }
    return ctx.Err();
  }, limits);
  const std::string input = R"({"kind":"stdin","input":")" + std::string(60 * 1000, 'i') + R"("})";
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, i] {
        std::unique_ptr<wsClient> ws = open(8 * 1024);
        auto leave = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 + 60 * i);
        boost::system::error_code ec;
        while (!ec && std::chrono::steady_clock::now() < leave) ws->write(input, ec);
        tcp::socket& s = ws->s;
        if (i % 2) s.set_option(net::socket_base::linger(true, 0), ec);
        s.close(ec);
      });
    }
    for (auto& t : clients) t.join();
  }
  // The server is whole and serves the next client.
  std::unique_ptr<wsClient> ws = open(0);
  std::string first;
  ASSERT_TRUE(ws->read(first));
  EXPECT_TRUE(first.starts_with(R"({"kind":"stdout")")) << first.substr(0, 100);
}

TEST_F(WebSocketTest, AClientThatPausesKeepsItsRun) {
  // The default bounds, a pause past what they were, and output enough to
  // fill the buffers on the way so that the server's writes wait.
  const int records = 1000;
  startRuns([&](const base::Context&, const client::ExecRequest&, const vm::InputQueuePtr&,
                const vm::ExecEventFunc& onEvent) {
    const client::ExecEvent ev = output(16 * 1024);
    for (int i = 0; i < records; ++i) {
      if (base::Error err = onEvent(ev)) return err;
    }
    client::ExecEvent exit;
    exit.Kind = "exit";
    exit.ExitCode = 7;
    return onEvent(exit);
  });
  std::unique_ptr<wsClient> ws = open(8 * 1024);
  std::string msg;
  ASSERT_TRUE(ws->read(msg));
  std::this_thread::sleep_for(std::chrono::seconds(12));
  int got = 1;
  for (;;) {
    ASSERT_TRUE(ws->read(msg)) << "ended after " << got << " records";
    client::ExecEvent ev;
    ASSERT_FALSE(base::json::Unmarshal(msg, ev));
    if (ev.Kind == "exit") {
      EXPECT_EQ(ev.ExitCode, 7);
      break;
    }
    EXPECT_EQ(ev.Output.size(), 16u * 1024);
    ++got;
  }
  EXPECT_EQ(got, records);
}

struct bodyRecord {
  int64_t N = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("n", s.N, base::json::Omit);
  }
};

TEST(DecodeTest, RequiredAndOptionalBodies) {
  struct Case {
    std::string body;
    std::optional<uint64_t> length;  // none: chunked
    std::string required, optional;  // error texts, "" for success
    int64_t n;
  };
  const Case cases[] = {
      {"", 0, "decode request body: EOF", "", 0},
      {"", std::nullopt, "decode request body: EOF", "decode request body: EOF", 0},
      {"{\"n\":2}{\"n\":3}", 14, "", "", 2},
      {"{\"n\":2,\"other\":true}", 20, "", "", 2},
      {"{\"n\":\"x\"}", 9, "decode request body: ", "decode request body: ", 0},
  };
  for (const Case& c : cases) {
    Request req = makeRequest("POST", "/x");
    req.body = c.body;
    req.contentLength = c.length;
    req.chunked = !c.length;
    bodyRecord a, b;
    base::Error ra = decodeRequiredJSON(req, a), rb = decodeOptionalJSON(req, b);
    EXPECT_EQ(ra.message().substr(0, c.required.size()), c.required) << c.body;
    EXPECT_EQ(bool(ra), !c.required.empty()) << c.body;
    EXPECT_EQ(rb.message().substr(0, c.optional.size()), c.optional) << c.body;
    EXPECT_EQ(bool(rb), !c.optional.empty()) << c.body;
    if (!ra) {
      EXPECT_EQ(a.N, c.n);
    }
  }
}

// A body whose tree would take many times its size is refused as it is
// parsed; one as large made of long texts is not.
TEST(DecodeTest, DenseBodiesAreRefusedEarly) {
  std::string dense = "{\"n\":[";
  for (int i = 0; i < 1 << 20; ++i) dense += "1,";
  dense += "1]}";
  std::string wide = "{\"n\":1,\"s\":\"" + std::string(dense.size(), 'x') + "\"}";
  for (const auto& [body, want] : {std::pair{dense, std::string("decode request body: JSON value too large to decode")},
                                   std::pair{wide, std::string()}}) {
    Request req = makeRequest("POST", "/x");
    req.body = body;
    req.contentLength = body.size();
    bodyRecord r;
    EXPECT_EQ(decodeRequiredJSON(req, r).message(), want);
  }
}

TEST(StreamChoiceTest, QueryOrExactAccept) {
  struct Case {
    std::string query, accept;
    bool stream;
  };
  const Case cases[] = {
      {"stream=1", "", true},
      {"stream=1", "application/json", true},
      {"stream=true", "", false},
      {"stream=01", "", false},
      {"", "application/x-ndjson", true},
      {"", "application/json, application/x-ndjson", false},
      {"", "application/x-ndjson; charset=utf-8", false},
      {"stream=1&stream=0", "", true},
  };
  for (const Case& c : cases) {
    Request req = makeRequest("POST", "/x", c.query);
    if (!c.accept.empty()) req.header.Add("Accept", c.accept);
    EXPECT_EQ(wantsStream(req), c.stream) << c.query << " " << c.accept;
  }
}

TEST(ExecEventTest, InvalidUTF8OutputTravelsOnlyAsBytes) {
  client::ExecEvent ev;
  ev.Kind = "stdout";
  ev.Output = "\xff";
  ev.Data = {0xff};
  EXPECT_EQ(sanitizeExecEventForJSON(ev).Output, "");
  ev.Output = ev.Data.empty() ? "" : "ok";
  ev.Data = {'o', 'k'};
  EXPECT_EQ(sanitizeExecEventForJSON(ev).Output, "ok");
}

}  // namespace
}  // namespace qzvm

namespace qzvm {
namespace {

// A runtime whose streamed runs print what the test scripts.
class scriptedBackend : public vm::Backend {
 public:
  std::vector<client::ExecEvent> events;
  bool waitForDeadline = false;

  vm::ExecResult Run(const base::Context&, const client::RunRequest&) override { return {}; }
  vm::ExecResult RunInInstance(const base::Context&, const vm::InstancePtr&, const std::string&,
                               const client::RunRequest&) override {
    return {};
  }
  base::Error RunInInstanceStream(const base::Context&, const vm::InstancePtr&, const std::string&,
                                  const client::RunRequest&, const vm::InputQueuePtr&,
                                  const vm::ExecEventFunc&) override {
    return base::Error();
  }
  base::Error RunStream(const base::Context& ctx, const client::RunRequest&, base::Duration,
                        const vm::InputQueuePtr&, const vm::ExecEventFunc& onEvent) override {
    for (const auto& ev : events) {
      if (base::Error err = onEvent(ev)) return err;
    }
    if (!waitForDeadline) return base::Error();
    ctx.Wait();
    return ctx.Err();
  }
  base::Result<vm::InstancePtr> StartBlankStream(const base::Context&, const client::StartInstanceRequest&,
                                                 const vm::BootEventFunc&) override {
    return base::Error::New("no");
  }
  base::Result<vm::InstancePtr> StartStream(const base::Context&, const client::CreateInstanceRequest&,
                                            const vm::BootEventFunc&) override {
    return base::Error::New("no");
  }
};

TEST(RunStreamTest, RecordsThenTheClosingRecord) {
  auto backend = std::make_shared<scriptedBackend>();
  auto vms = vm::NewManagerWithBackend(backend, nullptr, nullptr);
  client::ExecEvent out;
  out.Kind = "stdout";
  out.Output = "\xfe";
  out.Data = {0xfe};
  backend->events = {out};
  backend->waitForDeadline = true;

  client::RunRequest req;
  req.Image = "alpine";
  req.TimeoutSeconds = 0.05;
  auto [ctx, release] = runRequestContext(base::Context::Background(), req);
  recordingWriter w;
  writeRunEventStream(w, ctx, *vms, req, base::Duration::zero());
  release();
  EXPECT_EQ(w.header().Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(w.body(),
            "{\"kind\":\"stdout\",\"data\":\"/g==\"}\n"
            "{\"kind\":\"stderr\",\"output\":\"\\n[qzvm] command timed out after 0.1s\\n\"}\n"
            "{\"kind\":\"exit\",\"exit_code\":124}\n");

  // Without a time-out of its own, a failing run ends with an error record.
  req.TimeoutSeconds = 0;
  req.Image = "";
  recordingWriter w2;
  writeRunEventStream(w2, base::Context::Background(), *vms, req, base::Duration::zero());
  EXPECT_EQ(w2.body(), "{\"kind\":\"error\",\"error\":\"image is required\"}\n");
}

// A reply written in pieces reads as the one built whole, also where a piece
// would end inside a character, an invalid byte or an escaped one.
TEST(ExecReplyTest, PiecesReadAsTheWholeReply) {
  const std::string euro = "\xE2\x82\xAC", sep = "\xE2\x80\xA8", emoji = "\xF0\x9F\x98\x80";
  std::vector<std::string> outputs = {"", "short", std::string(64 * 1024, 'a'), std::string(64 * 1024 + 1, 'a')};
  for (const std::string& tricky : {euro, sep, emoji, std::string("\xFF"), std::string("\x80\x80\x80\x80"),
                                    std::string("\"\n\x01")}) {
    for (size_t before = 64 * 1024 - 4; before <= 64 * 1024; ++before) {
      outputs.push_back(std::string(before, 'b') + tricky + std::string(70 * 1024, 'c') + tricky);
    }
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(i);
    client::ExecResponse resp{-3, outputs[i]};
    recordingWriter whole, pieces;
    writeJSON(whole, 200, resp);
    writeExecResponse(pieces, 200, resp);
    EXPECT_EQ(pieces.status(), 200);
    EXPECT_EQ(pieces.header().Get("Content-Type"), "application/json");
    EXPECT_TRUE(pieces.body() == whole.body()) << pieces.body().size() << " vs " << whole.body().size();
  }
}

}  // namespace
}  // namespace qzvm
