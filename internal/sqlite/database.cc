/*
 * Opens a database and lists its tables. open() checks the 100-byte header, puts the reader and
 * the page sizes into a shared detail::File, then walks the schema tree from page 1 and enters a
 * Table for each row of type "table". Table::Read runs the same walk later from the table's own
 * root page.
 */
#include "internal/sqlite/sqlite.h"

#include <array>
#include <cstring>

#include "internal/base/format.h"
#include "internal/sqlite/binary_reader.h"
#include "internal/sqlite/btree.h"

namespace sqlite {

namespace {

// The 15 characters and the closing zero fill all 16 bytes, so the comparison in open() covers the
// zero too.
constexpr char kMagic[16] = "SQLite format 3";
constexpr uint32_t kSchemaRoot = 1;

// Keeps a view and no copy: the bytes must outlive the database and every read of its tables.
class MemoryReader : public ReaderAt {
 public:
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}

  base::Error ReadAt(std::span<uint8_t> dst, int64_t off) const override {
    // off is checked first so that the subtraction cannot wrap. A read is whole or fails: 512
    // bytes at 0 of a 300-byte file give ErrEOF.
    if (off < 0 || static_cast<uint64_t>(off) > data_.size() ||
        dst.size() > data_.size() - static_cast<size_t>(off)) {
      return base::ErrEOF;
    }
    std::memcpy(dst.data(), data_.data() + off, dst.size());
    return base::Error();
  }

 private:
  std::span<const uint8_t> data_;
};

const std::string* text(const Row& row, size_t i) {
  return i < row.size() ? std::get_if<std::string>(&row[i]) : nullptr;
}

}  // namespace

base::Error Table::Read(const RowFunc& callback) const {
  return detail::walkTable(*db_, rootPage_, callback);
}

uint32_t SQLiteDatabase::pageSize() const { return db_->pageSize; }

base::Result<Table> SQLiteDatabase::Table(std::string_view name) const {
  auto it = tables_.find(std::string(name));
  if (it == tables_.end()) {
    return base::Error::Wrap(base::Sprintf("table not found: %s", name), {ErrTableNotFound});
  }
  return it->second;
}

base::Result<SQLiteDatabase> SQLiteDatabase::open(std::shared_ptr<const ReaderAt> r) {
  std::array<uint8_t, 100> header;
  if (base::Error err = r->ReadAt(header, 0)) return err;
  if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return base::Error::New("bad magic");

  BinaryReader h(header);
  // The page size is a power of two from 512 to 65536, the last stored as 1.
  uint32_t pageSize = static_cast<uint32_t>(*h.uint16(16));
  if (pageSize == 1) pageSize = 65536;
  // A power of two shares no bit with itself less one: 512 & 511 is 0, but 1000 & 999 is 992.
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) {
    return base::Errorf("invalid page size: %d", *h.uint16(16));
  }
  // The overflow rule needs at least 480 usable bytes per page.
  const uint32_t reserved = header[20];
  // With 512-byte pages, 32 reserved bytes leave 480 and pass; 33 leave 479 and fail.
  if (pageSize - reserved < 480) return base::Errorf("invalid reserved space: %d", reserved);

  SQLiteDatabase db;
  db.db_ = std::make_shared<const detail::File>(
      detail::File{std::move(r), pageSize, pageSize - reserved});
  base::Error err = detail::walkTable(*db.db_, kSchemaRoot, [&db](Row& row) -> base::Error {
    const std::string* type = text(row, 0);
    if (!type) return base::Error::New("malformed schema row: type is not a text");
    // Indexes, views and triggers are passed over before their other columns are looked at.
    if (*type != "table") return base::Error();
    const std::string* name = text(row, 1);
    const std::string* sql = text(row, 4);
    const int64_t* root = row.size() > 3 ? std::get_if<int64_t>(&row[3]) : nullptr;
    if (!name || !sql || !root) return base::Error::New("malformed schema row of a table");
    // A name listed twice keeps its last row. The namespace is spelled out because Table alone
    // names the method here.
    db.tables_.insert_or_assign(*name, sqlite::Table(db.db_, *root, *sql));
    return base::Error();
  });
  if (err) return err;
  return db;
}

base::Result<SQLiteDatabase> OpenDatabase(std::shared_ptr<const ReaderAt> r) {
  return SQLiteDatabase::open(std::move(r));
}

base::Result<SQLiteDatabase> ParseDatabase(std::span<const uint8_t> data) {
  return OpenDatabase(std::make_shared<const MemoryReader>(data));
}

}  // namespace sqlite
