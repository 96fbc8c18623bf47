/*
 * Runs the registry client against an in-process FakeRegistry. The first tests feed the reference,
 * challenge and digest helpers fixed text and compare exact results and messages. The RegistryTest
 * cases then script the fake's answers, pull through a registryContext and judge the outcome by
 * the returned value, the request log and what is left in the blob directory. A log entry is the
 * path, a space and the Authorization value, so an anonymous request ends in a bare space. The
 * last test decodes image configurations without any registry.
 */
#include "internal/oci/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/archive/reader.h"

#include "internal/base/test_tempdir.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/testregistry.h"

namespace oci {
namespace {

using testing::FakeRegistry;
using ::testing::HasSubstr;

// The first path part counts as a registry host when it has a dot or port or is "localhost";
// "someuser/tool:2" therefore stays on the hub. Only single-part hub names gain "library/". A
// missing tag becomes "latest", but a bare trailing colon gives an empty one, and a digest
// replaces any tag before it.
TEST(ParseImageRef, Forms) {
  const std::string hub(kDefaultRegistryEndpoint);
  struct Case {
    std::string ref, registry, image, tag;
  } cases[] = {
      {"alpine", hub, "library/alpine", "latest"},
      {"alpine:3.19", hub, "library/alpine", "3.19"},
      {"127.0.0.1:5000/ns/name:v1", "https://127.0.0.1:5000/v2", "ns/name", "v1"},
      {"localhost/name", "https://localhost/v2", "name", "latest"},
      {"someuser/tool:2", hub, "someuser/tool", "2"},
      {"docker.io/busybox", hub, "library/busybox", "latest"},
      {"registry.example:8443/a/b:", "https://registry.example:8443/v2", "a/b", ""},
      {"127.0.0.1:5000/ns/name@sha256:" + std::string(64, 'a'), "https://127.0.0.1:5000/v2", "ns/name",
       "sha256:" + std::string(64, 'a')},
      {"127.0.0.1:5000/ns/name:v1@sha256:" + std::string(64, 'b'), "https://127.0.0.1:5000/v2", "ns/name",
       "sha256:" + std::string(64, 'b')},
  };
  for (const Case& c : cases) {
    base::Result<ImageRef> r = ParseImageRef(c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->Registry, c.registry) << c.ref;
    EXPECT_EQ(r->Image, c.image) << c.ref;
    EXPECT_EQ(r->Tag, c.tag) << c.ref;
  }
  // Blanks alone count as no reference at all.
  base::Result<ImageRef> blank = ParseImageRef("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "image source is required");

  // What follows "@" must be a digest, never a tag in disguise.
  for (std::string ref : {"name@foo", "name@", "host:5000/a/b@sha256:abc", "a@sha256:../../x"}) {
    // The message must quote the whole reference as typed, not just the part after "@".
    base::Result<ImageRef> r = ParseImageRef(ref);
    ASSERT_FALSE(r) << ref;
    EXPECT_THAT(r.error().message(), HasSubstr("invalid reference \"" + ref + "\": unsupported digest")) << ref;
  }
  std::string d = "sha256:" + std::string(64, 'a');
  // "host" has neither a dot nor the name localhost, so the port alone marks it as a registry
  // here.
  base::Result<ImageRef> pinned = ParseImageRef("host:5000/a/b:v1@" + d);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->Tag, d);
  EXPECT_EQ(pinned->Image, "a/b");
}

TEST(ParseAuthenticate, Challenges) {
  // The comma inside the quoted scope must not split it, the space before the last parameter is
  // skipped, and a repeated key keeps its last value: "second" replaces "reg".
  base::Result<std::map<std::string, std::string>> p = parseAuthenticate(
      "Bearer realm=\"https://auth.example/token\",service=\"reg\",scope=\"repository:a/b:pull,push\","
      " service=\"second\"");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)["realm"], "https://auth.example/token");
  EXPECT_EQ((*p)["scope"], "repository:a/b:pull,push");
  EXPECT_EQ((*p)["service"], "second");

  base::Result<std::map<std::string, std::string>> empty = parseAuthenticate("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "missing authenticate header");
  // A segment without "=" fails the whole challenge, even though the realm before it was readable.
  base::Result<std::map<std::string, std::string>> bad = parseAuthenticate("Bearer realm=\"x\",junk");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed authenticate header segment \"junk\"");
}

TEST(TokenURL, EscapesValuesAndKeepsTheRealmsQuery) {
  // The map iterates scope before service, yet the URL has service first, so the order comes from
  // tokenURL and not from the map. A space becomes %20, not "+".
  EXPECT_EQ(
      tokenURL({{"realm", "https://a/token"}, {"service", "my reg"}, {"scope", "repository:x/y:pull,push"}}),
      "https://a/token?service=my%20reg&scope=repository%3Ax%2Fy%3Apull%2Cpush");
  // A realm that already has a query is extended with "&" instead of a second "?". The absent
  // scope is still written, with an empty value.
  EXPECT_EQ(tokenURL({{"realm", "https://a/token?x=1"}, {"service", "s&t"}}),
            "https://a/token?x=1&service=s%26t&scope=");
}

TEST(Digests, FormsAndFileNames) {
  std::string good = "sha256:" + std::string(64, 'e');
  // A base::Error tests true when it holds a failure, so EXPECT_FALSE means the digest was
  // accepted. The same reading applies to ASSERT_FALSE around error-returning calls below.
  EXPECT_FALSE(checkDigestForm(good));
  // Rejected in turn: upper-case hex, too few digits, another algorithm, and path characters where
  // hex belongs.
  for (std::string bad : {std::string("sha256:") + std::string(64, 'E'), std::string("sha256:abc"),
                          std::string("sha512:") + std::string(128, 'a'),
                          std::string("sha256:../../x") + std::string(56, 'a')}) {
    base::Error err = checkDigestForm(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_THAT(err.message(), HasSubstr(bad));
  }
  // A sha256 digest gives its bare hex as the file name. Other text is hashed as a whole, so the
  // name is still plain hex and cannot hold a path separator.
  EXPECT_EQ(digestToFileName(good), std::string(64, 'e'));
  EXPECT_EQ(digestToFileName("md5:x"), base::Sha256Hex("md5:x"));
  std::string data = "hello";
  EXPECT_FALSE(checkContent(testing::digestOf(data),
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), 5)));
  // Empty data is hashed like any other content and gets no exemption; the error names the digest
  // that was expected.
  base::Error mismatch = checkContent(good, {});
  ASSERT_TRUE(mismatch);
  EXPECT_THAT(mismatch.message(), HasSubstr(good));
}

class RegistryTest : public ::testing::Test {
 protected:
  // Each call starts a new pull with no token. Tests that need a token to carry over must keep
  // using the same context.
  registryContext context() {
    return registryContext(httpclient::NewClient(httpclient::Options{}), reg_.Endpoint());
  }

  FakeRegistry reg_;
  // Must stay declared before blobDir_, whose initializer calls tmp_.join; members are built in
  // declaration order.
  base::testing::TempDir tmp_;
  // Not there yet: fetching makes it.
  const std::string blobDir_ = tmp_.join("blobs");
};

TEST_F(RegistryTest, TokenAfter401AndOneRetry) {
  reg_.RequireAuth(true);
  reg_.AddImage("test/img", "v1", "{}", {});
  registryContext rc = context();
  base::Result<manifest> m = fetchManifest({}, rc, "test/img", "v1", {"amd64"});
  ASSERT_TRUE(m) << m.error().message();
  std::vector<std::string> log = reg_.Log();
  // One anonymous try answered 401, one token request, one retry with the token.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "/v2/test/img/manifests/v1 ");
  // The token request itself carries no Authorization. Its service and scope come from the
  // challenge, escaped by tokenURL.
  EXPECT_EQ(log[1], "/token?service=fake%20registry&scope=repository%3Atest%2Fimg%3Apull%2Cpush ");
  EXPECT_EQ(log[2], "/v2/test/img/manifests/v1 Bearer good-token");

  // The token is kept for later requests of the same pull.
  reg_.ClearLog();
  ASSERT_TRUE(fetchManifest({}, rc, "test/img", "v1", {"amd64"}));
  EXPECT_EQ(reg_.Log().size(), 1u);
}

// Each part takes a new context, so every pull begins without a token and has to go through the
// challenge again.
TEST_F(RegistryTest, AuthFailures) {
  reg_.RequireAuth(true);
  reg_.AddImage("test/img", "v1", "{}", {});
  // The token is issued but refused on the retry. That second 401 must end the pull with the
  // response body in the message, not start another round of authorization.
  reg_.HandOutBadTokens(true);
  registryContext rc = context();
  base::Result<manifest> m = fetchManifest({}, rc, "test/img", "v1", {"amd64"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "registry request failed: 401 Unauthorized ({\"errors\":[{\"code\":\"UNAUTHORIZED\"}]})");

  // This setting leads to the same message that parseAuthenticate gives for an empty header.
  reg_.SetChallenge("-");
  registryContext rc2 = context();
  m = fetchManifest({}, rc2, "test/img", "v1", {"amd64"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "missing authenticate header");

  // The realm points at a path the fake answers with 404, so the error must speak of the token
  // request and not of the registry request.
  reg_.SetChallenge("Bearer realm=\"http://" + reg_.Host() + "/nothing-here\",service=\"s\"");
  registryContext rc3 = context();
  m = fetchManifest({}, rc3, "test/img", "v1", {"amd64"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "token request failed: 404 Not Found");
}

// The wanted entry comes last, behind a linux/arm64 and a windows/amd64 one, so taking the first
// entry or matching on architecture alone would fail. No entry has a mediaType, so the choice has
// to work without it.
TEST_F(RegistryTest, ListResolvesToAmd64ByDigest) {
  std::string arm = reg_.manifestFor("{\"architecture\":\"arm64\"}", {}, std::string(kMediaOCIManifest));
  std::string amd = reg_.manifestFor("{\"architecture\":\"amd64\"}", {}, std::string(kMediaOCIManifest));
  reg_.SetManifest("test/img", testing::digestOf(arm), {std::string(kMediaOCIManifest), arm});
  reg_.SetManifest("test/img", testing::digestOf(amd), {std::string(kMediaOCIManifest), amd});
  std::string index =
      "{\"schemaVersion\":2,\"manifests\":["
      "{\"digest\":\"" +
      testing::digestOf(arm) +
      "\",\"platform\":{\"os\":\"linux\",\"architecture\":\"arm64\"}},"
      "{\"digest\":\"" +
      testing::digestOf("x") +
      "\",\"platform\":{\"os\":\"windows\",\"architecture\":\"amd64\"}},"
      "{\"digest\":\"" +
      testing::digestOf(amd) + "\",\"platform\":{\"os\":\"linux\",\"architecture\":\"amd64\"}}]}";
  reg_.SetManifest("test/img", "multi", {std::string(kMediaOCIIndex), index});
  registryContext rc = context();
  base::Result<manifest> m = fetchManifest({}, rc, "test/img", "multi", {"amd64"});
  ASSERT_TRUE(m) << m.error().message();
  // The two manifests differ in their config digest, which shows which one was chosen; the log
  // shows it was requested by digest and not by tag.
  EXPECT_EQ(m->Config.Digest, testing::digestOf("{\"architecture\":\"amd64\"}"));
  EXPECT_EQ(reg_.Log().back(), "/v2/test/img/manifests/" + testing::digestOf(amd) + " ");

  // A platform manifest that no longer hashes to the list's digest.
  reg_.SetManifest("test/img", testing::digestOf(amd), {std::string(kMediaOCIManifest), amd + " "});
  // The added space leaves the JSON valid, so only hashing the raw bytes can reveal the change.
  m = fetchManifest({}, rc, "test/img", "multi", {"amd64"});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("digest mismatch for " + testing::digestOf(amd)));

  // With no matching entry the error lists every architecture asked for, separated by spaces.
  m = fetchManifest({}, rc, "test/img", "multi", {"riscv64", "s390x"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "manifest for [riscv64 s390x] not found");

  // By digest, the top document is checked as well.
  reg_.SetManifest("test/img", testing::digestOf(arm), {std::string(kMediaOCIManifest), arm + "\n"});
  // Here the digest stands in the tag's place, so the expected hash comes from the caller and not
  // from a list.
  m = fetchManifest({}, rc, "test/img", testing::digestOf(arm), {"amd64"});
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("digest mismatch"));
}

TEST_F(RegistryTest, BlobsAreCheckedCachedAndReused) {
  std::string digest = reg_.AddBlob("layer bytes");
  registryContext rc = context();
  base::Result<std::string> path = fetchBlob({}, rc, blobDir_, "test/img", digest, 1 << 20);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, hostfile::Join(blobDir_, digestToFileName(digest)));
  base::Result<std::vector<uint8_t>> data = hostfile::ReadWholeFile(*path);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "layer bytes");

  // A cached blob makes no request.
  reg_.ClearLog();
  // The cached copy is hashed again before it is used, which is what lets the torn file below be
  // noticed.
  ASSERT_TRUE(fetchBlob({}, rc, blobDir_, "test/img", digest, 1 << 20));
  EXPECT_TRUE(reg_.Log().empty());

  // A torn cache file is fetched again.
  ASSERT_FALSE(hostfile::Remove(*path));
  {
    // Only 5 of the 11 bytes are written under the right name, so the file exists but no longer
    // matches its digest.
    auto f = hostfile::OpenWrite(*path, false);
    ASSERT_TRUE(f);
    ASSERT_FALSE((*f)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("layer"), 5)));
    ASSERT_FALSE((*f)->Close());
  }
  ASSERT_TRUE(fetchBlob({}, rc, blobDir_, "test/img", digest, 1 << 20));
  EXPECT_EQ(reg_.Log().size(), 1u);
  data = hostfile::ReadWholeFile(*path);
  EXPECT_EQ(std::string(data->begin(), data->end()), "layer bytes");
}

TEST_F(RegistryTest, CorruptBlobIsRejectedAndNotCached) {
  std::string digest = testing::digestOf("the real bytes");
  // The served bytes have the same length as the real ones and differ in the last letter, so a
  // size comparison would not catch them.
  reg_.CorruptBlob(digest, "the real bytez");
  registryContext rc = context();
  base::Result<std::string> path = fetchBlob({}, rc, blobDir_, "test/img", digest, 1 << 20);
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().message(), HasSubstr("digest mismatch for " + digest));
  std::error_code ec;
  // Either state is fine: a directory left empty or one never made. A leftover temporary file
  // would fail both. The error_code overload keeps is_empty from throwing when the directory is
  // missing.
  EXPECT_TRUE(std::filesystem::is_empty(blobDir_, ec) || !std::filesystem::exists(blobDir_));

  // The digest's form is checked too, and this fails as an unsupported digest rather than as a
  // mismatch.
  base::Result<std::string> bad = fetchBlob({}, rc, blobDir_, "test/img", "sha256:../../../etc/passwd", 1 << 20);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("unsupported digest"));
}

TEST_F(RegistryTest, BlobsLargerThanAllowedAreRefusedWhileTheyStream) {
  std::string body(300000, 'x');
  std::string digest = reg_.AddBlob(body);
  registryContext rc = context();
  base::Result<std::string> path = fetchBlob({}, rc, blobDir_, "test/img", digest, 1000);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "blob " + digest + " is larger than 1000 bytes");
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(blobDir_, ec));
  // Refused whatever the registry answers: the second attempt is not made.
  EXPECT_EQ(reg_.Log().size(), 1u);

  // A cached copy larger than allowed is not taken either.
  ASSERT_TRUE(fetchBlob({}, rc, blobDir_, "test/img", digest, body.size()));
  reg_.ClearLog();
  path = fetchBlob({}, rc, blobDir_, "test/img", digest, body.size() - 1);
  ASSERT_FALSE(path);
  // The one request shows that the oversized cached copy was passed over and a download tried,
  // which then broke the same limit.
  EXPECT_EQ(reg_.Log().size(), 1u);
}

// A blob streamed to its store while it downloads: the store sees one
// whole stream, which ends only once the blob matched its digest, across a
// dropped first response too.
TEST_F(RegistryTest, StreamedBlobsEndOnlyWhenTheyMatch) {
  std::string body;
  // Running numbers make the content differ from place to place, so a block repeated, lost or
  // shifted when a download resumes would show. The loop takes about 106,000 steps, which keeps i
  // * 7919 near 842 million, within int.
  for (int i = 0; body.size() < (1u << 20); ++i) body += std::to_string(i * 7919) + ",";
  std::string other = body;
  // One flipped bit at offset 1000 keeps the length equal and lies inside the part already
  // delivered by the cuts at 300000.
  other[1000] ^= 1;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> cuts;  // answers before the whole blob
    std::string served;                                 // what follows them
    const char* fetchErr;                               // "" for success
    bool namesDigest;
    size_t requests;
  };
  // A dropped answer is retried once, so two drops fail after two requests; a complete answer with
  // a wrong hash is not retried. In "other bytes after a drop" the store already has 300000 bytes
  // of body when the second answer differs at byte 1000. Those bytes cannot be taken back, so the
  // fetch must fail instead of joining two versions.
  const Case cases[] = {
      {"whole", {}, body, "", false, 1},
      {"dropped in the first block", {{body, 1000}}, body, "", false, 2},
      {"dropped after several blocks", {{body, 700001}}, body, "", false, 2},
      {"dropped before any byte", {{body, 0}}, body, "", false, 2},
      {"other bytes after a drop", {{body, 300000}}, other, "changed between attempts", true, 2},
      {"other bytes past the drop", {{other, 300000}}, body, "changed between attempts", true, 2},
      {"dropped twice", {{body, 5000}, {body, 9000}}, body, "read response body", false, 2},
      {"other bytes", {}, other, "digest mismatch for ", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one digest, so a common directory would let the copy cached by the first
    // case answer the later ones without a request.
    base::testing::TempDir dir;
    std::string digest = testing::digestOf(body);
    reg_.CorruptBlob(digest, c.served);
    // Each cut applies to one answer, in the order queued; after them the fake serves the bytes
    // set just above.
    for (const auto& [b, n] : c.cuts) reg_.CutNextBlob(digest, b, n);
    reg_.ClearLog();
    registryContext rc = context();
    std::string seen;
    base::Error readErr;
    storedBlob got = fetchBlobInto({}, rc, dir.path(), "test/img", digest, 1 << 21, [&](archive::Reader& r) {
      base::Result<std::vector<uint8_t>> all = archive::ReadAll(r);
      // Keeps the reader's error for the check below and also returns it, as a store that hit a
      // failed stream would.
      if (!all) return readErr = all.error();
      seen.assign(all->begin(), all->end());
      return base::Error();
    });
    EXPECT_EQ(reg_.Log().size(), c.requests);
    std::string cached = hostfile::Join(dir.path(), digestToFileName(digest));
    if (*c.fetchErr == '\0') {
      ASSERT_FALSE(got.fetchErr) << got.fetchErr.message();
      ASSERT_FALSE(got.storeErr) << got.storeErr.message();
      EXPECT_TRUE(seen == body);
      base::Result<std::vector<uint8_t>> data = hostfile::ReadWholeFile(cached);
      ASSERT_TRUE(data);
      EXPECT_TRUE(std::string(data->begin(), data->end()) == body);
    } else {
      // A broken download must be reported as the fetch's failure, even though the store returned
      // an error as well.
      ASSERT_TRUE(got.fetchErr);
      EXPECT_THAT(got.fetchErr.message(), HasSubstr(c.fetchErr));
      if (c.namesDigest) {
        EXPECT_THAT(got.fetchErr.message(), HasSubstr(digest));
      }
      // The store never saw the stream end.
      EXPECT_TRUE(readErr);
      // Neither a finished blob nor a temporary file may remain after a failure.
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
  }
}

TEST_F(RegistryTest, AStoreThatStopsEarlyStillLetsTheBlobBeChecked) {
  std::string body(3 << 20, 'q');
  std::string digest = reg_.AddBlob(body);
  registryContext rc = context();
  storedBlob got = fetchBlobInto({}, rc, blobDir_, "test/img", digest, 4 << 20, [&](archive::Reader& r) {
    // The store takes at most 10 bytes of the 3 MiB and returns. The rest must still be downloaded
    // and hashed, or the digest could not be checked nor the blob cached.
    uint8_t b[10];
    (void)r.Read(b);
    return base::Error::New("store gave up");
  });
  // The two errors stay separate: the store's failure does not make the fetch a failed one.
  EXPECT_FALSE(got.fetchErr) << got.fetchErr.message();
  ASSERT_TRUE(got.storeErr);
  EXPECT_EQ(got.storeErr.message(), "store gave up");
  base::Result<hostfile::Info> cached = hostfile::Lstat(hostfile::Join(blobDir_, digestToFileName(digest)));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Size, static_cast<int64_t>(body.size()));

  // Served from the cache now, and stored from there.
  reg_.ClearLog();
  std::string seen;
  got = fetchBlobInto({}, rc, blobDir_, "test/img", digest, 4 << 20, [&](archive::Reader& r) {
    base::Result<std::vector<uint8_t>> all = archive::ReadAll(r);
    if (all) seen.assign(all->begin(), all->end());
    return base::Error();
  });
  EXPECT_FALSE(got.fetchErr);
  EXPECT_TRUE(seen == body);
  EXPECT_TRUE(reg_.Log().empty());
}

// The second fake differs from the first in its port, and that alone must be enough to withhold
// the token.
TEST_F(RegistryTest, NoAuthorizationFollowsARedirectToAnotherPort) {
  FakeRegistry blobHost;
  std::string digest = blobHost.AddBlob("redirected");
  reg_.RequireAuth(true);
  reg_.RedirectBlobsTo(blobHost.Endpoint() + "/ns/x/blobs");
  registryContext rc = context();
  base::Result<std::string> path = fetchBlob({}, rc, blobDir_, "test/img", digest, 1 << 20);
  ASSERT_TRUE(path) << path.error().message();
  std::vector<std::string> log = blobHost.Log();
  ASSERT_EQ(log.size(), 1u);
  // The trailing bare space is the point here: the redirected request arrived without an
  // Authorization value.
  EXPECT_EQ(log[0], "/v2/ns/x/blobs/" + digest + " ");
  // Shows that the context did hold a token and sent it to the registry, so its absence at the
  // blob host is not for want of one.
  EXPECT_EQ(reg_.Log().back(), "/v2/test/img/blobs/" + digest + " Bearer good-token");
}

// Entrypoint is a stringSlice and takes one text, a list or null, but not a number. Cmd is a plain
// vector, so the single text that Entrypoint accepts is an error there.
TEST(ImageConfig, DecodesEntrypointForms) {
  struct Case {
    std::string json;
    std::vector<std::string> entrypoint;
    bool ok;
  } cases[] = {
      {R"({"config":{"Entrypoint":"/bin/sh"}})", {"/bin/sh"}, true},
      {R"({"config":{"Entrypoint":["a","b"]}})", {"a", "b"}, true},
      {R"({"config":{"Entrypoint":null}})", {}, true},
      {R"({"config":{"Entrypoint":3}})", {}, false},
      {R"({"config":{"Cmd":"sh"}})", {}, false},
  };
  for (const Case& c : cases) {
    imageConfig cfg;
    base::Error err = base::json::Unmarshal(c.json, cfg);
    EXPECT_EQ(!err, c.ok) << c.json;
    // The contents are compared only after a successful decode; nothing is expected of cfg after a
    // failure.
    if (c.ok) {
      EXPECT_EQ(cfg.Config.Entrypoint.Items, c.entrypoint) << c.json;
    }
  }
  imageConfig cfg;
  ASSERT_FALSE(
      base::json::Unmarshal(R"({"architecture":"amd64","config":{"Labels":{"b":"2","a":"1"}}})", cfg));
  EXPECT_EQ(cfg.Architecture, "amd64");
  // Labels land in a sorted map, so their order in the JSON does not matter.
  EXPECT_EQ(cfg.Config.Labels.Items, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace oci
