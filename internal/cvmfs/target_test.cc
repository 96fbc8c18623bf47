/*
 * Tables of texts pin down what the target functions accept, what they produce and how they fail.
 * One group of tests parses texts and compares the resulting fields, another formats hand-built
 * targets, and a further test parses, formats and parses again to show that nothing needed to find
 * the path is lost. Error messages are mostly compared in full, so changing their wording breaks
 * these tests. The last test checks that different spellings of one repository share a key.
 */
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/cvmfs/target.h"

namespace cvmfs {
namespace {

// The fields that name a target, as the tables write them.
struct parts {
  std::string Raw, Mirror, Repo, Path, LocalPath;
  bool Remote = false;
  // The values are passed by position, so their order must follow the members of Target. The last
  // one is left empty.
  Target target() const { return Target{Raw, Mirror, Repo, Path, LocalPath, Remote, ""}; }
};

struct ParseCase {
  std::string text;
  parts want;
};

TEST(ParseTargetTest, Forms) {
  const std::string def = DefaultMirror();
  ParseCase cases[] = {
      {"  cvmfs://REPO/sw/x  ", {"cvmfs://REPO/sw/x", def, "REPO", "/sw/x", "", true}},
      {"cvmfs://REPO", {"cvmfs://REPO", def, "REPO", "/", "", true}},
      {"cvmfs://REPO/", {"cvmfs://REPO/", def, "REPO", "/", "", true}},
      {"cvmfs://REPO/a/../b//c/", {"cvmfs://REPO/a/../b//c/", def, "REPO", "/b/c", "", true}},
      {"cvmfs://REPO/a%20b", {"cvmfs://REPO/a%20b", def, "REPO", "/a b", "", true}},
      {"cvmfs://REPO:8080/x?q=1#f", {"cvmfs://REPO:8080/x?q=1#f", def, "REPO:8080", "/x", "", true}},
      {"cvmfs://user@REPO/x", {"cvmfs://user@REPO/x", def, "REPO", "/x", "", true}},
      {"/cvmfs/REPO/dir/../file",
       {"/cvmfs/REPO/dir/../file", "", "REPO", "/file", "/cvmfs/REPO/file", false}},
      {"/cvmfs/REPO", {"/cvmfs/REPO", "", "REPO", "/", "/cvmfs/REPO", false}},
      {"/cvmfs", {"/cvmfs", "", "", "/", "/cvmfs", false}},
      {"./tree", {"./tree", "", "", "/", "./tree", false}},
      {"../tree", {"../tree", "", "", "/", "../tree", false}},
      {".tree", {".tree", "", "", "/", ".tree", false}},
      {" /data//tree/ ", {"/data//tree/", "", "", "/", "/data//tree/", false}},
      {"https://HOST:8000/base/cvmfs/REPO/a/b?x=1#f",
       {"https://HOST:8000/base/cvmfs/REPO/a/b?x=1#f", "https://HOST:8000/base/cvmfs", "REPO",
        "/a/b", "", true}},
      {"https://user:pw@HOST/cvmfs/REPO", {"https://user:pw@HOST/cvmfs/REPO",
                                           "https://HOST/cvmfs", "REPO", "/", "", true}},
      {"https://HOST/cvmfs/cvmfs/x",
       {"https://HOST/cvmfs/cvmfs/x", "https://HOST/cvmfs", "cvmfs", "/x", "", true}},
      {"cvmfs://REPO/a b/ü", {"cvmfs://REPO/a b/ü", def, "REPO", "/a b/ü", "", true}},
      {"https://HOST/cvmfs/REPO/x y", {"https://HOST/cvmfs/REPO/x y", "https://HOST/cvmfs",
                                       "REPO", "/x y", "", true}},
      {"http://127.0.0.1:1234/a%20b/cvmfs/R/p%2Fq",
       {"http://127.0.0.1:1234/a%20b/cvmfs/R/p%2Fq", "http://127.0.0.1:1234/a%20b/cvmfs", "R",
        "/p/q", "", true}},
  };
  for (const ParseCase& c : cases) {
    base::Result<Target> t = ParseTarget(c.text);
    // The fields below can be read only from a successful result, so a failure stops the test here
    // and names the text.
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->Raw, c.want.Raw) << c.text;
    EXPECT_EQ(t->Mirror, c.want.Mirror) << c.text;
    EXPECT_EQ(t->Repo, c.want.Repo) << c.text;
    EXPECT_EQ(t->Path, c.want.Path) << c.text;
    EXPECT_EQ(t->LocalPath, c.want.LocalPath) << c.text;
    EXPECT_EQ(t->Remote, c.want.Remote) << c.text;
  }
}

TEST(ParseTargetTest, Failures) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "empty CVMFS target"},
      {" \t\n", "empty CVMFS target"},
      {"/cvmfs/", "invalid mounted CVMFS path \"/cvmfs/\""},
      {"/cvmfs/../etc", "invalid mounted CVMFS path \"/cvmfs/../etc\""},
      {"cvmfs:///x", "missing CVMFS repository in \"cvmfs:///x\""},
      {"https://HOST/cvmfs", "expected /cvmfs/<repo>/... in \"https://HOST/cvmfs\""},
      {"https://HOST/cvmfs/", "expected /cvmfs/<repo>/... in \"https://HOST/cvmfs/\""},
      {"https://HOST/data/x", "expected /cvmfs/<repo>/... in \"https://HOST/data/x\""},
      {"ftp://HOST/cvmfs/REPO", "unsupported CVMFS target \"ftp://HOST/cvmfs/REPO\""},
      {"HTTPS://HOST/cvmfs/REPO", "unsupported CVMFS target \"HTTPS://HOST/cvmfs/REPO\""},
      {"data/tree", "unsupported CVMFS target \"data/tree\""},
  };
  for (const Case& c : cases) {
    base::Result<Target> t = ParseTarget(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), c.message) << c.text;
  }
  // A URL that does not parse fails with the parser's error.
  base::Result<Target> bad = ParseTarget("https://HO ST/cvmfs/REPO");
  ASSERT_FALSE(bad);
  // The blank is in the host, which is not escaped before parsing, so the parser rejects it. Only
  // the start of the message is compared, because the rest is the parser's own wording.
  EXPECT_EQ(bad.error().message().rfind("parse \"https://HO ST/cvmfs/REPO\": ", 0), 0u)
      << bad.error().message();
}

// A repository path stays in its repository, written plainly or escaped;
// what names the mirror may say "..".
TEST(ParseTargetTest, PathsThatClimbAboveTheRepository) {
  // Depth is counted from the repository's root: "a/../../x" goes down one and up two, so it is
  // refused even though it starts inside. In "/srv/mirror/cvmfs/../secret" the ".." takes the
  // place of the repository name and gets the same message.
  const char* refused[] = {
      "/cvmfs/REPO/../../etc/shadow",
      "/cvmfs/REPO/a/../../x",
      "cvmfs://REPO/../etc",
      "cvmfs://REPO/%2e%2e/etc",
      "cvmfs://REPO/a/%2E%2E/%2e%2e/etc",
      "https://HOST/cvmfs/REPO/../other/x",
      "https://HOST/cvmfs/REPO/%2e%2e/%2e%2e/x",
      "http://HOST/m/cvmfs/REPO/a/../../../etc",
      "/srv/mirror/cvmfs/REPO/../../../../etc/shadow",
      "/srv/mirror/cvmfs/REPO/sub/../../x",
      "./m/cvmfs/REPO/../x",
      "/srv/mirror/cvmfs/../secret",
  };
  for (const char* text : refused) {
    base::Result<Target> t = ParseTarget(text);
    ASSERT_FALSE(t) << text << " gave " << t->LocalPath << t->Path;
    // The message quotes the text as it was given, so escapes such as "%2e%2e" appear undecoded.
    EXPECT_EQ(t.error().message(), "CVMFS path " + base::Quote(text) + " climbs above its repository's root");
  }
  // Going up is allowed as long as the path stays at or below the repository's root, so
  // "REPO/a/.." is the root itself. For a host path, LocalPath keeps its ".." and LocalRoot is cut
  // after the repository name. "/data/tree/../x" has no "cvmfs" folder, so no climb check applies
  // and both fields hold the whole text.
  struct Case {
    std::string text, path, localPath, localRoot;
  } kept[] = {
      {"/cvmfs/REPO/a/../b", "/b", "/cvmfs/REPO/b", "/cvmfs/REPO"},
      {"/cvmfs//REPO/./x", "/x", "/cvmfs/REPO/x", "/cvmfs/REPO"},
      {"https://HOST/up/../cvmfs/REPO/a/..", "/", "", ""},
      {"/srv/../srv/mirror/cvmfs/REPO/a/../b", "/", "/srv/../srv/mirror/cvmfs/REPO/a/../b",
       "/srv/../srv/mirror/cvmfs/REPO"},
      {"/data/tree/../x", "/", "/data/tree/../x", "/data/tree/../x"},
  };
  for (const Case& c : kept) {
    base::Result<Target> t = ParseTarget(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->Path, c.path) << c.text;
    EXPECT_EQ(t->LocalPath, c.localPath) << c.text;
    EXPECT_EQ(t->LocalRoot, c.localRoot) << c.text;
  }
  // The length of 18 is given because a string built from the literal alone would end at the zero
  // byte, after 16 characters.
  base::Result<Target> nul = ParseTarget(std::string("/srv/m/cvmfs/R/a\0b", 18));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "CVMFS target \"/srv/m/cvmfs/R/a\\x00b\" holds a NUL character");
}

TEST(FormatTargetTest, Texts) {
  // A slash at the end of the mirror is not doubled, and empty elements of the path disappear: "/a
  // b//c/" is written as "/a%20b/c". The user and query of a mirror are kept here, although
  // parsing a URL drops them. A local path comes back with its blanks untouched.
  struct Case {
    parts t;
    std::string want;
  } cases[] = {
      {{"", "https://HOST/cvmfs/", "REPO", "/a b//c/", "", true}, "https://HOST/cvmfs/REPO/a%20b/c"},
      {{"", "https://HOST/cvmfs", "REPO", "/", "", true}, "https://HOST/cvmfs/REPO"},
      {{"", "https://HOST", "REPO", "/a b//c/", "", true}, "https://HOST/REPO/a%20b/c"},
      {{"", "https://HOST/cvmfs", "a/b", "/x", "", true}, "https://HOST/cvmfs/a%2Fb/x"},
      {{"", "http://u@HOST:81/m%20x/cvmfs?q=1", "R", "/p$&+:=@~", "", true},
       "http://u@HOST:81/m%20x/cvmfs/R/p$&+:=@~?q=1"},
      {{"", "", "", "/", "  /data/x ", false}, "  /data/x "},
  };
  for (const Case& c : cases) {
    base::Result<std::string> s = FormatTarget(c.t.target());
    ASSERT_TRUE(s) << c.want << ": " << s.error().message();
    EXPECT_EQ(*s, c.want);
  }
  // Blank text counts as missing. The second row lacks both names and must report the mirror,
  // which is checked first.
  struct Fail {
    parts t;
    std::string message;
  } fails[] = {
      {{"", "", "", "/", "  ", false}, "local CVMFS target is missing LocalPath"},
      {{"", " ", " ", "/", "", true}, "remote CVMFS target is missing Mirror"},
      {{"", "https://HOST/cvmfs", " ", "/", "", true}, "remote CVMFS target is missing Repo"},
  };
  for (const Fail& f : fails) {
    base::Result<std::string> s = FormatTarget(f.t.target());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), f.message);
  }
}

TEST(FormatTargetTest, ReadsBackToTheSameRepositoryAndPath) {
  // The third text holds an escaped percent sign: "%25odd" is parsed to "%odd" and must be written
  // as "%25odd" again, or the second parse would meet a bad escape.
  const std::string texts[] = {
      "cvmfs://sft.example.org/lcg/views/a b",
      "https://HOST:8000/base/cvmfs/REPO/a/b",
      "http://127.0.0.1:9/cvmfs/r/%25odd/na%20me",
  };
  for (const std::string& text : texts) {
    base::Result<Target> t = ParseTarget(text);
    ASSERT_TRUE(t) << text;
    base::Result<std::string> s = FormatTarget(*t);
    ASSERT_TRUE(s) << text;
    base::Result<Target> back = ParseTarget(*s);
    ASSERT_TRUE(back) << *s;
    EXPECT_EQ(back->Mirror, t->Mirror) << *s;
    EXPECT_EQ(back->Repo, t->Repo) << *s;
    EXPECT_EQ(back->Path, t->Path) << *s;
    EXPECT_TRUE(back->Remote);
  }
}

TEST(RepositoryKeyTest, SharedAcrossFormsAndTrailingSlashes) {
  Target a = *ParseTarget("cvmfs://REPO/x");
  // DefaultMirror already ends in "/cvmfs", so this URL names the same mirror and repository as
  // the short form. The paths differ on purpose, as the key leaves them out.
  Target b = *ParseTarget(DefaultMirror() + "/REPO/y/z");
  EXPECT_EQ(repositoryKey(a), repositoryKey(b));
  Target c = a;
  // Both added slashes must be ignored, not just one.
  c.Mirror += "//";
  EXPECT_EQ(repositoryKey(a), repositoryKey(c));
  Target d = a;
  d.Repo = "OTHER";
  EXPECT_NE(repositoryKey(a), repositoryKey(d));
  // The zero byte is built by count, because a literal holding it would be read as empty text.
  EXPECT_EQ(repositoryKey(a), DefaultMirror() + std::string(1, '\0') + "REPO");
}

}  // namespace
}  // namespace cvmfs
