// libFuzzer entry: any bytes are opened as a database and every table is read.
// Whatever the bytes, the reader must return, without a crash or a leak.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/sqlite/sqlite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<sqlite::SQLiteDatabase> db = sqlite::ParseDatabase(std::span(data, size));
  if (!db) return 0;
  for (const auto& [name, table] : db->tables()) {
    size_t bytes = name.size() + table.Sql().size();
    base::Error err = table.Read([&bytes](sqlite::Row& row) {
      for (const sqlite::Value& v : row) {
        if (const std::string* s = std::get_if<std::string>(&v)) bytes += s->size();
        if (const sqlite::Blob* b = std::get_if<sqlite::Blob>(&v)) bytes += b->size();
      }
      return base::Error();
    });
    if (err) bytes += err.message().size();
    static_cast<void>(bytes);
  }
  return 0;
}
