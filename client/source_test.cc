/*
 * Pins down how a PullImageRequest becomes one source string and how it travels as JSON. The image
 * source is either plain text in Source or a record in SourceRef, and the typed helper builds the
 * second form. A table runs SourceString over both forms; the other tests cover writing JSON, a
 * round trip, decoding into a reused record, and bodies that must be refused. Error texts are
 * compared in full, so rewording a message breaks a case here.
 */
#include <gtest/gtest.h>

#include "client/records.h"

namespace client {
namespace {

PullImageRequest typed(std::string type, std::string repo = "", std::string path = "", std::string mirror = "") {
  PullImageRequest r;
  // ImageSource is filled by position as type, a member left empty, mirror, repo and path, which
  // is not the order of the parameters. All are strings, so a swapped pair would still compile.
  r.SourceRef = ImageSource{std::move(type), "", std::move(mirror), std::move(repo), std::move(path)};
  return r;
}

TEST(SourceStringTest, Table) {
  PullImageRequest plain;
  plain.Source = "  docker.io/library/alpine:3 ";
  PullImageRequest blankPlain = typed("oci", "", "alpine");
  // U+3000 is the ideographic space, so this text counts as blank only when trimming knows Unicode
  // spaces as well as the ASCII ones.
  blankPlain.Source = " \t\u3000";

  const struct {
    std::string name;
    PullImageRequest req;
    std::string want;  // the source string, or the error text after "error: "
  } cases[] = {
      {"plain source unchanged", plain, "  docker.io/library/alpine:3 "},
      {"nothing", PullImageRequest{}, "error: image source is required"},
      {"blank plain uses typed", blankPlain, "alpine"},
      {"oci in capitals", typed(" OCI\t", "", " alpine:3 "), " alpine:3 "},
      {"oci blank path", typed("oci", "", "   "), "error: oci path is required"},
      {"simg", typed("Simg", "", "https://example.org/x.sif"), "https://example.org/x.sif"},
      {"simg without path", typed("simg"), "error: simg path is required"},
      {"unknown kind quoted as given", typed(" Docker "), "error: unsupported source type \" Docker \""},
      {"cvmfs", typed("cvmfs", " demo.repo ", "lcg"), "cvmfs://demo.repo/lcg"},
      {"cvmfs no path", typed("cvmfs", "demo.repo"), "cvmfs://demo.repo/"},
      {"cvmfs absolute path", typed("cvmfs", "demo.repo", " /a/b "), "cvmfs://demo.repo/a/b"},
      {"cvmfs without repo", typed("cvmfs", " ", "/x", "http://m"), "error: cvmfs repo is required"},
      {"mirror without path", typed("cvmfs", "r", "p", "http://m.example"), "http://m.example/cvmfs/r/p"},
      {"mirror slash", typed("cvmfs", "r", "p", "http://m.example/"), "http://m.example/cvmfs/r/p"},
      {"mirror cvmfs", typed("cvmfs", "r", "p", "http://m.example/cvmfs"), "http://m.example/cvmfs/r/p"},
      {"mirror cvmfs slashes", typed("cvmfs", "r", "p", " http://m.example/cvmfs// "),
       "http://m.example/cvmfs/r/p"},
      {"mirror deeper path", typed("cvmfs", "r", "", "https://m.example:8443/data"),
       "https://m.example:8443/data/cvmfs/r/"},
      {"mirror escaped path", typed("cvmfs", "r", "p", "http://m/a%20b"), "http://m/a%20b/cvmfs/r/p"},
      {"mirror without scheme", typed("cvmfs", "r", "p", "m.example"), "m.example/cvmfs/r/p"},
      {"mirror that is no URL", typed("cvmfs", "r", "p", "http://[::1"), "http://[::1/cvmfs/r/p"},
      {"mirror with query refused", typed("cvmfs", "r", "p", "http://m/x?token=1"),
       "error: cvmfs mirror \"http://m/x?token=1\" must not have a query or fragment"},
      {"mirror with fragment refused", typed("cvmfs", "r", "p", "http://m/#top"),
       "error: cvmfs mirror \"http://m/#top\" must not have a query or fragment"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = c.req.SourceString();
    // Success and failure fold into one string, which lets a single want column serve both kinds
    // of row.
    std::string text = got ? *got : "error: " + got.error().message();
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(PullImageRequestTest, Marshal) {
  PullImageRequest r;
  // The source key is written even when empty, whereas unset options are left out.
  EXPECT_EQ(*r.MarshalJSON(), R"({"source":""})");
  r.Source = "a<b";
  r.Prefetch = true;
  r.PrefetchWorkers = 4;
  EXPECT_EQ(*r.MarshalJSON(), R"({"prefetch":true,"prefetch_workers":4,"source":"a\u003cb"})");
  // A worker count below zero is omitted just as zero is, so -2 never reaches the reader.
  r.PrefetchWorkers = -2;
  r.CacheDir = "/c";
  EXPECT_EQ(*r.MarshalJSON(), R"({"cache_dir":"/c","prefetch":true,"source":"a\u003cb"})");

  // With both forms set, the typed one is written and the plain text is dropped, so decoding the
  // result gives back an empty Source.
  PullImageRequest both = typed("cvmfs", "demo.repo");
  both.Source = "ignored";
  std::string text = *both.MarshalJSON();
  EXPECT_EQ(text, R"({"source":{"type":"cvmfs","repo":"demo.repo"}})");
  PullImageRequest back;
  // A base::Error is true when it holds a failure, so ASSERT_FALSE here means that decoding
  // succeeded.
  ASSERT_FALSE(back.UnmarshalJSON(text));
  EXPECT_EQ(back.Source, "");
  ASSERT_TRUE(back.SourceRef);
  EXPECT_EQ(back.SourceRef->Repo, "demo.repo");
}

TEST(PullImageRequestTest, Unmarshal) {
  PullImageRequest r;
  // "Cache_Dir" shows that keys match without regard to case, and the blanks in the source must
  // survive decoding.
  ASSERT_FALSE(r.UnmarshalJSON(R"({"source":"  x ","Cache_Dir":"/c","prefetch":true,"prefetch_workers":3})"));
  EXPECT_EQ(r.Source, "  x ");
  EXPECT_FALSE(r.SourceRef);
  EXPECT_EQ(r.CacheDir, "/c");
  EXPECT_TRUE(r.Prefetch);
  EXPECT_EQ(r.PrefetchWorkers, 3);

  // A later body replaces every field, and a null source leaves both forms empty.
  ASSERT_FALSE(r.UnmarshalJSON(R"({"source":null})"));
  EXPECT_EQ(r.Source, "");
  EXPECT_FALSE(r.SourceRef);
  EXPECT_EQ(r.CacheDir, "");
  EXPECT_EQ(r.SourceString().error().message(), "image source is required");

  // Case is ignored inside the nested source object too. This also sets SourceRef, which the empty
  // body below must then clear, so the order of these steps matters.
  ASSERT_FALSE(r.UnmarshalJSON(R"({"SOURCE":{"TYPE":"oci","path":"alpine"}})"));
  ASSERT_TRUE(r.SourceRef);
  EXPECT_EQ(*r.SourceString(), "alpine");

  ASSERT_FALSE(r.UnmarshalJSON(R"({})"));
  EXPECT_FALSE(r.SourceRef);
}

// Failures inside the source value carry the prefix "decode source: ", while those in other fields
// do not.
TEST(PullImageRequestTest, UnmarshalFailuresLeaveTheRecord) {
  const struct {
    std::string body, error;
  } cases[] = {
      {R"({"source":5})", "decode source: json: cannot unmarshal number 5 into value of type object"},
      {R"({"source":true})", "decode source: json: cannot unmarshal bool into value of type object"},
      {R"({"source":["a"]})", "decode source: json: cannot unmarshal array into value of type object"},
      {R"({"source":{"type":1}})", "decode source: json: cannot unmarshal number 1 into field \"type\" of type string"},
      {R"({"source":"x","prefetch":"yes"})", "json: cannot unmarshal string into field \"prefetch\" of type bool"},
      {R"({"prefetch_workers":1.5})", "json: cannot unmarshal number 1.5 into field \"prefetch_workers\" of type integer"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    PullImageRequest r;
    r.Source = "kept";
    base::Error err = r.UnmarshalJSON(c.body);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.message(), c.error) << c.body;
    // The body with "prefetch":"yes" is the telling one: its source "x" is valid and comes first,
    // so a decoder that stored fields as it went would have overwritten "kept".
    EXPECT_EQ(r.Source, "kept") << c.body;
  }
}

}  // namespace
}  // namespace client
