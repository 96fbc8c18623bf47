#include "internal/cvmfs/repository.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "internal/archive/errors.h"
#include "internal/archive/reader.h"
#include "internal/base/format.h"
#include "internal/base/le.h"
#include "internal/base/path.h"
#include "internal/base/sha256.h"
#include "internal/cvmfs/cache.h"
#include "internal/cvmfs/inflate.h"
#include "internal/cvmfs/trace.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfile/hostfile.h"
#include "internal/settings/settings.h"

namespace cvmfs {

namespace {

// Far above any real manifest, which is a few hundred bytes.
constexpr size_t kMaxManifestBytes = 1 << 20;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads a whole response body, refusing more than limit bytes. On a failure
// *n holds the bytes read so far.
base::Result<std::vector<uint8_t>> readBody(httpclient::BodyReader& body, size_t limit,
                                            const std::string& url, int64_t* n) {
  std::vector<uint8_t> out;
  uint8_t buf[64 * 1024];
  for (;;) {
    base::Result<size_t> got = body.Read(buf);
    if (!got) return got.error();
    if (*got == 0) return out;
    if (out.size() + *got > limit) {
      return base::Errorf("%s: response body larger than %d bytes", url, limit);
    }
    out.insert(out.end(), buf, buf + *got);
    *n = static_cast<int64_t>(out.size());
  }
}

// Reads a host file front to back by position.
class atReader final : public archive::Reader {
 public:
  explicit atReader(hostfile::File& f) : f_(f) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::Result<size_t> n = f_.ReadAt(buf, off_);
    if (n) off_ += static_cast<int64_t>(*n);
    return n;
  }

 private:
  hostfile::File& f_;
  int64_t off_ = 0;
};

base::Result<base::Sha1::Digest> hashFile(hostfile::File& f, int64_t* n) {
  base::Sha1 h;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    base::Result<size_t> got = f.ReadAt(buf, *n);
    if (!got) return got.error();
    if (*got == 0) return h.Finish();
    h.Update(std::span<const uint8_t>(buf.data(), *got));
    *n += static_cast<int64_t>(*got);
  }
}

// The pages of a database in a file of its own: memory stays the same
// however large the database is.
class fileSource final : public sqlite::ReaderAt {
 public:
  explicit fileSource(std::unique_ptr<objectFile> f) : f_(std::move(f)) {}
  base::Error ReadAt(std::span<uint8_t> dst, int64_t off) const override {
    if (off < 0) return base::ErrEOF;
    std::lock_guard<std::mutex> lock(mu_);
    base::Result<size_t> n = f_->file().ReadAt(dst, off);
    if (!n) return n.error();
    if (*n < dst.size()) return base::ErrEOF;
    return base::Error();
  }

 private:
  mutable std::mutex mu_;
  std::unique_ptr<objectFile> f_;
};

// A place among the kCatalogLoadsAtOnce catalog loads of the process.
class loadSlot {
 public:
  static base::Result<loadSlot> take(const base::Context& ctx) {
    state& s = shared();
    std::unique_lock<std::mutex> lock(s.mu);
    while (s.busy >= kCatalogLoadsAtOnce) {
      if (base::Error err = ctx.Err()) return err;
      s.cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    ++s.busy;
    return loadSlot();
  }
  loadSlot(loadSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  loadSlot& operator=(loadSlot&&) = delete;
  ~loadSlot() {
    if (!held_) return;
    state& s = shared();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      --s.busy;
    }
    s.cv.notify_one();
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    int busy = 0;
  };
  static state& shared() {
    static state s;
    return s;
  }
  loadSlot() = default;
  bool held_ = true;
};

}  // namespace

base::Error checkObjectName(std::string_view name) {
  std::string_view hex = name.substr(0, name.find('-'));
  bool ok = hex.size() == 40;
  for (char c : hex) ok = ok && isHexDigit(c);
  if (ok && hex.size() < name.size()) {
    std::string_view alg = name.substr(hex.size() + 1);
    if (alg == "rmd160" || alg == "shake128") {
      return base::Errorf("object %s: hash algorithm %q cannot be verified here", name, alg);
    }
    ok = false;
  }
  if (!ok) return base::Errorf("invalid object hash %q", name);
  return base::Error();
}

base::Error verifyObject(std::string_view name, const base::Sha1::Digest& digest) {
  if (base::Error err = checkObjectName(name)) return err;
  std::string got = base::HexDigest(digest);
  for (size_t i = 0; i < got.size(); ++i) {
    char want = name[i];
    if (want >= 'A' && want <= 'F') want = static_cast<char>(want - 'A' + 'a');
    if (want != got[i]) {
      return base::Errorf("object %s does not match its content (sha1 %s)", name, got);
    }
  }
  return base::Error();
}

base::Error verifyObjectBytes(std::string_view name, std::span<const uint8_t> data) {
  base::Sha1 h;
  h.Update(data);
  return verifyObject(name, h.Finish());
}

std::string stringifyHash(const std::vector<uint8_t>& hash) { return base::HexDigest(hash); }

repository::repository(Client* client, std::shared_ptr<httpclient::Client> http,
                       std::string mirror, std::string repo)
    : client_(client), http_(std::move(http)), mirror_(std::move(mirror)), repo_(std::move(repo)) {}

std::string repository::objectURL(std::string_view name, std::string_view suffix) const {
  return base::Sprintf("%s/%s/data/%s/%s%s", mirror_, repo_, name.substr(0, 2), name.substr(2),
                       suffix);
}

base::Result<manifest> repository::getManifest() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (manifest_) return *manifest_;
  }
  base::Result<std::vector<uint8_t>> data = fetchManifest();
  if (!data) return data.error();
  base::Result<std::string> hash = parseManifest(*data);
  if (!hash) return hash.error();
  std::lock_guard<std::mutex> lock(mu_);
  if (!manifest_) manifest_ = manifest{std::move(*hash)};
  return *manifest_;
}

base::Result<std::vector<uint8_t>> repository::fetchManifest() {
  const std::string url = mirror_ + "/" + repo_ + "/.cvmfspublished";
  traceToken tok = traceStart(*client_, "HTTPManifest", "", url, "");
  base::Result<httpclient::Response> resp = http_->Get(client_->Ctx, url);
  if (!resp || resp->StatusCode != 200) {
    int64_t status = resp ? resp->StatusCode : 0;
    base::Error err = resp ? base::Errorf("fetch manifest: unexpected status %s", resp->Status)
                           : resp.error();
    traceDone(*client_, tok, "HTTPManifest", "", url, "", 0, status, err);
    if (base::Result<std::vector<uint8_t>> cached = readCachedManifest()) return cached;
    return err;
  }
  int64_t n = 0;
  base::Result<std::vector<uint8_t>> body = readBody(*resp->Body, kMaxManifestBytes, url, &n);
  resp->Body->Close();
  if (!body) {
    traceDone(*client_, tok, "HTTPManifest", "", url, "", n, resp->StatusCode, body.error());
    return body.error();
  }
  n = static_cast<int64_t>(body->size());
  if (base::Error err = writeCachedManifest(*body)) {
    traceDone(*client_, tok, "HTTPManifest", "", url, "", n, resp->StatusCode, err);
    return err;
  }
  traceDone(*client_, tok, "HTTPManifest", "", url, "", n, resp->StatusCode, base::Error());
  return body;
}

base::Result<std::vector<uint8_t>> repository::readCachedManifest() {
  std::string path = cvmfsManifestCachePath(client_->CacheDir, repo_);
  if (path.empty()) return base::ErrNotExist;
  return hostfile::ReadWholeFile(path);
}

base::Error repository::writeCachedManifest(const std::vector<uint8_t>& data) {
  std::string path = cvmfsManifestCachePath(client_->CacheDir, repo_);
  if (path.empty()) return base::Error();
  if (base::Error err = hostfile::MkdirAll(hostfile::Dir(path))) {
    return base::Errorf("create cvmfs manifest cache dir: %w", err);
  }
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenWrite(path, false);
  if (!f) return f.error();
  base::Error err = (*f)->Write(data);
  base::Error closeErr = (*f)->Close();
  return err ? err : closeErr;
}

base::Result<std::shared_ptr<const catalog>> repository::rootCatalog() {
  base::Result<manifest> m = getManifest();
  if (!m) return m.error();
  return openCatalog(m->RootCatalogHash);
}

base::Result<std::shared_ptr<const catalog>> repository::openCatalog(const std::string& hash) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::shared_ptr<const catalog> c = catalogs_.find(hash)) return c;
  }
  base::Result<std::unique_ptr<objectFile>> compressed = fetchCompressedObject(hash, "C");
  if (!compressed) return compressed.error();
  // Only the local work waits for a slot: a stalled mirror holds none.
  base::Result<loadSlot> slot = loadSlot::take(client_->Ctx);
  if (!slot) return slot.error();
  uint64_t size = 0;
  base::Result<std::shared_ptr<const sqlite::ReaderAt>> data = fetchCatalogDB(hash, **compressed, &size);
  compressed->reset();
  if (!data) return data.error();
  base::Result<sqlite::SQLiteDatabase> db = sqlite::OpenDatabase(std::move(*data));
  if (!db) return db.error();
  // The rows go to stores of the catalog's own, and the database file is
  // let go. Rows take about what they take in the database: many times that
  // is a database of empty rows, which would cost the disk its size many
  // times over.
  base::Result<std::shared_ptr<const catalog>> cat = loadCatalog(
      *db, storeSpace{processCatalogMemory(), settings::TempDir()}, 4 * size + (uint64_t{1} << 20));
  if (!cat) return cat.error();
  std::shared_ptr<const catalog> gone;
  std::lock_guard<std::mutex> lock(mu_);
  return catalogs_.put(hash, std::move(*cat), gone);
}

base::Result<std::shared_ptr<const sqlite::ReaderAt>> repository::fetchCatalogDB(
    const std::string& hash, const objectFile& compressed, uint64_t* size) {
  atReader src(compressed.file());
  base::Result<std::unique_ptr<archive::Reader>> z = newObjectInflater(src);
  if (!z) return z.error();
  // A database file tells its own size in its header: inflation stops there,
  // so a stream that inflates without end is refused early.
  std::array<uint8_t, 100> head;
  if (base::Error err = archive::ReadFull(**z, head)) {
    if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) {
      return base::Errorf("catalog %s is not a SQLite database", hash);
    }
    return err;
  }
  if (std::memcmp(head.data(), "SQLite format 3\0", 16) != 0) {
    return base::Errorf("catalog %s is not a SQLite database", hash);
  }
  auto be32 = [&](size_t at) {
    return uint64_t{head[at]} << 24 | uint64_t{head[at + 1]} << 16 | uint64_t{head[at + 2]} << 8 |
           uint64_t{head[at + 3]};
  };
  uint64_t pageSize = uint64_t{head[16]} << 8 | head[17];
  if (pageSize == 1) pageSize = 65536;
  uint64_t limit = kMaxCatalogBytes;
  // The page count is valid only where its change counter matches.
  if (be32(28) != 0 && be32(24) == be32(92)) {
    const uint64_t claimed = pageSize * be32(28);
    if (claimed > kMaxCatalogBytes) {
      return base::Errorf("catalog %s: %w: database of %d bytes", hash, archive::ErrTooLarge,
                          claimed);
    }
    limit = claimed;
  }
  const std::string cachePath = cvmfsObjectCachePath(client_->CacheDir, hash, "C");
  base::Result<std::unique_ptr<objectFile>> out = scratchFileBeside(cachePath, kCatalogTempPrefix);
  if (!out) return out.error();
  hostfile::File& f = (*out)->file();
  if (base::Error err = f.Write(head)) return base::Errorf("write cvmfs catalog file: %w", err);
  *size = head.size();
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    if (base::Error err = client_->Ctx.Err()) return err;
    base::Result<size_t> n = (*z)->Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (*size + *n > limit) {
      return base::Errorf("catalog %s: %w of %d bytes", hash, archive::ErrTooLarge, limit);
    }
    if (base::Error err = f.Write(std::span<const uint8_t>(buf.data(), *n))) {
      return base::Errorf("write cvmfs catalog file: %w", err);
    }
    *size += *n;
  }
  return std::shared_ptr<const sqlite::ReaderAt>(std::make_shared<const fileSource>(std::move(*out)));
}

base::Result<std::unique_ptr<objectFile>> repository::scratchFileBeside(const std::string& cachePath,
                                                                        std::string_view prefix) {
  // A cache that can be read but not written still serves its entries.
  if (!cachePath.empty()) {
    if (base::Result<std::unique_ptr<hostfile::File>> f =
            createCacheTemp(cachePath, prefix, "create cvmfs cache dir")) {
      return scratchFrom(std::move(*f));
    }
  }
  return newScratchFile(settings::TempDir(), prefix);
}

base::Result<std::vector<uint8_t>> repository::readCachedObject(std::string_view name,
                                                                std::string_view suffix) {
  std::string path = cvmfsObjectCachePath(client_->CacheDir, name, suffix);
  if (path.empty()) return base::ErrNotExist;
  return hostfile::ReadWholeFile(path);
}

base::Result<std::unique_ptr<objectFile>> repository::fetchCompressedObject(
    const std::string& hash, std::string_view suffix) {
  if (base::Error err = checkObjectName(hash)) return err;
  const std::string cachePath = cvmfsObjectCachePath(client_->CacheDir, hash, suffix);
  if (!cachePath.empty()) {
    traceToken tok = traceStart(*client_, "CacheObject", "", "", cachePath);
    base::Result<std::unique_ptr<hostfile::File>> cached = hostfile::OpenRead(cachePath);
    if (cached) {
      int64_t n = 0;
      base::Result<base::Sha1::Digest> digest = hashFile(**cached, &n);
      base::Error bad = digest ? verifyObject(hash, *digest) : digest.error();
      traceDone(*client_, tok, "CacheObject", "", "", cachePath, n, 0, bad);
      if (!digest) return digest.error();
      // A damaged entry is fetched again, and the fetch replaces it.
      if (!bad) return std::make_unique<objectFile>(std::move(*cached), "");
      (void)(*cached)->Close();  // read-only: nothing to lose
    } else {
      traceDone(*client_, tok, "CacheObject", "", "", cachePath, 0, 0, cached.error());
      if (!base::Is(cached.error(), base::ErrNotExist)) return cached.error();
    }
  }
  const std::string url = objectURL(hash, suffix);
  traceToken tok = traceStart(*client_, "HTTPObject", "", url, "");
  base::Result<httpclient::Response> resp = http_->Get(client_->Ctx, url);
  if (!resp) {
    traceDone(*client_, tok, "HTTPObject", "", url, "", 0, 0, resp.error());
    return resp.error();
  }
  const int64_t status = resp->StatusCode;
  if (status != 200) {
    base::Error err = base::Errorf("fetch object: unexpected status %s", resp->Status);
    traceDone(*client_, tok, "HTTPObject", "", url, "", 0, status, err);
    return err;
  }
  int64_t n = 0;
  base::Result<std::unique_ptr<objectFile>> got = receiveObject(*resp->Body, hash, url, cachePath, &n);
  resp->Body->Close();
  base::Error err = got ? base::Error() : got.error();
  traceDone(*client_, tok, "HTTPObject", "", url, got ? cachePath : "", n, status, err);
  return got;
}

base::Result<std::unique_ptr<objectFile>> repository::receiveObject(
    httpclient::BodyReader& body, const std::string& hash, const std::string& url,
    const std::string& cachePath, int64_t* n) {
  // The body goes to disk as it comes, hashed on the way.
  auto pump = [&](hostfile::File& f) -> base::Error {
    base::Sha1 h;
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      base::Result<size_t> got = body.Read(buf);
      if (!got) return got.error();
      if (*got == 0) break;
      if (static_cast<uint64_t>(*n) + *got > kMaxCatalogBytes) {
        return base::Errorf("%s: response body larger than %d bytes", url, kMaxCatalogBytes);
      }
      std::span<const uint8_t> part(buf.data(), *got);
      h.Update(part);
      if (base::Error err = f.Write(part)) return base::Errorf("write cvmfs cache temp file: %w", err);
      *n += static_cast<int64_t>(*got);
    }
    return verifyObject(hash, h.Finish());
  };
  if (cachePath.empty()) {
    base::Result<std::unique_ptr<objectFile>> temp = scratchFileBeside("", kObjectTempPrefix);
    if (!temp) return temp.error();
    if (base::Error err = pump((*temp)->file())) return err;
    return temp;
  }
  base::Result<std::unique_ptr<hostfile::File>> f =
      createCacheTemp(cachePath, kObjectTempPrefix, "create cvmfs cache dir");
  if (!f) return f.error();
  const std::string temp = (*f)->Name();
  base::Error err = pump(**f);
  if (err) {
    (void)(*f)->Close();
  } else if (base::Error cerr = (*f)->Close()) {
    err = base::Errorf("close cvmfs cache temp file: %w", cerr);
  } else if (base::Error rerr = hostfile::Rename(temp, cachePath)) {
    if (!base::Is(rerr, base::ErrExist)) err = base::Errorf("commit cvmfs cache object: %w", rerr);
  } else {
    base::Result<std::unique_ptr<hostfile::File>> entry = hostfile::OpenRead(cachePath);
    if (!entry) return entry.error();
    return std::make_unique<objectFile>(std::move(*entry), "");
  }
  (void)hostfile::Remove(temp);
  if (err) return err;
  // Another writer committed the same object first.
  base::Result<std::unique_ptr<hostfile::File>> entry = hostfile::OpenRead(cachePath);
  if (!entry) return entry.error();
  return std::make_unique<objectFile>(std::move(*entry), "");
}

namespace {

base::Result<uint64_t> appendString(byteStore& s, std::string_view text) {
  const uint64_t off = s.size();
  uint8_t len[4];
  base::PutLE(len, static_cast<uint32_t>(text.size()));
  if (base::Error err = s.append(len)) return err;
  if (base::Error err = s.append(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(text.data()), text.size()))) {
    return err;
  }
  return off;
}

// A rebuilt path is kept as its parent's and its own name, so that paths
// take about what their rows take however deep they lie: a record whose
// length has this bit set holds the offset of the parent's record, then the
// name. Only a path whose parent is in a catalog above is kept whole.
constexpr uint32_t kLinkRecord = uint32_t{1} << 31;

base::Result<uint64_t> appendLink(byteStore& s, uint64_t parent, std::string_view name) {
  const uint64_t off = s.size();
  uint8_t head[12];
  base::PutLE(head, static_cast<uint32_t>(name.size()) | kLinkRecord);
  base::PutLE(head + 4, parent);
  if (base::Error err = s.append(head)) return err;
  if (base::Error err = s.append(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(name.data()), name.size()))) {
    return err;
  }
  return off;
}

// base joined with one more name, as CleanSlash(base + "/" + name) gives it
// for a base that is clean already.
void joinName(std::string& base, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    base = base::CleanSlash(base + "/" + std::string(name));
    return;
  }
  if (base.size() != 1) base += '/';
  base += name;
}

// A path is read through at most about this many parents' records: a
// parent further from a whole path gets one of its own.
constexpr size_t kMaxLinks = 16;

// The path whose record starts at off; *links, when given, the parents'
// records read on the way.
base::Error readPath(const byteStore& s, uint64_t off, std::string& out, size_t* links = nullptr) {
  std::string names;
  std::vector<std::pair<size_t, size_t>> at;
  for (;;) {
    uint8_t len[4];
    if (base::Error err = s.readAt(len, off)) return err;
    const uint32_t n = base::GetLE<uint32_t>(len);
    if (!(n & kLinkRecord)) {
      out.resize(n);
      if (base::Error err = s.readAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n), off + 4)) {
        return err;
      }
      break;
    }
    const size_t nameLen = n & ~kLinkRecord;
    uint8_t parent[8];
    if (base::Error err = s.readAt(parent, off + 4)) return err;
    at.emplace_back(names.size(), nameLen);
    names.resize(names.size() + nameLen);
    if (base::Error err = s.readAt(
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(names.data() + at.back().first), nameLen), off + 12)) {
      return err;
    }
    const uint64_t up = base::GetLE<uint64_t>(parent);
    // A parent is always written before its children.
    if (up >= off) return base::Errorf("catalog path record at %d names a later parent", off);
    off = up;
  }
  for (auto it = at.rbegin(); it != at.rend(); ++it) {
    joinName(out, std::string_view(names).substr(it->first, it->second));
  }
  if (links) *links = at.size();
  return base::Error();
}

// Where a path goes in a catalog's index of paths.
pathKey pathDigest(base::Sha1& h, std::string_view path) {
  h.Update(path);
  base::Sha1::Digest d = h.Finish();
  return pathKey{static_cast<int64_t>(base::GetLE<uint64_t>(d.data())),
                 static_cast<int64_t>(base::GetLE<uint64_t>(d.data() + 8))};
}

// A catalog above the one whose paths are rebuilt, with its paths.
struct walkedCatalog {
  std::shared_ptr<const catalog> cat;
  std::shared_ptr<const catalogPaths> paths;
};

// The path of the entry of key k in the nearest catalog above that has one;
// the root's parent is "/".
base::Result<bool> pathAbove(const std::vector<walkedCatalog>& above, const pathKey& k,
                             std::string& out) {
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    base::Result<std::optional<uint64_t>> i = it->cat->findKey(k);
    if (!i) return i.error();
    if (!*i || **i >= it->paths->failAt) continue;
    if (base::Error err = it->paths->path(**i, out)) return err;
    return true;
  }
  if (k != pathKey{0, 0}) return false;
  out = "/";
  return true;
}

// Paths are rebuilt bottom-up along parent links without recursion; a chain
// that meets itself is a cycle. A parent's path is the one rebuilt in this
// catalog, else the one in the catalogs above it. The path of
// a key is kept with the entry its table names, so an entry whose key comes
// twice takes the path rebuilt for the other. A failure of the stores
// themselves is the result; a fault of the catalog is kept in the paths, as
// far as they go.
base::Result<std::shared_ptr<catalogPaths>> rebuildPaths(const catalog& cat,
                                                         const std::vector<walkedCatalog>& above,
                                                         const std::string& repo,
                                                         const storeSpace& space) {
  auto out = std::make_shared<catalogPaths>(space.share(kPathsMemory), space.share(kPathTablesMemory));
  const uint64_t count = cat.entryCount();
  const uint64_t limit = std::min(kMaxCatalogPathBytes, kPathBytesPerRowByte * cat.rowBytes() + kPathBytesOver);
  const std::shared_ptr<memoryBudget> process = processPathBytes();
  auto take = [&](uint64_t n) {
    if (!process->take(n)) return false;
    out->taken += n;
    return true;
  };
  auto fail = [&](uint64_t i, base::Error err) {
    out->failAt = i;
    out->err = std::move(err);
    return out;
  };
  auto processFull = [&](uint64_t i) {
    out->allowanceSpent = true;
    return fail(i, base::Errorf("paths of the catalogs in use in the process take more than %d bytes",
                                kProcessPathBytes));
  };
  if (!take(count * 8)) return processFull(0);
  if (base::Error err = out->at.grow(count * 8)) return err;
  // Where entry i's path starts in out->strings, plus one (0: not yet).
  auto atOf = [&](uint64_t i) { return out->at.read64(i * 8); };
  auto setAt = [&](uint64_t i, uint64_t off) { return out->at.write64(i * 8, off + 1); };
  // A chain one longer than this gives a path too long for any guest.
  constexpr size_t kMaxChain = (kMaxPathBytes + 1) / 2;
  std::vector<entryHead> chain;
  std::vector<uint64_t> chainAt;
  std::unordered_set<uint64_t> onChain;
  entryHead cur;
  std::string base;
  // The record of base's path, when this catalog holds one, and the
  // parents' records read through to it.
  uint64_t parentAt = 0;
  bool parentHere = false;
  size_t parentLinks = 0;
  for (uint64_t i = 0; i < count; ++i) {
    base::Result<uint64_t> done = atOf(i);
    if (!done) return done.error();
    if (*done) continue;  // rebuilt as another entry's parent
    if (base::Error err = cat.head(i, cur)) return err;
    uint64_t keeper = i;
    if (cat.keysRepeat()) {
      base::Result<std::optional<uint64_t>> k = cat.findKey(cur.key);
      if (!k) return k.error();
      if (!*k) return base::Errorf("catalog key %s is missing from its table", keyText(cur.key));
      keeper = **k;
      if (keeper != i) {
        base::Result<uint64_t> kept = atOf(keeper);
        if (!kept) return kept.error();
        if (*kept) {
          if (base::Error err = setAt(i, *kept - 1)) return err;
          continue;
        }
      }
    }
    chain.assign(1, cur);
    chainAt.assign(1, keeper);
    onChain.clear();
    onChain.insert(i);
    for (;;) {
      if (chain.size() >= kMaxChain) {
        return fail(i, base::Errorf("path of %q in repo %q is longer than a Linux guest takes (%d)",
                                    chain.front().name, repo, kMaxPathBytes));
      }
      base::Result<std::optional<uint64_t>> p = cat.findKey(cur.parent);
      if (!p) return p.error();
      if (*p) {
        base::Result<uint64_t> pv = atOf(**p);
        if (!pv) return pv.error();
        if (*pv) {
          if (base::Error err = readPath(out->strings, *pv - 1, base, &parentLinks)) return err;
          parentAt = *pv - 1;
          parentHere = true;
          if (parentLinks >= kMaxLinks) {
            // The parent's children read its whole path from here on.
            if (!take(4 + base.size())) return processFull(i);
            base::Result<uint64_t> whole = appendString(out->strings, base);
            if (!whole) return whole.error();
            if (base::Error err = setAt(**p, *whole)) return err;
            parentAt = *whole;
            parentLinks = 0;
          }
          break;
        }
      }
      base::Result<bool> s = pathAbove(above, cur.parent, base);
      if (!s) return s.error();
      if (*s) {
        parentHere = false;
        parentLinks = 0;
        break;
      }
      if (!*p) return fail(i, base::Errorf("parent not found for %q in repo %q", cur.name, repo));
      if (!onChain.insert(**p).second) {
        return fail(i, base::Errorf("parent links of %q form a cycle in repo %q", cur.name, repo));
      }
      if (base::Error err = cat.head(**p, cur)) return err;
      chain.push_back(cur);
      chainAt.push_back(**p);
    }
    uint64_t off = 0;
    for (size_t n = chain.size(); n-- > 0;) {
      joinName(base, chain[n].name);
      if (base.size() > kMaxPathBytes) {
        return fail(i, base::Errorf("path of %q in repo %q is longer than a Linux guest takes (%d)",
                                    chain.front().name, repo, kMaxPathBytes));
      }
      // The entries above the first are parents: one too far from a whole
      // path is kept whole.
      const bool link = parentHere && (n == 0 || parentLinks + 1 < kMaxLinks);
      if (!take(link ? 12 + chain[n].name.size() : 4 + base.size())) return processFull(i);
      base::Result<uint64_t> at =
          link ? appendLink(out->strings, parentAt, chain[n].name) : appendString(out->strings, base);
      if (!at) return at.error();
      off = *at;
      parentAt = off;
      parentHere = true;
      parentLinks = link ? parentLinks + 1 : 0;
      if (base::Error err = setAt(chainAt[n], off)) return err;
    }
    if (keeper != i) {
      if (base::Error err = setAt(i, off)) return err;
    }
    if (out->strings.size() > limit) {
      return fail(i, base::Errorf("paths of a catalog in repo %q take more than %d bytes", repo, limit));
    }
  }
  out->failAt = count;
  for (base::Error err : {out->strings.finish(), out->at.finish()}) {
    if (err) return err;
  }
  return out;
}

}  // namespace

std::shared_ptr<memoryBudget> processPathBytes() {
  static const std::shared_ptr<memoryBudget> b = std::make_shared<memoryBudget>(kProcessPathBytes, nullptr);
  return b;
}

catalogPaths::~catalogPaths() {
  if (taken) processPathBytes()->give(taken);
}

base::Error catalogPaths::path(uint64_t i, std::string& out) const {
  base::Result<uint64_t> v = at.read64(i * 8);
  if (!v) return v.error();
  if (*v == 0) return base::Errorf("no path rebuilt for catalog entry %d", i);
  return readPath(strings, *v - 1, out);
}

base::Error catalogPaths::makeIndex() const {
  base::Sha1 digest;
  std::string p;
  base::Error err = index_.putAll(failAt, true, [&](uint64_t i, int64_t& hi, int64_t& lo) -> base::Error {
    if (base::Error err = path(i, p)) return err;
    const pathKey k = pathDigest(digest, p);
    hi = k.hi;
    lo = k.lo;
    return base::Error();
  });
  return err ? err : index_.finish();
}

base::Result<std::optional<uint64_t>> catalogPaths::first(std::string_view path) const {
  std::call_once(indexed_, [this] { indexErr_ = makeIndex(); });
  if (indexErr_) return indexErr_;
  base::Sha1 h;
  const pathKey k = pathDigest(h, path);
  base::Result<std::optional<uint64_t>> i = index_.find(k.hi, k.lo);
  if (!i || !*i) return i;
  std::string found;
  if (base::Error err = this->path(**i, found)) return err;
  if (found == path) return i;
  // Another path with the same digest came first: look at every entry.
  for (uint64_t j = 0; j < failAt; ++j) {
    if (base::Error err = this->path(j, found)) return err;
    if (found == path) return std::optional<uint64_t>(j);
  }
  return std::optional<uint64_t>();
}

base::Error repository::walkCatalogs(std::string_view prefix, nestedPredicate enter,
                                     const catalogVisitor& visit) {
  base::Result<manifest> m = getManifest();
  if (!m) return m.error();
  base::Result<std::shared_ptr<const catalog>> root = openCatalog(m->RootCatalogHash);
  if (!root) return root.error();

  const std::string want = base::CleanRooted(prefix);
  const storeSpace space{processCatalogMemory(), settings::TempDir()};
  // The catalogs from the root down to the one being walked: a walk holds
  // these and no others, however many it has been through.
  std::vector<walkedCatalog> stack;
  std::vector<std::string> ways;
  std::vector<uint64_t> next;

  auto walkOne = [&](const std::string& hash, std::shared_ptr<const catalog> cat) -> base::Error {
    base::Sha256 h;
    h.Update(ways.empty() ? std::string() : ways.back());
    h.Update(hash);
    std::string way = base::HexDigest(h.Finish());
    std::shared_ptr<const catalogPaths> p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      p = paths_.find(way);
    }
    if (!p) {
      base::Result<std::shared_ptr<catalogPaths>> rebuilt = rebuildPaths(*cat, stack, repo_, space);
      if (!rebuilt) return rebuilt.error();
      if ((*rebuilt)->allowanceSpent) {
        // Paths kept for later give way to those a walk needs now.
        std::vector<std::shared_ptr<const catalogPaths>> kept;
        {
          std::lock_guard<std::mutex> lock(mu_);
          paths_.clear(kept);
        }
        if (!kept.empty()) {
          kept.clear();
          rebuilt->reset();
          rebuilt = rebuildPaths(*cat, stack, repo_, space);
          if (!rebuilt) return rebuilt.error();
        }
      }
      p = std::move(*rebuilt);
      // Paths cut short by the process's allowance may be whole another time.
      if (p->failAt == cat->entryCount()) {
        std::shared_ptr<const catalogPaths> gone;
        std::lock_guard<std::mutex> lock(mu_);
        p = paths_.put(way, std::move(p), gone);
      }
    }
    if (base::Error err = visit(*cat, *p)) return err;
    if (p->failAt < cat->entryCount()) return p->err;
    stack.push_back({std::move(cat), std::move(p)});
    ways.push_back(std::move(way));
    next.push_back(0);
    return base::Error();
  };

  // A catalog is entered once per walk: a row leading back to one already
  // entered would loop, and in a sound repository each has one mount point.
  std::unordered_set<std::string> entered{m->RootCatalogHash};
  if (base::Error err = walkOne(m->RootCatalogHash, *root)) return err;
  while (!stack.empty()) {
    const catalog& top = *stack.back().cat;
    if (next.back() >= top.nestedCount()) {
      stack.pop_back();
      ways.pop_back();
      next.pop_back();
      continue;
    }
    base::Result<nestedCatalog> row = top.nested(next.back()++);
    if (!row) return row.error();
    if (!enter(base::CleanRooted(row->Path), want)) continue;
    if (!entered.insert(row->Sha1).second) {
      return base::Errorf("nested catalog %s at %q is already part of the walk in repo %q",
                          row->Sha1, row->Path, repo_);
    }
    if (stack.size() >= kMaxCatalogDepth) {
      return base::Errorf("nested catalog %s at %q is more than %d catalogs deep in repo %q",
                          row->Sha1, row->Path, kMaxCatalogDepth, repo_);
    }
    base::Result<std::shared_ptr<const catalog>> nested = openCatalog(row->Sha1);
    if (!nested) return nested.error();
    if (base::Error err = walkOne(row->Sha1, std::move(*nested))) return err;
  }
  return base::Error();
}

base::Error repository::walkPrefixWithNested(std::string_view prefix, nestedPredicate enter,
                                             const entryVisitor& visit) {
  const std::string want = base::CleanRooted(prefix);
  std::string full;
  return walkCatalogs(want, enter, [&](const catalog& cat, const catalogPaths& p) -> base::Error {
    for (uint64_t i = 0; i < p.failAt; ++i) {
      if (base::Error err = p.path(i, full)) return err;
      if (!hasCommonFragmentNormal(full, want)) continue;
      base::Result<catalogEntry> e = cat.entry(i);
      if (!e) return e.error();
      if (base::Error err = cat.attachChunks(*e)) return err;
      if (base::Error err = visit(*e, full)) return err;
    }
    return base::Error();
  });
}

base::Error repository::walkPrefix(std::string_view prefix, const entryVisitor& visit) {
  return walkPrefixWithNested(prefix, shouldWalkNestedCatalogNormal, visit);
}

base::Result<catalogEntry> repository::lookupFileEntry(const std::string& path) {
  // As a walk of the path that stops at the first entry of that path, each
  // catalog asked through its index of paths.
  std::optional<catalogEntry> found;
  auto ask = [&](const catalog& cat, const catalogPaths& p) -> base::Error {
    base::Result<std::optional<uint64_t>> i = p.first(path);
    if (!i) return i.error();
    if (!*i) return base::Error();
    base::Result<catalogEntry> e = cat.entry(**i);
    if (!e) return e.error();
    if (base::Error err = cat.attachChunks(*e)) return err;
    found = std::move(*e);
    found->FullPath = path;
    return errStopWalk;
  };
  base::Error err = walkCatalogs(path, shouldWalkNestedCatalogNormal, ask);
  if (err && !base::Is(err, errStopWalk)) return err;
  if (!found) return base::ErrNotExist;
  if (found->isDir()) return base::Errorf("%q is a directory", path);
  if (found->isSymlink()) return base::Errorf("%q is a symlink", path);
  return std::move(*found);
}

}  // namespace cvmfs
