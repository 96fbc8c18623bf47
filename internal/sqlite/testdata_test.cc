// Real files made by testdata/make.sh, read where the library that wrote them
// may be absent.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/sqlite/sqlite.h"

namespace sqlite {
namespace {

// The path is relative, so the test must run in the directory that holds testdata. ASSERT needs a
// function returning void, hence EXPECT: a file that does not open yields an empty vector and the
// test goes on.
std::vector<uint8_t> slurp(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Sets *err on both paths, so an error from an earlier call does not survive. Rows delivered
// before a read fails stay in the result.
std::vector<Row> rows(const SQLiteDatabase& db, const std::string& table, base::Error* err) {
  std::vector<Row> out;
  base::Result<Table> t = db.Table(table);
  if (!t) {
    *err = t.error();
    return out;
  }
  *err = t->Read([&](Row& row) {
    out.push_back(std::move(row));
    return base::Error();
  });
  return out;
}

Blob bytesOf(const std::string& s) { return Blob(s.begin(), s.end()); }

TEST(TestdataTest, Catalog) {
  // The bytes need a name that outlives db: each Read goes back to them, and ParseDatabase refuses
  // a temporary vector.
  const std::vector<uint8_t> file = slurp("catalog.db");
  base::Result<SQLiteDatabase> db = ParseDatabase(file);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->tables().size(), 3u);

  base::Error err;
  std::vector<Row> entries = rows(*db, "catalog", &err);
  ASSERT_FALSE(err) << err.message();
  // Stops on a short result, since the loop below indexes entries up to 39.
  ASSERT_EQ(entries.size(), 40u);
  for (int64_t i = 1; i <= 40; ++i) {
    const std::string digits = std::to_string(i);
    const std::string hash = std::string(20 - digits.size(), '0') + digits;
    // The first column changes sign within the table: i = 19 gives -999943 and i = 20 gives 60.
    const Row want = {i * 1000003 - 20000000,
                      -i,
                      int64_t{7},
                      int64_t{-7},
                      int64_t{1},
                      bytesOf(hash),
                      i * 100,
                      int64_t{33188},
                      1700000000 + i,
                      int64_t{4},
                      "f" + std::to_string(i),
                      i % 10 == 0 ? "t" + std::to_string(i) : "",
                      int64_t{0},
                      int64_t{0},
                      std::monostate{},
                      i};
    EXPECT_EQ(entries[i - 1], want) << "row " << i;
  }

  // Rows come in B-tree order, not sorted by value, so 4096 stands before 0 in the third column.
  EXPECT_EQ(rows(*db, "chunks", &err),
            (std::vector<Row>{{int64_t{1}, int64_t{2}, int64_t{4096}, int64_t{4096}, Blob{0x0b}},
                              {int64_t{1}, int64_t{2}, int64_t{0}, int64_t{4096}, Blob{0x0a}}}));
  EXPECT_EQ(rows(*db, "nested_catalogs", &err),
            (std::vector<Row>{{std::string("/sub"), std::string("abc123"), int64_t{9}}}));
  EXPECT_FALSE(err) << err.message();
}

TEST(TestdataTest, SpilledRowsWithReservedBytes) {
  const std::vector<uint8_t> file = slurp("spill.db");
  base::Result<SQLiteDatabase> db = ParseDatabase(file);
  ASSERT_TRUE(db) << db.error().message();
  base::Error err;
  std::vector<Row> got = rows(*db, "t", &err);
  ASSERT_FALSE(err) << err.message();
  std::vector<Row> want;
  // With a 4-byte header and a 2-byte integer, the middle three records take 468, 469 and 470
  // bytes, growing one byte at a time.
  for (int64_t n : {300, 462, 463, 464, 1500}) want.push_back({n, std::string(n, 'x')});
  want.push_back({int64_t{0}, Blob(2000)});
  EXPECT_EQ(got, want);
}

TEST(TestdataTest, Shapes) {
  const std::vector<uint8_t> file = slurp("shapes.db");
  base::Result<SQLiteDatabase> db = ParseDatabase(file);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->tables().size(), 6u);
  EXPECT_FALSE(db->Table("v"));
  EXPECT_EQ(db->Table("grown")->Sql(), "CREATE TABLE grown(a, b, c)");

  struct Case {
    const char* table;
    std::vector<Row> want;
    std::string err;
  };
  // In ipk the first column reads as NULL: SQLite keeps an INTEGER PRIMARY KEY as the row id,
  // which Read does not pass. The older row of grown has two values, since absent columns are not
  // filled in. The real case expects both the row read before the failure and the error.
  const Case cases[] = {
      {"ints",
       {{int64_t{0}, int64_t{1}},
        {int64_t{-1}, int64_t{127}},
        {int64_t{-129}, int64_t{32767}},
        {int64_t{-8388608}, int64_t{2147483647}},
        {int64_t{-140737488355328}, INT64_MIN}},
       ""},
      {"empty", {{std::string(), Blob{}, std::monostate{}}}, ""},
      {"ipk",
       {{std::monostate{}, std::string("minus two")}, {std::monostate{}, std::string("five")}},
       ""},
      {"wr", {}, ""},
      {"grown", {{int64_t{1}, std::string("old")}, {int64_t{2}, std::string("new"), int64_t{3}}},
       ""},
      {"real", {{int64_t{1}}}, "unknown value type: 7"},
  };
  for (const Case& c : cases) {
    base::Error err;
    EXPECT_EQ(rows(*db, c.table, &err), c.want) << c.table;
    EXPECT_EQ(err.message(), c.err) << c.table;
  }
}

}  // namespace
}  // namespace sqlite
