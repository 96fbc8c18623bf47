// Catalog databases written by the SQLite library, loaded by the client.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/cvmfs/catalog.h"
#include "internal/cvmfs/test_util.h"

namespace cvmfs {
namespace {

// Runs the statements on a new database file and gives its bytes.
std::vector<uint8_t> makeDatabase(const std::string& sql) {
  // The file's bytes are copied out before dir goes out of scope, so callers get a database that
  // no longer depends on a file.
  TempDir dir;
  const std::string path = dir.path() + "/catalog.db";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, ("PRAGMA page_size=512;" + sql).c_str(), nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
  std::string text = readText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A loaded catalog read back whole: its entries with their chunks, and its
// nested catalogs.
struct loaded {
  base::Error err;
  std::vector<catalogEntry> entries;
  std::vector<nestedCatalog> nested;
  explicit operator bool() const { return !err; }
};

// Loads with the memory of the process or, with memory 0, all in files.
loaded load(const std::string& sql, std::optional<uint64_t> memory = std::nullopt) {
  loaded l;
  std::vector<uint8_t> bytes = makeDatabase(sql);
  base::Result<sqlite::SQLiteDatabase> db = sqlite::ParseDatabase(std::span<const uint8_t>(bytes));
  if (!db) {
    l.err = db.error();
    return l;
  }
  // Declared ahead of space and the catalog, so it is destroyed after them and the catalog's
  // stores do not outlive their directory.
  TempDir scratch;
  storeSpace space{processCatalogMemory(), scratch.path()};
  // This asks whether a number was given, not whether it is nonzero: with 0 the share is taken and
  // leaves no memory, with nullopt the space stays as it is.
  if (memory) space = space.share(*memory);
  base::Result<std::shared_ptr<const catalog>> cat = loadCatalog(*db, space);
  if (!cat) {
    l.err = cat.error();
    return l;
  }
  for (uint64_t i = 0; i < (*cat)->entryCount(); ++i) {
    base::Result<catalogEntry> e = (*cat)->entry(i);
    EXPECT_TRUE(e) << e.error().message();
    if (!e) break;
    EXPECT_FALSE((*cat)->attachChunks(*e));
    l.entries.push_back(std::move(*e));
  }
  for (uint64_t i = 0; i < (*cat)->nestedCount(); ++i) {
    base::Result<nestedCatalog> n = (*cat)->nested(i);
    EXPECT_TRUE(n) << n.error().message();
    if (n) l.nested.push_back(std::move(*n));
  }
  return l;
}

// The statement names its columns, so it fits a table that has them in any order, and columns it
// leaves out become NULL. The first row is a directory with the parent key 0:0 and an empty name,
// the second a child whose parent key 1:2 is the first row's own.
const char* kRows =
    "INSERT INTO catalog (md5path_1, md5path_2, parent_1, parent_2, hash, size, mode, mtime, "
    "mtimens, flags, name, symlink, uid, gid) VALUES "
    "(1, 2, 0, 0, NULL, 0, 16877, 100, 5, 1, '', '', 0, 0),"
    "(3, 4, 1, 2, x'0a0b', 10, 33188, 200, 6, 4, 'f', '', 7, 8);";

TEST(LoadCatalogTest, ColumnsFoundByName) {
  // The second layout turns the order nearly backwards, and both hold columns that catalogEntry
  // has no field for. Reading by position would take name for md5path_1 here.
  const std::string layouts[] = {
      "CREATE TABLE catalog (md5path_1 INTEGER, md5path_2 INTEGER, parent_1 INTEGER, parent_2 "
      "INTEGER, hardlinks INTEGER, hash BLOB, size INTEGER, mode INTEGER, mtime INTEGER, mtimens "
      "INTEGER, flags INTEGER, name TEXT, symlink TEXT, uid INTEGER, gid INTEGER, xattr BLOB);",
      "CREATE TABLE catalog (name TEXT, extra1, gid, uid, symlink, flags, mtimens, mtime, mode, "
      "size, hash, parent_2, parent_1, md5path_2, md5path_1, extra2 TEXT);",
  };
  for (const std::string& create : layouts) {
    loaded l = load(create + kRows);
    ASSERT_TRUE(l) << l.err.message();
    ASSERT_EQ(l.entries.size(), 2u);
    const catalogEntry& f = l.entries[1];
    EXPECT_EQ(f.pathHash(), (pathKey{3, 4}));
    EXPECT_EQ(f.parentHash(), (pathKey{1, 2}));
    EXPECT_EQ(f.Hash, (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_EQ(f.Size, 10);
    EXPECT_EQ(f.Mode, 33188);
    EXPECT_EQ(f.Mtime, 200);
    EXPECT_EQ(f.MtimeNS, 6);
    EXPECT_EQ(f.Flags, 4);
    EXPECT_EQ(f.Name, "f");
    EXPECT_EQ(f.UID, 7);
    EXPECT_EQ(f.GID, 8);
    EXPECT_TRUE(l.entries[0].Hash.empty());
    EXPECT_TRUE(l.nested.empty());
  }
}

TEST(LoadCatalogTest, MissingColumnsAndValueKinds) {
  // No mtimens; texts, blobs and numbers where other kinds are expected.
  loaded l = load(
      "CREATE TABLE catalog (md5path_1, md5path_2, parent_1, parent_2, hash, size, mode, mtime, "
      "flags, name, symlink, uid, gid);"
      "INSERT INTO catalog VALUES (5, 6, 0, 0, 'ab', '12', 16877, 100, 1, x'', 42, NULL, NULL);");
  ASSERT_TRUE(l) << l.err.message();
  ASSERT_EQ(l.entries.size(), 1u);
  const catalogEntry& e = l.entries[0];
  EXPECT_EQ(e.MtimeNS, 0);
  EXPECT_EQ(e.Hash, (std::vector<uint8_t>{'a', 'b'}));
  // The columns have no declared type, so SQLite stores '12' as the text it is; an INTEGER column
  // would have turned it into the number 12 and the case would be lost.
  EXPECT_EQ(e.Size, 0);  // a text is no integer
  EXPECT_EQ(e.Name, "");
  EXPECT_EQ(e.Symlink, "42");
  EXPECT_EQ(e.UID, 0);
}

TEST(LoadCatalogTest, ChunksNestedAndMissingTables) {
  // Also with every row in files: the rows of a large catalog live there.
  for (std::optional<uint64_t> memory : {std::optional<uint64_t>(), std::optional<uint64_t>(0)}) {
    SCOPED_TRACE(memory ? "in files" : "in memory");
    loaded l = load(
        "CREATE TABLE catalog (md5path_1, md5path_2, parent_1, parent_2, flags, name, size);"
        "CREATE TABLE chunks (md5path_1, md5path_2, offset, size, hash);"
        "CREATE TABLE nested_catalogs (path TEXT, sha1 TEXT, size INTEGER);"
        "INSERT INTO catalog VALUES (1, 1, 0, 0, 1, '', 0), (2, 2, 1, 1, 68, 'big', 10), "
        "(3, 3, 1, 1, 132, 'ext', 10), (4, 4, 1, 1, 4, 'plain', 10);"
        "INSERT INTO chunks VALUES (2, 2, 8, 2, x'03'), (2, 2, 0, 4, x'01'), (2, 2, 4, 4, x'02'),"
        "(3, 3, 0, 10, x'04'), (4, 4, 0, 10, x'05');"
        "INSERT INTO nested_catalogs VALUES ('/b', 'bbbb', 1), ('/a', 'aaaa', 2);",
        memory);
    ASSERT_TRUE(l) << l.err.message();
    ASSERT_EQ(l.entries.size(), 4u);
    const catalogEntry& big = l.entries[1];
    // The flags 68 are 64 + 4, so flagChunkedFile is set. The rows were inserted at offsets 8, 0
    // and 4 and must come out as 0, 4 and 8, each with its own hash: x'03' was first in and is
    // last out.
    ASSERT_EQ(big.Chunks.size(), 3u);
    EXPECT_EQ(big.Chunks[0].Offset, 0);
    EXPECT_EQ(big.Chunks[1].Offset, 4);
    EXPECT_EQ(big.Chunks[2].Offset, 8);
    EXPECT_EQ(big.Chunks[2].Hash, std::vector<uint8_t>{3});
    EXPECT_TRUE(big.isChunked());
    // External without the chunked flag, and a plain file: no chunks.
    EXPECT_TRUE(l.entries[2].isChunked());
    // The flags 132 are 128 + 4: flagExternalFile alone makes isChunked true, yet chunks are
    // attached only under flagChunkedFile, so the chunk row with key 3:3 is left aside.
    EXPECT_TRUE(l.entries[2].Chunks.empty());
    EXPECT_TRUE(l.entries[3].Chunks.empty());
    ASSERT_EQ(l.nested.size(), 2u);
    EXPECT_EQ(l.nested[0].Path, "/b");
    EXPECT_EQ(l.nested[1].Sha1, "aaaa");
  }

  // Neither chunks nor nested_catalogs exists here, and the catalog table has just two columns;
  // none of this is an error.
  loaded bare = load("CREATE TABLE catalog (md5path_1, name); INSERT INTO catalog VALUES (1, '');");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare.entries.size(), 1u);

  loaded none = load("CREATE TABLE other (a);");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.err, sqlite::ErrTableNotFound));
  EXPECT_EQ(none.err.message(), "table not found: catalog");
}

// An empty name is accepted with the parent key 0:0; under the parent 5:5 it is refused like ".",
// ".." and names with a slash or a NUL.
TEST(LoadCatalogTest, NamesMustBeOnePathElement) {
  struct Case {
    std::string row;
    bool ok;
  } cases[] = {
      {"(1, 1, 0, 0, '')", true},
      {"(1, 1, 5, 5, 'a b')", true},
      {"(1, 1, 5, 5, '')", false},
      {"(1, 1, 5, 5, '.')", false},
      {"(1, 1, 5, 5, '..')", false},
      {"(1, 1, 5, 5, 'a/b')", false},
      {"(1, 1, 5, 5, '/')", false},
      {"(1, 1, 5, 5, 'a' || char(0) || 'b')", false},
  };
  // char(0) has SQLite put the NUL into the stored name. A NUL in the statement itself would end
  // it early, since sqlite3_exec reads a C string.
  for (const Case& c : cases) {
    loaded l = load("CREATE TABLE catalog (md5path_1, md5path_2, parent_1, parent_2, name);"
                    "INSERT INTO catalog VALUES " + c.row + ";");
    EXPECT_EQ(static_cast<bool>(l), c.ok) << c.row;
  }
}

}  // namespace
}  // namespace cvmfs
