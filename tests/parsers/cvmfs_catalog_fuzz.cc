// libFuzzer target: a catalog database as the catalog loader reads it, on
// top of the SQLite reader. Besides crashes it stops on a broken promise of
// the loader: an entry name that is not one path element (or empty for an
// entry without a parent), or chunks out of offset order or on an entry that
// is not chunked.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/cvmfs/catalog.h"
#include "internal/settings/settings.h"
#include "internal/sqlite/sqlite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<sqlite::SQLiteDatabase> db = sqlite::ParseDatabase(std::span(data, size));
  if (!db) return 0;
  static const cvmfs::storeSpace space{cvmfs::processCatalogMemory(), settings::TempDir()};
  base::Result<std::shared_ptr<const cvmfs::catalog>> cat = cvmfs::loadCatalog(*db, space);
  if (!cat) return 0;
  for (uint64_t i = 0; i < (*cat)->entryCount(); ++i) {
    base::Result<cvmfs::catalogEntry> got = (*cat)->entry(i);
    if (!got) __builtin_trap();
    if ((*cat)->attachChunks(*got)) continue;
    const cvmfs::catalogEntry& e = *got;
    if (e.Name.empty() ? (e.Parent1 != 0 || e.Parent2 != 0)
                       : (e.Name == "." || e.Name == ".." ||
                          e.Name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)) {
      __builtin_trap();
    }
    if (!e.Chunks.empty() && (e.Flags & cvmfs::flagChunkedFile) == 0) __builtin_trap();
    for (size_t i = 1; i < e.Chunks.size(); ++i) {
      if (e.Chunks[i - 1].Offset > e.Chunks[i].Offset) __builtin_trap();
    }
  }
  return 0;
}
