/*
 * Feeds tables of small inputs to functions that need neither a mirror nor a database: the
 * manifest parser, the column scan of CREATE TABLE texts, the path rules of walks, the text of
 * path keys and the checks of object names and bytes. The tests share no state and can run in any
 * order. Where an input is refused, the error message is often part of what is checked.
 */
#include <gtest/gtest.h>

#include "internal/cvmfs/catalog.h"
#include "internal/cvmfs/repository.h"
#include "internal/cvmfs/test_util.h"

namespace cvmfs {
namespace {

TEST(ManifestTest, RootCatalogHash) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Cabc\nRxyz\nCdef\n", "def"},
      {"  Cabc \r\nB12\r\n", "abc"},
      {"Cabc\n--\nCdef\n", "abc"},
      {"\n\nN repo\nCabc", "abc"},
      {"Cabc\n--\nsignature\xff\x00\nCzzz", "abc"},
  };
  // A later C line replaces an earlier one, so the first text gives def, while the line -- ends
  // the fields and leaves the third at abc. Spaces and the carriage return around the second
  // text's hash are dropped.
  for (const Case& c : cases) {
    base::Result<std::string> h = parseManifest(bytesOf(c.text));
    ASSERT_TRUE(h) << c.text;
    EXPECT_EQ(*h, c.want);
  }
  // A C line with nothing but spaces after it counts as no hash. Where a bare C follows Cabc, the
  // later line wins, so the text fails instead of falling back to abc.
  for (std::string text : {"", "Rxyz\n", "--\nCabc\n", "Cabc\nC\n", "C  \n"}) {
    base::Result<std::string> h = parseManifest(bytesOf(text));
    ASSERT_FALSE(h) << text;
    EXPECT_EQ(h.error().message(), "manifest missing root catalog hash");
  }
}

TEST(ColumnNamesTest, FromCreateText) {
  using names = std::vector<std::string>;
  struct Case {
    std::string sql;
    names want;
  } cases[] = {
      {"CREATE TABLE t (a INTEGER, b TEXT)", {"a", "b"}},
      {"CREATE TABLE t(`a` INT,\n  \"b c\" TEXT, [d] BLOB, e)", {"a", "b", "d", "e"}},
      {"CREATE TABLE catalog (md5path_1 INTEGER, md5path_2 INTEGER, name TEXT, "
       "CONSTRAINT pk PRIMARY KEY (md5path_1, md5path_2))",
       {"md5path_1", "md5path_2", "name", "md5path_2)"}},
      {"CREATE TABLE t (a, primary key (a), Unique (a), check (a > 0), foreign key (a) "
       "REFERENCES x)",
       {"a"}},
      {"CREATE TABLE t (a,, b ,)", {"a", "b"}},
      {"CREATE TABLE t", {}},
      {"CREATE TABLE t ) (", {}},
  };
  // Constraint words are matched in any case, empty items between commas give no name, and a text
  // without a column list gives an empty result instead of an error.
  for (const Case& c : cases) EXPECT_EQ(tableColumnNames(c.sql), c.want) << c.sql;
}

TEST(PathRulesTest, Predicates) {
  struct Case {
    bool (*fn)(std::string_view, std::string_view);
    const char* name;
    std::string a, b;
    bool want;
  } cases[] = {
      {hasCommonFragment, "hasCommonFragment", "/a/bc", "/a/b", true},
      {hasCommonFragment, "hasCommonFragment", "/a", "/a/b", true},
      {hasCommonFragment, "hasCommonFragment", "/", "/a", false},
      {hasCommonFragment, "hasCommonFragment", "/x", "/", true},
      {hasCommonFragment, "hasCommonFragment", "/a/b/c", "a/b/", true},
      {hasCommonFragment, "hasCommonFragment", "/b", "/a", false},
      {shouldWalkNestedCatalog, "shouldWalkNestedCatalog", "/a", "/a/b/c", true},
      {shouldWalkNestedCatalog, "shouldWalkNestedCatalog", "/a/b", "/a", false},
      {shouldWalkNestedCatalog, "shouldWalkNestedCatalog", "/ab", "/a/b", false},
      {shouldWalkNestedCatalog, "shouldWalkNestedCatalog", "a/b/", "/a/b", true},
      {shouldWalkNestedCatalogForWalk, "shouldWalkNestedCatalogForWalk", "/a/b", "/a", true},
      {shouldWalkNestedCatalogForWalk, "shouldWalkNestedCatalogForWalk", "/a", "/a/b", true},
      {shouldWalkNestedCatalogForWalk, "shouldWalkNestedCatalogForWalk", "/ab", "/a", false},
      {shouldWalkNestedCatalogForWalk, "shouldWalkNestedCatalogForWalk", "/x/y/z", "/", true},
      {isWithinPrefix, "isWithinPrefix", "a/b/", "/a", true},
      {isWithinPrefix, "isWithinPrefix", "/ab", "/a", false},
      {isWithinPrefix, "isWithinPrefix", "/x", "/", true},
      {isWithinPrefix, "isWithinPrefix", "/", "/x", false},
      {isWithinPrefix, "isWithinPrefix", "/a", "/a/", true},
  };
  // shouldWalkNestedCatalog takes a mount at the prefix or on the way to it, /a for /a/b/c but not
  // /a/b for /a. The ForWalk form also takes mounts below the prefix, as a walk of the whole
  // subtree needs them. isWithinPrefix goes by whole path elements, so /ab is not within /a.
  for (const Case& c : cases) {
    EXPECT_EQ(c.fn(c.a, c.b), c.want) << c.name << "(" << c.a << ", " << c.b << ")";
  }
}

TEST(PathKeyTest, Text) {
  EXPECT_EQ(keyText({0, 0}), "0:0");
  EXPECT_EQ(keyText({255, -16}), "ff:-10");
  // The magnitude of INT64_MIN, 2 to the power 63, fits no int64_t, so plain negation cannot
  // produce these digits.
  EXPECT_EQ(keyText({INT64_MIN, INT64_MAX}), "-8000000000000000:7fffffffffffffff");
}

TEST(ObjectNameTest, OnlyHashTextReachesURLsAndPaths) {
  for (std::string ok : {"0123456789abcdef0123456789abcdef01234567",
                         "0123456789ABCDEF0123456789ABCDEF01234567"}) {
    EXPECT_FALSE(checkObjectName(ok)) << ok;
  }
  // Names of hash algorithms the client cannot compute would let a mirror
  // serve anything under them.
  for (std::string alg : {"rmd160", "shake128"}) {
    const std::string name = "0123456789abcdef0123456789abcdef01234567-" + alg;
    base::Error err = checkObjectName(name);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.message(), "object " + name + ": hash algorithm \"" + alg + "\" cannot be verified here");
  }
  for (std::string bad : {"", "a", "0123456789abcdef", "../../../etc/passwd",
                          "0123456789abcdef0123456789abcdef0123456/",
                          "0123456789abcdef0123456789abcdef01234567-",
                          "0123456789abcdef0123456789abcdef01234567-md5",
                          "0123456789abcdef0123456789abcdef01234567/../x",
                          "0123456789abcdef0123456789abcdef012345678"}) {
    // Length alone does not decide: one of these has 40 characters with a slash as the last,
    // another 41 hex digits. The -md5 suffix is refused as malformed, not with the message for
    // algorithms that cannot be verified.
    base::Error err = checkObjectName(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.message(), "invalid object hash " + base::Quote(bad));
  }
}

TEST(ObjectNameTest, VerifiesEveryName) {
  // SHA-1 of "abc".
  const std::string name = "a9993e364706816aba3e25717850c26c9cd0d89d";
  EXPECT_FALSE(verifyObjectBytes(name, bytesOf("abc")));
  EXPECT_FALSE(verifyObjectBytes("A9993E364706816ABA3E25717850C26C9CD0D89D", bytesOf("abc")));
  base::Error err = verifyObjectBytes(name, bytesOf("abd"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(name), std::string::npos);
  // These names fail whatever the bytes are, since there is no computed hash to compare with.
  EXPECT_TRUE(verifyObjectBytes(name + "-rmd160", bytesOf("anything")));
  EXPECT_TRUE(verifyObjectBytes(name + "-shake128", bytesOf("anything")));
}

}  // namespace
}  // namespace cvmfs
