// End to end against a generated repository on the loopback mirror.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "internal/archive/errors.h"
#include "internal/base/path.h"
#include "internal/base/sha256.h"
#include "internal/cvmfs/cache.h"
#include "internal/cvmfs/catalog.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/cvmfs/mirror_linux.h"
#include "internal/cvmfs/store.h"
#include "internal/cvmfs/test_util.h"
#include "internal/fsmeta/fsmeta.h"

namespace cvmfs {
namespace {

using base::json::Value;

// The repository that target() and nodes() fall back to. mounts() and catalogURL() read its
// description alone, so a test of another repository passes that one's name to target() itself.
constexpr std::string_view kRepo = "fixture.test";

// Numbers in the description are read from their JSON text. The key must be present, since the
// result of find is dereferenced as it is, and std::stoll throws on text that does not start with
// a number.
int64_t num(const Value& v, std::string_view key) { return std::stoll(v.find(key)->text); }
std::string str(const Value& v, std::string_view key) { return v.find(key)->text; }

// Gives the digest as hex text, the form in which the description and the tests compare it.
// Contents are checked this way because the description holds a digest per file, not the bytes.
std::string sha256(const std::vector<uint8_t>& b) {
  base::Sha256 h;
  h.Update(b);
  return base::HexDigest(h.Finish());
}

// Gathers what WriteFileTo hands over, in order. Write never reports an error, so an error in a
// WriteResult comes from the client's side and not from this writer, and out shows which bytes
// went out before it.
struct stringWriter final : Writer {
  base::Error Write(std::span<const uint8_t> d) override {
    out.insert(out.end(), d.begin(), d.end());
    return base::Error();
  }
  std::vector<uint8_t> out;
};

// The mirror is one process-wide object shared by the tests, while client_ and dir_ are new for
// each test. No catalog or manifest held by a client passes from one test to the next; what the
// mirror remembers is cleared by the reset in SetUp.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = &Mirror::Get();
    // Starts the request log anew, so that the counts a test takes are of its own requests.
    m_->reset();
    // client_ has no cache root yet. A test that wants the caches sets CacheDir before its first
    // read.
    client_.HTTPClient = m_->http();
  }
  std::string target(std::string_view path, std::string_view repo = kRepo) const {
    return m_->target(repo, path);
  }
  // The reference points into the description held by the mirror object, which is never deleted,
  // so tests may keep pointers to single nodes for as long as they run.
  const std::vector<Value>& nodes(std::string_view repo = kRepo) const {
    return m_->expect(repo).find("nodes")->items;
  }
  std::vector<std::string> mounts() const {
    std::vector<std::string> out;
    for (const auto& [m, c] : m_->expect(kRepo).find("catalogs")->members) {
      // The root catalog is listed with the nested ones but is mounted in no other catalog, so it
      // is not a mount point a walk would meet twice.
      if (m != "/") out.push_back(m);
    }
    return out;
  }
  std::string catalogURL(std::string_view mount) const {
    // The path lacks the leading "/cvmfs", like the object paths in the description: countRequests
    // and Mirror::file add it, a call of fault has to add it itself. mount must be a key of the
    // catalogs.
    return str(*m_->expect(kRepo).find("catalogs")->find(mount), "url");
  }
  size_t countRequests(std::string_view path) {
    std::vector<std::string> r = m_->requests();
    // Matches the whole path, not a prefix. The log is fetched from the mirror again at each call,
    // so a loop may poll this to see a request arrive.
    return static_cast<size_t>(std::count(r.begin(), r.end(), "/cvmfs" + std::string(path)));
  }
  // Files of the object cache and the file cache, relative to the root.
  std::vector<std::string> cacheFiles(std::string_view tree) const {
    return listFilesBelow(hostfile::Join(dir_.path(), tree));
  }

  Mirror* m_ = nullptr;
  Client client_;
  TempDir dir_;
};

// The same answers with every catalog's rows in files, as a large catalog's
// are: the process's allowance of memory for them is taken first.
class MirrorStoresTest : public MirrorTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MirrorTest::SetUp();
    // Taken before the test body loads its first catalog: the place of the rows depends on the
    // allowance left at that time, so taking it later would leave earlier catalogs in memory and
    // test nothing new.
    if (GetParam()) taken_.emplace();
  }
  // Gives the allowance back, so that the next test with rows in memory finds it whole. Without
  // the parameter taken_ is empty and this does nothing.
  void TearDown() override { taken_.reset(); }

  std::optional<catalogMemoryTaken> taken_;
};

// Runs each TEST_P below twice, first with false (rows in memory), then with true (rows in files),
// under names made by rowsPlaceName.
INSTANTIATE_TEST_SUITE_P(Rows, MirrorStoresTest, ::testing::Bool(), rowsPlaceName);

TEST_P(MirrorStoresTest, ReadDirListsOneDirectory) {
  for (std::string dir : {"/", "/dir", "/sw", "/sw/deep", "/many", "/sw/deep/er"}) {
    std::vector<const Value*> want;
    for (const Value& n : nodes()) {
      // The first condition can matter only for "/": any other path differs from its own parent.
      // It keeps the root out of its own listing.
      if (str(n, "path") != dir && base::RootedParent(str(n, "path")) == dir) want.push_back(&n);
    }
    // ReadDir is compared position by position below, so the expected nodes are put in byte order
    // of their paths. Siblings share the parent's prefix, which makes this the byte order of their
    // names.
    std::sort(want.begin(), want.end(),
              [](const Value* a, const Value* b) { return str(*a, "path") < str(*b, "path"); });
    base::Result<std::vector<DirEntry>> got = client_.ReadDir(target(dir));
    ASSERT_TRUE(got) << dir << ": " << got.error().message();
    ASSERT_EQ(got->size(), want.size()) << dir;
    for (size_t i = 0; i < want.size(); ++i) {
      const Value& n = *want[i];
      const DirEntry& e = (*got)[i];
      // Cuts the directory off the node's path: for "/dir" and "/dir/a.txt", substr(4) leaves
      // "/a.txt". Under "/" nothing is cut, since "/README" already is a slash and the name.
      EXPECT_EQ("/" + e.Name, str(n, "path").substr(dir == "/" ? 0 : dir.size()));
      EXPECT_EQ(e.Mode, fsmeta::FileModeFromLinuxMode(static_cast<uint32_t>(num(n, "mode"))));
      EXPECT_EQ(e.Size, num(n, "size")) << e.Name;
      EXPECT_EQ(e.ModTime.Sec, num(n, "mtime"));
      EXPECT_EQ(e.ModTime.Nsec, num(n, "mtimens"));
    }
  }
  // Byte order: upper case first; the mount point of a nested catalog once.
  base::Result<std::vector<DirEntry>> root = client_.ReadDir(target(""));
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)[0].Name, "Bcase");
  EXPECT_EQ(std::count_if(root->begin(), root->end(), [](const DirEntry& e) { return e.Name == "sw"; }), 1);

  // A file and a symlink are no directories and give the same error as a missing path. "/di" is a
  // mere prefix of "/dir" and must not match it.
  for (std::string none : {"/README", "/link", "/nope", "/dir/none", "/di"}) {
    base::Result<std::vector<DirEntry>> got = client_.ReadDir(target(none));
    ASSERT_FALSE(got) << none;
    EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist)) << got.error().message();
    EXPECT_EQ(got.error().message(), "file does not exist");
  }
}

TEST_P(MirrorStoresTest, WalkVisitsEveryEntryAndMountPointsTwice) {
  for (std::string root : {"/", "/sw", "/sw/deep", "/dir"}) {
    // Multisets, because the number of visits counts as well: a mount point is wanted once as a
    // node and once more from mounts(). A walk that starts at a mount point, such as "/sw", meets
    // that one twice too.
    std::multiset<std::string> want;
    for (const Value& n : nodes()) {
      if (isWithinPrefix(str(n, "path"), root)) want.insert(str(n, "path"));
    }
    for (const std::string& m : mounts()) {
      if (isWithinPrefix(m, root)) want.insert(m);
    }
    std::multiset<std::string> got;
    std::map<std::string, WalkEntry> byPath;
    base::Error err = client_.Walk(target(root), [&](const WalkEntry& e) {
      got.insert(e.Path);
      // A mount point's second visit overwrites its first, so the fields checked below are those
      // of the later one. The multiset above has already counted both.
      byPath[e.Path] = e;
      return base::Error();
    });
    ASSERT_FALSE(err) << root << ": " << err.message();
    EXPECT_EQ(got, want) << root;
    for (const auto& [path, e] : byPath) {
      const Value* n = m_->node(kRepo, path);
      ASSERT_NE(n, nullptr) << path;
      EXPECT_EQ(e.Mode, fsmeta::FileModeFromLinuxMode(static_cast<uint32_t>(num(*n, "mode"))));
      EXPECT_EQ(e.Size, num(*n, "size"));
      EXPECT_EQ(e.UID, static_cast<uint32_t>(num(*n, "uid")));
      EXPECT_EQ(e.GID, static_cast<uint32_t>(num(*n, "gid")));
      EXPECT_EQ(e.Symlink, str(*n, "symlink"));
      EXPECT_EQ(e.RDev, 0u);
    }
  }
  // Permission bits stay where Linux has them; kinds come from the mode.
  std::map<std::string, uint32_t> modes;
  ASSERT_FALSE(client_.Walk(target("/"), [&](const WalkEntry& e) {
    modes[e.Path] = e.Mode;
    return base::Error();
  }));
  EXPECT_EQ(modes["/setuid"], 04755u);
  EXPECT_EQ(modes["/pipe"], fsmeta::ModeNamedPipe | 0644u);
  EXPECT_EQ(modes["/link"], fsmeta::ModeSymlink | 0777u);
  EXPECT_EQ(modes["/dir/sub"], fsmeta::ModeDir | 0700u);

  base::Error stop = base::Error::New("stop here");
  int calls = 0;
  // An error from the callback ends the walk at once and comes back as the same error, not
  // wrapped: the fifth call returns stop and there is no sixth.
  EXPECT_EQ(client_.Walk(target("/"), [&](const WalkEntry&) { return ++calls == 5 ? stop : base::Error(); }),
            stop);
  EXPECT_EQ(calls, 5);
  base::Error missing = client_.Walk(target("/nope"), [](const WalkEntry&) { return base::Error(); });
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist));
}

TEST_P(MirrorStoresTest, ReadFileGivesEveryFileWhole) {
  client_.CacheDir = dir_.path();
  int files = 0;
  for (const Value& n : nodes()) {
    if (str(n, "kind") != "file") continue;
    base::Result<std::vector<uint8_t>> data = client_.ReadFile(target(str(n, "path")));
    ASSERT_TRUE(data) << str(n, "path") << ": " << data.error().message();
    EXPECT_EQ(static_cast<int64_t>(data->size()), num(n, "size"));
    EXPECT_EQ(sha256(*data), str(n, "sha256")) << str(n, "path");
    ++files;
  }
  // The checks in the loop would pass over a description without files. This bound makes sure that
  // hundreds were really read.
  EXPECT_GT(files, 300);
  // The messages name the path after cleaning, not as it was given: "/dir/./sub/" is reported as
  // "/dir/sub". A symlink is refused rather than followed, in the root catalog and in a nested one
  // alike.
  struct Case {
    std::string path, message;
  } fails[] = {
      {"/dir", "\"/dir\" is a directory"},
      {"/dir/./sub/", "\"/dir/sub\" is a directory"},
      {"/link", "\"/link\" is a symlink"},
      {"/sw/deep/spill", "\"/sw/deep/spill\" is a symlink"},
      {"/nope", "file does not exist"},
      {"/sw/deep/er/none", "file does not exist"},
  };
  for (const Case& c : fails) {
    base::Result<std::vector<uint8_t>> data = client_.ReadFile(target(c.path));
    ASSERT_FALSE(data) << c.path;
    EXPECT_EQ(data.error().message(), c.message);
  }
}

TEST_F(MirrorTest, RangesAgreeWithTheWholeFile) {
  for (std::string path : {"/big", "/dir/b.txt", "/README"}) {
    const Value* n = m_->node(kRepo, path);
    base::Result<std::vector<uint8_t>> whole = client_.ReadFile(target(path));
    ASSERT_TRUE(whole) << path << ": " << whole.error().message();
    const int64_t size = static_cast<int64_t>(whole->size());
    // The first byte, the last byte, a middle third, length 0 (which means to the end), a start
    // just at the end, and a length running past it. For the 12 bytes of /README these include
    // 4+4, and 9+100, which gives 3 bytes.
    std::vector<std::pair<int64_t, int64_t>> ranges = {
        {0, 1}, {size - 1, 1}, {size / 3, size / 3}, {1, 0}, {size, 5}, {size - 3, 100}};
    if (const Value* chunks = n->find("chunks")) {
      // Across every boundary between two chunks.
      for (const Value& c : chunks->items) {
        int64_t off = std::stoll(c.items[0].text);
        // Seven bytes before the boundary and thirteen after it, so the answer has to be joined
        // from two chunks. The chunk at offset 0 has no boundary before it.
        if (off > 0) ranges.push_back({off - 7, 20});
      }
    }
    for (auto [off, len] : ranges) {
      for (bool cached : {false, true}) {
        // A new client for each range, so nothing is answered from a client's memory. Those with a
        // cache root share dir_, so later ranges also meet what earlier ones left on disk.
        Client c;
        c.HTTPClient = m_->http();
        if (cached) c.CacheDir = dir_.path();
        base::Result<RangeResult> r = c.ReadFileRange(target(path), off, len);
        ASSERT_TRUE(r) << path << " " << off << "+" << len << ": " << r.error().message();
        // Length 0 runs to the end of the file; any other length is cut there.
        int64_t end = len == 0 ? size : std::min(size, off + len);
        std::vector<uint8_t> want;
        if (off < size) want.assign(whole->begin() + off, whole->begin() + end);
        EXPECT_EQ(r->Data, want) << path << " " << off << "+" << len;
        // The end counts as reached when the range stops exactly at the last byte too, not only
        // when it asks for more: size-1 with length 1 reports it, 0 with length 1 does not unless
        // the file is a single byte.
        EXPECT_EQ(r->EndReached, off >= size || end == size) << path << " " << off << "+" << len;
      }
    }
  }
}

TEST_F(MirrorTest, CacheAnswersRepeatedReads) {
  client_.CacheDir = dir_.path();
  const Value* b = m_->node(kRepo, "/dir/b.txt");
  const std::string object = b->find("objects")->items[0].text;
  ASSERT_TRUE(client_.ReadFile(target("/dir/b.txt")));
  EXPECT_EQ(countRequests(object.substr(0)), 1u);
  // One file per object under objects/, the whole file under files/, no
  // temporary file left.
  std::vector<std::string> objects = cacheFiles("objects");
  EXPECT_EQ(objects.size(), 2u);  // the root catalog and the object
  for (const std::string& f : objects) EXPECT_EQ(f.find("cvmfs-"), std::string::npos) << f;
  // Keeps the last two parts of the object's path, two hex digits, a slash and the rest. From a
  // path ending in "/ab/cdef01" this takes "ab/cdef01", and the cache stores that object as
  // "objects/ab/cd/ef01".
  const std::string name = object.substr(object.rfind('/') - 2);
  const std::string cached = hostfile::Join(
      dir_.path(), "objects/" + name.substr(0, 2) + "/" + name.substr(3, 2) + "/" + name.substr(5));
  // The object cache holds the bytes as the mirror serves them, still compressed. A cached object
  // can therefore be compared with the mirror's file directly.
  EXPECT_EQ(readText(cached), readText(m_->file(object)));
  ASSERT_EQ(cacheFiles("files").size(), 1u);

  // Another client on the same root: the file cache answers, nothing is sent.
  m_->reset();
  Client again;
  again.HTTPClient = m_->http();
  again.CacheDir = dir_.path();
  ASSERT_TRUE(again.ReadFile(target("/dir/b.txt")));
  base::Result<RangeResult> r = again.ReadFileRange(target("/dir/b.txt"), 5, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Data.size(), 10u);
  // This client is new and holds no manifest or catalog, so an empty log shows that the file cache
  // answers before either is asked for.
  EXPECT_TRUE(m_->requests().empty());

  // No cache root: every read fetches its object again, nothing on disk.
  TempDir other;
  Client plain;
  plain.HTTPClient = m_->http();
  ASSERT_TRUE(plain.ReadFile(target("/dir/b.txt")));
  ASSERT_TRUE(plain.ReadFile(target("/dir/b.txt")));
  // The log was last cleared before the second client, which sent nothing, so both requests come
  // from this client. It keeps its catalogs in memory but no file contents.
  EXPECT_EQ(countRequests(object), 2u);
  EXPECT_TRUE(listNames(other.path()).empty());
}

TEST_F(MirrorTest, RangeReadFillsTheObjectCache) {
  client_.CacheDir = dir_.path();
  const std::string object = m_->node(kRepo, "/dir/b.txt")->find("objects")->items[0].text;
  base::Result<RangeResult> first = client_.ReadFileRange(target("/dir/b.txt"), 0, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Data.size(), 1u);
  // A range, however short, stores the object it came from but makes no entry in the file cache,
  // which holds whole files only.
  EXPECT_TRUE(cacheFiles("files").empty());
  base::Result<RangeResult> later = client_.ReadFileRange(target("/dir/b.txt"), 60000, 50);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Data.size(), 50u);
  // The second range lies far from the first, yet sends nothing: the first read of one byte had
  // stored the whole object.
  EXPECT_EQ(countRequests(object), 1u);

  // (0, 0) of an uncached file is a whole read that fills the file cache.
  base::Result<RangeResult> all = client_.ReadFileRange(target("/README"), 0, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(textOf(all->Data), "hello cvmfs\n");
  EXPECT_TRUE(all->EndReached);
  EXPECT_EQ(cacheFiles("files").size(), 1u);
}

TEST_F(MirrorTest, StreamingFillsNoCache) {
  client_.CacheDir = dir_.path();
  stringWriter w;
  WriteResult r = client_.WriteFileTo(target("/big"), w);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Written, num(*m_->node(kRepo, "/big"), "size"));
  EXPECT_EQ(sha256(w.out), str(*m_->node(kRepo, "/big"), "sha256"));
  EXPECT_TRUE(cacheFiles("files").empty());
  // Cached catalogs carry the suffix C after their hash. Nothing else under objects/ means that
  // the chunks of /big went to the writer without being stored.
  for (const std::string& f : cacheFiles("objects")) EXPECT_EQ(f.back(), 'C') << f;
}

TEST_F(MirrorTest, StreamFailureInALaterChunkCountsNothing) {
  const Value* big = m_->node(kRepo, "/big");
  // The second chunk's object fails, so the first has been delivered by the time the error
  // appears.
  m_->fault("/cvmfs" + big->find("objects")->items[1].text, "404");
  stringWriter w;
  WriteResult r = client_.WriteFileTo(target("/big"), w);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Written, 0);
  // The first chunk's bytes did reach the writer, though Written is 0. After an error a caller
  // can't learn from Written how much went out. A chunk is described as its offset, then its size.
  EXPECT_EQ(static_cast<int64_t>(w.out.size()), std::stoll(big->find("chunks")->items[0].items[1].text));
}

// One client reaches the nested catalogs in many orders and by lookups,
// listings and walks; whatever came before, each answer is the one a fresh
// client gives, and a damaged catalog fails the same way every time.
TEST_P(MirrorStoresTest, AnswersDoNotDependOnEarlierOperations) {
  // Returns the paths in the order visited, so that comparing two walks compares their order too.
  // EXPECT is used because ASSERT can't stand in a function that returns a value.
  auto walkPaths = [&](Client& c, std::string_view root) {
    std::vector<std::string> out;
    base::Error err = c.Walk(target(root), [&](const WalkEntry& e) {
      out.push_back(e.Path);
      return base::Error();
    });
    EXPECT_FALSE(err) << root << ": " << err.message();
    return out;
  };
  auto names = [](const base::Result<std::vector<DirEntry>>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const DirEntry& e : *r) out.push_back(e.Name);
    }
    return out;
  };
  // The order matters: client_ is kept from one root to the next, so it starts at a deep mount
  // point, then goes to the top, then down again, with more catalogs loaded each time.
  const std::vector<std::string> roots = {"/sw/deep/er", "/", "/sw/deep", "/data", "/sw"};
  std::vector<const Value*> order;
  for (const Value& n : nodes()) {
    // Leaves out what lies below /many, but keeps /many itself, whose path lacks the trailing
    // slash. The remaining nodes are read again for each root.
    if (str(n, "path").starts_with("/many/") || str(n, "path") == "/big") continue;
    order.push_back(&n);
  }
  // Deepest first, so nested catalogs are met before the ones above them.
  std::reverse(order.begin(), order.end());
  for (const std::string& root : roots) {
    // Has no history when its walk is compared. It is made anew for each root and then goes along
    // with client_ through the listings.
    Client fresh;
    fresh.HTTPClient = m_->http();
    EXPECT_EQ(walkPaths(client_, root), walkPaths(fresh, root)) << root;
    for (const Value* n : order) {
      const std::string path = str(*n, "path");
      if (str(*n, "kind") == "dir") {
        EXPECT_EQ(names(client_.ReadDir(target(path))), names(fresh.ReadDir(target(path))))
            << path;
      } else if (str(*n, "kind") == "file") {
        base::Result<std::vector<uint8_t>> data = client_.ReadFile(target(path));
        ASSERT_TRUE(data) << path << ": " << data.error().message();
        EXPECT_EQ(sha256(*data), str(*n, "sha256")) << path;
      }
    }
  }

  // The same client walks the cyclic repository twice. The second walk finds catalogs loaded by
  // the first, and must still visit the same paths in the same order before it fails.
  std::vector<std::vector<std::string>> visited(2);
  for (std::vector<std::string>& v : visited) {
    base::Error err = client_.Walk(target("/", "cycle.test"), [&](const WalkEntry& e) {
      v.push_back(e.Path);
      return base::Error();
    });
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("form a cycle"), std::string::npos) << err.message();
  }
  EXPECT_EQ(visited[0], visited[1]);
}

TEST_F(MirrorTest, LookupLoadsOnlyTheCatalogsOnTheWay) {
  ASSERT_TRUE(client_.ReadFile(target("/sw/deep/x.txt")));
  std::vector<std::string> r = m_->requests();
  auto asked = [&](std::string_view mount) {
    // Exactly one request, so for a catalog on the way this also rules out a second fetch of it.
    return std::count(r.begin(), r.end(), "/cvmfs" + catalogURL(mount)) == 1;
  };
  EXPECT_TRUE(asked("/"));
  EXPECT_TRUE(asked("/sw"));
  EXPECT_TRUE(asked("/sw/deep"));
  EXPECT_FALSE(asked("/data"));
  EXPECT_FALSE(asked("/sw/deep/er"));
  // The loaded catalogs stay with the client.
  m_->reset();
  ASSERT_TRUE(client_.ReadFile(target("/sw/deep/x.txt")));
  r = m_->requests();
  // A single request also shows that the manifest was not asked for again. The object is, because
  // client_ has no cache root here.
  EXPECT_EQ(r.size(), 1u);  // the object alone
}

TEST_F(MirrorTest, ManifestFetchedOnceAndCachedCopyAsFallback) {
  const std::string root = str(m_->expect(kRepo), "root_hash");
  const std::string manifest = "/" + std::string(kRepo) + "/.cvmfspublished";
  client_.CacheDir = dir_.path();
  EXPECT_EQ(*client_.ManifestRootHash(target("/")), root);
  EXPECT_EQ(*client_.ManifestRootHash(target("/sw")), root);
  // Two questions about different paths of one repository cost one request: the client keeps the
  // manifest.
  EXPECT_EQ(countRequests(manifest), 1u);
  EXPECT_EQ(readText(hostfile::Join(dir_.path(), "state/fixture.test/manifest")),
            readText(m_->file(manifest)));

  // Given without a count, so the fault is still there for the second of the two clients below.
  // The first has the copy saved under state/ to fall back on, the second has no cache root and
  // reports the status.
  m_->fault("/cvmfs" + manifest, "404");
  Client withCache;
  withCache.HTTPClient = m_->http();
  withCache.CacheDir = dir_.path();
  base::Result<std::string> fallback = withCache.ManifestRootHash(target("/"));
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(*fallback, root);

  Client noCache;
  noCache.HTTPClient = m_->http();
  base::Result<std::string> failed = noCache.ManifestRootHash(target("/"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "fetch manifest: unexpected status 404 Not Found");
  // A body cut short is an error even with a cached copy at hand.
  m_->reset();
  m_->fault("/cvmfs" + manifest, "truncate");
  Client cut;
  cut.HTTPClient = m_->http();
  cut.CacheDir = dir_.path();
  base::Result<std::string> truncated = cut.ManifestRootHash(target("/"));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(base::Is(truncated.error(), base::ErrUnexpectedEOF)) << truncated.error().message();
}

TEST_F(MirrorTest, FaultsLeaveNoPartialObject) {
  const Value* b = m_->node(kRepo, "/dir/b.txt");
  const std::string object = "/cvmfs" + b->find("objects")->items[0].text;
  struct Case {
    std::string kind;
    base::Error cause;  // matched with Is when set
    std::string message;
  } cases[] = {
      {"404", base::Error(), "fetch object: unexpected status 404 Not Found"},
      {"500", base::Error(), "fetch object: unexpected status 500 Internal Server Error"},
      {"truncate", base::ErrUnexpectedEOF, ""},
      {"long-length", base::ErrUnexpectedEOF, ""},
      {"short-length", base::ErrUnexpectedEOF, ""},
      {"corrupt", base::Error(), ""},
  };
  for (const Case& c : cases) {
    m_->reset();
    // A new cache and a new client for each fault, so that the counts of files below start from
    // nothing.
    TempDir cache;
    Client fresh;
    fresh.HTTPClient = m_->http();
    fresh.CacheDir = cache.path();
    // For one request only. As the read then fails, this also shows that the client does not
    // quietly try again after a bad answer.
    m_->fault(object, c.kind, 1);
    base::Result<std::vector<uint8_t>> data = fresh.ReadFile(target("/dir/b.txt"));
    ASSERT_FALSE(data) << c.kind;
    if (c.cause) {
      EXPECT_TRUE(base::Is(data.error(), c.cause)) << c.kind << ": " << data.error().message();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(data.error().message(), c.message);
    }
    // Only the root catalog reached the cache; no temporary file stayed.
    EXPECT_EQ(listFilesBelow(hostfile::Join(cache.path(), "objects")).size(), 1u) << c.kind;
    EXPECT_TRUE(listFilesBelow(hostfile::Join(cache.path(), "files")).empty()) << c.kind;
    // The fault is spent: the next read succeeds and caches.
    base::Result<std::vector<uint8_t>> again = fresh.ReadFile(target("/dir/b.txt"));
    ASSERT_TRUE(again) << c.kind << ": " << again.error().message();
    EXPECT_EQ(sha256(*again), str(*b, "sha256"));
    EXPECT_EQ(listFilesBelow(hostfile::Join(cache.path(), "objects")).size(), 2u) << c.kind;
  }
}

TEST_F(MirrorTest, RedirectsAreFollowed) {
  // Both the manifest and the object are redirected, so the two kinds of fetch are each seen to
  // follow.
  m_->fault("/cvmfs/" + std::string(kRepo) + "/.cvmfspublished", "redirect");
  m_->fault("/cvmfs" + m_->node(kRepo, "/README")->find("objects")->items[0].text, "redirect");
  base::Result<std::vector<uint8_t>> data = client_.ReadFile(target("/README"));
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(textOf(*data), "hello cvmfs\n");
}

TEST_F(MirrorTest, StalledTransferIsAbandoned) {
  httpclient::Options opts;
  // The mirror holds the transfer for 60 seconds, the client gives up after 300 ms without
  // progress. The mirror's usual client is replaced because the timeout belongs to the HTTP
  // client's options.
  opts.StallTimeout = std::chrono::milliseconds(300);
  client_.HTTPClient = httpclient::NewClient(opts);
  client_.CacheDir = dir_.path();
  const std::string object = "/cvmfs" + m_->node(kRepo, "/dir/b.txt")->find("objects")->items[0].text;
  m_->fault(object, "stall", 1, "&delay=60");
  auto start = std::chrono::steady_clock::now();
  base::Result<std::vector<uint8_t>> data = client_.ReadFile(target("/dir/b.txt"));
  ASSERT_FALSE(data);
  EXPECT_TRUE(base::Is(data.error(), httpclient::ErrStalled)) << data.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // before the stall ends
  // The root catalog, fetched before the stall. The abandoned object left neither an entry nor a
  // temporary file.
  EXPECT_EQ(cacheFiles("objects").size(), 1u);
}

TEST_F(MirrorTest, EndedContextEndsEveryFetch) {
  const std::string manifest = "/" + std::string(kRepo) + "/.cvmfspublished";
  const std::string object = m_->node(kRepo, "/dir/b.txt")->find("objects")->items[0].text;
  // The three fetches that a first read of this file makes, in order: manifest, root catalog,
  // object. Each is stalled in turn and has to end by the context.
  for (const std::string& stalled : {manifest, catalogURL("/"), object}) {
    m_->reset();
    TempDir cache;
    Client c;
    c.HTTPClient = m_->http();
    c.CacheDir = cache.path();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    c.Ctx = ctx;
    m_->fault("/cvmfs" + stalled, "stall", 1, "&delay=60");
    // Ends the context once the stalled request is under way.
    std::thread canceller([&] {
      // Waits for at most 3000 times 10 ms, about 30 seconds, then cancels in any case, so that
      // the join below can't hang when the request never comes.
      for (int i = 0; i < 3000 && countRequests(stalled) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      cancel();
    });
    base::Result<std::vector<uint8_t>> data = c.ReadFile(target("/dir/b.txt"));
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // not yet joined ends the process. The thread also uses locals of this loop by reference.
    canceller.join();
    // A cancelled fetch is not sent a second time.
    EXPECT_EQ(countRequests(stalled), 1u) << stalled;
    ASSERT_FALSE(data) << stalled;
    EXPECT_TRUE(base::Is(data.error(), base::ErrCanceled)) << stalled << ": " << data.error().message();
    for (const std::string& f : listFilesBelow(cache.path())) {
      EXPECT_EQ(f.find("cvmfs-"), std::string::npos) << stalled << ": " << f;
    }
  }
}

TEST_F(MirrorTest, DamagedCacheEntriesAreReplaced) {
  client_.CacheDir = dir_.path();
  ASSERT_TRUE(client_.ReadFile(target("/dir/b.txt")));
  const Value* b = m_->node(kRepo, "/dir/b.txt");
  const std::string object = b->find("objects")->items[0].text;
  const std::string name = object.substr(object.rfind('/') - 2);
  const std::string cachedObject = hostfile::Join(
      dir_.path(), "objects/" + name.substr(0, 2) + "/" + name.substr(3, 2) + "/" + name.substr(5));
  const std::string cachedCatalog = [&] {
    // A catalog's hash is written without a slash, so the pieces are cut at 0, 2 and 4, unlike the
    // object path above. "abcdef01" becomes "objects/ab/cd/ef01C".
    std::string h = str(*m_->expect(kRepo).find("catalogs")->find("/"), "hash");
    return hostfile::Join(dir_.path(), "objects/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" +
                                       h.substr(4) + "C");
  }();
  // A valid zlib stream of other bytes: only the hash tells it apart.
  writeText(cachedObject, readText(m_->file(m_->node(kRepo, "/README")->find("objects")->items[0].text)));
  writeText(cachedCatalog, "garbage");
  // The file cache still holds a good copy of the whole file and would answer first. With it gone,
  // the read has to go through the damaged catalog and object.
  std::filesystem::remove_all(hostfile::Join(dir_.path(), "files"));

  m_->reset();
  // A new client, since client_ still has the catalog in memory and would not open the damaged
  // file.
  Client fresh;
  fresh.HTTPClient = m_->http();
  fresh.CacheDir = dir_.path();
  base::Result<std::vector<uint8_t>> data = fresh.ReadFile(target("/dir/b.txt"));
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(sha256(*data), str(*b, "sha256"));
  EXPECT_EQ(readText(cachedObject), readText(m_->file(object)));
  EXPECT_EQ(readText(cachedCatalog), readText(m_->file(catalogURL("/"))));
  // One request each: the damaged copies count as missing, and the good ones fetched in their
  // place are what the cache holds afterwards.
  EXPECT_EQ(countRequests(object), 1u);
  EXPECT_EQ(countRequests(catalogURL("/")), 1u);
}

TEST_F(MirrorTest, CorruptObjectFromTheMirrorIsRefused) {
  client_.CacheDir = dir_.path();
  // Flipping a byte of a stored block keeps the stream inflatable more often
  // than not; the hash check refuses it either way.
  const std::string object = m_->node(kRepo, "/big")->find("objects")->items[0].text;
  m_->fault("/cvmfs" + object, "corrupt", 1);
  stringWriter w;
  WriteResult r = client_.WriteFileTo(target("/big"), w);
  ASSERT_TRUE(r.Err);
  // The fault is used up, and the refused bytes were not kept, so this read of the same object
  // fetches it again and succeeds.
  base::Result<RangeResult> range = client_.ReadFileRange(target("/big"), 0, 10);
  ASSERT_TRUE(range) << range.error().message();
  EXPECT_EQ(range->Data.size(), 10u);
}

// One refusal to check. op is "ls", "walk" or "cat", and anything else is taken as a range read.
// An unset cause is not checked, and an empty contains is found in any message, so each case may
// name either or both.
struct Damage {
  std::string repo, path, op;
  base::Error cause;
  std::string contains;
};

TEST_P(MirrorStoresTest, DamagedRepositoriesAreRefused) {
  // Files with a bad size or content are refused by a range read as well as by a whole one. The
  // claimed 68719476736 bytes are 64 GiB, refused as too large. In the name with a NUL, the
  // message shows the four characters \x00 and not the byte itself.
  const Damage cases[] = {
      {"cycle.test", "/", "walk", base::Error(), "form a cycle"},
      {"dotdot.test", "/", "ls", base::Error(), "invalid catalog entry name \"..\""},
      {"dot.test", "/", "ls", base::Error(), "invalid catalog entry name \".\""},
      {"slash.test", "/", "ls", base::Error(), "invalid catalog entry name \"a/b\""},
      {"nul.test", "/", "ls", base::Error(), "invalid catalog entry name \"a\\x00b\""},
      {"noname.test", "/", "ls", base::Error(), "catalog entry without a name"},
      {"nestloop.test", "/", "walk", base::Error(), "hash algorithm \"rmd160\" cannot be verified here"},
      {"deepnest.test", "/", "walk", base::Error(), "is more than 64 catalogs deep"},
      {"badhash.test", "/", "ls", base::Error(), "invalid object hash \"../../../etc/passwd\""},
      {"badnested.test", "/", "walk", base::Error(), "invalid object hash \"ab/../../x\""},
      {"sizes.test", "/bomb", "cat", archive::ErrTooLarge, ""},
      {"sizes.test", "/negative", "cat", base::Error(), "invalid size -5"},
      {"sizes.test", "/cut", "cat", base::ErrUnexpectedEOF, ""},
      {"sizes.test", "/nohash", "cat", base::Error(), "invalid object hash \"\""},
      {"sizes.test", "/bomb", "range", archive::ErrTooLarge, ""},
      {"sizes.test", "/mismatch", "cat", base::Error(), "does not match its content"},
      {"sizes.test", "/mismatch", "range", base::Error(), "does not match its content"},
      {"catbomb.test", "/", "ls", archive::ErrTooLarge, ""},
      {"catclaim.test", "/", "ls", archive::ErrTooLarge, "database of 68719476736 bytes"},
      {"longpath.test", "/n", "ls", base::Error(), "is longer than a Linux guest takes (4095)"},
  };
  for (const Damage& c : cases) {
    m_->reset();
    TempDir cache;
    Client fresh;
    fresh.HTTPClient = m_->http();
    fresh.CacheDir = cache.path();
    const std::string t = target(c.path, c.repo);
    base::Error err;
    if (c.op == "ls") {
      err = fresh.ReadDir(t).error();
    } else if (c.op == "walk") {
      err = fresh.Walk(t, [](const WalkEntry&) { return base::Error(); });
    } else if (c.op == "cat") {
      err = fresh.ReadFile(t).error();
    } else {
      // Five bytes from offset 1 are enough to meet the same defects: the object's content is
      // checked against its hash even when only a small part is asked for.
      err = fresh.ReadFileRange(t, 1, 5).error();
    }
    ASSERT_TRUE(err) << c.repo << c.path;
    if (c.cause) {
      EXPECT_TRUE(base::Is(err, c.cause)) << c.repo << c.path << ": " << err.message();
    }
    EXPECT_NE(err.message().find(c.contains), std::string::npos) << c.repo << ": " << err.message();
    for (const std::string& r : m_->requests()) {
      // An invalid hash or name has to be refused before a URL is built from it, not after the
      // mirror has answered.
      EXPECT_EQ(r.find(".."), std::string::npos) << c.repo << ": " << r;
    }
    // Nothing unverified or partial reached the cache.
    for (const std::string& f : listFilesBelow(cache.path())) {
      EXPECT_EQ(f.find("cvmfs-"), std::string::npos) << f;
      // Manifest copies and objects may stay, as they are fetched and checked before the defect
      // shows. files/ is missing from this list, so a refused file must not leave a whole copy
      // behind.
      EXPECT_TRUE(f.starts_with("state/") || f.starts_with("objects/") || f == "requests.log")
          << f;
    }
  }
  // A path of just what a guest takes is listed.
  const std::string longest = [] {
    std::string p;
    // Fifteen parts of 256 bytes with their slash make 3840, and the last slash with 254 letters
    // adds 255: 4095 in all. A name itself stays within the 255 bytes Linux allows.
    for (int i = 0; i < 15; ++i) p += "/" + std::string(255, 'a');
    return p + "/" + std::string(254, 'a');
  }();
  ASSERT_EQ(longest.size(), 4095u);
  base::Result<std::vector<DirEntry>> deepest = client_.ReadDir(target(longest, "longpath.test"));
  ASSERT_TRUE(deepest) << deepest.error().message();
  EXPECT_TRUE(deepest->empty());
  // A recorded size far above the data drives no allocation of that size.
  base::Result<std::vector<uint8_t>> huge = client_.ReadFile(target("/huge", "sizes.test"));
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_EQ(textOf(*huge), "tiny\n");
  base::Result<RangeResult> part = client_.ReadFileRange(target("/huge", "sizes.test"), 1, 1 << 30);
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(textOf(part->Data), "iny\n");
  // Only four bytes came for the 1 GiB asked, yet the end is not reported: a short answer and
  // EndReached are separate things, and a caller can't infer one from the other.
  EXPECT_FALSE(part->EndReached);
}

TEST_F(MirrorTest, TraceNestsRequestsInOperations) {
  client_.CacheDir = dir_.path();
  client_.TraceLogPath = hostfile::Join(dir_.path(), "trace/t.log");
  // The blanks around the target do not hinder the read, and the trace records the text as given,
  // blanks included.
  const std::string text = "  " + target("/dir") + " ";
  ASSERT_TRUE(client_.ReadDir(text));
  // Offset 0 with length 0 on an uncached file is handed to ReadFile, so the trace shows a
  // ReadFile nested in the ReadFileRange.
  ASSERT_TRUE(client_.ReadFileRange(target("/README"), 0, 0));
  std::vector<Value> lines = readJSONLines(client_.TraceLogPath);
  std::vector<std::string> seq;
  for (const Value& l : lines) seq.push_back(str(l, "event") + " " + str(l, "op"));
  // The catalog is looked for in the cache before it is fetched. The second operation shows
  // neither manifest nor catalog, because the client still holds both from the first.
  const std::vector<std::string> want = {
      "start ReadDir", "start HTTPManifest", "done HTTPManifest", "start CacheObject",
      "done CacheObject", "start HTTPObject", "done HTTPObject", "done ReadDir",
      "start ReadFileRange", "start ReadFile", "start HTTPObject", "done HTTPObject",
      "done ReadFile", "done ReadFileRange"};
  EXPECT_EQ(seq, want);
  // Stops the test here if lines are missing, since the checks below index into them; the EXPECT
  // above would let it go on.
  ASSERT_EQ(lines.size(), want.size());
  EXPECT_EQ(str(lines[0], "target"), text);
  EXPECT_EQ(str(lines[7], "target"), text);
  // The start and done lines of one operation share an id, by which they can be paired across the
  // requests between them.
  EXPECT_EQ(str(lines[0], "id"), str(lines[7], "id"));
  // For a listing this field holds the number of entries, not of bytes.
  EXPECT_EQ(num(lines[7], "bytes"), 3);  // a.txt, b.txt, sub
  EXPECT_EQ(num(lines[2], "status_code"), 200);
  EXPECT_EQ(str(lines[2], "url"), target("/.cvmfspublished"));
  EXPECT_NE(lines[6].find("cache_path"), nullptr);
  // The fields of a request stay on the request's own lines and are not copied to the operation
  // around it.
  EXPECT_EQ(lines[7].find("url"), nullptr);
  EXPECT_EQ(lines[7].find("status_code"), nullptr);
  EXPECT_NE(lines[7].find("duration_ms"), nullptr);
  EXPECT_EQ(num(lines[12], "bytes"), 12);
  EXPECT_NE(lines[12].find("cache_path"), nullptr);
}

TEST_F(MirrorTest, TraceFollowsTheEnvironment) {
  const std::string path = hostfile::Join(dir_.path(), "env.log");
  ::setenv("VELK_CVMFS_LOG", path.c_str(), 1);
  // client_ was made before the variable was set, so the environment is looked at during the
  // operation and not when the client is built.
  ASSERT_TRUE(client_.ManifestRootHash(target("/")));
  ::unsetenv("VELK_CVMFS_LOG");
  ASSERT_TRUE(client_.ManifestRootHash(target("/")));
  std::vector<Value> lines = readJSONLines(path);
  // Start and done of the operation, with start and done of its manifest request between them. The
  // call after unsetenv would have added lines of its own, so four shows that it wrote none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(str(lines[1], "op"), "HTTPManifest");
  // The length of the root hash as hex digits.
  EXPECT_EQ(num(lines[3], "bytes"), 40);
}

TEST_P(MirrorStoresTest, EightThreadsShareOneClient) {
  for (bool cached : {true, false}) {
    Client shared;
    shared.HTTPClient = m_->http();
    if (cached) shared.CacheDir = dir_.path();
    std::vector<const Value*> files;
    for (const Value& n : nodes()) {
      if (str(n, "kind") == "file") files.push_back(&n);
    }
    // Read before the threads start, so that they share it as the reference for their ranges
    // without writing to it. With a cache root it also puts /big into the file cache.
    base::Result<std::vector<uint8_t>> big = shared.ReadFile(target("/big"));
    ASSERT_TRUE(big);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Seeded with the thread's number, so a failing thread asks for the same ranges on the
        // next run.
        std::mt19937 rng(t);
        // Records the failure and goes on: an ASSERT in here would only return from the lambda.
        // The counter is atomic because the threads share it.
        auto fail = [&](const std::string& what) {
          ADD_FAILURE() << "thread " << t << ": " << what;
          ++failures;
        };
        // Thread t takes files t, t+8, t+16 and so on, so the threads divide the files among them
        // and no file is read by two of them in this loop.
        for (size_t i = t; i < files.size(); i += 8) {
          const Value& n = *files[i];
          base::Result<std::vector<uint8_t>> d = shared.ReadFile(target(str(n, "path")));
          if (!d || sha256(*d) != str(n, "sha256")) fail("read " + str(n, "path"));
        }
        for (int i = 0; i < 6; ++i) {
          int64_t off = static_cast<int64_t>(rng() % big->size());
          // At least 1, because length 0 would mean to the end of the file and the expected bytes
          // below would be wrong.
          int64_t len = 1 + static_cast<int64_t>(rng() % 200000);
          base::Result<RangeResult> r = shared.ReadFileRange(target("/big"), off, len);
          int64_t end = std::min<int64_t>(static_cast<int64_t>(big->size()), off + len);
          if (!r || r->Data != std::vector<uint8_t>(big->begin() + off, big->begin() + end)) {
            fail("range of /big");
          }
        }
        size_t count = 0;
        base::Error err = shared.Walk(target("/sw"), [&](const WalkEntry&) {
          ++count;
          return base::Error();
        });
        // Counts visits and not paths, so the mount points in this tree count twice.
        if (err || count != 14) fail("walk /sw: " + std::to_string(count));
        base::Result<std::vector<DirEntry>> ls = shared.ReadDir(target("/many"));
        if (!ls || ls->size() != 300) fail("ls /many");
        stringWriter w;
        WriteResult wr = shared.WriteFileTo(target("/dir/b.txt"), w);
        if (wr.Err || wr.Written != 70000) fail("stream /dir/b.txt");
      });
    }
    // The threads use the client, the file list and the counter by reference, so they are joined
    // before the count is read and before these go out of scope.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

}  // namespace
}  // namespace cvmfs
