/*
 * Fetches the kernel package from the mirror and turns it into the plain tar that the manager
 * serves. The steps build on each other: the index's signature is checked before its records are
 * read, the chosen record gives the size and checks for the package, and the package must pass
 * them before it is unpacked. The record file is written after all of that. Package and tar are
 * each written under a ".tmp" name and renamed when complete, so a failed step leaves no partial
 * file under a final name.
 */
#include <chrono>
#include <optional>

#include "internal/archive/inflate.h"
#include "internal/base/format.h"
#include "internal/hostfile/hostfile.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/kernel/alpine/index.h"
#include "internal/kernel/alpine/streams.h"
#include "internal/kernel/alpine/verify.h"
#include "internal/settings/settings.h"

namespace alpine {

namespace {

constexpr size_t kCopyBuffer = 128 * 1024;
constexpr auto kEventInterval = std::chrono::milliseconds(200);
// Far above any kernel package; a hostile mirror's gzip bomb stops here.
constexpr uint64_t kMaxUnpackedPackage = uint64_t{4} << 30;
// A release's whole index is a few MiB; it is held whole to be checked.
constexpr size_t kMaxIndex = 64 << 20;

// The body, refused once it passes max bytes.
base::Result<std::vector<uint8_t>> readBounded(archive::Reader& src, size_t max) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    base::Result<size_t> n = src.Read(buf);
    if (!n) return n.error();
    // A read of zero bytes means the end of the stream, here and in the copy loops below.
    if (*n == 0) return out;
    // Tested before the append, so out never grows past max; a body of exactly max bytes is
    // accepted.
    if (out.size() + *n > max) return base::Errorf("larger than %d bytes", max);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Fails a body that brings more bytes than the index says the package has.
class sizeLimited final : public archive::Reader {
 public:
  // src is held by reference and must outlive this reader.
  sizeLimited(archive::Reader& src, int64_t limit) : src_(src), left_(limit), limit_(limit) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::Result<size_t> n = src_.Read(buf);
    if (!n) return n;
    // With a limit of 100, a read of 60 leaves 40; then 40 more pass and 41 fail. The error takes
    // the place of the count, so the caller does not write the excess bytes. A body that ends
    // early is not refused here.
    if (static_cast<int64_t>(*n) > left_) {
      return base::Errorf("kernel package is larger than the index's %d bytes", limit_);
    }
    left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  archive::Reader& src_;
  int64_t left_;
  const int64_t limit_;
};

// Cuts at either kind of slash, so Windows paths work too; a path without one is returned whole.
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Streams src into dst; with report, sends throttled progress events: the
// first and the last always, others at most every 200 ms.
base::Error copyWithProgress(hostfile::File& dst, archive::Reader& src, int64_t total,
                             const std::string& artifact, const ProgressFunc& report) {
  std::vector<uint8_t> buf(kCopyBuffer);
  // Without a listener no clock is read, and total and artifact go unused.
  if (!report) {
    for (;;) {
      base::Result<size_t> n = src.Read(buf);
      if (!n) return n.error();
      if (*n == 0) return base::Error();
      if (base::Error err = dst.Write(std::span<const uint8_t>(buf.data(), *n))) return err;
    }
  }
  using clock = std::chrono::steady_clock;
  // A steady clock, so that a change of the system time cannot distort the rate or the interval.
  const clock::time_point start = clock::now();
  std::optional<clock::time_point> last;
  int64_t downloaded = 0;
  auto emit = [&](const char* status, bool forced) {
    const clock::time_point now = clock::now();
    // The interval runs from the last event sent, not from the last read; events held back are
    // dropped, and the next one carries the newer totals.
    if (!forced && last && now - *last < kEventInterval) return;
    last = now;
    client::ProgressEvent ev;
    ev.Status = status;
    ev.Artifact = artifact;
    // When the length is unknown, total is below 1 and Progress keeps its default, which also
    // rules out a division by zero.
    if (total >= 1) ev.Progress = static_cast<double>(downloaded) / static_cast<double>(total);
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (elapsed > 0) ev.RateBytesPerSecond = static_cast<double>(downloaded) / elapsed;
    // With 250 of 1000 bytes after 0.5 s, Progress is 0.25, the rate 500 bytes a second and the
    // ETA 750 / 500 = 1.5 s. Nothing is estimated without a total or a rate, nor once all bytes
    // are in.
    if (total > 0 && ev.RateBytesPerSecond > 0 && downloaded < total) {
      ev.ETASeconds = static_cast<double>(total - downloaded) / ev.RateBytesPerSecond;
    }
    ev.BytesDownloaded = downloaded;
    ev.BytesTotal = total;
    report(std::move(ev));
  };
  emit("downloading", true);
  for (;;) {
    base::Result<size_t> n = src.Read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (base::Error err = dst.Write(std::span<const uint8_t>(buf.data(), *n))) return err;
    downloaded += static_cast<int64_t>(*n);
    emit("downloading", false);
  }
  // Sent once the whole body is written, but before downloadFile closes and verifies the file, so
  // a listener must not take it to mean that the package was accepted.
  emit("downloaded", true);
  return base::Error();
}

}  // namespace

// Gives the directory that holds both the index and the packages, not the index file itself.
// Slashes at the mirror's end are dropped so that the join does not double them: with the default
// settings, ".../alpine//" gives ".../alpine/latest-stable/main/x86_64".
std::string Manager::indexURL() const {
  std::string base = settings_.Mirror;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + settings_.Version + "/" + settings_.Repo + "/" + settings_.Arch;
}

std::string Manager::packageURL(std::string_view file) const {
  return indexURL() + "/" + escapePathSegment(file);
}

base::Error Manager::ensureDownloaded(const base::Context& ctx, const ProgressFunc& report) {
  if (base::Error err = hostfile::MkdirAll(root_)) {
    return base::Errorf("create kernel cache dir: %w", err);
  }
  // A record that cannot be read is no error here: it leads to a new download, as does a record
  // whose tar has been deleted.
  if (base::Result<metadata> m = readMetadata()) {
    if (hostfile::Lstat(m->PackageFile)) return base::Error();
  }
  base::Result<indexEntry> entry = fetchIndexEntry(ctx);
  if (!entry) return entry.error();
  // A record that yields no usable check ends the attempt before the package is requested.
  base::Result<packageCheck> check = recordCheck(*entry);
  if (!check) return check.error();
  const std::string file = entry->Name + "-" + entry->Version + ".apk";
  const std::string dir = hostfile::Join(root_, "packages");
  if (base::Error err = hostfile::MkdirAll(dir)) {
    return base::Errorf("create kernel package dir: %w", err);
  }
  const std::string apk = hostfile::Join(dir, file);
  base::Result<int64_t> checkedFrom = downloadFile(ctx, packageURL(file), apk, *check, report);
  if (!checkedFrom) return checkedFrom.error();
  const std::string tar = hostfile::Join(dir, entry->Name + "-" + entry->Version + ".tar");
  // Unpacking starts at the offset that verification returned, so the bytes before it do not reach
  // the tar. The apk is then removed; a failure to do so is ignored, since the record names only
  // the tar.
  if (base::Error err = decompressAPKToTar(apk, tar, *checkedFrom)) return err;
  (void)hostfile::Remove(apk);
  metadata m;
  m.Version = entry->Version;
  m.Source = sourceName();
  m.PackageName = entry->Name;
  m.PackageFile = tar;
  m.Arch = entry->Arch;
  m.Checksum = entry->Checksum;
  // Written last, so that a record stands for a finished tar. If the process stops before this,
  // the new tar has no record and the next call downloads again.
  if (base::Error err = writeMetadata(m)) return err;
  // Whatever was cached from an earlier tar must not be served beside the new one.
  dropCaches();
  return base::Error();
}

base::Result<indexEntry> Manager::fetchIndexEntry(const base::Context& ctx) {
  base::Result<httpclient::Request> req = httpclient::NewRequest(ctx, "GET", indexURL() + "/APKINDEX.tar.gz");
  if (!req) return req.error();
  base::Result<httpclient::Response> resp = http_->Do(*req);
  if (!resp) return base::Errorf("download kernel index: %w", resp.error());
  if (resp->StatusCode != 200) return base::Errorf("download kernel index: status %s", resp->Status);
  bodySource body(*resp->Body);
  base::Result<std::vector<uint8_t>> archive = readBounded(body, kMaxIndex);
  if (!archive) return base::Errorf("download kernel index: %w", archive.error());
  // Works on the raw bytes, before gzip or tar parsing sees any of them. The result is the offset
  // in the same buffer at which the signed part begins.
  base::Result<size_t> signedFrom = verifyIndexSignature(*archive, settings::KernelKeysDir());
  if (!signedFrom) return signedFrom.error();
  // Only what the signature covers is read.
  archive::MemoryReader signedPart(std::span<const uint8_t>(*archive).subspan(*signedFrom));
  base::Result<apkIndex> index = readAPKIndex(signedPart);
  if (!index) return index.error();
  auto it = index->find(settings_.PackageName);
  if (it == index->end()) {
    return base::Errorf("kernel package %q not found in APKINDEX", settings_.PackageName);
  }
  const indexEntry& e = it->second;
  // The architecture is already part of the URL, but the record must agree by itself, as its Arch
  // is what goes into kernel.json.
  if (e.Arch != settings_.Arch) {
    return base::Errorf("kernel package arch %q does not match expected %q", e.Arch, settings_.Arch);
  }
  // Both become file names and a URL below.
  if (!safeFileNamePart(e.Name)) {
    return base::Errorf("kernel package name %q is not a safe file name", e.Name);
  }
  if (!safeFileNamePart(e.Version)) {
    return base::Errorf("kernel package version %q is not a safe file name", e.Version);
  }
  // Returned as a copy, because e refers into index, which ends with this function.
  return e;
}

base::Result<int64_t> Manager::downloadFile(const base::Context& ctx, const std::string& url,
                                           const std::string& dest, const packageCheck& check,
                                           const ProgressFunc& report) {
  base::Result<httpclient::Request> req = httpclient::NewRequest(ctx, "GET", url);
  if (!req) return req.error();
  base::Result<httpclient::Response> resp = http_->Do(*req);
  if (!resp) return base::Errorf("download kernel package: %w", resp.error());
  // Anything but 200 is refused, so an error page or a partial reply is never stored as the
  // package.
  if (resp->StatusCode != 200) return base::Errorf("download kernel package: status %s", resp->Status);
  // Lies beside dest, so the rename stays within one directory.
  const std::string tmp = dest + ".tmp";
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenWrite(tmp, false);
  if (!f) return base::Errorf("create kernel package file: %w", f.error());
  bodySource body(*resp->Body);
  // The limit is the size from the signed index. The server's own ContentLength is used for the
  // progress figures alone.
  sizeLimited limited(body, check.Size);
  if (base::Error err = copyWithProgress(**f, limited, resp->ContentLength, baseName(dest), report)) {
    (void)(*f)->Close();
    (void)hostfile::Remove(tmp);
    return base::Errorf("write kernel package: %w", err);
  }
  // A late write error may show only at close, so this result counts, while the close after a
  // failed copy is ignored in favour of the first error. Closing first also lets verifyPackage
  // open the finished file by its path.
  if (base::Error err = (*f)->Close()) {
    (void)hostfile::Remove(tmp);
    return base::Errorf("close kernel package: %w", err);
  }
  // Nothing unchecked is kept, nor unpacked.
  base::Result<int64_t> checkedFrom = verifyPackage(tmp, check);
  if (!checkedFrom) {
    (void)hostfile::Remove(tmp);
    return checkedFrom.error();
  }
  // Comes after the verification, so a file that this puts at dest has passed its checks.
  if (base::Error err = hostfile::Rename(tmp, dest)) {
    (void)hostfile::Remove(tmp);
    return base::Errorf("finalize kernel package: %w", err);
  }
  return checkedFrom;
}

base::Error decompressAPKToTar(const std::string& src, const std::string& dest, int64_t from) {
  base::Result<std::unique_ptr<hostfile::File>> in = hostfile::OpenRead(src);
  if (!in) return base::Errorf("open kernel package apk: %w", in.error());
  positionedSource source(**in, from);
  archive::GzipOptions options;
  options.max_size = kMaxUnpackedPackage;
  // gz pulls from source and source from the open file, so the file is closed only after the copy.
  base::Result<archive::GzipReader> gz = archive::NewGzipReader(source, options);
  if (!gz) {
    (void)(*in)->Close();
    return base::Errorf("open kernel package gzip: %w", gz.error());
  }
  const std::string tmp = dest + ".tmp";
  base::Result<std::unique_ptr<hostfile::File>> out = hostfile::OpenWrite(tmp, false);
  if (!out) {
    (void)(*in)->Close();
    return base::Errorf("create kernel tar file: %w", out.error());
  }
  // The length and the name matter only with a listener. The input is closed before the result is
  // examined, which covers success and failure alike.
  base::Error err = copyWithProgress(**out, *gz, -1, "", nullptr);
  (void)(*in)->Close();
  if (err) {
    (void)(*out)->Close();
    (void)hostfile::Remove(tmp);
    return base::Errorf("write kernel tar file: %w", err);
  }
  if (base::Error closeErr = (*out)->Close()) {
    (void)hostfile::Remove(tmp);
    return base::Errorf("close kernel tar file: %w", closeErr);
  }
  if (base::Error renameErr = hostfile::Rename(tmp, dest)) {
    (void)hostfile::Remove(tmp);
    return base::Errorf("finalize kernel tar file: %w", renameErr);
  }
  return base::Error();
}

}  // namespace alpine
