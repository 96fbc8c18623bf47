/*
 * Drives a Mux holding a small route table with made-up requests and checks the recorded status,
 * body and headers. The fixture's handlers answer with their own name and the wildcard values they
 * were given, so the body alone tells which route won and how the path was decoded. Each test
 * starts from a fresh table and may add routes or a guard before it serves.
 */
#include "cmd/qzvm/mux.h"

#include <gtest/gtest.h>

#include "cmd/qzvm/api.h"
#include "cmd/qzvm/test_writer.h"

namespace qzvm {
namespace {

// The daemon's shapes of routes, each answering with its own name.
class MuxTest : public ::testing::Test {
 protected:
  // An error converts to true, so ASSERT_FALSE means the route was accepted. "/vm/run" is
  // registered for POST and again for every method, which sets up the tie that the method decides.
  void SetUp() override {
    auto named = [](std::string name) {
      return [name](ResponseWriter& w, Request& req) {
        std::string text = name;
        for (const auto& [k, v] : req.pathValues) text += " " + k + "=" + v;
        (void)w.Write(text);
      };
    };
    ASSERT_FALSE(mux_.Handle("GET", "/vm", named("list")));
    ASSERT_FALSE(mux_.Handle("POST", "/vm", named("create")));
    ASSERT_FALSE(mux_.Handle("GET", "/image/{image}", named("get")));
    ASSERT_FALSE(mux_.Handle("POST", "/image/{image}", named("pull")));
    ASSERT_FALSE(mux_.Handle("POST", "/image/{image}/metadata", named("metadata")));
    ASSERT_FALSE(mux_.Handle("POST", "/vm/run", named("run")));
    ASSERT_FALSE(mux_.Handle("", "/vm/run", named("websocket")));
    ASSERT_FALSE(mux_.Handle("GET", "/debug/pprof/", named("index")));
    ASSERT_FALSE(mux_.Handle("GET", "/debug/pprof/heap", named("heap")));
  }

  // The guard runs as well, since Serve is called with its default; each call gets its own request
  // and writer.
  recordingWriter serve(const std::string& method, const std::string& path, const std::string& query = "") {
    Request req = makeRequest(method, path, query);
    recordingWriter w;
    mux_.Serve(w, req);
    return w;
  }

  Mux mux_;
};

TEST_F(MuxTest, RoutesByMethodAndPath) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The encoded slash in "a%2Fb:1" must stay inside one segment and arrive decoded. "/image/" has
  // an empty segment that no wildcard takes, hence 404, while "/image/x/metadata" exists for POST
  // and gives 405 to GET.
  const Case cases[] = {
      {"GET", "/vm", 200, "list"},
      {"HEAD", "/vm", 200, "list"},
      {"POST", "/vm", 200, "create"},
      {"GET", "/image/a%2Fb:1", 200, "get image=a/b:1"},
      {"POST", "/image/x", 200, "pull image=x"},
      {"POST", "/image/x/metadata", 200, "metadata image=x"},
      {"POST", "/vm/run", 200, "run"},
      {"GET", "/vm/run", 200, "websocket"},
      {"DELETE", "/vm/run", 200, "websocket"},
      {"GET", "/debug/pprof/", 200, "index"},
      {"GET", "/debug/pprof/goroutine", 200, "index"},
      {"GET", "/debug/pprof/heap", 200, "heap"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/image/", 404, "404 page not found\n"},
      {"GET", "/image/x/metadata", 405, "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    recordingWriter w = serve(c.method, c.path);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
  }
}

// HEAD was not registered: it is listed because GET is. The order is alphabetical, as the methods
// are gathered in a set.
TEST_F(MuxTest, MethodNotAllowedListsEveryMethodOfThePath) {
  recordingWriter w = serve("DELETE", "/vm");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.header().Get("Allow"), "GET, HEAD, POST");
}

TEST_F(MuxTest, RedirectsToTheCanonicalPath) {
  struct Case {
    std::string path, query, location;
  };
  // The first five are cleaned paths, with dots recognised even when escaped and the query carried
  // over; the last is a clean path that lacks the slash of its subtree.
  const Case cases[] = {
      {"//vm", "", "/vm"},
      {"/image/./x", "stream=1", "/image/x?stream=1"},
      {"/image/a/../x", "", "/image/x"},
      {"/image/a/%2e%2e/x", "", "/image/x"},
      {"/../vm", "", "/vm"},
      {"/debug/pprof", "", "/debug/pprof/"},
  };
  for (const Case& c : cases) {
    recordingWriter w = serve("GET", c.path, c.query);
    EXPECT_EQ(w.status(), 301) << c.path;
    EXPECT_EQ(w.header().Get("Location"), c.location) << c.path;
  }
}

TEST_F(MuxTest, RefusesAPatternTwice) {
  // Only the same method and pattern together count as a repeat, so DELETE on the same path is
  // accepted.
  EXPECT_TRUE(mux_.Handle("GET", "/vm", [](ResponseWriter&, Request&) {}));
  EXPECT_FALSE(mux_.Handle("DELETE", "/vm", [](ResponseWriter&, Request&) {}));
}

TEST_F(MuxTest, GuardSeesTheRouteAndMayReplyFirst) {
  ASSERT_FALSE(mux_.Handle("GET", "/ws", [](ResponseWriter& w, Request&) { (void)w.Write("ws"); },
                           RouteOptions{.ownOriginRule = true}));
  std::vector<bool> seen;
  mux_.SetGuard([&](ResponseWriter& w, Request& req, const RouteOptions& route) {
    seen.push_back(route.ownOriginRule);
    if (req.rawPath == "/nothing") {
      writeError(w, 403, base::Error::New("no"));
      return false;
    }
    return true;
  });
  EXPECT_EQ(serve("GET", "/ws").body(), "ws");
  EXPECT_EQ(serve("GET", "/vm").body(), "list");
  EXPECT_EQ(serve("GET", "/nothing").status(), 403);
  // One entry for each request: the route with its own rule, a plain route, and the default
  // options for a path without a route.
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false}));
}

}  // namespace
}  // namespace qzvm
