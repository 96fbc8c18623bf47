// Files written by the real SQLite library, read by ours and by it; the rows
// must agree.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/test_tempdir.h"
#include "internal/sqlite/sqlite.h"

namespace sqlite {
namespace {

// Renders a row for a failure message, such as [1, 'x', NULL, blob(20)]. Texts over 40 bytes and
// all blobs show only their length, so a spilled payload does not flood the log.
std::string show(const Row& row) {
  std::string out = "[";
  for (const Value& v : row) {
    if (out.size() > 1) out += ", ";
    if (std::holds_alternative<std::monostate>(v)) {
      out += "NULL";
    } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
      out += std::to_string(*i);
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
      out += s->size() > 40 ? "text(" + std::to_string(s->size()) + ")" : "'" + *s + "'";
    } else {
      out += "blob(" + std::to_string(std::get<Blob>(v).size()) + ")";
    }
  }
  return out + "]";
}

// A test hands SQL to write() and passes the path it gets back to compare(), which checks every
// table against the library, or to readOurs(), which returns our rows for a check against literal
// values.
class DifferentialTest : public ::testing::Test {
 protected:
  // Writes a database with the real library and returns its path.
  std::string write(const std::string& sql, int pageSize = 4096, int reserved = 0) {
    // The counter gives each call a new file, so a test that writes in a loop never adds to an
    // earlier database.
    std::string path = dir_.join("db" + std::to_string(++files_));
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The page size, and the reserved bytes below, must be set while the database is still empty;
    // once the first table is written they are fixed in the file.
    exec(db, "PRAGMA page_size=" + std::to_string(pageSize));
    if (reserved) {
      EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved), SQLITE_OK);
    }
    exec(db, sql);
    sqlite3_close(db);
    return path;
  }

  static void exec(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << msg;
    // After a success msg is still null, which sqlite3_free accepts.
    sqlite3_free(msg);
  }

  static std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces build the default iterator, which marks the end of the stream.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // The rows of a table as the library reads them, in row id order, with the
  // column that stands for the row id as NULL, as the record stores it.
  static std::vector<Row> peerRows(sqlite3* db, const std::string& table) {
    // -1 matches no column index, so every column is then taken as the library returns it.
    int rowIdColumn = -1;
    int keys = 0;
    sqlite3_stmt* st = nullptr;
    std::string info = "SELECT cid, upper(type), pk FROM pragma_table_info('" + table + "')";
    EXPECT_EQ(sqlite3_prepare_v2(db, info.c_str(), -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // pk is 0 for a column outside the primary key, otherwise its position in the key starting
      // at 1.
      if (sqlite3_column_int(st, 2) == 0) continue;
      ++keys;
      // Only the declared type INTEGER makes a key column stand for the row id; a key declared INT
      // is an ordinary column. upper() in the query makes the test blind to case.
      if (std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) == "INTEGER") {
        rowIdColumn = sqlite3_column_int(st, 0);
      }
    }
    sqlite3_finalize(st);
    // A key over several columns never stands for the row id. The catalog table has two INTEGER
    // key columns, so keys is 2 and the column found above is dropped again.
    if (keys != 1) rowIdColumn = -1;

    std::vector<Row> rows;
    // Row id order is the order of the tree walk, which lets compare() match rows by position. A
    // WITHOUT ROWID table has no such column, so it must not be passed in here.
    std::string select = "SELECT * FROM \"" + table + "\" ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(db, select.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i == rowIdColumn) {
          row.emplace_back(std::monostate{});
          continue;
        }
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, i)));
            break;
          case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            // The length comes from the library because a text may hold zero bytes. It is asked
            // for after the text, as fetching the text may convert the value and change its size.
            row.emplace_back(std::string(p, sqlite3_column_bytes(st, i)));
            break;
          }
          case SQLITE_BLOB: {
            auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
            // A blob of length zero comes back as a null pointer; the range from null to null is
            // empty and gives an empty Blob.
            row.emplace_back(Blob(p, p + sqlite3_column_bytes(st, i)));
            break;
          }
          case SQLITE_NULL:
            row.emplace_back(std::monostate{});
            break;
          default:
            // Our reader refuses floating-point values, so SQL given to compare() must not store
            // any. This reports such a value by name of its table instead of leaving a puzzling
            // mismatch.
            ADD_FAILURE() << "floating-point value in " << table;
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }

  // Compares every table of the file as both readers see it.
  void compare(const std::string& path) {
    // ParseDatabase() reads from these bytes without copying them, so they have to stay alive
    // until the last Read below.
    const std::vector<uint8_t> bytes = slurp(path);
    base::Result<SQLiteDatabase> ours = ParseDatabase(bytes);
    ASSERT_TRUE(ours) << ours.error().message();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Maps each table name to its root page and its SQL, to be held against what our schema read
    // found.
    std::map<std::string, std::pair<int64_t, std::string>> schema;
    sqlite3_stmt* st = nullptr;
    const char* query = "SELECT name, rootpage, sql FROM sqlite_schema WHERE type = 'table'";
    EXPECT_EQ(sqlite3_prepare_v2(db, query, -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      schema[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = {
          sqlite3_column_int64(st, 1), reinterpret_cast<const char*>(sqlite3_column_text(st, 2))};
    }
    sqlite3_finalize(st);

    // The loop below finds tables that ours lacks; comparing the counts finds those it has in
    // excess.
    EXPECT_EQ(ours->tables().size(), schema.size());
    for (const auto& [name, entry] : schema) {
      SCOPED_TRACE(name);
      base::Result<Table> t = ours->Table(name);
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(t->rootPage(), entry.first);
      EXPECT_EQ(t->Sql(), entry.second);

      std::vector<Row> got;
      base::Error err = t->Read([&](Row& row) {
        // The row may be emptied by the move, because the walk decodes the next record over it.
        got.push_back(std::move(row));
        return base::Error();
      });
      ASSERT_FALSE(err) << err.message();
      // Such a table is stored in an index tree. Our walk stops at its root page without an error
      // and gives no rows, so there is nothing to compare with the library.
      if (entry.second.find("WITHOUT ROWID") != std::string::npos) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      std::vector<Row> want = peerRows(db, name);
      // This has to stop the test on a mismatch, since the loop indexes want by positions of got.
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // Rows written before a column was added are shorter; the library
        // fills them in.
        EXPECT_LE(got[i].size(), want[i].size());
        got[i].resize(want[i].size());
        if (got[i] != want[i]) {
          ADD_FAILURE() << "row " << i << ": got " << show(got[i]) << ", want " << show(want[i]);
          // One differing row is reported per table; the loop then goes on with the next table.
          break;
        }
      }
    }
    sqlite3_close(db);
  }

  // The rows of one table as our reader delivers them, or its error.
  static std::pair<std::vector<Row>, base::Error> readOurs(const std::string& path,
                                                           const std::string& table) {
    // Declared ahead of db, so the bytes outlive the database that reads from them.
    const std::vector<uint8_t> bytes = slurp(path);
    std::vector<Row> rows;
    base::Result<SQLiteDatabase> db = ParseDatabase(bytes);
    if (!db) return {rows, db.error()};
    base::Result<Table> t = db->Table(table);
    if (!t) return {rows, t.error()};
    base::Error err = t->Read([&](Row& row) {
      rows.push_back(row);
      return base::Error();
    });
    // Rows delivered before an error are returned along with it, so a test can check how far the
    // read came.
    return {rows, err};
  }

  base::testing::TempDir dir_;
  int files_ = 0;
};

// Builds a statement that runs insert over a table c whose column i counts from 1 to n: series(3,
// "INSERT INTO t SELECT i FROM c") adds 1, 2 and 3. The closing semicolon lets the pieces be
// joined with +. The count starts from a fixed row, so even n = 0 gives i = 1.
std::string series(int n, const std::string& insert) {
  return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
         std::to_string(n) + ") " + insert + ";";
}

// The integer keys here are composite, so their values are stored in the records themselves. The
// primary keys and the explicit index also put index trees between the table pages.
const char kCatalogSchema[] =
    "CREATE TABLE catalog (md5path_1 INTEGER, md5path_2 INTEGER, parent_1 INTEGER, "
    "parent_2 INTEGER, hardlinks INTEGER, hash BLOB, size INTEGER, mode INTEGER, mtime INTEGER, "
    "flags INTEGER, name TEXT, symlink TEXT, uid INTEGER, gid INTEGER, xattr BLOB, "
    "mtimens INTEGER, CONSTRAINT pk_catalog PRIMARY KEY (md5path_1, md5path_2));"
    "CREATE INDEX idx_catalog_parent ON catalog (parent_1, parent_2);"
    "CREATE TABLE chunks (md5path_1 INTEGER, md5path_2 INTEGER, offset INTEGER, size INTEGER, "
    "hash BLOB, CONSTRAINT pk_chunks PRIMARY KEY (md5path_1, md5path_2, offset, size));"
    "CREATE TABLE nested_catalogs (path TEXT, sha1 TEXT, size INTEGER, "
    "CONSTRAINT pk_nested_catalogs PRIMARY KEY (path));"
    "CREATE TABLE properties (key TEXT, value TEXT, CONSTRAINT pk_properties PRIMARY KEY (key));";

TEST_F(DifferentialTest, MatchesTheLibrary) {
  // Leaves holes of many sizes in the pages, then shrinks and grows rows into them. Row 35 starts
  // with 245 characters, is cut to 10 because 5 divides it, and is doubled to 20 because 7 does.
  const std::string deletes =
      "CREATE TABLE t(a, b);" +
      series(3000, "INSERT INTO t SELECT i, printf('%.*c', (i * 7) % 300, 'k') FROM c") +
      "DELETE FROM t WHERE a % 3 = 0;"
      "UPDATE t SET b = substr(b, 1, 10) WHERE a % 5 = 0;"
      "UPDATE t SET b = b || b WHERE a % 7 = 0;";
  // On 512-byte pages 200 schema rows do not fit on page 1, so the schema tree itself gets
  // interior pages and open() has to descend.
  std::string manyTables;
  for (int i = 0; i < 200; ++i) {
    manyTables += base::Sprintf("CREATE TABLE t%03d(a, b); INSERT INTO t%03d VALUES (%d, 'n%d');",
                                i, i, i, i);
  }
  const std::string autoVacuumed =
      "CREATE TABLE a(x, y); CREATE TABLE b(x, y); CREATE INDEX bx ON b(x);" +
      series(2000, "INSERT INTO a SELECT i, randomblob(i % 50) FROM c") +
      series(2000, "INSERT INTO b SELECT i, printf('%.*c', i % 700, 'b') FROM c") +
      "DROP TABLE a; DELETE FROM b WHERE x % 2 = 0;";

  struct Case {
    const char* name;
    std::string sql;
    int pageSize = 4096;
    int reserved = 0;
  };
  // The integer pairs sit on both sides of each stored width: 127 fits one byte and 128 needs two,
  // 8388607 fits three and 8388608 needs four, 140737488355327 fits six and the next needs eight.
  // 0 and 1 can be stored in the type alone, with no bytes in the body.
  const Case cases[] = {
      {"integer widths",
       "CREATE TABLE t(a, b);"
       "INSERT INTO t VALUES (0, 1), (1, 0), (-1, 2), (127, -128), (128, -129), (255, 256),"
       "(32767, -32768), (32768, -32769), (8388607, -8388608), (8388608, -8388609),"
       "(2147483647, -2147483648), (2147483648, -2147483649),"
       "(140737488355327, -140737488355328), (140737488355328, -140737488355329),"
       "(9223372036854775807, -9223372036854775808);"},
      {"empty values and NULL",
       "CREATE TABLE t(a, b, c, d);"
       "INSERT INTO t VALUES ('', x'', NULL, 0), (NULL, NULL, NULL, NULL), (1, 'x', x'00ff', '');"},
      {"integer primary key",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, n INT);"
       "INSERT INTO t VALUES (1, 'a', 5), (-3, 'neg', 6), (9223372036854775807, 'max', 7),"
       "(1000, 'k', NULL);"},
      {"schema objects besides tables",
       "CREATE TABLE a(x PRIMARY KEY, y UNIQUE); CREATE INDEX ay ON a(y);"
       "CREATE VIEW v AS SELECT * FROM a;"
       "CREATE TRIGGER tr AFTER INSERT ON a BEGIN SELECT 1; END;"
       "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
       "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
       "INSERT INTO a VALUES ('p', 1), ('q', 2); INSERT INTO w VALUES ('k1', 1), ('k2', x'01');"
       "INSERT INTO s(v) VALUES ('one'), ('two');"},
      {"200 tables", manyTables, 512},
      {"50000 rows on small pages",
       "CREATE TABLE t(a, b, c);" +
           series(50000, "INSERT INTO t SELECT i, 'row ' || i, randomblob(i % 20) FROM c"),
       512},
      {"deletes and freeblocks", deletes, 1024},
      {"vacuumed", deletes + "VACUUM;", 1024},
      {"full auto-vacuum", "PRAGMA auto_vacuum = FULL;" + autoVacuumed, 1024},
      {"incremental auto-vacuum",
       "PRAGMA auto_vacuum = INCREMENTAL;" + autoVacuumed + "PRAGMA incremental_vacuum;", 1024},
      {"catalog",
       kCatalogSchema +
           series(3000,
                  "INSERT INTO catalog SELECT random(), random(), random(), random(), 1, "
                  "randomblob(20), i * 1000, 33188, 1700000000 + i, 4, 'file' || i, "
                  "CASE WHEN i % 10 = 0 THEN 'target/' || i ELSE '' END, 0, 0, NULL, i FROM c") +
           series(50, "INSERT INTO chunks SELECT 1, 2, i * 4096, 4096, randomblob(20) FROM c") +
           "INSERT INTO nested_catalogs VALUES ('/sub', 'abc123', 9);"
           "INSERT INTO properties VALUES ('revision', '7');"},
  };
  for (const Case& c : cases) {
    // Failures are raised inside compare(), so the trace is what tells which case they belong to.
    SCOPED_TRACE(c.name);
    compare(write(c.sql, c.pageSize, c.reserved));
  }
}

// Every page size, with and without reserved bytes, with rows on both sides of
// the size at which a payload starts to spill and rows over many overflow pages.
TEST_F(DifferentialTest, PageSizesAndSpilledRows) {
  // Eight sizes, doubling from the smallest to the largest the format allows, each written twice:
  // 16 files.
  for (int pageSize = 512; pageSize <= 65536; pageSize *= 2) {
    for (int reserved : {0, 32}) {
      SCOPED_TRACE(base::Sprintf("page size %d, reserved %d", pageSize, reserved));
      // The largest payload a leaf cell keeps whole, the same limit as in localPayload(): 477
      // bytes for a 512-byte page, 445 with 32 bytes reserved.
      const int spill = pageSize - reserved - 35;
      // The texts run from spill - 39 to spill + 20 characters and the blobs from spill - 9 to
      // spill + 10 bytes, so both groups cross the limit one byte at a time. The doubled percent
      // sign leaves a single one for the library's own printf. The short rows at the end check
      // that ordinary cells still read well after long chains.
      const std::string sql =
          "CREATE TABLE t(a INTEGER, b);" +
          series(60, base::Sprintf("INSERT INTO t SELECT i, printf('%%.*c', %d + i, 'x') FROM c",
                                   spill - 40)) +
          series(20,
                 base::Sprintf("INSERT INTO t SELECT -i, randomblob(%d + i) FROM c", spill - 10)) +
          base::Sprintf(
              "INSERT INTO t VALUES (1000, randomblob(%d)), (1001, randomblob(%d)),"
              "(1002, printf('%%.*c', 100000, 'z'));",
              3 * pageSize, 10 * pageSize + 7) +
          series(1000, "INSERT INTO t SELECT 2000 + i, 'short' FROM c");
      const std::string path = write(sql, pageSize, reserved);
      const std::vector<uint8_t> bytes = slurp(path);
      ASSERT_GT(bytes.size(), 100u);
      // Byte 20 of the header counts the reserved bytes. Without this check a setting that did not
      // take hold would turn the second pass into a repeat of the first.
      EXPECT_EQ(bytes[20], reserved);
      compare(path);
    }
  }
}

// The row that the page-local reading of payloads got wrong.
TEST_F(DifferentialTest, RowAfterASpilledRow) {
  // A 4096-byte page keeps up to 4061 payload bytes in a cell. Each record has a 3-byte header, so
  // the first payload is 3566 bytes and stays whole. The second is 4062, one too many: 489 bytes
  // stay in the cell and 3573 go to an overflow page.
  const std::string path = write(
      "CREATE TABLE t(a); INSERT INTO t VALUES (printf('%.*c', 3563, 'x')),"
      "(printf('%.*c', 4059, 'y'));");
  auto [rows, err] = readOurs(path, "t");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(rows, (std::vector<Row>{{std::string(3563, 'x')}, {std::string(4059, 'y')}}));
}

TEST_F(DifferentialTest, RowsBeforeAnAddedColumnAreShorter) {
  const std::string path = write(
      "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x');"
      "ALTER TABLE t ADD COLUMN c; INSERT INTO t VALUES (2, 'y', 3);"
      "ALTER TABLE t ADD COLUMN d DEFAULT 9; INSERT INTO t(a) VALUES (4);");
  auto [rows, err] = readOurs(path, "t");
  ASSERT_FALSE(err) << err.message();
  // Adding a column does not rewrite stored records, so the first two keep two and three values.
  // The last row was written when all four columns existed, and its record holds the default 9
  // itself.
  EXPECT_EQ(rows, (std::vector<Row>{
                      {int64_t{1}, std::string("x")},
                      {int64_t{2}, std::string("y"), int64_t{3}},
                      {int64_t{4}, std::monostate{}, std::monostate{}, int64_t{9}},
                  }));
}

TEST_F(DifferentialTest, FloatingPointRefused) {
  const std::string path =
      write("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'), (2, 1.5), (3, 'z');");
  auto [rows, err] = readOurs(path, "t");
  // The error comes from the second row and ends the walk: the first row was already delivered and
  // the third is never reached.
  EXPECT_EQ(err.message(), "unknown value type: 7");
  EXPECT_EQ(rows, (std::vector<Row>{{int64_t{1}, std::string("x")}}));
}

}  // namespace
}  // namespace sqlite
