// sqlite-dump FILE [TABLE]: without TABLE, one line per table (name, a tab,
// its root page); with TABLE, one JSON array per row: integers as numbers,
// texts as strings, blobs as {"blob":"<hex>"}, NULL as null.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/sqlite/sqlite.h"

namespace {

// Prints the tables of a SQLite file, or the rows of one table, as lines of text. dump reads the
// whole file into memory, parses it, and either lists the tables or has Read hand over the rows
// one by one. Each row passes through rowJSON, which uses hex for blobs. Errors travel back to
// main, which turns them into a message and exit status 1; wrong usage gives 2.
std::string hex(const sqlite::Blob& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * b.size());
  for (uint8_t c : b) {
    // High half first, so the byte 0x3f becomes "3f" and every byte gives exactly two digits.
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string rowJSON(const sqlite::Row& row) {
  std::string out;
  base::json::Writer w(out);
  w.BeginArray();
  for (const sqlite::Value& v : row) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) {
      w.Int(*i);
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
      w.String(*s);
    } else if (const sqlite::Blob* b = std::get_if<sqlite::Blob>(&v)) {
      // The object wrapper keeps a blob distinct from a text that happens to hold the same hex
      // digits.
      w.BeginObject();
      w.Key("blob");
      w.String(hex(*b));
      w.EndObject();
    } else {
      w.Null();
    }
  }
  w.EndArray();
  return out;
}

base::Error dump(const std::string& path, const char* table) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::PathError("open", path, base::Error::FromErrno(errno));
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
    bytes.insert(bytes.end(), buf, buf + n);
  }
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return base::PathError("read", path, base::Error::FromErrno(errno));
  base::Result<sqlite::SQLiteDatabase> db = sqlite::ParseDatabase(bytes);
  if (!db) return db.error();
  if (!table) {
    for (const auto& [name, t] : db->tables()) {
      std::printf("%s\t%lld\n", name.c_str(), static_cast<long long>(t.rootPage()));
    }
    return base::Error();
  }
  base::Result<sqlite::Table> t = db->Table(table);
  if (!t) return t.error();
  return t->Read([](sqlite::Row& row) {
    // The newline is added and the length passed explicitly, so each row is one line and its
    // output does not depend on a terminating zero.
    std::string line = rowJSON(row);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    return base::Error();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: sqlite-dump FILE [TABLE]\n");
    return 2;
  }
  if (base::Error err = dump(argv[1], argc == 3 ? argv[2] : nullptr)) {
    // Rows written before the error may still sit in the stdout buffer; flushing puts them ahead
    // of the message when both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "sqlite-dump: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
