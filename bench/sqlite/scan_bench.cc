// Full scan of a 200,000-row table shaped like a CVMFS catalog, by our reader
// and by the real library over the same bytes in memory. Prints rows/s for
// both and how many times longer our scan takes (goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/sqlite/sqlite.h"

namespace {

constexpr int kRows = 200000;

// SQLITE_DONE passes as well, because a finished sqlite3_step loop ends with it. Without a handle
// the message comes from the code alone.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    std::exit(1);
  }
}

// The catalog database, written by the library in memory.
const std::vector<uint8_t>& catalogBytes() {
  // Built once, on the first call. The rows hold random values, so both benchmarks must share this
  // copy to scan the same bytes, and it stays alive until the program ends.
  static const std::vector<uint8_t> bytes = [] {
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db), db, "open");
    // The recursive query counts i from 1 to kRows, one row each. Every tenth row takes the other
    // mode and flags, 20,000 in all, and every fiftieth has a symlink text, 4,000 in all.
    const std::string sql =
        "CREATE TABLE catalog (md5path_1 INTEGER, md5path_2 INTEGER, parent_1 INTEGER, "
        "parent_2 INTEGER, hardlinks INTEGER, hash BLOB, size INTEGER, mode INTEGER, "
        "mtime INTEGER, flags INTEGER, name TEXT, symlink TEXT, uid INTEGER, gid INTEGER, "
        "xattr BLOB, mtimens INTEGER, CONSTRAINT pk_catalog PRIMARY KEY (md5path_1, md5path_2));"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
        std::to_string(kRows) +
        ") INSERT INTO catalog SELECT random(), random(), random(), random(), 1, "
        "randomblob(20), abs(random() % 1000000), CASE WHEN i % 10 = 0 THEN 16877 ELSE 33188 END, "
        "1700000000 + i, CASE WHEN i % 10 = 0 THEN 1 ELSE 4 END, 'file-' || i || '.dat', "
        "CASE WHEN i % 50 = 0 THEN '/cvmfs/repo/target/' || i ELSE '' END, 0, 0, NULL, 0 FROM c;";
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "fill");
    sqlite3_int64 size = 0;
    // With flags 0 the library returns a buffer of its own allocation, which is copied into the
    // vector and then released with sqlite3_free.
    unsigned char* data = sqlite3_serialize(db, "main", &size, 0);
    std::vector<uint8_t> out(data, data + size);
    sqlite3_free(data);
    sqlite3_close(db);
    return out;
  }();
  return bytes;
}

// Parsing and the table lookup happen before the state loop, so only Read is timed. Each iteration
// scans the whole table and adds to the same row count.
void BM_OurReader(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = catalogBytes();
  base::Result<sqlite::SQLiteDatabase> db = sqlite::ParseDatabase(bytes);
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  base::Result<sqlite::Table> table = db->Table("catalog");
  int64_t rows = 0;
  for (auto _ : state) {
    base::Error err = table->Read([&rows](sqlite::Row& row) {
      // Keeps the compiler from dropping the decoding of a row that nothing else uses.
      benchmark::DoNotOptimize(row.data());
      ++rows;
      return base::Error();
    });
    if (err) state.SkipWithError(err.message().c_str());
  }
  // kIsRate divides the total by the measured time, so 10 iterations count 2,000,000 rows, and 0.5
  // s of them gives 4,000,000 rows/s.
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

// The library's scan hands over every value as ours does: copied into a row.
void BM_Libsqlite3(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = catalogBytes();
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  // The library reads the shared bytes in place. READONLY keeps it from writing to them, which the
  // const_cast relies on, and without the flag to free on close the vector keeps ownership.
  check(sqlite3_deserialize(db, "main", const_cast<uint8_t*>(bytes.data()), bytes.size(),
                            bytes.size(), SQLITE_DESERIALIZE_READONLY),
        db, "deserialize");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT * FROM catalog", -1, &st, nullptr), db, "prepare");
  int64_t rows = 0;
  // One row is cleared and refilled for each result.
  sqlite::Row row;
  for (auto _ : state) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      row.clear();
      for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, i)));
            break;
          case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            // The library's pointer is good only until the next step, so the text is copied. The
            // length is asked for after sqlite3_column_text, so that it matches the text returned.
            row.emplace_back(std::string(p, sqlite3_column_bytes(st, i)));
            break;
          }
          case SQLITE_BLOB: {
            auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
            row.emplace_back(sqlite::Blob(p, p + sqlite3_column_bytes(st, i)));
            break;
          }
          default:
            // NULL lands here, as xattr does in every row.
            row.emplace_back(std::monostate{});
        }
      }
      benchmark::DoNotOptimize(row.data());
      ++rows;
    }
    // The loop also stops on an error; only SQLITE_DONE shows that the scan reached its end.
    check(rc, db, "step");
    // Rewinds the statement, so the next iteration scans from the first row without preparing it
    // again.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_OurReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libsqlite3)->Unit(benchmark::kMillisecond);

// Keeps the rows/s of each benchmark for the comparison at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // The console output stays as usual. A later run with the same name replaces the earlier rate.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("rows/s");
      if (it != run.counters.end()) rate[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Builds the database up front, so that its cost does not fall into whichever benchmark runs
  // first.
  catalogBytes();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A benchmark left out by a filter has no entry, so the lookup yields 0 and the comparison below
  // is skipped.
  const double ours = reporter.rate["BM_OurReader"];
  const double peer = reporter.rate["BM_Libsqlite3"];
  if (ours > 0 && peer > 0) {
    std::printf("our reader: %.0f rows/s\nlibsqlite3: %.0f rows/s\n", ours, peer);
    // Time is the inverse of rate, hence peer over ours: 4 million rows/s against 6 million gives
    // 1.50x.
    std::printf("ratio: our scan takes %.2fx the time of libsqlite3's (goal: at most 1.5x)\n",
                peer / ours);
  }
  return 0;
}
