// A read-only reader of SQLite 3 database files: the tables of the schema and
// every row of a table, value by value. It knows no SQL and no indexes, and
// reads only what the CVMFS catalogs need.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace sqlite {

// A random-access byte source. ReadAt fills all of dst from offset off, or
// fails.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Error ReadAt(std::span<uint8_t> dst, int64_t off) const = 0;
};

using Blob = std::vector<uint8_t>;
// One value of a row: absent (NULL), an integer, a text (the stored bytes as
// they are) or a blob.
using Value = std::variant<std::monostate, int64_t, std::string, Blob>;
// The values of a row in column order; rows written before a column was added
// hold fewer values than the table has columns.
using Row = std::vector<Value>;
// Called once per row. The values belong to the callback, which may move them
// out; an error it returns ends the read and is returned unchanged.
using RowFunc = std::function<base::Error(Row& row)>;

// The kind of the error Table gives for a missing name ("table not found: %s").
inline const base::Error ErrTableNotFound = base::Error::New("table not found");

namespace detail {
struct File;
}

class Table {
 public:
  int64_t rootPage() const { return rootPage_; }
  // The CREATE TABLE text exactly as the schema stores it.
  const std::string& Sql() const { return sql_; }

  // Calls callback for every row in B-tree order; the row id is not passed.
  // Every page is read from the source again.
  base::Error Read(const RowFunc& callback) const;

 private:
  friend class SQLiteDatabase;
  Table(std::shared_ptr<const detail::File> db, int64_t rootPage, std::string sql)
      : db_(std::move(db)), rootPage_(rootPage), sql_(std::move(sql)) {}

  std::shared_ptr<const detail::File> db_;
  int64_t rootPage_;
  std::string sql_;
};

class SQLiteDatabase {
 public:
  uint32_t pageSize() const;
  // The tables of the schema by name; indexes, views and triggers are not here.
  const std::map<std::string, sqlite::Table>& tables() const { return tables_; }
  // The table of that exact name, else an error of kind ErrTableNotFound.
  base::Result<sqlite::Table> Table(std::string_view name) const;

 private:
  friend base::Result<SQLiteDatabase> OpenDatabase(std::shared_ptr<const ReaderAt> r);
  SQLiteDatabase() = default;
  static base::Result<SQLiteDatabase> open(std::shared_ptr<const ReaderAt> r);

  std::shared_ptr<const detail::File> db_;
  std::map<std::string, sqlite::Table> tables_;
};

// Reads the file header and the schema from r.
base::Result<SQLiteDatabase> OpenDatabase(std::shared_ptr<const ReaderAt> r);

// OpenDatabase over bytes in memory. The database keeps reading them, so they
// must stay unchanged while it is in use; reads past their end fail with EOF.
base::Result<SQLiteDatabase> ParseDatabase(std::span<const uint8_t> data);
// Bytes that die with the call cannot back a database.
base::Result<SQLiteDatabase> ParseDatabase(std::vector<uint8_t>&& data) = delete;

}  // namespace sqlite
