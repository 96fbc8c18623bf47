// Files crafted page by page, for the shapes a writer never makes: broken
// trees, loops, bad headers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/sqlite/sqlite.h"

namespace sqlite {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes v as SQLite does: seven bits a byte, highest first, with the top bit set on every byte
// but the last.
Bytes varint(uint64_t v) {
  // From 2^56 on, eight groups of seven bits are not enough. The nine-byte form puts 56 bits in
  // the first eight bytes, with shifts from 57 down to 8, and all of the low 8 bits in the last.
  if (v >> 56) {
    Bytes out;
    for (int shift = 57; shift >= 8; shift -= 7) out.push_back(0x80 | ((v >> shift) & 0x7f));
    out.push_back(v & 0xff);
    return out;
  }
  Bytes out = {static_cast<uint8_t>(v & 0x7f)};
  // Higher groups go in front: 200 gives 0x48 first and then 0x81 before it.
  for (v >>= 7; v; v >>= 7) out.insert(out.begin(), 0x80 | (v & 0x7f));
  return out;
}

void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// Builds a record: the header's size, one type per value, then the bodies in the same order. {"a"}
// becomes 02 0f 61, as a text of n bytes has type 2n + 13. Integers are always written in the
// 8-byte form, type 6, even 0 and 1.
Bytes record(const Row& values) {
  Bytes types, body;
  for (const Value& v : values) {
    if (std::holds_alternative<std::monostate>(v)) {
      append(types, varint(0));
    } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
      append(types, varint(6));
      for (int shift = 56; shift >= 0; shift -= 8) body.push_back(*i >> shift & 0xff);
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
      append(types, varint(s->size() * 2 + 13));
      body.insert(body.end(), s->begin(), s->end());
    } else {
      const Blob& b = std::get<Blob>(v);
      append(types, varint(b.size() * 2 + 12));
      append(body, b);
    }
  }
  // The size counts its own byte. One byte is enough as long as the types take up to 126 bytes, so
  // rows have to stay narrow.
  Bytes out = varint(types.size() + 1);
  append(out, types);
  append(out, body);
  return out;
}

// Lays out a table leaf cell in the order readCell() takes it apart. The row id is unsigned so
// that a test can write the bit pattern of a negative one: UINT64_MAX is row id -1.
Bytes cell(uint64_t rowId, const Bytes& payload) {
  Bytes out = varint(payload.size());
  append(out, varint(rowId));
  append(out, payload);
  return out;
}

// The columns of a schema row: type, name, table name, root page and SQL. The root is not checked
// here, so a test can plant a bad one.
Bytes tableRow(const std::string& name, int64_t root) {
  return record({std::string("table"), name, name, root, "CREATE TABLE " + name + "(a)"});
}

// Writes the low width bytes of v, highest first, and drops higher bits. The caller makes sure
// that they fit in p.
void put(Bytes& p, size_t off, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) p[off + i] = v & 0xff;
}

// A database file assembled page by page; pages not given are zero.
class Crafted {
 public:
  explicit Crafted(uint32_t pageSize = 512, uint8_t reserved = 0)
      : pageSize_(pageSize), reserved_(reserved) {}

  // Another type gives an index page or an unused one with the same layout.
  Crafted& leaf(uint32_t n, const std::vector<Bytes>& cells, uint8_t type = 13) {
    return btree(n, type, cells, 0);
  }
  Crafted& interior(uint32_t n, const std::vector<uint32_t>& children, uint32_t right) {
    std::vector<Bytes> cells;
    for (uint32_t child : children) {
      Bytes c(4);
      put(c, 0, child, 4);
      // An interior cell ends in a row id that the walk does not read, so the child's number
      // serves as one.
      append(c, varint(child));
      cells.push_back(c);
    }
    return btree(n, 5, cells, right);
  }
  // Page n holds content from its first byte.
  Crafted& raw(uint32_t n, const Bytes& content) {
    // The content must not be longer than a page; the rest stays zero.
    Bytes p(pageSize_);
    std::copy(content.begin(), content.end(), p.begin());
    pages_[n] = p;
    return *this;
  }
  // An overflow page: the next page's number, then content.
  Crafted& overflow(uint32_t n, uint32_t next, const Bytes& content) {
    Bytes p(4);
    put(p, 0, next, 4);
    append(p, content);
    return raw(n, p);
  }

  Bytes bytes() const {
    // The highest page given sets the file's length, so gaps below it become zero pages and
    // anything above it is past the end. At least one page has to be there.
    Bytes out(pageSize_ * pages_.rbegin()->first);
    for (const auto& [n, p] : pages_) {
      std::copy(p.begin(), p.end(), out.begin() + (n - 1) * pageSize_);
    }
    // The header goes in last, over the first 100 bytes of page 1, which btree() leaves free. The
    // array's closing zero is the 16th byte of the magic.
    const char magic[] = "SQLite format 3";
    std::copy(magic, magic + 16, out.begin());
    // 65536 does not fit in two bytes and is stored as 1.
    put(out, 16, pageSize_ == 65536 ? 1 : pageSize_, 2);
    out[18] = out[19] = 1;
    out[20] = reserved_;
    out[21] = 64;
    out[22] = out[23] = 32;
    return out;
  }

 private:
  // Fills a page from both ends: cells backwards from the end of the usable part, pointers
  // forwards after the header. Two 12-byte cells on a 512-byte page land at 500 and 488, and their
  // pointers keep the order in which the cells were given.
  Crafted& btree(uint32_t n, uint8_t type, const std::vector<Bytes>& cells, uint32_t right) {
    Bytes p(pageSize_);
    // On page 1 the tree's own header follows the 100-byte file header, but cell offsets still
    // count from the start of the page.
    const size_t hdr = n == 1 ? 100 : 0;
    // Interior pages have a longer header, as it ends with the number of the right-most child.
    const size_t ptrs = hdr + (type == 5 || type == 2 ? 12 : 8);
    size_t end = pageSize_ - reserved_;
    for (size_t i = 0; i < cells.size(); ++i) {
      end -= cells[i].size();
      std::copy(cells[i].begin(), cells[i].end(), p.begin() + end);
      put(p, ptrs + 2 * i, end, 2);
    }
    // Pointers and cells grow towards each other; once they cross, the page would be damaged in a
    // way no test asked for.
    EXPECT_LE(ptrs + 2 * cells.size(), end) << "page " << n << " overfull";
    p[hdr] = type;
    put(p, hdr + 3, cells.size(), 2);
    put(p, hdr + 5, end, 2);
    if (type == 5) put(p, hdr + 8, right, 4);
    pages_[n] = p;
    return *this;
  }

  uint32_t pageSize_;
  uint8_t reserved_;
  std::map<uint32_t, Bytes> pages_;
};

// The error of reading table t, with the rows read before it.
struct ReadResult {
  std::vector<Row> rows;
  base::Error err;
};

// Opens the file and reads one table. The database only views file, so it is used up before the
// function returns and a temporary may be passed in.
ReadResult readTable(const Bytes& file, const char* name = "t") {
  ReadResult out;
  base::Result<SQLiteDatabase> db = ParseDatabase(file);
  if (!db) {
    // The prefix tells a failure to open from one during the read. MalformedTrees expects messages
    // without it, which proves that its schemas were read without error.
    out.err = base::Errorf("open: %w", db.error());
    return out;
  }
  base::Result<Table> t = db->Table(name);
  if (!t) {
    out.err = t.error();
    return out;
  }
  out.err = t->Read([&](Row& row) {
    // Copied as they come, so rows that precede an error are kept.
    out.rows.push_back(row);
    return base::Error();
  });
  return out;
}

// Two pages: the schema with one table t rooted at page 2, and there a leaf with rows 1 and 2.
Bytes simpleFile() {
  return Crafted()
      .leaf(1, {cell(1, tableRow("t", 2))})
      .leaf(2, {cell(1, record({int64_t{10}})), cell(2, record({int64_t{20}}))})
      .bytes();
}

TEST(OpenTest, Header) {
  const Bytes good = simpleFile();
  // Gives a copy of the good file with the bytes at off overwritten, so that each case differs
  // from it in one spot.
  auto with = [&](size_t off, std::vector<uint8_t> bytes) {
    Bytes f = good;
    std::copy(bytes.begin(), bytes.end(), f.begin() + off);
    return f;
  };
  struct Case {
    const char* name;
    Bytes file;
    std::string err;
  };
  // The file of 300 bytes passes the header checks and fails only when the walk asks for all 512
  // bytes of page 1. The bytes 03 e8 are 1000. Reserving 33 of 512 bytes leaves 479, one below the
  // minimum.
  const Case cases[] = {
      {"good", good, ""},
      {"bad magic", with(14, {'4'}), "bad magic"},
      {"no zero after the magic", with(15, {' '}), "bad magic"},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 99), "EOF"},
      {"first page cut off", Bytes(good.begin(), good.begin() + 300), "EOF"},
      {"page size 0", with(16, {0, 0}), "invalid page size: 0"},
      {"page size too small for a page", with(16, {0, 100}), "invalid page size: 100"},
      {"page size not a power of two", with(16, {0x03, 0xe8}), "invalid page size: 1000"},
      {"reserved space leaves too little", with(20, {33}), "invalid reserved space: 33"},
  };
  for (const Case& c : cases) {
    base::Result<SQLiteDatabase> db = ParseDatabase(c.file);
    // After a successful open the error's message is empty, so the good file goes through the same
    // check.
    EXPECT_EQ(db.error().message(), c.err) << c.name;
  }
  const Bytes shortFile(good.begin(), good.begin() + 99);
  base::Result<SQLiteDatabase> db = ParseDatabase(shortFile);
  // The message alone does not show that callers can still recognise the end-of-file error by
  // identity.
  EXPECT_TRUE(base::Is(db.error(), base::ErrEOF));
}

TEST(OpenTest, SchemaListsOnlyTables) {
  const Bytes file =
      Crafted()
          .leaf(1, {cell(1, tableRow("t", 2)),
                    cell(2, record({std::string("index"), std::string("i"), std::string("t"),
                                    int64_t{3}, std::string("CREATE INDEX i ON t(a)")})),
                    cell(3, record({std::string("view"), std::string("v"), std::string("v"),
                                    int64_t{0}, std::string("CREATE VIEW v AS SELECT 1")})),
                    cell(4, tableRow("u", 4))})
          .leaf(2, {})
          .leaf(3, {}, 10)
          .leaf(4, {})
          .bytes();
  base::Result<SQLiteDatabase> db = ParseDatabase(file);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->pageSize(), 512u);
  // The index and view rows are skipped. Page 3 is there for the index row to point at, and
  // opening never reads it.
  ASSERT_EQ(db->tables().size(), 2u);
  base::Result<Table> u = db->Table("u");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->rootPage(), 4);
  EXPECT_EQ(u->Sql(), "CREATE TABLE u(a)");
  EXPECT_FALSE(db->Table("i"));
  EXPECT_FALSE(db->Table("v"));
  // Names are matched byte for byte, so the case of the letters counts.
  EXPECT_FALSE(db->Table("T"));
}

TEST(OpenTest, MissingTable) {
  const Bytes file = Crafted().leaf(1, {}).bytes();
  base::Result<SQLiteDatabase> db = ParseDatabase(file);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(db->tables().empty());
  base::Result<Table> t = db->Table("catalog");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "table not found: catalog");
  EXPECT_TRUE(base::Is(t.error(), ErrTableNotFound));
  const Bytes junk(10);
  // A file that cannot be opened must not look like one that merely lacks the table. Ten bytes are
  // too few for the header.
  EXPECT_FALSE(base::Is(ParseDatabase(junk).error(), ErrTableNotFound));
}

TEST(OpenTest, MalformedSchemaRows) {
  // In turn: the type is not a text, the SQL column is absent, the name is an integer, the root
  // page is a text, and the SQL is NULL.
  const Row cases[] = {
      {int64_t{1}, std::string("t"), std::string("t"), int64_t{2}, std::string("CREATE")},
      {std::string("table"), std::string("t"), std::string("t"), int64_t{2}},
      {std::string("table"), int64_t{5}, std::string("t"), int64_t{2}, std::string("CREATE")},
      {std::string("table"), std::string("t"), std::string("t"), std::string("2"),
       std::string("CREATE")},
      {std::string("table"), std::string("t"), std::string("t"), int64_t{2}, std::monostate{}},
  };
  for (const Row& row : cases) {
    Bytes file = Crafted().leaf(1, {cell(1, record(row))}).bytes();
    base::Result<SQLiteDatabase> db = ParseDatabase(file);
    EXPECT_FALSE(db) << "row of " << row.size() << " values";
  }
}

TEST(ReadTest, RowsInTreeOrder) {
  // The root holds pages 3 and 4 in its cells and page 5 as right-most child. The row ids rise
  // from 1 to 4 across the three leaves, as the walk demands.
  const Bytes file = Crafted()
                         .leaf(1, {cell(1, tableRow("t", 2))})
                         .interior(2, {3, 4}, 5)
                         .leaf(3, {cell(1, record({int64_t{1}, std::string("a")})),
                                   cell(2, record({int64_t{2}, Blob{0xff}}))})
                         .leaf(4, {cell(3, record({int64_t{3}}))})
                         .leaf(5, {cell(4, record({std::monostate{}, std::string("d")}))})
                         .bytes();
  const std::vector<Row> want = {
      {int64_t{1}, std::string("a")},
      {int64_t{2}, Blob{0xff}},
      {int64_t{3}},
      {std::monostate{}, std::string("d")},
  };
  // A second read starts with no row ids seen.
  for (int pass = 0; pass < 2; ++pass) {
    ReadResult r = readTable(file);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.rows, want);
  }
}

TEST(ReadTest, IndexPagesGiveNoRows) {
  // A zeroed page reads as type 0, while 2 and 10 are the two kinds of index page. visit() returns
  // from these without an error before it looks at any cell.
  for (uint8_t type : {0, 2, 10}) {
    ReadResult r = readTable(
        Crafted().leaf(1, {cell(1, tableRow("t", 2))}).leaf(2, {}, type).bytes());
    EXPECT_FALSE(r.err) << int(type) << ": " << r.err.message();
    EXPECT_TRUE(r.rows.empty());
  }
}

// A 1200-byte payload on 512-byte pages keeps 184 bytes in its cell and
// continues on two overflow pages of 508 bytes each.
constexpr size_t kSpilledText = 1197;
// At least 39 bytes stay local on a 512-byte page, and the rest is chosen to fill the overflow
// pages: 39 + (1200 - 39) % 508 = 184, below the limit of 477. The other 1016 bytes fill two pages
// exactly.
constexpr size_t kLocal = 184;

// Builds the cell of row 1 by hand, as cell() would keep the whole payload in it. It ends with the
// number of the first overflow page, and rest receives the bytes that belong on the chain.
Bytes spilledCell(uint32_t first, Bytes* rest) {
  Bytes payload = record({std::string(kSpilledText, 'z')});
  // One byte for the header size and two for the type come before the 1197 characters. With
  // another total the split at kLocal would no longer match what the reader computes.
  EXPECT_EQ(payload.size(), 1200u);
  Bytes c = varint(payload.size());
  append(c, varint(1));
  c.insert(c.end(), payload.begin(), payload.begin() + kLocal);
  c.resize(c.size() + 4);
  put(c, c.size() - 4, first, 4);
  rest->assign(payload.begin() + kLocal, payload.end());
  return c;
}

// The chain runs from page 3 to firstNext, normally 4, the last page.
Bytes spilledFile(uint32_t firstNext, uint32_t firstOverflow = 3) {
  // Other arguments break the chain while the pages keep their content: firstNext 3 makes page 3
  // follow itself, and 0 ends the chain after 508 of the 1016 bytes.
  Bytes rest;
  Bytes c = spilledCell(firstOverflow, &rest);
  return Crafted()
      .leaf(1, {cell(1, tableRow("t", 2))})
      .leaf(2, {c})
      .overflow(3, firstNext, Bytes(rest.begin(), rest.begin() + 508))
      .overflow(4, 0, Bytes(rest.begin() + 508, rest.end()))
      .bytes();
}

TEST(ReadTest, FollowsOverflowChain) {
  ReadResult r = readTable(spilledFile(4));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], Row{std::string(kSpilledText, 'z')});
}

TEST(ReadTest, MalformedTrees) {
  // Page 2 is a sound empty leaf, so the root number is the one thing wrong in these files.
  auto withRoot = [](int64_t root) {
    return Crafted().leaf(1, {cell(1, tableRow("t", root))}).leaf(2, {}).bytes();
  };
  // Every such file has a sound schema with t rooted at page 2; the function passed in supplies
  // the pages from there on.
  auto tree = [](std::function<void(Crafted&)> pages) {
    Crafted c;
    c.leaf(1, {cell(1, tableRow("t", 2))});
    pages(c);
    return c.bytes();
  };
  Bytes leafCell = cell(1, record({int64_t{1}}));
  // One cell at offset 400 whose 200-byte payload would end past the page.
  Bytes farCell = {13, 0, 0, 0, 1, 0, 0, 0, 0x01, 0x90};
  // The pointer 0x0190 is 400. There 81 48 is the length 200 and 01 the row id, so the payload
  // would run from 403 to 603 on a 512-byte page. At 200 bytes it is short enough to be kept
  // local, so no overflow page is involved.
  farCell.resize(400);
  append(farCell, {0x81, 0x48, 0x01});
  struct Case {
    const char* name;
    Bytes file;
    std::string err;
  };
  const Case cases[] = {
      {"root page 0", withRoot(0), "page number 0 out of range"},
      {"negative root page", withRoot(-5), "page number -5 out of range"},
      {"root page past 32 bits", withRoot(int64_t{1} << 40),
       "page number 1099511627776 out of range"},
      {"root page past the end", withRoot(9), "EOF"},
      {"child is the page itself", tree([](Crafted& c) { c.interior(2, {2}, 0); }),
       "attempt to re-read own page"},
      {"right-most child is the page itself", tree([](Crafted& c) { c.interior(2, {}, 2); }),
       "attempt to re-read own page"},
      {"child is the root", tree([](Crafted& c) { c.interior(2, {3}, 0).interior(3, {}, 2); }),
       "attempt to re-read own page"},
      {"two cells share a child",
       tree([&](Crafted& c) { c.interior(2, {3, 3}, 0).leaf(3, {leafCell}); }),
       "page 3 reached twice"},
      {"child page 0", tree([](Crafted& c) { c.interior(2, {0}, 0); }),
       "page number 0 out of range"},
      {"child past the end", tree([](Crafted& c) { c.interior(2, {7}, 0); }), "EOF"},
      {"unknown page type", tree([](Crafted& c) { c.raw(2, {0x42}); }),
       "unknown bTreePageType: 42"},
      {"row id twice",
       tree([&](Crafted& c) {
         // The equal ids sit on different leaves, so the walk has to remember the last one from
         // page to page.
         c.interior(2, {3}, 4).leaf(3, {cell(7, record({}))}).leaf(4, {cell(7, record({}))});
       }),
       "duplicate row: 7"},
      {"row ids that go back",
       tree([&](Crafted& c) {
         c.interior(2, {3}, 4).leaf(3, {cell(9, record({}))}).leaf(4, {cell(4, record({}))});
       }),
       "row 4 out of order after row 9"},
      {"row id twice, unsigned",
       tree([&](Crafted& c) {
         // Stored as -1 but printed in its unsigned form in the duplicate message.
         c.leaf(2, {cell(UINT64_MAX, record({})), cell(UINT64_MAX, record({}))});
       }),
       "duplicate row: 18446744073709551615"},
      {"cell count past the page", tree([](Crafted& c) { c.raw(2, {13, 0, 0, 0xff, 0xff}); }),
       "cell pointers of page 2 run past the page"},
      {"cell pointer past the page",
       tree([](Crafted& c) { c.raw(2, {13, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xf0}); }),
       "cell at 65520 of page 2 runs past the page"},
      {"row id past the page",
       tree([](Crafted& c) { c.raw(2, {13, 0, 0, 0, 1, 0, 0, 0, 0x01, 0xff}); }),
       "cell at 511 of page 2 runs past the page"},
      {"payload past the page", tree([&](Crafted& c) { c.raw(2, farCell); }),
       "payload at 400 of page 2 runs past the page"},
      {"interior cell past the page",
       tree([](Crafted& c) { c.raw(2, {5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xfe}); }),
       "cell 0 of page 2 runs past the page"},
      {"overflow chain loops", spilledFile(3), "page 3 reached twice"},
      {"overflow chain returns to its leaf", spilledFile(2), "page 2 reached twice"},
      {"overflow chain ends early", spilledFile(0),
       "overflow chain of a cell on page 2 ends early"},
      {"overflow page past the end", spilledFile(9), "EOF"},
      {"overflow page 0 first", spilledFile(0, 0),
       "overflow chain of a cell on page 2 ends early"},
      {"record error", tree([](Crafted& c) { c.leaf(2, {cell(1, {0x02, 0x07})}); }),
       "unknown value type: 7"},
  };
  for (const Case& c : cases) {
    // Rows read before the damage are not looked at, only the error that ended the read.
    EXPECT_EQ(readTable(c.file).err.message(), c.err) << c.name;
  }
}

TEST(ReadTest, DeepTreeDoesNotExhaustTheStack) {
  // Pages 2 to 29999 are interior pages without cells, each naming the next as its right-most
  // child, so the one leaf lies 29998 levels below the root. A walk that called itself for each
  // level would nest as deeply.
  constexpr uint32_t kDepth = 30000;
  Crafted c;
  c.leaf(1, {cell(1, tableRow("t", 2))});
  for (uint32_t n = 2; n < kDepth; ++n) c.interior(n, {}, n + 1);
  c.leaf(kDepth, {cell(1, record({std::string("bottom")}))});
  ReadResult r = readTable(c.bytes());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.rows, std::vector<Row>{{std::string("bottom")}});
}

TEST(ReadTest, CallbackErrorEndsTheRead) {
  const Bytes file = simpleFile();
  base::Result<SQLiteDatabase> db = ParseDatabase(file);
  ASSERT_TRUE(db);
  const base::Error stop = base::Error::New("stop");
  int calls = 0;
  // The table has two rows; the callback fails on the first, so a second call would show that the
  // walk went on.
  base::Error err = db->Table("t")->Read([&](Row&) { return ++calls == 1 ? stop : base::Error(); });
  // The callback's error has to come back as it is, without added text, so that a caller can
  // recognise its own.
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 1);
}

TEST(ReadTest, LargestPageSize) {
  // A payload of 60004 bytes stays below the limit of 65501 and is kept whole on its page, which
  // puts sizes beyond 32767 through the reader.
  const Bytes file = Crafted(65536)
                         .leaf(1, {cell(1, tableRow("t", 2))})
                         .leaf(2, {cell(1, record({std::string(60000, 'q')}))})
                         .bytes();
  // The two bytes hold 1, the stored form of 65536; this makes sure that the test covers that
  // special case.
  EXPECT_EQ(file[16], 0);
  EXPECT_EQ(file[17], 1);
  ReadResult r = readTable(file);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.rows, std::vector<Row>{{std::string(60000, 'q')}});
}

}  // namespace
}  // namespace sqlite
