// The fixture's peers behave as the image store's tests rely on.
#include "tests/registry/registry_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/sha256.h"
#include "internal/httpclient/httpclient.h"

namespace {

// These tests drive the fixture's registry, token service and blob host over HTTPS and compare the
// answers with the digests and logs the fixture reports. SetUp resets the fixture and builds a
// client that accepts its certificates, and TearDown resets it again. A test usually obtains a
// bearer token with token, builds a URL with v2, fetches it with get and hashes the body with
// sha256. Several tests check exact log lengths and order, so an added or removed request changes
// what they must expect.
struct Reply {
  int Status = 0;
  std::string Body;
  httpclient::Headers Header;
  std::string URL;
};

class RegistryFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = registryfixture::Get();
    // Get has already marked the test skipped or fatally failed, so googletest does not run the
    // body, and bodies may use fx_ unchecked. TearDown still runs, hence its own null check.
    if (fx_ == nullptr) return;
    fx_->Reset();
    httpclient::Options o;
    // The servers' certificates chain to a throw-away CA, so the client needs this bundle to
    // complete a TLS handshake.
    o.CABundle = fx_->CABundle;
    http_ = httpclient::NewClient(o);
  }
  void TearDown() override {
    if (fx_ != nullptr) fx_->Reset();
  }

  // Sends one GET and lets the client follow redirects, so the Reply describes the last response
  // and URL tells where it came from. An empty token sends no Authorization header. When the
  // request fails without a response, the test is marked failed and Status stays 0.
  Reply get(const std::string& url, const std::string& token = "",
            const std::vector<std::string>& accept = {}) {
    base::Result<httpclient::Request> req = httpclient::NewRequest(base::Context::Background(), "GET", url);
    EXPECT_TRUE(req);
    if (!token.empty()) req->Header.Add("Authorization", "Bearer " + token);
    for (const std::string& a : accept) req->Header.Add("Accept", a);
    base::Result<httpclient::Response> r = http_->Do(*req);
    EXPECT_TRUE(r) << url << ": " << (r ? "" : r.error().message());
    Reply out;
    if (!r) return out;
    out.Status = r->StatusCode;
    out.Header = r->Header;
    out.URL = r->URL;
    uint8_t buf[65536];
    for (;;) {
      base::Result<size_t> n = r->Body->Read(buf);
      // A read error ends the loop just as the end of the body does, so a body cut short shows up
      // as a digest mismatch.
      if (!n || *n == 0) break;
      out.Body.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
  }
  std::string v2(const std::string& path) { return "https://" + fx_->Registry + "/v2/" + path; }
  // Each call adds one entry to the token log and uses up one count of an armed token mode. The
  // result is "" when the answer is not JSON or has no "token" field.
  std::string token(const std::string& repo) {
    Reply r = get(fx_->TokenURL + "?service=" + fx_->Service + "&scope=repository:" + repo + ":pull");
    base::Result<base::json::Value> v = base::json::Parse(r.Body);
    return v ? registryfixture::Fixture::text(*v, "token") : "";
  }
  static std::string sha256(const std::string& b) {
    base::Sha256 h;
    h.Update(b);
    return "sha256:" + base::HexDigest(h.Finish());
  }

  const registryfixture::Fixture* fx_ = nullptr;
  std::shared_ptr<httpclient::Client> http_;
};

// The order matters: the fault test picks the OCI image manifest type as element 3.
const std::vector<std::string> kManifestTypes = {
    "application/vnd.docker.distribution.manifest.list.v2+json",
    "application/vnd.oci.image.index.v1+json",
    "application/vnd.docker.distribution.manifest.v2+json",
    "application/vnd.oci.image.manifest.v1+json"};

TEST_F(RegistryFixtureTest, ChallengeTokenAndManifestOfEveryRole) {
  struct Case {
    std::string role, contentType;
  } cases[] = {
      {"oci", "application/vnd.oci.image.manifest.v1+json"},
      {"docker", "application/vnd.docker.distribution.manifest.v2+json"},
      {"plain", "application/vnd.oci.image.manifest.v1+json"},
      {"index", "application/vnd.oci.image.index.v1+json"},
      {"list", "application/vnd.docker.distribution.manifest.list.v2+json"},
  };
  ASSERT_EQ(fx_->Details.size(), std::size(cases));
  for (const Case& c : cases) {
    const registryfixture::Image& img = fx_->Details.at(c.role);
    EXPECT_EQ(fx_->Images.at(c.role), fx_->Registry + "/" + img.Repository + ":v1");
    // Without a token the registry must refuse and name realm, service and scope, which are the
    // same three values token puts in its query.
    Reply first = get(v2(img.Repository + "/manifests/v1"), "", kManifestTypes);
    EXPECT_EQ(first.Status, 401) << c.role;
    EXPECT_EQ(first.Header.Get("WWW-Authenticate"),
              "Bearer realm=\"" + fx_->TokenURL + "\",service=\"" + fx_->Service +
                  "\",scope=\"repository:" + img.Repository + ":pull\"");
    Reply m = get(v2(img.Repository + "/manifests/v1"), token(img.Repository), kManifestTypes);
    ASSERT_EQ(m.Status, 200) << c.role << ": " << m.Body;
    EXPECT_EQ(m.Header.Get("Content-Type"), c.contentType) << c.role;
    // A digest covers the exact bytes served, so the body is hashed as received, never parsed and
    // written out again.
    EXPECT_EQ(sha256(m.Body), img.Digest) << c.role;
    EXPECT_FALSE(img.Config.empty());
    EXPECT_FALSE(img.Layers.empty());
    EXPECT_EQ(img.Platforms.size(), c.role == "index" || c.role == "list" ? 2u : 0u) << c.role;
  }
  std::vector<registryfixture::TokenRequest> tokens = fx_->TokenRequests();
  // Only the second fetch of each role asks for a token: five roles give five token requests and
  // ten registry requests, a 401 followed by a 200 for each role.
  ASSERT_EQ(tokens.size(), std::size(cases));
  EXPECT_EQ(tokens[0].Scopes, std::vector<std::string>{"repository:test/oci:pull"});
  EXPECT_EQ(tokens[0].Authorization, "");
  EXPECT_EQ(tokens[0].Mode, "ok");
  std::vector<registryfixture::RegistryRequest> seen = fx_->RegistryRequests();
  ASSERT_EQ(seen.size(), 2 * std::size(cases));
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[0].URI, "/v2/test/oci/manifests/v1");
  EXPECT_EQ(seen[0].Status, 401);
  EXPECT_EQ(seen[1].Status, 200);
}

TEST_F(RegistryFixtureTest, BlobGetsAreRedirectedToTheBlobHost) {
  const registryfixture::Image& img = fx_->Details.at("oci");
  const std::string tok = token(img.Repository);
  for (const std::string& d : img.Layers) {
    Reply b = get(v2(img.Repository + "/blobs/" + d), tok);
    ASSERT_EQ(b.Status, 200);
    EXPECT_EQ(sha256(b.Body), d);
    // rfind with position 0 matches only at the start, so this proves the final response came from
    // the blob host.
    EXPECT_EQ(b.URL.rfind("https://" + fx_->BlobHost + "/", 0), 0u) << b.URL;
  }
  // Our client drops the header on the way to another host; the blob host
  // does log it when it is sent.
  get("https://" + fx_->BlobHost + "/docker/registry/v2/blobs/sha256/00/none/data", "sent-on-purpose");
  std::vector<registryfixture::BlobHostRequest> seen = fx_->BlobHostRequests();
  // One request per layer plus the direct one above. That one bypasses the registry, whose log
  // therefore holds one entry per layer.
  ASSERT_EQ(seen.size(), img.Layers.size() + 1);
  for (size_t i = 0; i < img.Layers.size(); ++i) {
    EXPECT_EQ(seen[i].Digest, img.Layers[i]);
    EXPECT_EQ(seen[i].Authorization, "");
  }
  EXPECT_EQ(seen.back().Authorization, "Bearer sent-on-purpose");
  std::vector<registryfixture::RegistryRequest> reg = fx_->RegistryRequests();
  ASSERT_EQ(reg.size(), img.Layers.size());
  EXPECT_EQ(reg[0].Status, 307);
}

TEST_F(RegistryFixtureTest, FaultsApplyAsArmedAndResetUndoesThem) {
  const registryfixture::Image& img = fx_->Details.at("index");
  const std::string amd64 = img.Platforms.at("amd64");
  const std::string layer = img.Layers.at(0);
  const std::string tok = token(img.Repository);
  auto layerDigest = [&] { return sha256(get(v2(img.Repository + "/blobs/" + layer), tok).Body); };

  // With a count of 1 the first fetch gets the flipped byte and the second gets the true blob.
  fx_->CorruptBlob(layer, 1);
  EXPECT_NE(layerDigest(), layer);
  EXPECT_EQ(layerDigest(), layer);

  // The default count of -1 keeps the fault armed, so the second request fails like the first,
  // until Reset.
  fx_->FailBlob(layer, 500);
  EXPECT_EQ(get(v2(img.Repository + "/blobs/" + layer), tok).Status, 500);
  EXPECT_EQ(get(v2(img.Repository + "/blobs/" + layer), tok).Status, 500);

  fx_->TamperManifest(amd64);
  // The platform manifest is asked for by digest, and the altered one still arrives with status
  // 200, so only hashing the body reveals the change.
  Reply m = get(v2(img.Repository + "/manifests/" + amd64), tok, {kManifestTypes[3]});
  EXPECT_EQ(m.Status, 200);
  EXPECT_NE(sha256(m.Body), amd64);
  EXPECT_NE(m.Body.find("org.example.tampered"), std::string::npos);

  // Both the blob status fault and the tampered manifest are still armed here, so the two checks
  // below cover one each.
  fx_->Reset();
  EXPECT_EQ(layerDigest(), layer);
  EXPECT_EQ(sha256(get(v2(img.Repository + "/manifests/" + amd64), tok, {kManifestTypes[3]}).Body), amd64);
}

TEST_F(RegistryFixtureTest, TokenModes) {
  const std::string url = fx_->TokenURL + "?service=" + fx_->Service + "&scope=repository:test/oci:pull";
  fx_->SetTokenMode("insufficient", 1);
  // The token call is an argument, so it finishes before the manifest request and uses up the
  // single "insufficient" answer.
  Reply again = get(v2("test/oci/manifests/v1"), token("test/oci"), kManifestTypes);
  EXPECT_EQ(again.Status, 401);
  EXPECT_NE(again.Header.Get("WWW-Authenticate").find("error=\"insufficient_scope\""), std::string::npos);
  EXPECT_EQ(again.Body,
            "{\"errors\":[{\"code\":\"UNAUTHORIZED\",\"message\":\"authentication required\",\"detail\":"
            "[{\"Type\":\"repository\",\"Class\":\"\",\"Name\":\"test/oci\",\"Action\":\"pull\"}]}]}\n");

  fx_->SetTokenMode("status", 1, 404);
  Reply failed = get(url);
  EXPECT_EQ(failed.Status, 404);
  EXPECT_EQ(failed.Body, "token service failure");
  fx_->SetTokenMode("empty", 1);
  EXPECT_EQ(get(url).Body, "{}");
  fx_->SetTokenMode("access_token", 1);
  base::Result<base::json::Value> only = base::json::Parse(get(url).Body);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->find("token"), nullptr);
  EXPECT_NE(only->find("access_token"), nullptr);
  // The counted modes are all spent, so the service grants a normal token again. This is the fifth
  // token request, logged as "ok" in the list below.
  EXPECT_EQ(get(v2("test/oci/manifests/v1"), token("test/oci"), kManifestTypes).Status, 200);

  std::vector<std::string> modes;
  for (const registryfixture::TokenRequest& t : fx_->TokenRequests()) modes.push_back(t.Mode);
  EXPECT_EQ(modes, (std::vector<std::string>{"insufficient", "status", "empty", "access_token", "ok"}));
}

TEST_F(RegistryFixtureTest, UnpackedTreesShowEveryLayerApplied) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& p) { return registryfixture::Fixture::readFile(p.string()); };
  const fs::path base = fx_->UnpackedDir("oci");
  EXPECT_EQ(base, fs::path(fx_->UnpackedDir("docker")));
  EXPECT_EQ(read(base / "etc/hostname"), "fixture-two\n");
  EXPECT_FALSE(fs::exists(base / "data/gone.txt"));
  // The opaque directory hides what lower layers put in it, while its own layer's entry "new"
  // stays visible.
  EXPECT_FALSE(fs::exists(base / "opaque/x"));
  EXPECT_EQ(read(base / "opaque/new"), "new\n");
  EXPECT_TRUE(fs::is_regular_file(base / "data/old"));
  // The link is read, not followed: its absolute target would lead to the host's own
  // /etc/hostname.
  EXPECT_EQ(fs::read_symlink(base / "abs"), "/etc/hostname");
  EXPECT_EQ(read(base / "usr/share/fixture/doc/README"), "inserted by umoci\n");
  EXPECT_EQ(fs::hard_link_count(base / "data/keep.txt"), 2u);
  EXPECT_EQ(read(fs::path(fx_->UnpackedDir("index")) / "etc/arch"), "amd64\n");
  // Both roles resolve to the amd64 image, so they share one unpacked tree.
  EXPECT_EQ(fx_->UnpackedDir("index"), fx_->UnpackedDir("list"));
  EXPECT_EQ(fx_->UnpackedDir("none"), "");
}

}  // namespace
