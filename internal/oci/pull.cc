// Pulling: every source is built once into the shared image cache, and named
// images are file-by-file copies of those entries.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "internal/base/format.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/oci/cvmfs_import.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/store.h"
#include "internal/oci/store_internal.h"

namespace oci {

namespace {

constexpr size_t kCopyThreads = 4;

void reportPullProgress(const PullOptions& options, std::string_view status, const std::string& artifact) {
  if (!options.Report) return;
  client::ProgressEvent ev;
  ev.Status = std::string(status);
  ev.Artifact = artifact;
  options.Report(ev);
}

struct fileCopy {
  std::string src, dst;
  int64_t size = 0;
  base::Error err;
};

// Makes the directories and links in walk order and gathers the regular
// files, which copyFiles copies afterwards.
base::Error walkTree(const std::string& src, const std::string& dst, std::vector<fileCopy>& files) {
  base::Result<hostfile::Info> info = hostfile::Lstat(src);
  if (!info) return info.error();
  if (info->IsDir()) {
    if (base::Error err = hostfile::MkdirAll(dst)) return err;
    base::Result<std::vector<std::string>> names = hostfile::ListDir(src);
    if (!names) return names.error();
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      // Half a file of a writer killed in the cache is no part of the image.
      if (isDeadWritersTemp(name)) continue;
      if (base::Error err = walkTree(hostfile::Join(src, name), hostfile::Join(dst, name), files)) return err;
    }
    return base::Error();
  }
  if (info->IsSymlink()) {
    base::Result<std::string> target = hostfile::Readlink(src);
    if (!target) return target.error();
    return hostfile::Symlink(*target, dst);
  }
  if ((info->Mode & fsmeta::ModeType) != 0) {
    return base::Errorf("unsupported file mode %v at %s", base::Sprintf("%#o", info->Mode), src);
  }
  files.push_back(fileCopy{src, dst, info->Size, base::Error()});
  return base::Error();
}

// Copies the files on a few threads, the largest first: an image is a few
// large layer files, and each thread's writes fill a file of their own. The
// first failure in walk order is returned, as one copy after another would.
base::Error copyFiles(std::vector<fileCopy>& files) {
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files[a].size > files[b].size; });
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < order.size();) {
      fileCopy& f = files[order[i]];
      f.err = copyFile(f.src, f.dst);
    }
  };
  {
    const size_t threads = std::min<size_t>({kCopyThreads, files.size(), std::max(1u, std::thread::hardware_concurrency())});
    threadGroup helpers;
    for (size_t i = 1; i < threads; ++i) helpers.start(work);
    work();
  }
  for (fileCopy& f : files) {
    if (f.err) return f.err;
  }
  return base::Error();
}

base::Error copyTreeAt(const std::string& src, const std::string& dst) {
  std::vector<fileCopy> files;
  base::Error walkErr = walkTree(src, dst, files);
  if (base::Error err = copyFiles(files)) return err;
  return walkErr;
}

}  // namespace

struct imageDirLock::state {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};

namespace {

imageDirLock::state* imageDirLockState(const std::string& dir) {
  static std::mutex tableMu;
  // Entries are never dropped: one small record per image directory the
  // process ever built.
  static std::map<std::string, std::unique_ptr<imageDirLock::state>> table;
  std::lock_guard<std::mutex> lock(tableMu);
  std::unique_ptr<imageDirLock::state>& slot = table[hostfile::Clean(dir)];
  if (!slot) slot = std::make_unique<imageDirLock::state>();
  return slot.get();
}

}  // namespace

namespace {

std::string lockFileOf(const std::string& dir) {
  std::string clean = hostfile::Clean(dir);
  std::string parent = hostfile::Dir(clean);
  std::string name = clean.substr(std::min(parent.size(), clean.size()));
  while (!name.empty() && (name.front() == '/' || name.front() == hostfile::kSeparator)) name.erase(0, 1);
  return hostfile::Join(hostfile::Join(parent, kLockDirName), name + ".lock");
}

// The lock file of dir, or nullptr while another process holds it. A store
// whose folder takes no lock file is kept by the process-wide lock alone:
// nothing can be built in it either.
base::Result<std::unique_ptr<hostFileLock>> tryLockDirFile(const std::string& dir) {
  std::string path = lockFileOf(dir);
  if (base::Error err = hostfile::MkdirAll(hostfile::Dir(path))) return err;
  return tryLockHostFile(path);
}

}  // namespace

imageDirLock::~imageDirLock() {
  if (!s_) return;
  file_.reset();
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->held = false;
  s_->cv.notify_all();
}

base::Result<imageDirLock> lockImageDir(const base::Context& ctx, const std::string& dir) {
  imageDirLock::state* s = imageDirLockState(dir);
  if (std::optional<imageDirLock> now = tryLockImageDir(dir)) return std::move(*now);
  bool ended = false;  // guarded by s->mu
  // Registered before s->mu is taken: on an ended context it runs at once.
  base::Context::Registration reg = ctx.OnDone([s, &ended] {
    std::lock_guard<std::mutex> lock(s->mu);
    ended = true;
    s->cv.notify_all();
  });
  bool got = false;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    s->cv.wait(lock, [&] { return !s->held || ended; });
    if (!s->held) {
      s->held = true;
      got = true;
    }
  }
  reg.Stop();
  if (!got) return ctx.Err();
  imageDirLock held(s);
  // Another process's build of it is waited for by asking again.
  for (;;) {
    base::Result<std::unique_ptr<hostFileLock>> file = tryLockDirFile(dir);
    if (!file) return held;
    if (*file) {
      held.attach(std::move(*file));
      return held;
    }
    if (ctx.WaitFor(std::chrono::milliseconds(50))) return ctx.Err();
  }
}

std::optional<imageDirLock> tryLockImageDir(const std::string& dir) {
  imageDirLock::state* s = imageDirLockState(dir);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->held) return std::nullopt;
    s->held = true;
  }
  imageDirLock held(s);
  base::Result<std::unique_ptr<hostFileLock>> file = tryLockDirFile(dir);
  if (!file) return held;
  if (!*file) return std::nullopt;
  held.attach(std::move(*file));
  return held;
}

base::Error copyFile(const std::string& srcPath, const std::string& dstPath) {
  base::Result<std::unique_ptr<hostfile::File>> in = hostfile::OpenRead(srcPath);
  if (!in) return in.error();
  base::Result<std::unique_ptr<hostfile::File>> out = hostfile::OpenWrite(dstPath, false);
  if (!out) {
    (void)(*in)->Close();
    return out.error();
  }
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    base::Result<size_t> n = (*in)->Read(buf);
    if (!n) {
      (void)(*out)->Close();
      (void)(*in)->Close();
      return n.error();
    }
    if (*n == 0) break;
    if (base::Error err = (*out)->Write(std::span<const uint8_t>(buf.data(), *n))) {
      (void)(*out)->Close();
      (void)(*in)->Close();
      return err;
    }
  }
  base::Error err = (*out)->Close();
  (void)(*in)->Close();
  return err;
}

base::Error writeFSMetadataFile(const std::string& dir, const fsmeta::Metadata& entries) {
  base::Result<std::string> meta = fsmeta::MarshalMetadata(entries);
  if (!meta) return base::Errorf("marshal fs metadata: %w", meta.error());
  if (base::Error err = writeFileWhole(hostfile::Join(dir, "rootfs.metadata.json"), *meta)) {
    return base::Errorf("write fs metadata: %w", err);
  }
  return base::Error();
}

metadata Store::newRecord(const std::string& name, const SourceSpec& spec) const {
  metadata record;
  record.Name = name;
  record.Source = spec.Raw;
  record.SourceKind = spec.Kind;
  record.RootFSDir = imageDir(name);
  record.MetadataPath = hostfile::Join(record.RootFSDir, "rootfs.metadata.json");
  return record;
}

base::Error removeImageDir(const std::string& dir) {
  // The record goes first: a removal cut short leaves a directory that no
  // longer counts as an image, never an image with files missing.
  // Whatever stops it stops the whole removal too, and is reported there.
  (void)hostfile::Remove(hostfile::Join(dir, "image.json"));
  return hostfile::RemoveAll(dir);
}

base::Error Store::activate(const std::string& name, const std::string& tmp, const metadata& record) const {
  std::string dir = imageDir(name);
  if (base::Error err = removeImageDir(dir)) return base::Errorf("remove old image dir: %w", err);
  if (base::Error err = hostfile::Rename(tmp, dir)) return base::Errorf("activate image dir: %w", err);
  return writeMetadata(name, record);
}

base::Error checkWritable(const std::string& dir) {
  if (base::Error err = hostfile::MkdirAll(dir)) return err;
  base::Result<std::unique_ptr<hostfile::File>> probe = hostfile::CreateTemp(dir, ".write-check-");
  if (!probe) return probe.error();
  std::string path = (*probe)->Name();
  // A full disk still lets a file be made; a byte it will not take.
  const uint8_t one = 0;
  base::Error err = (*probe)->Write(std::span<const uint8_t>(&one, 1));
  if (base::Error closeErr = (*probe)->Close(); !err) err = closeErr;
  if (base::Error rm = hostfile::Remove(path); !err) err = rm;
  return err;
}

std::string writableCVMFSCacheDir() {
  const std::string root = sharedRoot();
  if (prepareSharedRoot(root)) return "";
  std::string dir = cvmfsCacheDir(root);
  return checkWritable(dir) ? "" : dir;
}

base::Error copyTree(const std::string& srcDir, const std::string& dstDir) {
  return copyTreeAt(srcDir, dstDir);
}

base::Result<client::ImageState> Store::Pull(const base::Context& ctx, const std::string& name,
                                             const std::string& source,
                                             const std::optional<PullOptions>& optionsIn) {
  if (name.empty()) return base::Error::New("image name is required");
  if (base::Error err = checkImageName(name)) return err;
  if (source.empty()) return base::Error::New("image source is required");
  base::Result<SourceSpec> spec = ParseSource(source);
  if (!spec) return spec.error();
  PullOptions options = optionsIn.value_or(PullOptions{});

  base::Result<existing> ex = existingState(ctx, name, *spec);
  if (!ex) return ex.error();
  if (ex->found) {
    reportPullProgress(options, "available", name);
    if (base::Error err = maybePrefetchCVMFSImage(ctx, name, *spec, options)) return err;
    reportPullProgress(options, "downloaded", name);
    return ex->state;
  }

  base::Result<bool> restored = restoreFromSharedCache(ctx, name, *spec);
  if (!restored) return restored.error();
  if (*restored) {
    reportPullProgress(options, "restored", name);
    if (base::Error err = maybePrefetchCVMFSImage(ctx, name, *spec, options)) return err;
    reportPullProgress(options, "downloaded", name);
    client::ImageState st;
    st.Name = name;
    st.Source = spec->Raw;
    st.SourceKind = spec->Kind;
    st.Status = "downloaded";
    return st;
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    if (downloading_.count(name) != 0) return base::Errorf("image %q download already in progress", name);
    downloading_.insert(name);
    lastErr_.erase(name);
  }
  base::Error err = pull(ctx, name, *spec, options);
  base::Result<client::ImageState> st = base::Error::New("unset");
  {
    std::lock_guard<std::mutex> lock(mu_);
    downloading_.erase(name);
    lastErr_[name] = err;
    st = getLocked(name);
  }
  if (err) return err;
  return st;
}

base::Error Store::pull(const base::Context& ctx, const std::string& name, const SourceSpec& spec,
                        const PullOptions& options) {
  if (base::Error err = hostfile::MkdirAll(root_)) return base::Errorf("create image store: %w", err);
  Store shared(sharedRoot(), httpClient_);
  base::Error unusable = prepareSharedRoot(shared.root());
  if (!unusable) unusable = checkWritable(shared.root());
  if (base::Error err = unusable) {
    // A cache that cannot take the entry (read-only, full) must not cost the
    // image: it is built under its own name instead.
    if (options.Report) {
      client::ProgressEvent ev;
      ev.Status = "cache-skipped";
      ev.Artifact = name;
      ev.Error = base::Sprintf("shared image cache not written: %v", err);
      options.Report(ev);
    }
    std::string dir = imageDir(name);
    base::Result<imageDirLock> lock = lockImageDir(ctx, dir);
    if (!lock) return lock.error();
    return pullDirect(ctx, name, spec, options, {hostfile::Join(dir + ".tmp", "blobs"), ""});
  }
  std::string key = sharedImageKey(spec);
  {
    base::Result<imageDirLock> keyLock = lockImageDir(ctx, shared.imageDir(key));
    if (!keyLock) return keyLock.error();
    base::Result<existing> ex = shared.existingState(ctx, key, spec);
    if (!ex) return ex.error();
    if (!ex->found) {
      buildCaches caches{hostfile::Join(shared.root(), "_blobs"), cvmfsCacheDir(shared.root())};
      if (base::Error err = shared.pullDirect(ctx, key, spec, options, caches)) return err;
    }
    // Held through the copy so that no rebuild of the entry runs under it.
    return cloneFromStore(ctx, shared, key, name, spec);
  }
}

base::Error Store::pullDirect(const base::Context& ctx, const std::string& name, const SourceSpec& spec,
                              const PullOptions& options, const buildCaches& caches) {
  base::Error err;
  if (spec.Kind == kKindSIMG) {
    err = pullSIMGDirect(ctx, name, spec);
  } else if (spec.Kind == kKindCVMFS) {
    err = pullCVMFSDirect(ctx, name, spec, options, caches.cvmfsCacheDir);
  } else {
    err = pullOCIDirect(ctx, name, spec, caches.blobDir);
  }
  // What a failed build made goes with it: a copied file keeps bytes its
  // source's owner alone could read.
  if (err) (void)hostfile::RemoveAll(imageDir(name) + ".tmp");
  return err;
}

base::Result<Store::existing> Store::existingState(const base::Context& ctx, const std::string& name,
                                                  const SourceSpec& spec) {
  existing out;
  base::Result<metadata> rec = readMetadata(name);
  if (!rec) {
    if (base::Is(rec.error(), base::ErrNotExist)) return out;
    return rec.error();
  }
  if (rec->Source != spec.Raw || rec->SourceKind != spec.Kind) return out;
  if (spec.Kind == kKindCVMFS) {
    if (rec->CVMFSRootHash.empty()) return out;
    base::Result<std::string> hash = currentCVMFSRootHash(ctx, spec);
    if (!hash) return hash.error();
    if (*hash != rec->CVMFSRootHash) return out;
  }
  if (!dirExists(rec->RootFSDir)) return out;
  out.found = true;
  out.state.Name = rec->Name;
  out.state.Source = rec->Source;
  out.state.SourceKind = rec->SourceKind;
  out.state.Status = "downloaded";
  return out;
}

base::Result<bool> Store::restoreFromSharedCache(const base::Context& ctx, const std::string& name,
                                                 const SourceSpec& spec) {
  Store shared(sharedRoot());
  // A cache root that is no directory holds nothing to restore.
  if (!dirExists(shared.root()) || trustSharedRoot(shared.root())) return false;
  std::string key = sharedImageKey(spec);
  // A first look without the entry's lock, so that a pull whose download is
  // running elsewhere does not wait here; then again under the lock.
  base::Result<existing> ex = shared.existingState(ctx, key, spec);
  if (!ex) return ex.error();
  if (!ex->found) return false;
  base::Result<imageDirLock> keyLock = lockImageDir(ctx, shared.imageDir(key));
  if (!keyLock) return keyLock.error();
  ex = shared.existingState(ctx, key, spec);
  if (!ex) return ex.error();
  if (!ex->found) return false;
  if (base::Error err = cloneFromStore(ctx, shared, key, name, spec)) return err;
  return true;
}

base::Result<std::string> Store::currentCVMFSRootHash(const base::Context& ctx, const SourceSpec& spec) {
  return newCVMFSClient(writableCVMFSCacheDir(), ctx)->ManifestRootHash(normalizeCVMFSSource(spec.Raw));
}

base::Error Store::cloneFromStore(const base::Context& ctx, const Store& src, const std::string& srcName,
                                  const std::string& dstName, const SourceSpec& spec) {
  base::Result<metadata> rec = src.readMetadata(srcName);
  if (!rec) return rec.error();
  std::string srcDir = src.imageDir(srcName);
  std::string target = imageDir(dstName);
  std::string tmp = target + ".tmp";
  base::Result<imageDirLock> lock = lockImageDir(ctx, target);
  if (!lock) return lock.error();
  if (base::Error err = hostfile::RemoveAll(tmp)) return base::Errorf("remove temp image dir: %w", err);
  if (base::Error err = copyTree(srcDir, tmp)) {
    (void)hostfile::RemoveAll(tmp);
    return base::Errorf("copy cached image: %w", err);
  }

  metadata out = *rec;
  out.Name = dstName;
  out.Source = spec.Raw;
  out.SourceKind = spec.Kind;
  out.RootFSDir = target;
  if (!rec->MetadataPath.empty()) out.MetadataPath = hostfile::Join(target, "rootfs.metadata.json");
  if (!rec->IndexPath.empty()) out.IndexPath = hostfile::Join(target, "rootfs.index.json");
  if (!rec->PackedContentsPath.empty()) out.PackedContentsPath = hostfile::Join(target, "rootfs.contents");
  base::Result<std::string> text = base::json::MarshalIndent(out);
  if (!text) return base::Errorf("marshal image metadata: %w", text.error());
  if (base::Error err = writeFileWhole(hostfile::Join(tmp, "image.json"), *text)) {
    return base::Errorf("write image metadata: %w", err);
  }
  if (base::Error err = removeImageDir(target)) return base::Errorf("remove old image dir: %w", err);
  if (base::Error err = hostfile::Rename(tmp, target)) return base::Errorf("activate image dir: %w", err);
  return base::Error();
}

}  // namespace oci
