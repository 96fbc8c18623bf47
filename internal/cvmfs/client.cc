// The client's operations: each parses its target and reads either the
// repository behind a mirror, with the whole-file cache in front, or the host
// directory a local target names. Every call is traced as one operation.
#include <algorithm>
#include <limits>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/cvmfs/cache.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/cvmfs/repository.h"
#include "internal/cvmfs/target.h"
#include "internal/cvmfs/trace.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfile/hostfile.h"

namespace cvmfs {

namespace {

// Caps the memory set aside before any data has arrived, as the file size comes from the catalog;
// longer ranges grow the buffer while they are read.
constexpr size_t kMaxRangeReserve = 64 * 1024;

// The part of a file of size S that a range asks for.
struct byteRange {
  // The range is half open: end is the first byte not asked for. endReached is also set for an
  // empty range at or past the end of the file.
  int64_t start = 0;
  int64_t end = 0;
  bool endReached = false;
  bool empty() const { return end <= start; }
};

// A length of 0 asks for everything up to the end. For size 10 and offset 4, length 3 gives 4 to 7
// with the end not reached, length 6 or 0 gives 4 to 10 with it reached; offset 10 gives an empty
// range. Neither offset nor length may be negative, which Client::ReadFileRange checks before it
// gets here.
byteRange rangeRule(int64_t size, int64_t offset, int64_t length) {
  if (offset >= size) return {offset, offset, true};
  int64_t end = size;
  if (length != 0) {
    // Compared by subtraction because offset + length could overflow; size - offset is above 0
    // here.
    end = length > size - offset ? size : offset + length;
  }
  return {offset, end, end == size};
}

// Brings the two fields to whole seconds and 0 to 999999999 nanoseconds. Division rounds toward
// zero, so Mtime 100 with MtimeNS -1 starts as 100 and -1, and the last step borrows a second: 99
// and 999999999.
Time entryTime(const catalogEntry& e) {
  constexpr int64_t kNano = 1000000000;
  int64_t sec = e.Mtime + e.MtimeNS / kNano;
  int64_t ns = e.MtimeNS % kNano;
  if (ns < 0) {
    ns += kNano;
    --sec;
  }
  return {sec, static_cast<uint32_t>(ns)};
}

uint32_t entryMode(const catalogEntry& e) {
  return fsmeta::FileModeFromLinuxMode(static_cast<uint32_t>(e.Mode));
}

base::Result<std::vector<DirEntry>> readLocalDir(const std::string& dir) {
  base::Result<std::vector<std::string>> names = hostfile::ListDir(dir);
  if (!names) return names.error();
  std::vector<DirEntry> out;
  for (const std::string& name : *names) {
    // Lstat describes a link itself, not what it points to. One entry that cannot be read, such as
    // a file removed since the listing, fails the whole call.
    base::Result<hostfile::Info> info = hostfile::Lstat(hostfile::Join(dir, name));
    if (!info) return info.error();
    out.push_back({name, info->Mode, info->Size, info->ModTime});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

// One positioned read of the asked part of an open file.
base::Result<RangeResult> readRange(hostfile::File& f, int64_t offset, int64_t length) {
  base::Result<int64_t> size = f.Size();
  if (!size) return size.error();
  byteRange s = rangeRule(*size, offset, length);
  RangeResult r;
  r.EndReached = s.endReached;
  if (s.empty()) return r;
  r.Data.resize(static_cast<size_t>(s.end - s.start));
  base::Result<size_t> n = f.ReadAt(r.Data, s.start);
  if (!n) return n.error();
  // The file may have become shorter since its size was taken, so the buffer is cut to what was
  // read.
  r.Data.resize(*n);
  return r;
}

base::Result<RangeResult> readLocalFileRange(const std::string& path, int64_t offset,
                                             int64_t length) {
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenRead(path);
  if (!f) return f.error();
  return readRange(**f, offset, length);
}

// Copies until a read gives no bytes. After an error, Written still counts the blocks the writer
// had accepted before it.
WriteResult copyFile(hostfile::File& f, Writer& w) {
  WriteResult r;
  uint8_t buf[64 * 1024];
  for (;;) {
    base::Result<size_t> n = f.Read(buf);
    if (!n) {
      r.Err = n.error();
      return r;
    }
    if (*n == 0) return r;
    if (base::Error err = w.Write(std::span<const uint8_t>(buf, *n))) {
      r.Err = err;
      return r;
    }
    r.Written += static_cast<int64_t>(*n);
  }
}

// Reports paths relative to the walked one, which is itself given as "/", so the host path does
// not show in Path. An error from the visitor ends the walk at once.
base::Error walkLocal(const std::string& root, const Visitor& visit) {
  const std::string start = hostfile::Clean(root);
  if (base::Result<hostfile::Info> info = hostfile::Lstat(start); !info) return info.error();
  struct node {
    std::string hostPath;
    std::string rel;  // "" for the walked path itself
  };
  // Depth first without recursion: a directory, then its entries by name.
  std::vector<node> stack{{start, ""}};
  while (!stack.empty()) {
    node n = std::move(stack.back());
    stack.pop_back();
    base::Result<hostfile::Info> info = hostfile::Lstat(n.hostPath);
    if (!info) return info.error();
    WalkEntry e;
    e.Path = "/" + n.rel;
    e.Mode = info->Mode;
    e.Size = info->Size;
    e.ModTime = info->ModTime;
    if (info->IsSymlink()) {
      base::Result<std::string> target = hostfile::Readlink(n.hostPath);
      if (!target) return target.error();
      e.Symlink = std::move(*target);
    }
    if (base::Error err = visit(e)) return err;
    // The info comes from Lstat, so a link to a directory is reported but not entered, and links
    // cannot lead the walk in circles.
    if (!info->IsDir()) continue;
    base::Result<std::vector<std::string>> names = hostfile::ListDir(n.hostPath);
    if (!names) return names.error();
    std::sort(names->begin(), names->end());
    // The stack gives back the last entry first, so names are pushed backwards: for a and b, a
    // lies on top and its whole subtree is visited before b.
    for (auto it = names->rbegin(); it != names->rend(); ++it) {
      stack.push_back({hostfile::Join(n.hostPath, *it), n.rel.empty() ? *it : n.rel + "/" + *it});
    }
  }
  return base::Error();
}

// A local target's file, held open once it is known to lie in the target's
// root, links followed; path reaches exactly that file.
struct localFile {
  // Null when openLocal had nothing to check. Callers keep the localFile in scope while they use
  // path, since path goes by the file held here.
  std::unique_ptr<hostfile::Pinned> pin;
  std::string path;
};

base::Result<localFile> openLocal(const Target& t) {
  // Without a root, or at the root itself, there is nothing to lead out of, so the path is used as
  // it stands and no file is held.
  if (t.LocalRoot.empty() || t.LocalRoot == t.LocalPath) return localFile{nullptr, t.LocalPath};
  base::Result<std::unique_ptr<hostfile::Pinned>> pin = hostfile::Pin(t.LocalPath);
  if (!pin) return pin.error();
  base::Result<std::unique_ptr<hostfile::Pinned>> root = hostfile::Pin(t.LocalRoot);
  if (!root) return root.error();
  // Both sides are real paths, because the root may itself be reached through a link: with /r a
  // link to /srv/r, the file /r/f is really /srv/r/f, which lies in /srv/r but not in /r.
  if (!hostfile::PathWithin((*pin)->RealPath(), (*root)->RealPath())) {
    return base::Errorf("CVMFS path %q leads out of %q", t.LocalPath, t.LocalRoot);
  }
  // Read before the move; after it, pin holds a null pointer.
  std::string path = (*pin)->Path();
  return localFile{std::move(*pin), std::move(path)};
}

}  // namespace

// ---- repository operations ----

base::Result<std::vector<DirEntry>> repository::ReadDir(std::string_view path) {
  const std::string p = base::CleanRooted(path);
  // The root counts as found even with no entry for it. Any other path needs its directory entry,
  // so a file or an unknown path ends in ErrNotExist.
  bool found = p == "/";
  // Keyed by name, so a path the walk reports twice is listed once, with the later entry, and the
  // result comes out sorted.
  std::map<std::string, DirEntry> entries;
  base::Error err = walkPrefix(p, [&](const catalogEntry& e, const std::string& full) {
    if (full == p && e.isDir()) {
      found = true;
      return base::Error();
    }
    if (base::RootedParent(full) == p) {
      entries[e.Name] = DirEntry{e.Name, entryMode(e), e.Size, entryTime(e)};
    }
    return base::Error();
  });
  if (err) return err;
  if (!found) return base::ErrNotExist;
  std::vector<DirEntry> out;
  out.reserve(entries.size());
  for (auto& [name, entry] : entries) out.push_back(std::move(entry));
  return out;
}

base::Result<std::vector<uint8_t>> repository::ReadFile(std::string_view path) {
  base::Result<catalogEntry> e = lookupFileEntry(base::CleanRooted(path));
  if (!e) return e.error();
  return readEntryData(*e);
}

base::Result<RangeResult> repository::ReadFileRange(std::string_view path, int64_t offset,
                                                    int64_t length) {
  base::Result<catalogEntry> e = lookupFileEntry(base::CleanRooted(path));
  if (!e) return e.error();
  // The catalog's size decides the range, so an empty one is answered without reading any of the
  // file's data.
  byteRange s = rangeRule(e->Size, offset, length);
  RangeResult r;
  r.EndReached = s.endReached;
  if (s.empty()) return r;
  bufferWriter buf;
  buf.buf.reserve(static_cast<size_t>(std::min<int64_t>(s.end - s.start, kMaxRangeReserve)));
  if (base::Error err = streamEntryDataRange(s.start, s.end - s.start, buf, *e)) return err;
  r.Data = std::move(buf.buf);
  return r;
}

WriteResult repository::WriteFileTo(std::string_view path, Writer& dst) {
  base::Result<catalogEntry> e = lookupFileEntry(base::CleanRooted(path));
  if (!e) return {0, e.error()};
  countingWriter counted(dst);
  if (base::Error err = streamEntryData(counted, false, *e)) return {0, err};
  return {counted.count(), base::Error()};
}

base::Error repository::Walk(std::string_view root, const Visitor& visit) {
  const std::string p = base::CleanRooted(root);
  // Unlike in ReadDir, "/" too has to turn up as an entry.
  bool found = false;
  // Uses the wider rule for nested catalogs, since a walk needs those mounted below p as well as
  // those on the way to it.
  base::Error err = walkPrefixWithNested(
      p, shouldWalkNestedCatalogForWalkNormal,
      [&](const catalogEntry& e, const std::string& full) {
        // Catalogs on the way to p also hold entries outside it: for /a/b, those at /a and /a/c
        // are passed over.
        if (!isWithinPrefixNormal(full, p)) return base::Error();
        found = true;
        WalkEntry w;
        w.Path = full;
        w.Mode = entryMode(e);
        w.Size = e.Size;
        w.ModTime = entryTime(e);
        w.UID = static_cast<uint32_t>(e.UID);
        w.GID = static_cast<uint32_t>(e.GID);
        w.Symlink = e.Symlink;
        return visit(w);
      });
  if (err) return err;
  if (!found) return base::ErrNotExist;
  return base::Error();
}

// ---- the client ----

Client::~Client() = default;

std::unique_ptr<Client> NewClient() {
  auto c = std::make_unique<Client>();
  c->HTTPClient = httpclient::DefaultClient();
  return c;
}

std::shared_ptr<repository> Client::newRepository(const Target& target) {
  const std::string key = repositoryKey(target);
  // The lock spans the lookup and the insertion, so two threads asking for one key get the same
  // repository.
  std::lock_guard<std::mutex> lock(mu_);
  // Covers a Client that was made without NewClient and has no HTTP client set.
  if (!HTTPClient) HTTPClient = httpclient::DefaultClient();
  auto it = repos_.find(key);
  if (it != repos_.end()) return it->second;
  std::string_view mirror = target.Mirror;
  while (!mirror.empty() && mirror.back() == '/') mirror.remove_suffix(1);
  auto repo = std::make_shared<repository>(this, HTTPClient, std::string(mirror), target.Repo);
  repos_.emplace(key, repo);
  return repo;
}

base::Result<std::vector<DirEntry>> Client::ReadDir(std::string_view text) {
  traceToken tok = traceStart(*this, "ReadDir", text, "", "");
  // The work sits in a lambda so that each early return still passes through traceDone; the other
  // operations do the same.
  base::Result<std::vector<DirEntry>> out = [&]() -> base::Result<std::vector<DirEntry>> {
    base::Result<Target> t = ParseTarget(text);
    if (!t) return t.error();
    if (!t->Remote) {
      base::Result<localFile> local = openLocal(*t);
      if (!local) return local.error();
      return readLocalDir(local->path);
    }
    return newRepository(*t)->ReadDir(t->Path);
  }();
  traceDone(*this, tok, "ReadDir", text, "", "", out ? static_cast<int64_t>(out->size()) : 0, 0,
            out ? base::Error() : out.error());
  return out;
}

base::Result<std::vector<uint8_t>> Client::ReadFile(std::string_view text) {
  traceToken tok = traceStart(*this, "ReadFile", text, "", "");
  std::string cachePath;
  int64_t n = 0;
  base::Result<std::vector<uint8_t>> out = [&]() -> base::Result<std::vector<uint8_t>> {
    base::Result<Target> t = ParseTarget(text);
    if (!t) return t.error();
    if (!t->Remote) {
      base::Result<localFile> local = openLocal(*t);
      if (!local) return local.error();
      return hostfile::ReadWholeFile(local->path);
    }
    const std::string path = cvmfsFileCachePath(CacheDir, t->Repo, t->Path);
    base::Result<std::vector<uint8_t>> cached = readCachedFile(*this, *t);
    if (cached) {
      cachePath = path;
      return cached;
    }
    // Only a missing cached file leads to the mirror; any other cache error ends the call.
    if (!base::Is(cached.error(), base::ErrNotExist)) return cached.error();
    base::Result<std::vector<uint8_t>> data = newRepository(*t)->ReadFile(t->Path);
    if (!data) return data.error();
    cachePath = path;
    // Set before the cache write, so that the trace tells how much was fetched even when that
    // write fails.
    n = static_cast<int64_t>(data->size());
    if (base::Error err = writeCachedFile(*this, *data, *t)) return err;
    return data;
  }();
  if (out) n = static_cast<int64_t>(out->size());
  traceDone(*this, tok, "ReadFile", text, "", cachePath, n, 0, out ? base::Error() : out.error());
  return out;
}

base::Result<RangeResult> Client::ReadFileRange(std::string_view text, int64_t offset,
                                                int64_t length) {
  traceToken tok = traceStart(*this, "ReadFileRange", text, "", "");
  std::string cachePath;
  base::Result<RangeResult> out = [&]() -> base::Result<RangeResult> {
    if (offset < 0) return base::Errorf("offset must be >= 0");
    if (length < 0) return base::Errorf("length must be >= 0");
    base::Result<Target> t = ParseTarget(text);
    if (!t) return t.error();
    if (!t->Remote) {
      base::Result<localFile> local = openLocal(*t);
      if (!local) return local.error();
      base::Result<RangeResult> r = readLocalFileRange(local->path, offset, length);
      if (r) cachePath = t->LocalPath;
      return r;
    }
    const std::string path = cvmfsFileCachePath(CacheDir, t->Repo, t->Path);
    // An empty path is treated like a missing cached file, so both go on to the repository below.
    base::Result<std::unique_ptr<hostfile::File>> f =
        path.empty() ? base::Result<std::unique_ptr<hostfile::File>>(base::ErrNotExist)
                     : hostfile::OpenRead(path);
    if (!f) {
      if (!base::Is(f.error(), base::ErrNotExist)) return f.error();
      // A partial range is read from the repository and not stored in the whole-file cache here.
      // Only offset 0 with length 0, the whole file, goes through ReadFile, which fills the cache
      // and is traced as an operation of its own.
      if (offset != 0 || length != 0) {
        return newRepository(*t)->ReadFileRange(t->Path, offset, length);
      }
      base::Result<std::vector<uint8_t>> whole = ReadFile(text);
      if (!whole) return whole.error();
      return RangeResult{std::move(*whole), true};
    }
    cachePath = path;
    return readRange(**f, offset, length);
  }();
  traceDone(*this, tok, "ReadFileRange", text, "", cachePath,
            out ? static_cast<int64_t>(out->Data.size()) : 0, 0, out ? base::Error() : out.error());
  return out;
}

WriteResult Client::WriteFileTo(std::string_view text, Writer& w) {
  traceToken tok = traceStart(*this, "WriteFileTo", text, "", "");
  std::string cachePath;
  WriteResult out = [&]() -> WriteResult {
    base::Result<Target> t = ParseTarget(text);
    if (!t) return {0, t.error()};
    if (!t->Remote) {
      cachePath = t->LocalPath;
      base::Result<localFile> local = openLocal(*t);
      if (!local) return {0, local.error()};
      base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenRead(local->path);
      if (!f) return {0, f.error()};
      return copyFile(**f, w);
    }
    cachePath = cvmfsFileCachePath(CacheDir, t->Repo, t->Path);
    base::Result<std::unique_ptr<hostfile::File>> f =
        cachePath.empty() ? base::Result<std::unique_ptr<hostfile::File>>(base::ErrNotExist)
                          : hostfile::OpenRead(cachePath);
    if (!f) {
      if (!base::Is(f.error(), base::ErrNotExist)) return {0, f.error()};
      // The file is streamed to w and not written to the whole-file cache from here.
      return newRepository(*t)->WriteFileTo(t->Path, w);
    }
    return copyFile(**f, w);
  }();
  traceDone(*this, tok, "WriteFileTo", text, "", cachePath, out.Written, 0, out.Err);
  return out;
}

base::Error Client::Walk(std::string_view text, const Visitor& visit) {
  traceToken tok = traceStart(*this, "Walk", text, "", "");
  base::Error err = [&]() -> base::Error {
    base::Result<Target> t = ParseTarget(text);
    if (!t) return t.error();
    if (!t->Remote) {
      // The walk itself reads no link below its start.
      if (base::Result<localFile> local = openLocal(*t); !local) return local.error();
      return walkLocal(t->LocalPath, visit);
    }
    return newRepository(*t)->Walk(t->Path, visit);
  }();
  traceDone(*this, tok, "Walk", text, "", "", 0, 0, err);
  return err;
}

base::Result<std::string> Client::ManifestRootHash(std::string_view text) {
  traceToken tok = traceStart(*this, "ManifestRootHash", text, "", "");
  base::Result<std::string> out = [&]() -> base::Result<std::string> {
    base::Result<Target> t = ParseTarget(text);
    if (!t) return t.error();
    if (!t->Remote) {
      return base::Errorf("manifest root hash is only available for remote CVMFS targets");
    }
    base::Result<manifest> m = newRepository(*t)->getManifest();
    if (!m) return m.error();
    return m->RootCatalogHash;
  }();
  // The traced size is the length of the hash text, or 0 on failure.
  traceDone(*this, tok, "ManifestRootHash", text, "", "",
            out ? static_cast<int64_t>(out->size()) : 0, 0, out ? base::Error() : out.error());
  return out;
}

}  // namespace cvmfs
