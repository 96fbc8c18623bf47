// Walks and lookups over catalogs made here at random, sound and damaged,
// against the rules of a walk written out plainly: the same paths in the same
// order, the same entry found, or the same fault.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "internal/base/path.h"
#include "internal/base/sha256.h"
#include "internal/cvmfs/cache.h"
#include "internal/cvmfs/catalog.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/cvmfs/repository.h"
#include "internal/cvmfs/store.h"
#include "internal/cvmfs/test_util.h"
#include "internal/settings/settings.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace cvmfs {
namespace {

using key = std::pair<int64_t, int64_t>;

struct row {
  key self, parent;
  bool dir;
  std::string name;
};

struct testCatalog {
  std::vector<row> rows;
  std::vector<std::pair<std::string, std::string>> nested;  // mount, hash
};

std::vector<uint8_t> database(const testCatalog& c) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_exec(db,
               "PRAGMA page_size=1024;"
               "CREATE TABLE catalog (md5path_1, md5path_2, parent_1, parent_2, flags, mode, name);"
               "CREATE TABLE nested_catalogs (path TEXT, sha1 TEXT);",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO catalog VALUES (?,?,?,?,?,?,?)", -1, &put, nullptr);
  for (const row& r : c.rows) {
    sqlite3_bind_int64(put, 1, r.self.first);
    sqlite3_bind_int64(put, 2, r.self.second);
    sqlite3_bind_int64(put, 3, r.parent.first);
    sqlite3_bind_int64(put, 4, r.parent.second);
    sqlite3_bind_int64(put, 5, r.dir ? flagDir : 4);
    sqlite3_bind_int64(put, 6, r.dir ? 040755 : 0100644);
    sqlite3_bind_text(put, 7, r.name.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(put), SQLITE_DONE);
    sqlite3_reset(put);
  }
  sqlite3_finalize(put);
  sqlite3_prepare_v2(db, "INSERT INTO nested_catalogs VALUES (?,?)", -1, &put, nullptr);
  for (const auto& [mount, hash] : c.nested) {
    sqlite3_bind_text(put, 1, mount.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(put), SQLITE_DONE);
    sqlite3_reset(put);
  }
  sqlite3_finalize(put);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  EXPECT_NE(bytes, nullptr);
  std::vector<uint8_t> out(bytes, bytes + size);
  sqlite3_free(bytes);
  sqlite3_close(db);
  return out;
}

// Puts a catalog into the object cache, where a client finds it first; *size
// is the size of its database.
std::string storeCatalog(const std::string& cacheDir, const testCatalog& c, size_t* size = nullptr) {
  std::vector<uint8_t> db = database(c);
  if (size) *size = db.size();
  uLongf n = compressBound(db.size());
  std::vector<uint8_t> z(n);
  EXPECT_EQ(compress(z.data(), &n, db.data(), db.size()), Z_OK);
  z.resize(n);
  base::Sha1 h;
  h.Update(z);
  const std::string name = base::HexDigest(h.Finish());
  writeText(cvmfsObjectCachePath(cacheDir, name, "C"), std::string(z.begin(), z.end()));
  return name;
}

// The rules of a walk as plainly as they can be written: what a walk visits,
// and the fault that ends it.
struct plainWalk {
  std::vector<std::string> visited;
  std::vector<bool> dirs;
  std::string fault;  // "", "parent", "cycle"
};

plainWalk walkPlainly(const std::map<std::string, testCatalog>& cats, const std::string& root,
                      const std::function<bool(const std::string&)>& enter) {
  plainWalk out;
  std::map<key, std::string> shared{{{0, 0}, "/"}};
  std::function<bool(const std::string&)> walkOne = [&](const std::string& hash) {
    const testCatalog& c = cats.at(hash);
    std::map<key, size_t> byKey;
    for (size_t i = 0; i < c.rows.size(); ++i) byKey[c.rows[i].self] = i;
    std::map<key, std::string> memo;
    std::set<size_t> onChain;
    std::function<std::optional<std::string>(size_t)> rebuild = [&](size_t i) -> std::optional<std::string> {
      const row& e = c.rows[i];
      if (auto m = memo.find(e.self); m != memo.end()) return m->second;
      std::string parent;
      if (auto s = shared.find(e.parent); s != shared.end()) {
        parent = s->second;
      } else if (auto p = byKey.find(e.parent); p != byKey.end()) {
        if (!onChain.insert(p->second).second) {
          out.fault = "cycle";
          return std::nullopt;
        }
        std::optional<std::string> got = rebuild(p->second);
        if (!got) return std::nullopt;
        parent = *got;
      } else {
        out.fault = "parent";
        return std::nullopt;
      }
      std::string path = base::CleanSlash(parent + "/" + e.name);
      memo[e.self] = path;
      shared[e.self] = path;
      return path;
    };
    for (size_t i = 0; i < c.rows.size(); ++i) {
      onChain = {i};
      std::optional<std::string> path = rebuild(i);
      if (!path) return false;
      out.visited.push_back(*path);
      out.dirs.push_back(c.rows[i].dir);
    }
    for (const auto& [mount, nested] : c.nested) {
      if (enter(base::CleanRooted(mount)) && !walkOne(nested)) return false;
    }
    return true;
  };
  walkOne(root);
  return out;
}

// A random tree in a root catalog and one nested catalog below it, its rows
// in random order; now and then a key given twice, a parent nobody has or a
// loop of parents.
struct randomRepo {
  std::map<std::string, testCatalog> cats;
  std::string root;
  std::vector<std::string> paths;  // every path meant, and some that are not
};

randomRepo makeRepo(std::mt19937_64& rng, const std::string& cacheDir, bool damage) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto newKey = [&] { return key{static_cast<int64_t>(rng()), static_cast<int64_t>(rng())}; };
  struct node {
    key k;
    size_t parent;
    bool dir;
    std::string name, path;
  };
  std::vector<node> nodes{{{0, 1}, 0, true, "", "/"}};
  const char* names[] = {"a", "b", "bc", "d", "e"};
  const size_t count = 20 + pick(200);
  for (size_t i = 1; i < count; ++i) {
    std::vector<size_t> dirs;
    for (size_t j = 0; j < nodes.size(); ++j) {
      if (nodes[j].dir) dirs.push_back(j);
    }
    const size_t parent = dirs[pick(dirs.size())];
    node n{newKey(), parent, pick(3) != 0, names[pick(5)] + std::to_string(pick(4)), ""};
    n.path = base::CleanSlash(nodes[parent].path + "/" + n.name);
    nodes.push_back(n);
  }
  // The nested catalog holds a directory's tree below it, its root included.
  std::vector<size_t> candidates;
  for (size_t j = 1; j < nodes.size(); ++j) {
    if (nodes[j].dir) candidates.push_back(j);
  }
  std::optional<size_t> mount;
  if (!candidates.empty()) mount = candidates[pick(candidates.size())];
  auto below = [&](size_t j) {
    for (; j != 0; j = nodes[j].parent) {
      if (mount && j == *mount) return true;
    }
    return false;
  };
  testCatalog top, sub;
  for (size_t j = 0; j < nodes.size(); ++j) {
    const node& n = nodes[j];
    const row r{n.k, j == 0 ? key{0, 0} : nodes[n.parent].k, n.dir, n.name};
    if (mount && j == *mount) {
      top.rows.push_back(r);
      sub.rows.push_back(r);
    } else {
      (below(j) ? sub : top).rows.push_back(r);
    }
  }
  randomRepo out;
  for (const node& n : nodes) out.paths.push_back(n.path);
  out.paths.push_back("/nothing");
  if (damage) {
    testCatalog& c = pick(2) && !sub.rows.empty() ? sub : top;
    switch (pick(3)) {
      case 0: {  // one key twice, under another parent and name
        row twin = c.rows[pick(c.rows.size())];
        twin.parent = c.rows[pick(c.rows.size())].self;
        twin.name = "twin";
        c.rows.push_back(twin);
        break;
      }
      case 1:
        c.rows.push_back(row{newKey(), newKey(), false, "orphan"});
        break;
      default: {
        const key a = newKey(), b = newKey();
        c.rows.push_back(row{a, b, true, "x"});
        c.rows.push_back(row{b, a, true, "y"});
      }
    }
  }
  std::shuffle(top.rows.begin(), top.rows.end(), rng);
  std::shuffle(sub.rows.begin(), sub.rows.end(), rng);
  if (mount) {
    const std::string hash = storeCatalog(cacheDir, sub);
    out.cats[hash] = sub;
    top.nested.push_back({nodes[*mount].path, hash});
  }
  out.root = storeCatalog(cacheDir, top);
  out.cats[out.root] = top;
  return out;
}

class RandomWalkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) taken_.emplace();
  }
  void TearDown() override { taken_.reset(); }

  std::optional<catalogMemoryTaken> taken_;
};

INSTANTIATE_TEST_SUITE_P(Rows, RandomWalkTest, ::testing::Bool(), rowsPlaceName);

TEST_P(RandomWalkTest, AgreesWithThePlainRules) {
  std::mt19937_64 rng(GetParam() ? 2 : 1);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir cache;
    const std::string repo = "r" + std::to_string(trial) + ".test";
    randomRepo r = makeRepo(rng, cache.path(), trial % 2 == 1);
    writeText(cvmfsManifestCachePath(cache.path(), repo), "C" + r.root + "\n");
    Client client;
    client.CacheDir = cache.path();
    // Nothing listens there: the manifest and the catalogs come from the cache.
    const std::string base = "http://127.0.0.1:9/cvmfs/" + repo;

    plainWalk want = walkPlainly(r.cats, r.root, [](const std::string&) { return true; });
    // Twice on one client: the second walk reuses the paths of the first.
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::string> got;
      base::Error err = client.Walk(base + "/", [&](const WalkEntry& e) {
        got.push_back(e.Path);
        return base::Error();
      });
      EXPECT_EQ(got, want.visited) << "pass " << pass;
      if (want.fault.empty()) {
        EXPECT_FALSE(err) << err.message();
      } else {
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find(want.fault == "cycle" ? "form a cycle" : "parent not found"),
                  std::string::npos)
            << err.message();
      }
    }

    // A lookup enters the nested catalog only on the way to its path.
    const plainWalk rootOnly = walkPlainly(r.cats, r.root, [](const std::string&) { return false; });
    const std::vector<std::pair<std::string, std::string>>& mounts = r.cats.at(r.root).nested;
    for (const std::string& path : r.paths) {
      const bool entersNested =
          !mounts.empty() && shouldWalkNestedCatalog(mounts[0].first, path);
      const plainWalk& way = entersNested ? want : rootOnly;
      auto at = std::find(way.visited.begin(), way.visited.end(), path);
      base::Result<std::vector<uint8_t>> data = client.ReadFile(base + path);
      ASSERT_FALSE(data) << path;
      const std::string msg = data.error().message();
      if (at == way.visited.end()) {
        // Not there, or not reached before the fault.
        if (way.fault.empty()) {
          EXPECT_TRUE(base::Is(data.error(), base::ErrNotExist)) << path << ": " << msg;
        } else {
          EXPECT_FALSE(msg.find("is a directory") != std::string::npos) << path << ": " << msg;
        }
      } else if (way.dirs[static_cast<size_t>(at - way.visited.begin())]) {
        EXPECT_EQ(msg, "\"" + path + "\" is a directory");
      } else {
        // Found: the file has no data object to read.
        EXPECT_NE(msg.find("invalid object hash"), std::string::npos) << path << ": " << msg;
      }
    }
  }
}

// What the process holds at a moment, from /proc: descriptors, resident
// memory, and the bytes of the scratch files of catalog stores, open ones
// without a name included. Under a sanitizer, whose allocator keeps what was
// freed for a while, memory is what its allocator has handed out.
struct held {
  size_t descriptors = 0;
  uint64_t residentBytes = 0;
  uint64_t scratchBytes = 0;
};

held holding() {
  held out;
  const std::string scratch = settings::TempDir() + "/cvmfs-";
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++out.descriptors;
    std::error_code ec;
    const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
    struct stat st {};
    if (!ec && to.starts_with(scratch) && ::stat(e.path().c_str(), &st) == 0) {
      out.scratchBytes += static_cast<uint64_t>(st.st_size);
    }
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  out.residentBytes = __sanitizer_get_current_allocated_bytes();
#else
  std::istringstream status(readText("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) out.residentBytes = std::stoull(line.substr(6)) << 10;
  }
#endif
  return out;
}

// A walk of the whole repository whose root catalog is in the cache, with
// what the process held before it and the most it held during it.
struct watchedWalk {
  base::Error err;
  uint64_t seen = 0;
  held before, most;
};

watchedWalk walkWatching(const std::string& cacheDir, const std::string& repo, const std::string& root,
                         const std::function<void(const WalkEntry&)>& each = nullptr) {
  writeText(cvmfsManifestCachePath(cacheDir, repo), "C" + root + "\n");
  Client client;
  client.CacheDir = cacheDir;
  watchedWalk w;
  w.before = holding();
  auto look = [&] {
    const held now = holding();
    w.most.descriptors = std::max(w.most.descriptors, now.descriptors);
    w.most.residentBytes = std::max(w.most.residentBytes, now.residentBytes);
    w.most.scratchBytes = std::max(w.most.scratchBytes, now.scratchBytes);
  };
  w.err = client.Walk("http://127.0.0.1:9/cvmfs/" + repo + "/", [&](const WalkEntry& e) {
    if (each) each(e);
    if (++w.seen % 200 == 0) look();
    return base::Error();
  });
  look();
  return w;
}

key nthKey(uint64_t n, uint64_t salt) {
  return {static_cast<int64_t>(n * 0x9E3779B97F4A7C15ull + salt), static_cast<int64_t>(n + 1)};
}

// A root catalog of n directories, each the mount point of a catalog of
// files entries named prefix and their number; the root's hash.
std::string storeSiblings(const std::string& cacheDir, uint64_t n, uint64_t files, const std::string& prefix) {
  testCatalog top;
  const key rootKey{7, 7};
  top.rows.push_back({rootKey, {0, 0}, true, ""});
  for (uint64_t d = 0; d < n; ++d) {
    const key dir = nthKey(d, 1);
    const std::string name = "d" + std::to_string(d);
    top.rows.push_back({dir, rootKey, true, name});
    testCatalog sub;
    sub.rows.push_back({dir, rootKey, true, name});
    for (uint64_t f = 0; f < files; ++f) {
      sub.rows.push_back({nthKey(d * files + f, 2), dir, false, prefix + std::to_string(f)});
    }
    top.nested.push_back({"/" + name, storeCatalog(cacheDir, sub)});
  }
  return storeCatalog(cacheDir, top);
}

// Paths kept for later walks give way to the paths a walk needs: with room
// in the process's allowance for two catalogs' paths, a walk of three
// sibling catalogs finds the first two kept and still rebuilds the third.
TEST(ScaleWalkTest, KeptPathsGiveWayToTheWalksOwn) {
  TempDir cache;
  constexpr uint64_t kEntries = 1000;
  const std::string longName(100, 'n');
  const std::string root = storeSiblings(cache.path(), 3, kEntries, longName);
  // One catalog's paths: an 8-byte place and a 4-byte length per entry, and
  // the path itself.
  const uint64_t onePaths = kEntries * (8 + 4 + 4 + longName.size());
  std::shared_ptr<memoryBudget> all = processPathBytes();
  uint64_t taken = 0;
  for (uint64_t n = kProcessPathBytes; n > 0; n /= 2) {
    while (all->take(n)) taken += n;
  }
  const uint64_t room = 2 * onePaths + onePaths / 2;
  all->give(room);
  taken -= room;
  const watchedWalk w = walkWatching(cache.path(), "kept.test", root);
  all->give(taken);
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.seen, 1 + 3 + 3 * (1 + kEntries));
}

// The allowance spent, as a few large catalogs spend it, then thousands of
// small nested catalogs: what the walk holds stays the same from the first
// hundred to the last.
TEST(ScaleWalkTest, ThousandsOfCatalogsHoldBoundedDescriptorsMemoryAndScratch) {
  catalogMemoryTaken taken;
  TempDir cache;
  constexpr uint64_t kNested = 1500;
  constexpr uint64_t kFiles = 3;
  const watchedWalk w = walkWatching(cache.path(), "scale.test", storeSiblings(cache.path(), kNested, kFiles, "f"));
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.seen, 1 + kNested + kNested * (1 + kFiles));
  EXPECT_LT(w.most.descriptors, w.before.descriptors + 200);
  EXPECT_LT(w.most.scratchBytes, w.before.scratchBytes + (uint64_t{64} << 20));
  EXPECT_LT(w.most.residentBytes, w.before.residentBytes + (uint64_t{128} << 20));
}

// Paths many times longer than the rows they come from: deep directories in
// nested catalogs below each other, up to about 4 KB from the root to each
// file. In a sound repository the files hang from the directories of their
// own catalog, and the walk takes them all, at their full paths, however
// many levels lie between them and the catalog's root; a catalog whose files
// hang from directories of the catalog above makes every path a whole one
// of its own, and is refused once its paths pass their bound. Either way
// what the walk wrote to scratch stays a small multiple of the databases.
TEST(ScaleWalkTest, PathsLargeAgainstTheirCatalogsStayBounded) {
  struct shape {
    const char* name;
    int depth;
    size_t nameBytes;
    uint64_t files;
    bool filesAbove;
    // Rows from the deepest up, so that one rebuild goes through every level.
    bool childrenFirst;
  };
  for (const shape& c : {shape{"long names", 15, 250, 4000, false, false},
                         shape{"many levels", 60, 12, 1000, false, false},
                         shape{"many levels, children first", 60, 12, 1000, false, true},
                         shape{"files below the catalog above", 15, 250, 4000, true, false}}) {
    SCOPED_TRACE(c.name);
    catalogMemoryTaken taken;
    TempDir cache;
    const std::string longName(c.nameBytes, 'n');
    testCatalog top;
    top.rows.push_back({{7, 7}, {0, 0}, true, ""});
    size_t databases = 0;
    key parent{7, 7};
    key deepest = parent;
    std::vector<testCatalog> chain(3);
    std::set<std::string> want;
    std::string mountPath;
    std::vector<std::string> mounts;
    uint64_t salt = 10;
    for (testCatalog& cat : chain) {
      // The mount point, then a chain of directories, then the files.
      const key mount = nthKey(0, ++salt);
      const std::string mountName = "m" + std::to_string(salt);
      cat.rows.push_back({mount, parent, true, mountName});
      mountPath += "/" + mountName;
      mounts.push_back(mountPath);
      const key above = deepest;
      key dir = mount;
      std::string dirPath = mountPath;
      for (int d = 0; d < c.depth; ++d) {
        const key next = nthKey(uint64_t(d) + 1, salt);
        cat.rows.push_back({next, dir, true, longName + std::to_string(d)});
        dirPath += "/" + cat.rows.back().name;
        dir = next;
      }
      const key filesIn = c.filesAbove && &cat != &chain[0] ? above : dir;
      for (uint64_t f = 0; f < c.files; ++f) {
        cat.rows.push_back({nthKey(1000 + f, salt), filesIn, false, longName + "f" + std::to_string(f)});
        want.insert(dirPath + "/" + cat.rows.back().name);
      }
      parent = mount;
      deepest = dir;
    }
    // Innermost first: each catalog names the one below it.
    std::string below;
    for (size_t i = chain.size(); i-- > 0;) {
      if (!below.empty()) {
        // The enclosing catalog holds the mount point too.
        chain[i].rows.push_back(chain[i + 1].rows[0]);
        chain[i].nested.push_back({mounts[i + 1], below});
      }
      testCatalog rows = chain[i];
      if (c.childrenFirst) std::reverse(rows.rows.begin(), rows.rows.end());
      size_t n = 0;
      below = storeCatalog(cache.path(), rows, &n);
      databases += n;
    }
    top.rows.push_back(chain[0].rows[0]);
    top.nested.push_back({mounts[0], below});
    const watchedWalk w = walkWatching(cache.path(), "deep.test", storeCatalog(cache.path(), top),
                                       [&](const WalkEntry& e) { want.erase(e.Path); });
    if (c.filesAbove) {
      ASSERT_TRUE(w.err);
      EXPECT_NE(w.err.message().find("paths of a catalog in repo \"deep.test\" take more than"),
                std::string::npos)
          << w.err.message();
    } else {
      ASSERT_FALSE(w.err) << w.err.message();
      EXPECT_EQ(w.seen, 2 + 3 * (1 + c.depth + c.files) + 2);
      EXPECT_TRUE(want.empty()) << want.size() << " files not walked, such as " << *want.begin();
    }
    EXPECT_LT(w.most.scratchBytes, w.before.scratchBytes + 10 * databases) << databases;
  }
}

}  // namespace
}  // namespace cvmfs

