// Trees over host folders. Every lookup asks the host afresh and every read
// opens and closes the host file, so the tree holds nothing open but the root
// folder, which saves each lookup a walk of the root's own path.
#include <algorithm>
#include <atomic>

#include "internal/imagefs/imagefs.h"

namespace imagefs {
namespace {

using Meta = std::shared_ptr<const fsmeta::Metadata>;
using RootPtr = std::shared_ptr<const hostfs::Root>;

// The empty rel stands for the root folder, so its children get no leading slash: "" with "bin"
// gives "bin", and "bin" with "sh" gives "bin/sh".
std::string childRel(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out = rel;
  out.append("/").append(name);
  return out;
}

// Serves error texts only; the host calls take the root and rel apart, so that the lookup starts
// at the held folder.
std::string hostPath(const hostfs::Root& root, const std::string& rel) {
  if (rel.empty()) return root.Path();
  return root.Path() + "/" + rel;
}

struct nodeAttrs {
  uint32_t mode = 0;  // node form
  uint32_t uid = 0, gid = 0, rdev = 0;
  Time modTime;
};

class hostFile final : public File, public OpenReaderFile {
 public:
  hostFile(RootPtr root, std::string rel, nodeAttrs a, uint64_t size)
      : root_(std::move(root)), rel_(std::move(rel)), a_(a), size_(size) {}

  Time ModTime() const override { return a_.modTime; }
  OwnerIDs Owner() const override { return {a_.uid, a_.gid}; }
  uint32_t RDev() const override { return a_.rdev; }
  // The size is the one seen at lookup. ReadAt measures the file anew, so the two can differ once
  // the host file has grown or shrunk.
  FileStat Stat() const override { return {size_, a_.mode}; }

  base::Result<std::vector<uint8_t>> ReadAt(uint64_t offset, uint32_t size) const override {
    auto f = hostfs::Open(*root_, rel_, hostfs::OpenReadOnly, 0);
    if (!f) return f.error();
    // The buffer is bounded by what the file holds now, not by what was asked.
    auto info = (*f)->Stat();
    if (!info) return info.error();
    // The comparison keeps the unsigned subtraction from wrapping: offset 1000 in a 10-byte file
    // gives 0, where 10 - 1000 would give a huge count.
    uint64_t avail = info->Size > offset ? info->Size - offset : 0;
    // With 10 bytes in the file, 100 asked at offset 8 allocates 2, and 0xffffffff asked at 0
    // allocates 10 instead of 4 GiB.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, avail)));
    auto n = (*f)->ReadAt(buf, offset);
    if (!n) return n.error();
    // The file may shrink between Stat and the read; cutting to the count read keeps the
    // zero-filled rest of the buffer from passing as content.
    buf.resize(*n);
    return buf;
  }

  base::Result<std::shared_ptr<FileReader>> OpenReader() const override;

 private:
  RootPtr root_;
  std::string rel_;
  nodeAttrs a_;
  uint64_t size_;
};

// Keeps one host file open across many reads, unlike hostFile::ReadAt. Close only sets a flag; the
// descriptor goes with f_ when the object is destroyed.
class hostReader final : public FileReader {
 public:
  explicit hostReader(std::unique_ptr<hostfs::File> f) : f_(std::move(f)) {}

  base::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) override {
    // The host file closes when the last reader reference goes, so a read
    // that races Close never reaches a reused descriptor.
    if (closed_.load()) return base::Error::New("read: file already closed");
    return f_->ReadAt(buf, off);
  }
  base::Error Close() override {
    // The exchange lets just one of several racing Close calls succeed; the others get the error.
    if (closed_.exchange(true)) return base::Error::New("close: file already closed");
    return base::Error();
  }

 private:
  std::unique_ptr<hostfs::File> f_;
  std::atomic<bool> closed_{false};
};

// Opens by path again, so the reader serves the file that is at rel now, which need not be the one
// Lookup saw.
base::Result<std::shared_ptr<FileReader>> hostFile::OpenReader() const {
  auto f = hostfs::Open(*root_, rel_, hostfs::OpenReadOnly, 0);
  if (!f) return f.error();
  return std::shared_ptr<FileReader>(std::make_shared<hostReader>(std::move(*f)));
}

// The target is read during Lookup and kept here, so Target needs no host call and cannot fail.
class hostSymlink final : public Symlink {
 public:
  hostSymlink(nodeAttrs a, std::string target) : a_(a), target_(std::move(target)) {}
  Time ModTime() const override { return a_.modTime; }
  OwnerIDs Owner() const override { return {a_.uid, a_.gid}; }
  uint32_t RDev() const override { return a_.rdev; }
  uint32_t Stat() const override { return a_.mode & fsmeta::LinuxPermMask; }
  std::string Target() const override { return target_; }

 private:
  nodeAttrs a_;
  std::string target_;
};

// Remembers its path, not its children: two lookups of one name give two separate nodes. The root
// and the metadata are shared with the subfolders it hands out.
class hostDir final : public Directory {
 public:
  hostDir(RootPtr root, std::string rel, nodeAttrs a, Meta meta)
      : root_(std::move(root)), rel_(std::move(rel)), a_(a), meta_(std::move(meta)) {}

  Time ModTime() const override { return a_.modTime; }
  OwnerIDs Owner() const override { return {a_.uid, a_.gid}; }
  uint32_t RDev() const override { return a_.rdev; }
  uint32_t Stat() const override { return a_.mode & fsmeta::LinuxPermMask; }

  base::Result<Entry> Lookup(std::string_view name) const override {
    // One entry name only, so that no host path leaves the root folder and
    // no host reads "\" as a separator.
    if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos ||
        name.find('\\') != name.npos) {
      return base::PathError("lstat", hostPath(*root_, childRel(rel_, name)), base::ErrNotExist);
    }
    std::string rel = childRel(rel_, name);
    // Lstat describes a link itself, so a link in the last place becomes a Symlink node instead of
    // its target.
    auto info = hostfs::Lstat(*root_, rel);
    if (!info) {
      // The host's error number is first mapped to Linux numbering, because the same failure has
      // different numbers on different hosts.
      if (hostfs::LinuxErrno(info.error().Errno()) == 40 /* ELOOP */) {
        // A link met before the last element: the name does not exist here.
        return base::PathError("lstat", hostPath(*root_, rel), base::ErrNotExist);
      }
      return info.error();
    }
    fsmeta::Entry e;
    // Metadata is keyed by absolute guest path, so rel "etc/conf" is sought as "/etc/conf".
    // Without a match e keeps its zeros: owner 0:0, device 0 and the host's mode.
    if (meta_) {
      auto it = meta_->find(fsmeta::Normalize(rel));
      if (it != meta_->end()) e = it->second;
    }
    nodeAttrs a;
    // A metadata mode of 0 keeps the host's mode, 0750 without type bits takes the host's type,
    // and 020620 brings its own type along.
    a.mode = fsmeta::FileModeFromLinuxMode(fsmeta::NormalizeLinuxMode(e.Mode, info->Mode));
    a.uid = e.UID;
    a.gid = e.GID;
    a.rdev = e.RDev;
    a.modTime = info->ModTime;
    Entry out;
    // The host alone decides the kind of node. Metadata mode 0104711 on a folder still gives a
    // Dir, with permissions 04711. Whatever is neither link nor folder, a fifo for one, becomes a
    // File.
    if (info->Mode & fsmeta::ModeSymlink) {
      auto target = hostfs::Readlink(*root_, rel);
      if (!target) return target.error();
      out.Symlink = std::make_shared<hostSymlink>(a, std::move(*target));
    } else if (info->Mode & fsmeta::ModeDir) {
      out.Dir = std::make_shared<hostDir>(root_, std::move(rel), a, meta_);
    } else {
      out.File = std::make_shared<hostFile>(root_, std::move(rel), a, info->Size);
    }
    return out;
  }

  // Modes come straight from the host without metadata, so the permission bits here can differ
  // from those of the node that Lookup gives.
  base::Result<std::vector<DirEnt>> ReadDir() const override {
    auto entries = hostfs::ReadDir(*root_, rel_);
    if (!entries) return entries.error();
    std::vector<DirEnt> out;
    out.reserve(entries->size());
    for (auto& e : *entries) out.push_back({std::move(e.Name), e.Info.Mode});
    return out;
  }

 private:
  RootPtr root_;
  std::string rel_;
  nodeAttrs a_;
  Meta meta_;
};

}  // namespace

DirPtr NewHostFS(std::string root, std::shared_ptr<const fsmeta::Metadata> meta) {
  nodeAttrs a;
  // The root reports 0755 and owner 0:0 unless metadata has an entry for "/"; the host folder's
  // own bits are not used.
  a.mode = fsmeta::ModeDir | 0755;
  if (meta) {
    auto it = meta->find("/");
    if (it != meta->end()) {
      const fsmeta::Entry& e = it->second;
      a.uid = e.UID;
      a.gid = e.GID;
      a.rdev = e.RDev;
      a.mode = fsmeta::FileModeFromLinuxMode(fsmeta::NormalizeLinuxMode(e.Mode, fsmeta::ModeDir | 0755));
    }
  }
  // Folder and file nodes share this object, so the root folder stays open for as long as one of
  // them lives.
  auto held = std::make_shared<const hostfs::Root>(std::move(root));
  if (!held->Path().empty()) {
    // A failure is dropped here, as this function has no way to report one. The time then stays
    // zero, and later lookups meet the host's error themselves.
    if (auto info = hostfs::Lstat(*held, "")) a.modTime = info->ModTime;
  }
  return std::make_shared<hostDir>(std::move(held), std::string(), a, std::move(meta));
}

}  // namespace imagefs
