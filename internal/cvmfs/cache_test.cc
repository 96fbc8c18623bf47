/*
 * Checks the cache paths, the atomic writer, the small writers and the request trace against exact
 * strings and real directories. The path and format tests call functions that need no files, while
 * the fixtures own a TempDir under which their tests write, list and read back. Expected paths are
 * built with join, so they carry the platform's own separators. The trace tests start and finish
 * operations and then parse the lines that reached the log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/cvmfs/cache.h"
#include "internal/hostfile/hostfile.h"
#include "internal/cvmfs/test_util.h"
#include "internal/cvmfs/trace.h"

namespace cvmfs {
namespace {

namespace fs = std::filesystem;

// The first part is taken as it stands and only later ones go through hostfile::Join, so a
// relative root such as "r" stays relative.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out = out.empty() ? std::string(p) : hostfile::Join(out, p);
  return out;
}

TEST(CachePathTest, FileKey) {
  // The digest is computed here from the literal key text, so a change to the key's layout, which
  // would orphan existing entries, fails the test.
  const std::string h = base::Sha256Hex("REPO\n/a/b");
  const std::string want = join({"root", "files", "REPO", h.substr(0, 2), h.substr(2, 2), h.substr(4)});
  for (const char* p : {"a/b", "/a/b", "/a//b/", "/a/./b"}) {
    EXPECT_EQ(cvmfsFileCachePath("root", "REPO", p), want) << p;
  }
  // Blanks around the root are trimmed before the path is built.
  EXPECT_EQ(cvmfsFileCachePath("  root\t", "REPO", "/a/b"), want);
  // An empty path means the repository's root and is keyed as "/".
  const std::string root = base::Sha256Hex("REPO\n/");
  EXPECT_EQ(cvmfsFileCachePath("root", "REPO", ""),
            join({"root", "files", "REPO", root.substr(0, 2), root.substr(2, 2), root.substr(4)}));
}

TEST(CachePathTest, ObjectKey) {
  // The cases cover each way a key is split: longer than four characters, exactly four, and fewer.
  // They also show that only the hash is lower-cased and that a dash with an algorithm name stays
  // in the last part.
  struct Case {
    std::string hash, suffix, want;
  } cases[] = {
      {"ABCDEF01", "C", join({"r", "objects", "ab", "cd", "ef01C"})},
      {"abcd", "", join({"r", "objects", "ab", "cd"})},
      {"ab", "P", join({"r", "objects", "abP"})},
      {"0123456789abcdef0123456789abcdef01234567-rmd160", "C",
       join({"r", "objects", "01", "23", "456789abcdef0123456789abcdef01234567-rmd160C"})},
  };
  for (const Case& c : cases) EXPECT_EQ(cvmfsObjectCachePath("r", c.hash, c.suffix), c.want);
}

TEST(CachePathTest, NoPathForUnusableNames) {
  // A root of blanks alone counts as no root, for all three kinds of entry.
  for (const char* root : {"", "  ", "\t\n"}) {
    EXPECT_EQ(cvmfsFileCachePath(root, "REPO", "/a"), "");
    EXPECT_EQ(cvmfsObjectCachePath(root, "abcdef", "C"), "");
    EXPECT_EQ(cvmfsManifestCachePath(root, "REPO"), "");
  }
  for (const char* repo : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(cvmfsFileCachePath("r", repo, "/a"), "") << repo;
    EXPECT_EQ(cvmfsManifestCachePath("r", repo), "") << repo;
  }
  // The suffix is empty here, so it is the hash itself that is refused, the empty one included.
  for (const char* hash : {"", "ab/cd", "../../etc", "ab.cd", "ab cd"}) {
    EXPECT_EQ(cvmfsObjectCachePath("r", hash, ""), "") << hash;
  }
  EXPECT_EQ(cvmfsManifestCachePath("r", "REPO"), join({"r", "state", "REPO", "manifest"}));
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so a test may compare the whole listing
  // of this directory.
  TempDir dir_;
};

TEST_F(AtomicFileTest, CommitsOnceAndOnlyWholeContent) {
  // Neither a nor b exists yet, so the first write has to make them after its first attempt at a
  // temporary file fails.
  const std::string entry = join({dir_.path(), "a", "b", "entry"});
  // An Error is true when something went wrong, hence ASSERT_FALSE for success.
  ASSERT_FALSE(writeAtomicFile(entry, [](Writer& w) { return w.Write(bytesOf("first")); }));
  EXPECT_EQ(readText(entry), "first");
  // A second writer replaces the entry.
  ASSERT_FALSE(writeAtomicFile(entry, [](Writer& w) { return w.Write(bytesOf("second")); }));
  EXPECT_EQ(readText(entry), "second");

  // A content writer that fails half-way leaves the entry and no temporary file.
  base::Error boom = base::Error::New("boom");
  base::Error err = writeAtomicFile(entry, [&](Writer& w) {
    // Some bytes do reach the temporary file before the failure, which shows that they never reach
    // the entry.
    if (base::Error e = w.Write(bytesOf("half"))) return e;
    return boom;
  });
  ASSERT_TRUE(err);
  // The message gains a prefix, yet the cause can still be found through the wrapping.
  EXPECT_TRUE(base::Is(err, boom));
  EXPECT_EQ(err.message(), "write cvmfs file cache temp file: boom");
  EXPECT_EQ(readText(entry), "second");
  EXPECT_EQ(listNames(hostfile::Dir(entry)), std::vector<std::string>{"entry"});
}

TEST_F(AtomicFileTest, CloseAndDiscardAreFinal) {
  const std::string entry = join({dir_.path(), "x"});
  base::Result<std::unique_ptr<atomicFile>> f = createAtomicFile(entry);
  ASSERT_TRUE(f);
  // The temporary lies in the entry's own directory, which keeps the rename within one directory.
  EXPECT_EQ(hostfile::Dir((*f)->tempPath()), dir_.path());
  EXPECT_EQ(fs::path((*f)->tempPath()).filename().string().rfind("cvmfs-cache-", 0), 0u);
  ASSERT_FALSE((*f)->Write(bytesOf("data")));
  EXPECT_FALSE((*f)->Close());
  // A second Close reports success and does not rename again; the Discard after it must not remove
  // the committed entry.
  EXPECT_FALSE((*f)->Close());
  (*f)->Discard();
  EXPECT_EQ(readText(entry), "data");

  // Now the other order: after Discard, Close reports no error but commits nothing, so the entry
  // keeps "data".
  base::Result<std::unique_ptr<atomicFile>> g = createAtomicFile(entry);
  ASSERT_TRUE(g);
  ASSERT_FALSE((*g)->Write(bytesOf("other")));
  (*g)->Discard();
  EXPECT_FALSE((*g)->Close());
  EXPECT_EQ(readText(entry), "data");
  EXPECT_EQ(listNames(dir_.path()), std::vector<std::string>{"x"});
}

TEST_F(AtomicFileTest, DirectoryThatCannotBeMade) {
  // A file where a directory should be.
  const std::string file = join({dir_.path(), "file"});
  writeText(file, "x");
  base::Error err = writeAtomicFile(join({file, "sub", "entry"}),
                                    [](Writer& w) { return w.Write(bytesOf("x")); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("create cvmfs file cache dir: ", 0), 0u) << err.message();
  // The failure names the file in the way, however deep the entry.
  EXPECT_NE(err.message().find("mkdir " + file + ":"), std::string::npos) << err.message();
  // The overload with one argument has its own wording for the same failure, while writeAtomicFile
  // says "file cache dir".
  base::Result<std::unique_ptr<atomicFile>> f = createAtomicFile(join({file, "entry"}));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message().rfind("create cvmfs cache dir: ", 0), 0u);
}

TEST(WritersTest, CountingAndLimited) {
  bufferWriter sink;
  countingWriter counted(sink);
  // Bytes go from limited to counted to sink. Of the limit of 5, "abc" leaves 2, "defg" is cut to
  // "de", and "hij" is dropped, though each write reports success.
  limitedWriter limited(counted, 5);
  ASSERT_FALSE(limited.Write(bytesOf("abc")));
  ASSERT_FALSE(limited.Write(bytesOf("defg")));
  ASSERT_FALSE(limited.Write(bytesOf("hij")));
  EXPECT_EQ(std::string(sink.buf.begin(), sink.buf.end()), "abcde");
  EXPECT_EQ(counted.count(), 5);

  struct failing : Writer {
    base::Error Write(std::span<const uint8_t>) override { return base::Error::New("full"); }
  } full;
  // The limit hides only surplus bytes: an error of the destination still comes through.
  limitedWriter cut(full, 3);
  EXPECT_EQ(cut.Write(bytesOf("abcdef")).message(), "full");
  countingWriter none(full);
  EXPECT_TRUE(none.Write(bytesOf("x")));
  EXPECT_EQ(none.count(), 0);
}

TEST(TraceTest, TimeFormat) {
  using namespace std::chrono;
  // The fraction loses its trailing zeros and vanishes when it is zero: 500000000 ns prints as
  // ".5" and 1000 ns as ".000001". The last case falls on a leap day.
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000LL * 1000000000, "2023-11-14T22:13:20Z"},
      {1700000000LL * 1000000000 + 500000000, "2023-11-14T22:13:20.5Z"},
      {1700000000LL * 1000000000 + 123456789, "2023-11-14T22:13:20.123456789Z"},
      {951782400LL * 1000000000 + 1000, "2000-02-29T00:00:00.000001Z"},
  };
  for (const Case& c : cases) {
    // The clock's tick differs between standard libraries, and a conversion to a coarser one has
    // to be spelled out.
    system_clock::time_point t(duration_cast<system_clock::duration>(nanoseconds(c.ns)));
    EXPECT_EQ(formatTraceTime(t), c.want);
  }
}

TEST(TraceTest, EventLineKeysAndOmission) {
  traceEvent ev;
  ev.Time = "2023-11-14T22:13:20Z";
  ev.ID = 7;
  ev.Event = "done";
  ev.Op = "ReadDir";
  ev.Target = "cvmfs://r/<a>&";
  ev.Bytes = 3;
  ev.DurationMS = 1.5;
  EXPECT_EQ(*base::json::Marshal(ev),
            "{\"time\":\"2023-11-14T22:13:20Z\",\"id\":7,\"event\":\"done\",\"op\":\"ReadDir\","
            "\"target\":\"cvmfs://r/\\u003ca\\u003e\\u0026\",\"bytes\":3,\"duration_ms\":1.5}");
}

class TracePathTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// VELK_CVMFS_LOG sits between the two; the Linux tests set it.
TEST_F(TracePathTest, OwnPathBeforeCacheRoot) {
  Client c;
  // With no path to be had, the answer is empty.
  EXPECT_EQ(tracePath(c), "");
  // The blanks around the directory must not end up in the path of the log.
  c.CacheDir = "  " + dir_.path() + " ";
  EXPECT_EQ(tracePath(c), hostfile::Join(dir_.path(), "requests.log"));
  c.TraceLogPath = join({dir_.path(), "own.log"});
  EXPECT_EQ(tracePath(c), join({dir_.path(), "own.log"}));
  // A path of blanks alone counts as unset, so the cache root decides again.
  c.TraceLogPath = "   ";
  EXPECT_EQ(tracePath(c), hostfile::Join(dir_.path(), "requests.log"));
}

TEST_F(TracePathTest, PairsWrittenIntoNewDirectories) {
  Client c;
  // Neither deep nor er exists, so the trace has to make its own directories.
  c.TraceLogPath = join({dir_.path(), "deep", "er", "trace.log"});
  traceToken tok = traceStart(c, "ReadFile", " t ", "", "");
  ASSERT_NE(tok.id, 0u);
  traceDone(c, tok, "ReadFile", " t ", "", "/cache/x", 12, 0, base::Error::New("bad \"x\""));
  std::vector<base::json::Value> lines = readJSONLines(c.TraceLogPath);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("event")->text, "start");
  EXPECT_EQ(lines[1].find("event")->text, "done");
  // The shared id is what ties a done line to its start line.
  EXPECT_EQ(lines[0].find("id")->text, lines[1].find("id")->text);
  EXPECT_EQ(lines[1].find("target")->text, " t ");
  EXPECT_EQ(lines[1].find("cache_path")->text, "/cache/x");
  EXPECT_EQ(lines[1].find("bytes")->text, "12");
  EXPECT_EQ(lines[1].find("error")->text, "bad \"x\"");
  // Empty texts and zero numbers are left out of a line: the start has no URL or byte count, and
  // the status passed as 0 does not appear.
  EXPECT_EQ(lines[0].find("url"), nullptr);
  EXPECT_EQ(lines[0].find("bytes"), nullptr);
  EXPECT_EQ(lines[1].find("status_code"), nullptr);
  // Ids count up across pairs.
  traceToken next = traceStart(c, "Walk", "", "", "");
  EXPECT_GT(next.id, tok.id);
  traceDone(c, next, "Walk", "", "", "", 0, 0, base::Error());
}

// One file serves the lines of an operation and the requests inside it; the
// next operation opens it anew, so a trace moved away between operations is
// made again.
TEST_F(TracePathTest, EachOuterPairOpensTheFileAnew) {
  Client c;
  c.TraceLogPath = join({dir_.path(), "t.log"});
  const std::string moved = join({dir_.path(), "moved.log"});
  traceToken op = traceStart(c, "ReadFile", "t", "", "");
  traceToken req = traceStart(c, "HTTPObject", "", "http://x/y", "");
  // A lost end of an inner pair does not keep the file past the outer one.
  traceToken lost = traceStart(c, "HTTPObject", "", "http://x/z", "");
  ASSERT_NE(lost.id, 0u);
  traceDone(c, req, "HTTPObject", "", "http://x/y", "", 3, 200, base::Error());
  traceDone(c, op, "ReadFile", "t", "", "", 3, 0, base::Error());
  // Where an open file cannot be renamed, this also shows that the outer done has closed it.
  ASSERT_FALSE(hostfile::Rename(c.TraceLogPath, moved));
  traceToken next = traceStart(c, "ReadDir", "u", "", "");
  traceDone(c, next, "ReadDir", "u", "", "", 0, 0, base::Error());

  std::vector<base::json::Value> first = readJSONLines(moved);
  // Three starts and two ends: the lost request has no done line.
  ASSERT_EQ(first.size(), 5u);
  std::vector<std::string> events;
  for (const base::json::Value& l : first) events.push_back(l.find("op")->text + " " + l.find("event")->text);
  EXPECT_EQ(events, (std::vector<std::string>{"ReadFile start", "HTTPObject start", "HTTPObject start",
                                              "HTTPObject done", "ReadFile done"}));
  std::vector<base::json::Value> second = readJSONLines(c.TraceLogPath);
  // Only the later pair is here, so the log was made again under its old path.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].find("op")->text, "ReadDir");
}

TEST_F(TracePathTest, UnwritableTraceIsSilent) {
  const std::string file = join({dir_.path(), "file"});
  writeText(file, "x");
  Client c;
  // The path leads through a plain file, so no directory can be made for the log; the calls report
  // nothing and must leave that file as it is.
  c.TraceLogPath = join({file, "trace.log"});
  traceToken tok = traceStart(c, "ReadDir", "", "", "");
  traceDone(c, tok, "ReadDir", "", "", "", 0, 0, base::Error());
  EXPECT_EQ(readText(file), "x");
  // Tracing off: no id, and a done event without a start writes nothing.
  Client off;
  EXPECT_EQ(traceStart(off, "ReadDir", "", "", "").id, 0u);
}

}  // namespace
}  // namespace cvmfs
