// TLS with a certificate authority made for the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>

#include "internal/base/test_tempdir.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/testserver.h"

namespace httpclient {
namespace {

using testing::Conn;
using testing::readAll;
using testing::Reply;
using testing::Server;
using testing::ServerRequest;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Server side of one TLS connection in the form the test server reads and writes. Handshake must
// succeed before ReadSome or Write carries data, and the flag behind stopping must outlive the
// stream, which keeps only a reference.
class TLSStream final : public testing::Stream {
 public:
  TLSStream(tcp::socket s, ssl::context& ctx, const std::atomic<bool>& stopping)
      : s_(std::move(s), ctx), stopping_(stopping) {}
  bool Handshake() {
    boost::system::error_code ec;
    s_.handshake(ssl::stream_base::server, ec);
    return !ec;
  }
  size_t ReadSome(char* buf, size_t len, boost::system::error_code& ec) override {
    return testing::ReadUntilStopped(s_, s_.lowest_layer(), buf, len, ec, stopping_);
  }
  void Write(std::string_view data, boost::system::error_code& ec) override {
    // asio::write repeats partial writes until the whole buffer is out or ec is set.
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
  }

 private:
  ssl::stream<tcp::socket> s_;
  const std::atomic<bool>& stopping_;
};

// A CA and a server certificate for 127.0.0.1 and localhost, made with the
// openssl command in a fresh directory.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before openssl reads it.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                       "basicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n";
    std::string d = dir_.string();
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Three steps chained with &&: a self-signed CA, a key with its signing request, then the
    // certificate signed by that CA. A failing step stops the rest and gives the shell a nonzero
    // status.
    std::string cmd =
        "cd " + d + " && openssl req -x509" + key +
        " -keyout ca.key -out ca.pem -subj /CN=httpclient-test-ca -days 2 && openssl req" + key +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && openssl x509 -req -in "
        "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf";
    // The parentheses send the output of all three commands to the log, not just the last one's.
    ASSERT_EQ(std::system(("(" + cmd + ") >" + d + "/openssl.log 2>&1").c_str()), 0) << "see " << d;
  }
  base::testing::TempDir tmp_;
  std::filesystem::path dir_;
};

TEST_F(TLSTest, TrustsOnlyTheGivenBundle) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain_file((dir_ / "server.pem").string());
  ctx.use_private_key_file((dir_ / "server.key").string(), ssl::context::pem);
  Server server(
      [](const ServerRequest& req, Conn& c) { return c.Write(Reply("200 OK", "secure " + req.Target)); },
      [&ctx](tcp::socket s, const std::atomic<bool>& stopping) -> std::unique_ptr<testing::Stream> {
        auto t = std::make_unique<TLSStream>(std::move(s), ctx, stopping);
        // A client that refuses the certificate can make the handshake fail; the factory then
        // returns null instead of a stream.
        if (!t->Handshake()) return nullptr;
        return t;
      });
  std::string port = std::to_string(server.Port());

  Options trusting;
  trusting.CABundle = (dir_ / "ca.pem").string();
  auto client = NewClient(trusting);
  // Both hosts appear in the certificate's subjectAltName, one as an IP entry and one as a DNS
  // entry, so each kind of name check is exercised.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    base::Result<Response> r = client->Get(base::Context(), "https://" + host + ":" + port + "/x");
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_EQ(r->Status, "200 OK");
    EXPECT_EQ(*readAll(*r->Body), "secure /x");
  }

  std::string url = "https://127.0.0.1:" + port + "/x";
  // No bundle is named here, and the CA was created moments ago in SetUp, so nothing vouches for
  // the same server certificate.
  base::Result<Response> untrusted = NewClient(Options{})->Get(base::Context(), url);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("Get \"" + url + "\": "));
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();
}

}  // namespace
}  // namespace httpclient
