/*
 * Finds entries and commands in a tree by guest path. LookupPath cleans the path and walks it one
 * name at a time through Directory::Lookup, and ResolveCommand uses it both for a word with a
 * slash and for each candidate along PATH. Both work on the Directory interface alone, so they
 * serve any kind of tree, and they keep no state between calls.
 */
#include "internal/imagefs/imagefs.h"

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace imagefs {
namespace {

constexpr std::string_view kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Empty pieces are kept: "::a" gives "", "" and "a", and an empty string gives one empty piece.
// The views point into s, which must outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// dir joined with name and cleaned; a relative dir stays relative.
std::string joinClean(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined.append("/").append(name);
  // Normalize makes the path absolute, so a relative dir loses the added slash again below: "bin"
  // with "sh" becomes "/bin/sh", then "bin/sh".
  std::string clean = fsmeta::Normalize(joined);
  if (dir.starts_with('/')) return clean;
  return clean == "/" ? std::string(".") : clean.substr(1);
}

}  // namespace

base::Result<Entry> LookupPath(const DirPtr& root, std::string_view path) {
  if (!root) return base::Error::New("root filesystem is nil");
  std::string clean = fsmeta::Normalize(base::TrimSpace(path));
  if (clean == "/") return Entry{.Dir = root};
  // The leading slash is cut off, or the first name would be empty. The names are views into
  // clean, which must stay unchanged during the walk.
  std::vector<std::string_view> elems = splitOn(std::string_view(clean).substr(1), '/');
  DirPtr cur = root;
  std::string sofar;
  for (size_t i = 0; i < elems.size(); ++i) {
    auto entry = cur->Lookup(elems[i]);
    if (!entry) return entry.error();
    sofar.append("/").append(elems[i]);
    // The last entry is returned before the directory check, so a file or link may end a path but
    // not stand inside it.
    if (i + 1 == elems.size()) return entry;
    if (!entry->Dir) return base::Errorf("%q is not a directory", sofar);
    cur = entry->Dir;
  }
  return Entry{.Dir = root};
}

base::Result<std::vector<std::string>> ResolveCommand(const DirPtr& root,
                                                      const std::vector<std::string>& command,
                                                      const std::vector<std::string>& env) {
  if (command.empty()) return base::Error::New("command is empty");
  const std::string& word = command.front();
  if (word.find('/') != std::string::npos) {
    auto entry = LookupPath(root, word);
    if (!entry) return base::Errorf("resolve command %q: %w", word, entry.error());
    if (entry->Dir) return base::Errorf("command %q is a directory", word);
    // A word with a slash comes back as written, and its execute bits are not checked.
    return command;
  }
  std::string_view searchPath = kDefaultPath;
  // The first PATH entry wins even when empty: "PATH=" leaves nothing to search and does not bring
  // back the default.
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) {
      searchPath = std::string_view(e).substr(5);
      break;
    }
  }
  for (std::string_view dir : splitOn(searchPath, ':')) {
    if (dir.empty()) continue;
    std::string candidate = joinClean(dir, word);
    // A failed lookup, whatever its cause, just moves the search on to the next folder.
    auto entry = LookupPath(root, candidate);
    if (!entry || entry->Dir) continue;
    // One execute bit of the three is enough, so 0100 passes.
    if (entry->Symlink || (entry->File && (entry->File->Stat().Mode & 0111) != 0)) {
      std::vector<std::string> out = command;
      out.front() = std::move(candidate);
      return out;
    }
  }
  return base::Errorf("resolve command %q in PATH", word);
}

}  // namespace imagefs
