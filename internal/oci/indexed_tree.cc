// Trees over a decoded index. The structure is built whole in memory; file
// bytes stay where the index says they are and are read on demand, each read
// opening and closing its host file so the tree holds nothing open.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfile/hostfile.h"
#include "internal/imagefs/map_tree.h"
#include "internal/oci/index.h"
#include "internal/settings/settings.h"

namespace oci {
namespace {

imagefs::Time timeFromNS(int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  return imagefs::Time{sec, static_cast<uint32_t>(rem)};
}

// A Linux st_mode in the tree's own form; 0 takes the fallback.
uint32_t imagefsMode(uint32_t mode, uint32_t fallback) {
  return mode == 0 ? fallback : fsmeta::FileModeFromLinuxMode(mode);
}

constexpr uint32_t kDirFallback = fsmeta::ModeDir | 0755;
constexpr uint32_t kSymlinkFallback = fsmeta::ModeSymlink | 0777;
constexpr uint32_t kFileFallback = 0644;

using nodeAttrs = imagefs::NodeAttrs;

nodeAttrs attrsOf(const IndexedNode& n, uint32_t fallback, imagefs::Time modTime) {
  return nodeAttrs{imagefsMode(n.Mode, fallback), {n.UID, n.GID}, n.RDev, modTime};
}

// The bytes of one file at base inside an open host file, cut at size.
class offsetReaderAt final : public imagefs::FileReader {
 public:
  offsetReaderAt(std::unique_ptr<hostfile::File> f, uint64_t base, uint64_t size)
      : f_(std::move(f)), base_(base), size_(size) {}

  base::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) override {
    std::shared_lock lock(mu_);
    if (!f_) return base::Error::New("read: file already closed");
    if (off >= size_ || buf.empty()) return size_t{0};
    uint64_t n = std::min<uint64_t>(buf.size(), size_ - off);
    uint64_t pos = base_ + off;
    // Past what a host offset can name there is nothing to read.
    if (pos < base_ || pos > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return size_t{0};
    return f_->ReadAt(buf.first(static_cast<size_t>(n)), static_cast<int64_t>(pos));
  }

  base::Error Close() override {
    std::unique_lock lock(mu_);
    if (!f_) return base::Error::New("close: file already closed");
    base::Error err = f_->Close();
    f_.reset();
    return err;
  }

 private:
  std::shared_mutex mu_;  // readers share the file; Close waits for them
  std::unique_ptr<hostfile::File> f_;
  uint64_t base_;
  uint64_t size_;
};

// A file whose bytes lie in one range of a host file: a layer tar file or the
// packed contents file.
class rangeFile final : public imagefs::File, public imagefs::OpenReaderFile {
 public:
  rangeFile(nodeAttrs a, uint64_t size, std::string hostPath, uint64_t offset)
      : a_(a), size_(size), hostPath_(std::move(hostPath)), offset_(offset) {}

  imagefs::Time ModTime() const override { return a_.ModTime; }
  imagefs::OwnerIDs Owner() const override { return a_.Owner; }
  uint32_t RDev() const override { return a_.RDev; }
  imagefs::FileStat Stat() const override { return {size_, a_.Mode}; }

  base::Result<std::vector<uint8_t>> ReadAt(uint64_t off, uint32_t size) const override {
    if (off >= size_ || size == 0) return std::vector<uint8_t>{};
    auto f = hostfile::OpenRead(hostPath_);
    if (!f) return f.error();
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, size_ - off)));
    uint64_t pos = offset_ + off;
    base::Result<size_t> n = size_t{0};
    if (pos >= offset_ && pos <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n = (*f)->ReadAt(buf, static_cast<int64_t>(pos));
    }
    (void)(*f)->Close();  // read-only: the read's outcome is what counts
    if (!n) return n.error();
    buf.resize(*n);
    return buf;
  }

  base::Result<std::shared_ptr<imagefs::FileReader>> OpenReader() const override {
    auto f = hostfile::OpenRead(hostPath_);
    if (!f) return f.error();
    return std::shared_ptr<imagefs::FileReader>(std::make_shared<offsetReaderAt>(std::move(*f), offset_, size_));
  }

 private:
  nodeAttrs a_;
  uint64_t size_;
  std::string hostPath_;
  uint64_t offset_;
};

// A CVMFS file fetched whole on its first read and kept, failure included,
// for the life of the tree.
class indexedCVMFSFile final : public imagefs::File {
 public:
  indexedCVMFSFile(nodeAttrs a, uint64_t size, std::string target, std::shared_ptr<cvmfs::Client> client)
      : a_(a), size_(size), target_(std::move(target)), client_(std::move(client)) {}

  imagefs::Time ModTime() const override { return a_.ModTime; }
  imagefs::OwnerIDs Owner() const override { return a_.Owner; }
  uint32_t RDev() const override { return a_.RDev; }
  imagefs::FileStat Stat() const override { return {size_, a_.Mode}; }

  base::Result<std::vector<uint8_t>> ReadAt(uint64_t off, uint32_t size) const override {
    auto start = std::chrono::steady_clock::now();
    auto content = readAll();
    if (!content) {
      if (settings::DebugRootFSReads()) {
        std::fputs(base::Sprintf("velk rootfs: target=%q off=%d size=%d err=%v took=%s\n", target_, off, size,
                                 content.error(), base::FormatDuration(std::chrono::steady_clock::now() - start))
                       .c_str(),
                   stderr);
      }
      return content.error();
    }
    const std::vector<uint8_t>& data = **content;
    // The fetched content, not the index's size, bounds the reads.
    if (off >= data.size() || size == 0) return std::vector<uint8_t>{};
    uint64_t end = std::min<uint64_t>(off + size, data.size());
    std::vector<uint8_t> out(data.begin() + static_cast<ptrdiff_t>(off), data.begin() + static_cast<ptrdiff_t>(end));
    if (settings::DebugRootFSReads()) {
      std::fputs(base::Sprintf("velk rootfs: target=%q off=%d size=%d got=%d cached=%t took=%s\n", target_, off, size,
                               out.size(), true, base::FormatDuration(std::chrono::steady_clock::now() - start))
                     .c_str(),
                 stderr);
    }
    return out;
  }

 private:
  using Content = std::shared_ptr<const std::vector<uint8_t>>;

  base::Result<Content> readAll() const {
    {
      std::lock_guard lock(cacheMu_);
      if (cacheInit_) return stored();
    }
    // Not held while fetching: two first reads may both fetch, the first to
    // store wins.
    auto start = std::chrono::steady_clock::now();
    auto got = client_->ReadFile(target_);
    auto took = std::chrono::steady_clock::now() - start;
    std::lock_guard lock(cacheMu_);
    if (!cacheInit_) {
      if (got) {
        cacheData_ = std::make_shared<const std::vector<uint8_t>>(std::move(*got));
      } else {
        cacheErr_ = got.error();
      }
      cacheInit_ = true;
      if (settings::DebugRootFSReads()) {
        std::string line =
            got ? base::Sprintf("velk rootfs: cache-fill target=%q bytes=%d took=%s\n", target_, cacheData_->size(),
                                base::FormatDuration(took))
                : base::Sprintf("velk rootfs: cache-fill target=%q err=%v took=%s\n", target_, cacheErr_,
                                base::FormatDuration(took));
        std::fputs(line.c_str(), stderr);
      }
    }
    return stored();
  }

  base::Result<Content> stored() const {
    if (cacheErr_) return cacheErr_;
    return cacheData_;
  }

  nodeAttrs a_;
  uint64_t size_;
  std::string target_;
  std::shared_ptr<cvmfs::Client> client_;
  mutable std::mutex cacheMu_;  // guards the three fields below
  mutable Content cacheData_;
  mutable base::Error cacheErr_;
  mutable bool cacheInit_ = false;
};

// Whether path is absolute and clean: what Normalize would leave as it is,
// told without building anything.
bool isCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path == "/") return true;
  if (path.ends_with('/')) return false;
  for (size_t start = 1; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view c = path.substr(start, end - start);
    if (c.empty() || c == "." || c == "..") return false;
    start = end + 1;
  }
  return true;
}

bool insideBase(std::string_view rel) {
  if (rel.empty()) return true;
  if (hostfile::IsAbs(rel)) return false;
  std::string c = hostfile::Clean(rel);
  const std::string up = std::string("..") + hostfile::kSeparator;
  return c != ".." && !c.starts_with(up) && c.front() != hostfile::kSeparator && c.front() != '/';
}

base::Result<std::shared_ptr<const imagefs::File>> buildIndexedFile(const std::string& baseDir,
                                                                    const std::string& packedPath,
                                                                    imagefs::Time modTime,
                                                                    const std::shared_ptr<cvmfs::Client>& client,
                                                                    const IndexedNode& n) {
  nodeAttrs a = attrsOf(n, kFileFallback, modTime);
  if (n.Packed) {
    if (packedPath.empty()) return base::Errorf("packed path is required for %q", n.Path);
    return std::shared_ptr<const imagefs::File>(std::make_shared<rangeFile>(a, n.Size, packedPath, n.PackedOffset));
  }
  if (!n.CVMFSTarget.empty()) {
    if (!client) return base::Errorf("cvmfs client is required for %q", n.Path);
    return std::shared_ptr<const imagefs::File>(std::make_shared<indexedCVMFSFile>(a, n.Size, n.CVMFSTarget, client));
  }
  // A stored index names layer files inside its image directory only.
  if (!insideBase(n.TarPath)) return base::Errorf("invalid tar path %q for %q", n.TarPath, n.Path);
  return std::shared_ptr<const imagefs::File>(
      std::make_shared<rangeFile>(a, n.Size, hostfile::Join(baseDir, n.TarPath), n.TarOffset));
}

base::Result<imagefs::DirPtr> buildTree(const std::string& baseDir, const std::string& packedPath,
                                        const std::shared_ptr<cvmfs::Client>& client,
                                        std::vector<IndexedNode>& nodes) {
  auto root = std::make_shared<imagefs::MapDir>(nodeAttrs{kDirFallback, {}, 0, {}});
  std::map<std::string, std::shared_ptr<imagefs::MapDir>> dirs{{"/", root}};
  // Stable, so that of two nodes of one path the later in the file wins.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const IndexedNode& a, const IndexedNode& b) { return a.Path < b.Path; });
  for (const IndexedNode& n : nodes) {
    imagefs::Time modTime = timeFromNS(n.ModTimeNS);
    if (n.Path == "/") {
      root->SetAttrs(attrsOf(n, kDirFallback, modTime));
      continue;
    }
    // An entry named "", "." or ".." would break every path walk over the tree.
    if (!isCleanPath(n.Path)) {
      return base::Errorf("invalid index path %q", n.Path);
    }
    std::string parentPath(base::RootedParent(n.Path));
    std::string name = n.Path.substr(n.Path.rfind('/') + 1);
    auto parent = dirs.find(parentPath);
    if (parent == dirs.end()) return base::Errorf("missing parent %q for %q", parentPath, n.Path);
    imagefs::Entry entry;
    if (n.Kind == kKindDir) {
      auto d = std::make_shared<imagefs::MapDir>(attrsOf(n, kDirFallback, modTime));
      dirs[n.Path] = d;
      entry.Dir = std::move(d);
    } else if (n.Kind == kKindFile) {
      auto f = buildIndexedFile(baseDir, packedPath, modTime, client, n);
      if (!f) return f.error();
      entry.File = std::move(*f);
    } else if (n.Kind == kKindSymlink) {
      entry.Symlink = std::make_shared<imagefs::MapSymlink>(attrsOf(n, kSymlinkFallback, modTime), n.LinkTarget);
    } else {
      return base::Errorf("unknown node kind %q", n.Kind);
    }
    // A directory replaced by another kind can take no more entries.
    if (!entry.Dir) dirs.erase(n.Path);
    parent->second->Put(std::move(name), std::move(entry));
  }
  return imagefs::DirPtr(std::move(root));
}

}  // namespace

base::Result<imagefs::DirPtr> BuildIndexedRootFS(const std::string& baseDir, std::vector<IndexedNode>& nodes) {
  return buildTree(baseDir, "", nullptr, nodes);
}

base::Result<imagefs::DirPtr> BuildCVMFSIndexedRootFS(std::shared_ptr<cvmfs::Client> client,
                                                      const std::string& packedPath,
                                                      std::vector<IndexedNode>& nodes) {
  return buildTree("", packedPath, client, nodes);
}

}  // namespace oci
