/*
 * Loads a catalog from its SQLite tables into compact byte records and finds entries, chunks and
 * nested catalogs in them again. loadCatalog reads the chunks, then the entries, then the nested
 * catalogs; record lists hold the rows, and key tables lead from a path key to a record number.
 * Once the stores are finished, the catalog is handed out as const. Readers fetch one record into
 * a buffer that belongs to the thread and take it apart, reporting one that does not parse as
 * damaged. Apart from this, parseManifest finds the root catalog's hash, and prefix tests on paths
 * help decide which nested catalogs to enter.
 */
#include "internal/cvmfs/catalog.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/le.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/fsmeta/fsmeta.h"

namespace cvmfs {

namespace {

std::string hexSigned(int64_t v) {
  char buf[24];
  // Negated as unsigned, because the smallest int64_t has no positive counterpart. For example,
  // -255 gives "-ff"; a sign, 16 digits and the terminator fit the buffer.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::snprintf(buf, sizeof buf, "%s%llx", v < 0 ? "-" : "", static_cast<unsigned long long>(mag));
  return buf;
}

// Null, text and blobs all read as 0, and so does a column the table lacks, since columns::get
// answers null for it.
int64_t asInt64(const sqlite::Value& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  return 0;
}

// Moves a blob out of the row, so each value can be taken only once.
std::vector<uint8_t> asBytes(sqlite::Value& v) {
  if (auto* b = std::get_if<sqlite::Blob>(&v)) return std::move(*b);
  if (auto* s = std::get_if<std::string>(&v)) return std::vector<uint8_t>(s->begin(), s->end());
  return {};
}

// Integers are accepted too, as SQLite may store a number in a column meant for text; a name
// stored as 12 becomes "12".
std::string asString(sqlite::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  if (auto* b = std::get_if<sqlite::Blob>(&v)) return std::string(b->begin(), b->end());
  if (const int64_t* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return "";
}

// Where each wanted column sits in a row. A name given twice takes the later
// value, as far as the row has values: constraint clauses repeat names after
// the real columns.
class columns {
 public:
  // The order of wanted sets the numbers that get takes, so a list and the calls that use it must
  // change together. Names are compared exactly, case included.
  columns(const std::vector<std::string>& names, std::initializer_list<std::string_view> wanted) {
    for (std::string_view w : wanted) {
      std::vector<size_t> at;
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == w) at.push_back(i);
      }
      positions_.push_back(std::move(at));
    }
  }
  // The value of wanted column n in row, null when absent.
  sqlite::Value& get(sqlite::Row& row, size_t n) {
    const std::vector<size_t>& at = positions_[n];
    // Searched from the back, passing over positions the row does not reach. With the names a, b,
    // c, b and a row of three values, b has positions 1 and 3; 3 lies outside the row, so position
    // 1 answers.
    for (auto it = at.rbegin(); it != at.rend(); ++it) {
      if (*it < row.size()) return row[*it];
    }
    // Set anew each time, because the caller gets a reference it may change or move from.
    null_ = sqlite::Value();
    return null_;
  }

 private:
  std::vector<std::vector<size_t>> positions_;
  sqlite::Value null_;
};

// A name must be one path element; only the root entry has none.
base::Error checkEntryName(const catalogEntry& e) {
  // A parent key of 0:0 marks the root; a nameless entry anywhere else fails the load.
  if (e.Name.empty()) {
    if (e.Parent1 == 0 && e.Parent2 == 0) return base::Error();
    return base::Errorf("catalog entry without a name below %s", keyText(e.parentHash()));
  }
  if (e.Name == "." || e.Name == ".." || e.Name.find('/') != std::string::npos ||
      e.Name.find('\0') != std::string::npos) {
    return base::Errorf("invalid catalog entry name %q", e.Name);
  }
  return base::Error();
}

// True only for something strictly below dir: "/a/b" lies below "/a", while "/ab" and "/a" itself
// do not. For dir "/" it does not hold even for "/a", whose second character is no slash, so
// callers treat the root separately where it matters.
bool beginsWithDir(std::string_view s, std::string_view dir) {
  return s.size() > dir.size() && s.starts_with(dir) && s[dir.size()] == '/';
}

}  // namespace

std::string keyText(const pathKey& k) { return hexSigned(k.hi) + ":" + hexSigned(k.lo); }

base::Result<std::string> parseManifest(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::string hash;
  size_t i = 0;
  // The bound includes the end of the text, so a last line without a newline is still read; i then
  // passes the size and the loop ends.
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = base::TrimSpace(text.substr(i, j - i));
    i = j + 1;
    if (line.empty()) continue;
    // The "--" line ends the fields; what follows is not searched for a hash.
    if (line == "--") break;
    // If several lines start with C, the last one counts. A bare "C" gives an empty hash, which is
    // reported as missing below.
    if (line.front() == 'C') hash = std::string(line.substr(1));
  }
  if (hash.empty()) return base::Errorf("manifest missing root catalog hash");
  return hash;
}

// Takes the names from the text of a CREATE TABLE statement, between the first opening and the
// last closing parenthesis; without such a pair the list is empty. The order is that of the
// statement, which is what lets the columns class match names to the values of a row.
std::vector<std::string> tableColumnNames(std::string_view sql) {
  std::vector<std::string> names;
  size_t open = sql.find('(');
  size_t close = sql.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return names;
  }
  std::string_view body = sql.substr(open + 1, close - open - 1);
  size_t i = 0;
  while (i <= body.size()) {
    // Commas inside a constraint split it too. "a INTEGER, b TEXT, c, PRIMARY KEY (a, b, c)" gives
    // a, b, c, then b and "c)" once more from the tail of the key clause; columns::get copes with
    // such extras because they lie beyond the row's values.
    size_t j = body.find(',', i);
    if (j == std::string_view::npos) j = body.size();
    std::string_view column = base::TrimSpace(body.substr(i, j - i));
    i = j + 1;
    if (column.empty()) continue;
    size_t end = 0;
    while (end < column.size() && !std::isspace(static_cast<unsigned char>(column[end]))) ++end;
    std::string_view word = column.substr(0, end);
    auto quote = [](char c) { return c == '`' || c == '"' || c == '[' || c == ']'; };
    while (!word.empty() && quote(word.front())) word.remove_prefix(1);
    while (!word.empty() && quote(word.back())) word.remove_suffix(1);
    // Only this copy is upper-cased for the keyword test; the name itself keeps its spelling.
    std::string upper(word);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "PRIMARY" || upper == "UNIQUE" || upper == "CONSTRAINT" || upper == "FOREIGN" ||
        upper == "CHECK") {
      continue;
    }
    names.emplace_back(word);
  }
  return names;
}

namespace {

// An entry's record: the four integers of its key and its parent's, the
// other seven as varints (zigzag), the lengths of the name, the link target
// and the hash as varints, then those bytes. A row costs about what it costs
// in the database, whatever its columns hold.
constexpr size_t kEntryKeys = 4;
constexpr size_t kEntryInts = 11;
// A chunk's record: its file's key, offset, size and the number of the
// chunk before it of the same file plus one, then its hash.
constexpr size_t kChunkHead = 5 * 8;

template <std::unsigned_integral T>
void putLE(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  base::PutLE(b, v);
  out.insert(out.end(), b, b + sizeof b);
}

// Seven bits go into each byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02. A full 64-bit value takes ten bytes.
void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
}

// Puts the sign into the lowest bit so that small negative numbers stay short as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3.
uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

// Undoes zigzag: 3 gives 1 ^ -1, which is -2.
int64_t unzigzag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// Does not check bounds; callers make sure beforehand that the record holds eight bytes at that
// position.
int64_t getInt64(const std::vector<uint8_t>& in, size_t at) {
  return static_cast<int64_t>(base::GetLE<uint64_t>(in.data() + at));
}

base::Error damaged() { return base::Errorf("damaged catalog record"); }

// The order of the fields here is the record's format: decodeEntry and the pointer array in
// catalog::entry must follow it. An entry with small numbers and no texts takes 32 + 7 + 3 = 42
// bytes.
void encodeEntry(const catalogEntry& e, std::vector<uint8_t>& out) {
  out.clear();
  for (int64_t v : {e.Md5Path1, e.Md5Path2, e.Parent1, e.Parent2}) putLE(out, static_cast<uint64_t>(v));
  for (int64_t v : {e.Size, e.Mode, e.Mtime, e.MtimeNS, e.Flags, e.UID, e.GID}) putVarint(out, zigzag(v));
  for (size_t n : {e.Name.size(), e.Symlink.size(), e.Hash.size()}) putVarint(out, n);
  out.insert(out.end(), e.Name.begin(), e.Name.end());
  out.insert(out.end(), e.Symlink.begin(), e.Symlink.end());
  out.insert(out.end(), e.Hash.begin(), e.Hash.end());
}

// An entry record taken apart, its texts still in the record.
struct entryFields {
  int64_t ints[kEntryInts];
  // These point into the record's buffer and must not be used after the next read into it.
  std::string_view name, symlink;
  std::span<const uint8_t> hash;
};

// Takes the record apart without copying its texts. Each length is checked against the bytes that
// are there before it is used, and a record that does not add up gives an error, not a partial
// result to rely on.
base::Error decodeEntry(const std::vector<uint8_t>& rec, entryFields& out) {
  size_t at = kEntryKeys * 8;
  if (rec.size() < at) return damaged();
  for (size_t i = 0; i < kEntryKeys; ++i) out.ints[i] = getInt64(rec, 8 * i);
  auto varint = [&](uint64_t& v) {
    v = 0;
    // Stops after ten bytes or at the end of the record, so a run of bytes with the high bit set
    // is reported as damage.
    for (unsigned shift = 0; shift < 64 && at < rec.size(); shift += 7) {
      const uint8_t c = rec[at++];
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  };
  uint64_t v;
  for (size_t i = kEntryKeys; i < kEntryInts; ++i) {
    if (!varint(v)) return damaged();
    out.ints[i] = unzigzag(v);
  }
  uint64_t len[3];
  for (uint64_t& n : len) {
    if (!varint(n)) return damaged();
  }
  // Each length is compared with what remains, not added to the others, since a sum of huge
  // lengths could wrap around. The hash must use up the rest exactly, so surplus bytes count as
  // damage too.
  if (len[0] > rec.size() - at || len[1] > rec.size() - at - len[0] ||
      len[2] != rec.size() - at - len[0] - len[1]) {
    return damaged();
  }
  const char* p = reinterpret_cast<const char*>(rec.data()) + at;
  out.name = std::string_view(p, len[0]);
  out.symlink = std::string_view(p + len[0], len[1]);
  out.hash = std::span<const uint8_t>(rec.data() + at + len[0] + len[1], len[2]);
  return base::Error();
}

// A buffer per thread for the records read back, reused from read to read.
std::vector<uint8_t>& recordBuffer() {
  // Any further read on the same thread overwrites it, so a caller has to copy what it needs
  // before it calls another reader.
  thread_local std::vector<uint8_t> buf;
  return buf;
}

}  // namespace

catalog::catalog(const storeSpace& rows, const storeSpace& tables)
    : entries_(rows), byKey_(tables), chunks_(rows), lastChunk_(tables), nested_(rows) {}

// Leaves Chunks empty; attachChunks fills it in a separate step.
base::Result<catalogEntry> catalog::entry(uint64_t i) const {
  std::vector<uint8_t>& rec = recordBuffer();
  if (base::Error err = entries_.get(i, rec)) return err;
  entryFields f;
  if (base::Error err = decodeEntry(rec, f)) return err;
  catalogEntry e;
  // Lists the members in the order encodeEntry wrote them; swapping two would exchange their
  // values without any error.
  int64_t* fields[kEntryInts] = {&e.Md5Path1, &e.Md5Path2, &e.Parent1, &e.Parent2, &e.Size, &e.Mode,
                                 &e.Mtime, &e.MtimeNS, &e.Flags, &e.UID, &e.GID};
  for (size_t n = 0; n < kEntryInts; ++n) *fields[n] = f.ints[n];
  e.Name = f.name;
  e.Symlink = f.symlink;
  e.Hash.assign(f.hash.begin(), f.hash.end());
  return e;
}

// Decodes the whole record but hands out only the keys and the name, sparing the link target and
// the hash.
base::Error catalog::head(uint64_t i, entryHead& out) const {
  std::vector<uint8_t>& rec = recordBuffer();
  if (base::Error err = entries_.get(i, rec)) return err;
  entryFields f;
  if (base::Error err = decodeEntry(rec, f)) return err;
  out.key = {f.ints[0], f.ints[1]};
  out.parent = {f.ints[2], f.ints[3]};
  out.name = f.name;
  return base::Error();
}

base::Result<std::optional<uint64_t>> catalog::findKey(const pathKey& k) const {
  return byKey_.find(k.hi, k.lo);
}

base::Error catalog::attachChunks(catalogEntry& e) const {
  e.Chunks.clear();
  // Without the flag the file has no chunk list, and that is no error, even if the table holds
  // rows for its key.
  if (!(e.Flags & flagChunkedFile)) return base::Error();
  // Starts at the file's last chunk and follows the links back. Links hold a record number plus
  // one, so that 0 can mean none: for the records 2, 5 and 9, next runs through 10, 6, 3 and 0.
  base::Result<std::optional<uint64_t>> last = lastChunk_.find(e.Md5Path1, e.Md5Path2);
  if (!last) return last.error();
  std::vector<uint8_t>& rec = recordBuffer();
  // Each record names an earlier one: the chain ends.
  for (uint64_t next = *last ? **last + 1 : 0; next != 0;) {
    // Tested before the next record is read, which bounds the memory one file can take.
    if (e.Chunks.size() >= kMaxChunksPerFile) {
      return base::Errorf("file %q has more than %d chunks", e.Name, kMaxChunksPerFile);
    }
    if (base::Error err = chunks_.get(next - 1, rec)) return err;
    if (rec.size() < kChunkHead) return damaged();
    catalogChunk c;
    c.Md5Path1 = getInt64(rec, 0);
    c.Md5Path2 = getInt64(rec, 8);
    c.Offset = getInt64(rec, 16);
    c.Size = getInt64(rec, 24);
    const uint64_t prev = base::GetLE<uint64_t>(rec.data() + 32);
    // Links have to fall strictly; an equal one would name the same record again and never end.
    if (prev >= next) return damaged();
    c.Hash.assign(rec.begin() + kChunkHead, rec.end());
    e.Chunks.push_back(std::move(c));
    next = prev;
  }
  // The chain ran from last to first. Reversing restores the order of the table, and the stable
  // sort keeps that order among chunks of equal offset.
  std::reverse(e.Chunks.begin(), e.Chunks.end());
  std::stable_sort(e.Chunks.begin(), e.Chunks.end(),
                   [](const catalogChunk& a, const catalogChunk& b) { return a.Offset < b.Offset; });
  return base::Error();
}

base::Result<nestedCatalog> catalog::nested(uint64_t i) const {
  std::vector<uint8_t>& rec = recordBuffer();
  if (base::Error err = nested_.get(i, rec)) return err;
  if (rec.size() < 4) return damaged();
  const uint32_t pathLen = base::GetLE<uint32_t>(rec.data());
  // Checked before the path is taken. The hash is simply the rest of the record and so needs no
  // length of its own.
  if (pathLen > rec.size() - 4) return damaged();
  const char* p = reinterpret_cast<const char*>(rec.data()) + 4;
  return nestedCatalog{std::string(p, pathLen), std::string(p + pathLen, rec.size() - 4 - pathLen)};
}

// The chunks and nested_catalogs tables may be missing, but the catalog table may not. An error at
// any step drops the half-built catalog, so callers get a complete one or none.
base::Result<std::shared_ptr<const catalog>> loadCatalog(const sqlite::SQLiteDatabase& db,
                                                         const storeSpace& space,
                                                         uint64_t maxRowBytes) {
  // Probes of the key tables go anywhere and rows are mostly read in order:
  // the tables keep their own share of memory.
  std::shared_ptr<catalog> cat(
      new catalog(space.share(kCatalogRowsMemory), space.share(kCatalogTablesMemory)));
  std::vector<uint8_t> rec;
  // Runs after each added record, so that an oversized catalog stops early and not after all its
  // rows are stored. Only the three record lists count towards the limit, not the key tables.
  auto checkRowBytes = [&]() -> base::Error {
    uint64_t n = 0;
    for (const recordList* l : {&cat->entries_, &cat->chunks_, &cat->nested_}) n += l->footprint();
    if (n <= maxRowBytes) return base::Error();
    return base::Errorf("catalog rows take more than %d bytes", maxRowBytes);
  };

  if (base::Result<sqlite::Table> t = db.Table("chunks")) {
    columns col(tableColumnNames(t->Sql()), {"md5path_1", "md5path_2", "offset", "size", "hash"});
    base::Error err = t->Read([&](sqlite::Row& row) -> base::Error {
      const int64_t hi = asInt64(col.get(row, 0));
      const int64_t lo = asInt64(col.get(row, 1));
      // The latest chunk of the file so far becomes the new record's back link; the put at the end
      // then makes the new record the latest.
      base::Result<std::optional<uint64_t>> prev = cat->lastChunk_.find(hi, lo);
      if (!prev) return prev.error();
      rec.clear();
      for (int64_t v : {hi, lo, asInt64(col.get(row, 2)), asInt64(col.get(row, 3))}) {
        putLE(rec, static_cast<uint64_t>(v));
      }
      putLE<uint64_t>(rec, *prev ? **prev + 1 : 0);
      std::vector<uint8_t> hash = asBytes(col.get(row, 4));
      rec.insert(rec.end(), hash.begin(), hash.end());
      // Taken before the add: records are numbered from 0, so the old count is the new record's
      // number.
      const uint64_t n = cat->chunks_.count();
      if (base::Error err = cat->chunks_.add(rec)) return err;
      if (base::Error err = checkRowBytes()) return err;
      return cat->lastChunk_.put(hi, lo, n);
    });
    if (err) return err;
  } else if (!base::Is(t.error(), sqlite::ErrTableNotFound)) {
    return t.error();
  }

  base::Result<sqlite::Table> t = db.Table("catalog");
  if (!t) return t.error();
  columns col(tableColumnNames(t->Sql()),
              {"md5path_1", "md5path_2", "parent_1", "parent_2", "size", "mode", "mtime",
               "mtimens", "flags", "uid", "gid", "hash", "name", "symlink"});
  base::Error err = t->Read([&](sqlite::Row& row) -> base::Error {
    catalogEntry e;
    e.Md5Path1 = asInt64(col.get(row, 0));
    e.Md5Path2 = asInt64(col.get(row, 1));
    e.Parent1 = asInt64(col.get(row, 2));
    e.Parent2 = asInt64(col.get(row, 3));
    e.Size = asInt64(col.get(row, 4));
    e.Mode = asInt64(col.get(row, 5));
    e.Mtime = asInt64(col.get(row, 6));
    e.MtimeNS = asInt64(col.get(row, 7));
    e.Flags = asInt64(col.get(row, 8));
    e.UID = asInt64(col.get(row, 9));
    e.GID = asInt64(col.get(row, 10));
    e.Hash = asBytes(col.get(row, 11));
    e.Name = asString(col.get(row, 12));
    e.Symlink = asString(col.get(row, 13));
    // Checked before the entry is stored: one name such as ".." or "a/b" fails the whole load, so
    // later code can join names into paths.
    if (base::Error err = checkEntryName(e)) return err;
    encodeEntry(e, rec);
    if (base::Error err = cat->entries_.add(rec)) return err;
    return checkRowBytes();
  });
  if (err) return err;
  // Keyed once the rows are counted, so that the table never grows.
  entryHead head;
  // The keys are read back from the records just stored, so they need not be held aside while the
  // rows are read. The head is reused from one call to the next.
  base::Error keyed = cat->byKey_.putAll(cat->entries_.count(), false,
                                         [&](uint64_t i, int64_t& hi, int64_t& lo) -> base::Error {
                                           if (base::Error err = cat->head(i, head)) return err;
                                           hi = head.key.hi;
                                           lo = head.key.lo;
                                           return base::Error();
                                         });
  if (keyed) return keyed;
  // Fewer keys than entries means that some entries share a key: 100 entries under 99 keys set the
  // flag.
  cat->keysRepeat_ = cat->byKey_.count() < cat->entries_.count();

  if (base::Result<sqlite::Table> n = db.Table("nested_catalogs")) {
    columns ncol(tableColumnNames(n->Sql()), {"path", "sha1"});
    base::Error err = n->Read([&](sqlite::Row& row) -> base::Error {
      std::string path = asString(ncol.get(row, 0));
      std::string sha1 = asString(ncol.get(row, 1));
      // The length is stored in four bytes; a longer path would be cut and the record misread.
      if (path.size() > UINT32_MAX) return base::Errorf("nested catalog path too long");
      rec.clear();
      putLE(rec, static_cast<uint32_t>(path.size()));
      rec.insert(rec.end(), path.begin(), path.end());
      rec.insert(rec.end(), sha1.begin(), sha1.end());
      if (base::Error err = cat->nested_.add(rec)) return err;
      return checkRowBytes();
    });
    if (err) return err;
  } else if (!base::Is(n.error(), sqlite::ErrTableNotFound)) {
    return n.error();
  }
  // The braces call all five finishes, in this order, before the loop looks at the first result;
  // the earliest error in the list is the one returned.
  for (base::Error err : {cat->entries_.finish(), cat->byKey_.finish(), cat->chunks_.finish(),
                          cat->lastChunk_.finish(), cat->nested_.finish()}) {
    if (err) return err;
  }
  return std::shared_ptr<const catalog>(std::move(cat));
}

// The functions ending in Normal expect paths that are already rooted and clean, since they
// compare text: "/a/" would not equal "/a". Those without the ending clean both arguments first.
bool hasCommonFragmentNormal(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) || beginsWithDir(prefix, path);
}

// For looking up one path: only catalogs mounted at it or above it matter. For "/sw/x/lib" that
// includes a mount at "/sw/x"; a mount at "/sw/x/lib/y" lies deeper and is passed over.
bool shouldWalkNestedCatalogNormal(std::string_view mount, std::string_view prefix) {
  return mount == prefix || beginsWithDir(prefix, mount);
}

// The root needs its own test because beginsWithDir looks for a slash after the prefix, which "/a"
// does not have after "/".
bool isWithinPrefixNormal(std::string_view candidate, std::string_view prefix) {
  return candidate == prefix || prefix == "/" || beginsWithDir(candidate, prefix);
}

// A walk needs both directions: mounts inside the prefix hold part of what is walked, and mounts
// above it lead there. For "/a/b", mounts at "/a" and "/a/b/c" count, while "/a/x" does not.
bool shouldWalkNestedCatalogForWalkNormal(std::string_view mount, std::string_view prefix) {
  return isWithinPrefixNormal(mount, prefix) || isWithinPrefixNormal(prefix, mount);
}

bool hasCommonFragment(std::string_view path, std::string_view prefix) {
  return hasCommonFragmentNormal(base::CleanRooted(path), base::CleanRooted(prefix));
}

bool shouldWalkNestedCatalog(std::string_view mount, std::string_view prefix) {
  return shouldWalkNestedCatalogNormal(base::CleanRooted(mount), base::CleanRooted(prefix));
}

bool isWithinPrefix(std::string_view candidate, std::string_view prefix) {
  return isWithinPrefixNormal(base::CleanRooted(candidate), base::CleanRooted(prefix));
}

bool shouldWalkNestedCatalogForWalk(std::string_view mount, std::string_view prefix) {
  return shouldWalkNestedCatalogForWalkNormal(base::CleanRooted(mount), base::CleanRooted(prefix));
}

}  // namespace cvmfs
