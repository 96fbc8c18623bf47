#include "internal/cvmfs/catalog.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/fsmeta/fsmeta.h"

namespace cvmfs {

namespace {

std::string hexSigned(int64_t v) {
  char buf[24];
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::snprintf(buf, sizeof buf, "%s%llx", v < 0 ? "-" : "", static_cast<unsigned long long>(mag));
  return buf;
}

int64_t asInt64(const sqlite::Value& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  return 0;
}

std::vector<uint8_t> asBytes(sqlite::Value& v) {
  if (auto* b = std::get_if<sqlite::Blob>(&v)) return std::move(*b);
  if (auto* s = std::get_if<std::string>(&v)) return std::vector<uint8_t>(s->begin(), s->end());
  return {};
}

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
    for (auto it = at.rbegin(); it != at.rend(); ++it) {
      if (*it < row.size()) return row[*it];
    }
    null_ = sqlite::Value();
    return null_;
  }

 private:
  std::vector<std::vector<size_t>> positions_;
  sqlite::Value null_;
};

// A name must be one path element; only the root entry has none.
base::Error checkEntryName(const catalogEntry& e) {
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

bool beginsWithDir(std::string_view s, std::string_view dir) {
  return s.size() > dir.size() && s.starts_with(dir) && s[dir.size()] == '/';
}

}  // namespace

std::string keyText(const pathKey& k) { return hexSigned(k.hi) + ":" + hexSigned(k.lo); }

base::Result<std::string> parseManifest(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::string hash;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = base::TrimSpace(text.substr(i, j - i));
    i = j + 1;
    if (line.empty()) continue;
    if (line == "--") break;
    if (line.front() == 'C') hash = std::string(line.substr(1));
  }
  if (hash.empty()) return base::Errorf("manifest missing root catalog hash");
  return hash;
}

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

base::Result<catalog> loadCatalog(const sqlite::SQLiteDatabase& db) {
  catalog cat;
  std::unordered_map<pathKey, std::vector<catalogChunk>, pathKeyHash> chunks;

  if (base::Result<sqlite::Table> t = db.Table("chunks")) {
    columns col(tableColumnNames(t->Sql()), {"md5path_1", "md5path_2", "offset", "size", "hash"});
    base::Error err = t->Read([&](sqlite::Row& row) {
      catalogChunk c;
      c.Md5Path1 = asInt64(col.get(row, 0));
      c.Md5Path2 = asInt64(col.get(row, 1));
      c.Offset = asInt64(col.get(row, 2));
      c.Size = asInt64(col.get(row, 3));
      c.Hash = asBytes(col.get(row, 4));
      chunks[{c.Md5Path1, c.Md5Path2}].push_back(std::move(c));
      return base::Error();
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
  base::Error err = t->Read([&](sqlite::Row& row) {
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
    if (base::Error err = checkEntryName(e)) return err;
    if (e.Flags & flagChunkedFile) {
      auto it = chunks.find(e.pathHash());
      if (it != chunks.end()) {
        e.Chunks = it->second;
        std::stable_sort(e.Chunks.begin(), e.Chunks.end(),
                         [](const catalogChunk& a, const catalogChunk& b) {
                           return a.Offset < b.Offset;
                         });
      }
    }
    cat.entries.push_back(std::move(e));
    return base::Error();
  });
  if (err) return err;

  if (base::Result<sqlite::Table> n = db.Table("nested_catalogs")) {
    columns ncol(tableColumnNames(n->Sql()), {"path", "sha1"});
    base::Error err = n->Read([&](sqlite::Row& row) {
      nestedCatalog nc;
      nc.Path = asString(ncol.get(row, 0));
      nc.Sha1 = asString(ncol.get(row, 1));
      cat.nested.push_back(std::move(nc));
      return base::Error();
    });
    if (err) return err;
  } else if (!base::Is(n.error(), sqlite::ErrTableNotFound)) {
    return n.error();
  }
  return cat;
}

bool hasCommonFragmentNormal(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) || beginsWithDir(prefix, path);
}

bool shouldWalkNestedCatalogNormal(std::string_view mount, std::string_view prefix) {
  return mount == prefix || beginsWithDir(prefix, mount);
}

bool isWithinPrefixNormal(std::string_view candidate, std::string_view prefix) {
  return candidate == prefix || prefix == "/" || beginsWithDir(candidate, prefix);
}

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
