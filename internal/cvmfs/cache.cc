/*
 * Maps repositories, paths and object hashes to places under a cache root and writes entries there
 * by way of temporary files. The path functions answer an empty string when the root or a name
 * cannot be used; readCachedFile turns that into base::ErrNotExist and writeCachedFile into
 * success, so a client without a cache carries on. A write goes from writeAtomicFile through
 * createAtomicFile to createCacheTemp, which puts the temporary beside the entry. Close then
 * renames it onto the entry, and Discard removes it. Creating a temporary also clears out what
 * dead writers left in that directory.
 */
#include "internal/cvmfs/cache.h"

#include <mutex>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/fsmeta/fsmeta.h"

namespace cvmfs {

namespace {

// The key becomes path components in cvmfsObjectCachePath, so separators and dots must not get
// through: "../../etc" and "ab.cd" both fail.
bool usableObjectKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string joinAll(std::string_view root, std::initializer_list<std::string_view> parts) {
  std::string out(root);
  for (std::string_view p : parts) out = hostfile::Join(out, p);
  return out;
}

}  // namespace

// The backslash is refused on every platform, since Windows takes it for a separator.
bool usableRepoName(std::string_view repo) {
  return !repo.empty() && repo != "." && repo != ".." &&
         repo.find('/') == std::string_view::npos && repo.find('\\') == std::string_view::npos;
}

std::string cvmfsFileCachePath(std::string_view cacheRoot, std::string_view repo,
                               std::string_view path) {
  std::string_view root = base::TrimSpace(cacheRoot);
  if (root.empty() || !usableRepoName(repo)) return "";
  base::Sha256 h;
  h.Update(repo);
  h.Update("\n");
  // CleanRooted gives all spellings of a path one key: "a/b" and "/a//b/" both end up as "/a/b".
  h.Update(base::CleanRooted(path));
  std::string hex = base::HexDigest(h.Finish());
  // The 64 hex digits are split 2, 2 and 60, which spreads a repository's files over up to 65536
  // directories.
  return joinAll(root, {"files", repo, std::string_view(hex).substr(0, 2),
                        std::string_view(hex).substr(2, 2), std::string_view(hex).substr(4)});
}

std::string cvmfsObjectCachePath(std::string_view cacheRoot, std::string_view hash,
                                 std::string_view suffix) {
  std::string_view root = base::TrimSpace(cacheRoot);
  if (root.empty()) return "";
  std::string key(hash);
  // Done before the suffix is added, whose case must survive: "ABCDEF01" with "C" becomes
  // "abcdef01C".
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  key += suffix;
  // Checked with the suffix in place, so a bad character there is refused as well.
  if (!usableObjectKey(key)) return "";
  std::string_view k = key;
  // Short keys cannot fill all levels: "abP" lies directly in objects and "abcd" ends at ab/cd.
  // Without this case a key of one character would make substr(2, 2) throw.
  if (k.size() < 4) return joinAll(root, {"objects", k});
  if (k.size() == 4) return joinAll(root, {"objects", k.substr(0, 2), k.substr(2, 2)});
  return joinAll(root, {"objects", k.substr(0, 2), k.substr(2, 2), k.substr(4)});
}

std::string cvmfsManifestCachePath(std::string_view cacheDir, std::string_view repo) {
  if (base::TrimSpace(cacheDir).empty() || !usableRepoName(repo)) return "";
  return joinAll(cacheDir, {"state", repo, "manifest"});
}

// An atomicFile dropped without Close leaves no entry; after Close this does nothing.
atomicFile::~atomicFile() { Discard(); }

base::Error atomicFile::Write(std::span<const uint8_t> data) { return file_->Write(data); }

base::Error atomicFile::Close() {
  if (closed_) return base::Error();
  // Set before the steps that can fail, so that the destructor does not touch the file again after
  // a failed commit.
  closed_ = true;
  const std::string temp = file_->Name();
  // Closed before the rename, so that a write error reported only now keeps the entry from being
  // replaced.
  if (base::Error err = file_->Close()) {
    (void)hostfile::Remove(temp);
    return base::Errorf("close cvmfs cache temp file: %w", err);
  }
  if (base::Error err = hostfile::Rename(temp, targetPath_)) {
    (void)hostfile::Remove(temp);
    // An entry already in place stays and counts as success; this writer's temporary is gone by
    // now.
    if (base::Is(err, base::ErrExist)) return base::Error();
    return base::Errorf("commit cvmfs cache: %w", err);
  }
  return base::Error();
}

void atomicFile::Discard() {
  if (closed_) return;
  closed_ = true;
  (void)file_->Close();
  (void)hostfile::Remove(file_->Name());
}

namespace {

constexpr std::string_view kTempPrefix = "cvmfs-cache-";
// Every name a client gives the temporaries it writes into a cache.
constexpr std::string_view kTempPrefixes[] = {kTempPrefix, kObjectTempPrefix, kCatalogTempPrefix};

// Removes the temporary files that writers killed mid-entry left in dir; each
// name carries its writer's process id ("PREFIX" "PID-...").
void removeDeadWritersTemps(const std::string& dir) {
  // The sweep is mere housekeeping: a directory that cannot be listed does not fail the write that
  // led here.
  base::Result<std::vector<std::string>> names = hostfile::ListDir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    for (std::string_view prefix : kTempPrefixes) {
      if (name.rfind(prefix, 0) != 0) continue;
      if (!base::TempOwnerGone(std::string_view(name).substr(prefix.size()))) continue;
      // Another sweeper may have taken it first.
      (void)hostfile::Remove(hostfile::Join(dir, name));
    }
  }
}

// Each directory is swept once per process: a dead writer's leftovers need
// not be looked for at every entry written there.
bool firstVisit(const std::string& dir) {
  static std::mutex mu;
  static std::unordered_set<std::string> seen;
  std::lock_guard<std::mutex> lock(mu);
  // Bounds the memory of a long-lived process. Forgetting the set costs no more than sweeping some
  // directories again.
  if (seen.size() >= 65536) seen.clear();
  return seen.insert(dir).second;
}

}  // namespace

base::Result<std::unique_ptr<hostfile::File>> createCacheTemp(const std::string& entryPath,
                                                              std::string_view prefix,
                                                              std::string_view dirContext) {
  // The directory is made only when the file cannot be made without, which
  // saves the look-ups per entry where it exists.
  const std::string dir = hostfile::Dir(entryPath);
  const std::string name = std::string(prefix) + base::TempOwnerTag();
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::CreateTemp(dir, name);
  if (f) {
    // Only a directory that was already there can hold leftovers, so one made below is not swept
    // now.
    if (firstVisit(dir)) removeDeadWritersTemps(dir);
  } else {
    // Whatever the failure, making the directory tells what is wrong as a
    // writer that made it first would have told.
    if (base::Error err = hostfile::MkdirAll(dir)) {
      return base::Errorf("%s: %w", dirContext, err);
    }
    f = hostfile::CreateTemp(dir, name);
  }
  if (!f) return base::Errorf("create cvmfs cache temp file: %w", f.error());
  return f;
}

base::Result<std::unique_ptr<atomicFile>> createAtomicFile(const std::string& entryPath) {
  return createAtomicFile(entryPath, "create cvmfs cache dir");
}

base::Result<std::unique_ptr<atomicFile>> createAtomicFile(const std::string& entryPath,
                                                           std::string_view dirContext) {
  base::Result<std::unique_ptr<hostfile::File>> f = createCacheTemp(entryPath, kTempPrefix, dirContext);
  if (!f) return f.error();
  // The constructor is private and this overload its friend, which std::make_unique is not.
  return std::unique_ptr<atomicFile>(new atomicFile(std::move(*f), entryPath));
}

base::Error writeAtomicFile(const std::string& entryPath, const contentWriter& content) {
  base::Result<std::unique_ptr<atomicFile>> f =
      createAtomicFile(entryPath, "create cvmfs file cache dir");
  if (!f) return f.error();
  // The content writer sees the temporary only as a Writer, so it can neither commit nor discard
  // it.
  if (base::Error err = content(**f)) {
    (*f)->Discard();
    return base::Errorf("write cvmfs file cache temp file: %w", err);
  }
  return (*f)->Close();
}

base::Result<std::vector<uint8_t>> readCachedFile(const Client& c, const Target& t) {
  std::string path = cvmfsFileCachePath(c.CacheDir, t.Repo, t.Path);
  if (path.empty()) return base::ErrNotExist;
  return hostfile::ReadWholeFile(path);
}

base::Error writeCachedFile(const Client& c, std::span<const uint8_t> data, const Target& t) {
  std::string path = cvmfsFileCachePath(c.CacheDir, t.Repo, t.Path);
  if (path.empty()) return base::Error();
  return writeAtomicFile(path, [&](Writer& w) { return w.Write(data); });
}

base::Error countingWriter::Write(std::span<const uint8_t> data) {
  base::Error err = w_.Write(data);
  // A failed write counts nothing, whatever the destination took before it failed.
  if (!err) n_ += static_cast<int64_t>(data.size());
  return err;
}

base::Error limitedWriter::Write(std::span<const uint8_t> data) {
  // A spent or negative limit still reports success, so the producer runs on to its end.
  if (n_ < 1) return base::Error();
  // With 2 left, a write of four bytes passes on the first two. The casts lose nothing, as n_ is
  // at least 1 here.
  if (static_cast<uint64_t>(n_) < data.size()) data = data.first(static_cast<size_t>(n_));
  base::Error err = w_.Write(data);
  if (!err) n_ -= static_cast<int64_t>(data.size());
  return err;
}

}  // namespace cvmfs
