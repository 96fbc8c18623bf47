// The row walk over a table B-tree and the decoding of its records, shared by
// the schema read and Table::Read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "internal/sqlite/sqlite.h"

namespace sqlite::detail {

struct File {
  std::shared_ptr<const ReaderAt> r;
  uint32_t pageSize;
  // The page size less the bytes reserved at the end of every page.
  uint32_t usableSize;
};

// Calls callback for every row of the table B-tree rooted at page root.
base::Error walkTable(const File& f, int64_t root, const RowFunc& callback);

// Decodes one record into row, replacing what row held.
base::Error decodeRecord(std::span<const uint8_t> payload, Row& row);

}  // namespace sqlite::detail
