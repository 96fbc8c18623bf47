#include "internal/oci/layer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/archive/inflate.h"
#include "internal/archive/name.h"
#include "internal/archive/tar.h"
#include "internal/base/format.h"
#include "internal/hostfile/hostfile.h"

namespace oci {
namespace {

constexpr std::string_view kWhiteoutPrefix = ".wh.";
constexpr std::string_view kOpaqueWhiteout = ".wh..wh..opq";
constexpr uint32_t kDirMode = fsmeta::LinuxIFDIR | 0755;
// What a Linux guest can hold: a path of PATH_MAX less its NUL, a name of
// NAME_MAX, and the links one lookup follows. Every path is a key of the
// tables and the index, each of its parents another: a longer one costs the
// square of its depth and serves no guest.
constexpr size_t kMaxGuestPath = 4095;
constexpr size_t kMaxGuestName = 255;
constexpr int kMaxLinkFollows = 40;
// The directories a pull adds because no layer recorded them: each is one
// more path and node of the index, and a deep path needs as many as it has
// parents. Real layers record nearly all of theirs.
constexpr uint64_t kImpliedNodeCost = 256;  // a node's own share, past its path
constexpr uint64_t kMaxImpliedCost = 64 << 20;

// Hands out the bytes it was given first, then the rest of src: the magic
// that decides how a blob is read is taken from the stream without losing it.
class prefixReader final : public archive::Reader {
 public:
  prefixReader(std::vector<uint8_t> head, archive::Reader& src) : head_(std::move(head)), src_(src) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return src_.Read(buf);
  }

 private:
  std::vector<uint8_t> head_;
  size_t pos_ = 0;
  archive::Reader& src_;
};

// A host file read front to back through one buffer, so that the tar
// reader's block-sized reads do not each reach the host. A file that ends
// inside a 512-byte block is padded out with zeros to the block's end: some
// producers stop right after the last entry's data, without its padding and
// the end blocks. The merge checks that no entry's data reaches into that
// padding. A growing file is read up to what its writer has written, and
// ends when the writer finishes.
class layerFileReader final : public archive::Reader {
 public:
  layerFileReader(hostfile::File& f, tarProgress* growing) : f_(f), growing_(growing), buf_(256 * 1024) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    if (pos_ == end_) {
      auto n = fill();
      if (!n) return n.error();
      pos_ = 0;
      end_ = *n;
      if (end_ == 0) {
        size_t pad = static_cast<size_t>(-delivered_ & 511);
        if (pad == 0 || padded_) return size_t{0};
        padded_ = true;
        std::fill(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pad), uint8_t{0});
        end_ = pad;
      }
    }
    size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    delivered_ += n;
    return n;
  }

 private:
  base::Result<size_t> fill() {
    if (!growing_) return f_.Read(buf_);
    tarProgress::state st = growing_->await(read_ + 1);
    if (st.size <= read_) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), st.size - read_));
    auto n = f_.ReadAt(std::span<uint8_t>(buf_.data(), want), static_cast<int64_t>(read_));
    if (n) read_ += *n;
    return n;
  }

  hostfile::File& f_;
  tarProgress* growing_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  uint64_t read_ = 0;
  uint64_t delivered_ = 0;
  bool padded_ = false;
};

// Reads up to n bytes, fewer only where the stream ends.
base::Result<std::vector<uint8_t>> readHead(archive::Reader& r, size_t n) {
  std::vector<uint8_t> head(n);
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(std::span<uint8_t>(head).subspan(got));
    if (!k) return k.error();
    if (*k == 0) break;
    got += *k;
  }
  head.resize(got);
  return head;
}

base::Error copyAll(archive::Reader& src, hostfile::File& dst, tarProgress* progress) {
  std::vector<uint8_t> buf(1 << 20);
  uint64_t written = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (base::Error err = dst.Write(std::span<const uint8_t>(buf.data(), *n))) return err;
    written += *n;
    if (progress) progress->advance(written);
  }
}

IndexedNode dirNode(const std::string& path) {
  IndexedNode n;
  n.Path = path;
  n.Kind = kKindDir;
  n.Mode = kDirMode;
  return n;
}

// "/" prefixed to an archive-relative path; "." is the root.
std::string normalized(std::string_view rel) { return fsmeta::Normalize(rel); }

// Removes path's descendants from both tables (path itself too when
// withSelf), sparing what the layer being applied has stored: a whiteout
// hides lower layers only.
void removeBelow(const std::string& path, bool withSelf, const IndexTable& layer, IndexTable& merged,
                 fsmeta::Metadata& entries) {
  auto spared = [&](const std::string& p) { return layer.count(p) != 0; };
  if (withSelf && !spared(path)) {
    merged.erase(path);
    entries.erase(path);
  }
  const std::string prefix = path == "/" ? "/" : path + "/";
  for (auto it = merged.lower_bound(prefix); it != merged.end() && it->first.starts_with(prefix);) {
    if (it->first == path || spared(it->first)) {
      ++it;
    } else {
      it = merged.erase(it);
    }
  }
  for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.starts_with(prefix);) {
    if (it->first == path || spared(it->first)) {
      ++it;
    } else {
      it = entries.erase(it);
    }
  }
}

// Removes only what lies below path, whatever layer stored it: a file or a
// link that replaces a directory takes the directory's contents with it.
void removeContents(const std::string& path, IndexTable& merged, fsmeta::Metadata& entries) {
  removeBelow(path, false, IndexTable{}, merged, entries);
}

// An entry's name as a message shows it: a name too long for a guest is cut.
std::string shownName(std::string_view name) {
  constexpr size_t kShown = 200;
  if (name.size() <= kShown) return std::string(name);
  return base::Sprintf("%s... (%d bytes)", name.substr(0, kShown), name.size());
}

// Fails when a Linux guest could not hold path (absolute, cleaned).
base::Error checkGuestPath(std::string_view path) {
  if (path.size() > kMaxGuestPath) {
    return base::Errorf("path of %d bytes is longer than a Linux guest takes (%d)", path.size(), kMaxGuestPath);
  }
  for (size_t start = 1; start < path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    if (end - start > kMaxGuestName) {
      return base::Errorf("name of %d bytes is longer than a Linux guest takes (%d)", end - start, kMaxGuestName);
    }
    start = end + 1;
  }
  return {};
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

struct pathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using pathSet = std::unordered_set<std::string, pathHash, std::equal_to<>>;

int64_t timeNS(int64_t sec, int64_t nsec) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // Times no clock reaches are pinned to the ends of the range.
  if (sec > kMax) return std::numeric_limits<int64_t>::max();
  if (sec < -kMax) return std::numeric_limits<int64_t>::min();
  return sec * 1000000000 + nsec;
}

bool isSparse(const archive::TarHeader& h) {
  for (const auto& [key, value] : h.PAXRecords) {
    if (key.starts_with("GNU.sparse.")) return true;
  }
  return false;
}

class layerMerge {
 public:
  layerMerge(const std::string& tarRef, IndexTable& merged, fsmeta::Metadata& entries)
      : tarRef_(tarRef), merged_(merged), entries_(entries) {}

  base::Error apply(const archive::TarHeader& h) {
    auto name = archive::CleanName(h.Name);
    if (!name) return name.error();
    // Checked before anything is walked or kept under the name.
    if (base::Error err = checkGuestPath(normalized(*name))) return base::Errorf("layer entry %q: %w", shownName(*name), err);
    size_t slash = name->rfind('/');
    std::string_view base = slash == std::string::npos ? std::string_view(*name) : std::string_view(*name).substr(slash + 1);
    std::string_view rawDir = slash == std::string::npos ? std::string_view(".") : std::string_view(*name).substr(0, slash);
    // Where the entry lands, as extracting it would place it.
    base::Result<std::string> dir = resolveDir(rawDir);
    if (!dir) {
      // A whiteout where nothing can be has nothing to hide.
      if (base.starts_with(kWhiteoutPrefix)) return {};
      return base::Errorf("layer entry %q: %w", shownName(*name), dir.error());
    }

    if (base == kOpaqueWhiteout) {
      touched(*dir);
      removeBelow(*dir, false, layer_, merged_, entries_);
      return {};
    }
    if (base.starts_with(kWhiteoutPrefix)) {
      std::string_view deleted = base.substr(kWhiteoutPrefix.size());
      // ".wh.", ".wh.." and ".wh..." would name the directory itself or its
      // parent, not an entry of it.
      if (deleted.empty() || deleted == "." || deleted == "..") return base::Errorf("invalid whiteout %q", *name);
      std::string target = joinPath(*dir, deleted);
      touched(target);
      removeBelow(target, true, layer_, merged_, entries_);
      return {};
    }

    IndexedNode node;
    node.Path = joinPath(*dir, base);
    if (base::Error err = checkGuestPath(node.Path)) return base::Errorf("layer entry %q: %w", shownName(*name), err);
    node.Mode = fsmeta::LinuxModeFromTarHeader(h.Mode, h.Typeflag);
    node.UID = static_cast<uint32_t>(h.Uid);
    node.GID = static_cast<uint32_t>(h.Gid);
    node.RDev = static_cast<uint32_t>((h.Devmajor << 8) | h.Devminor);
    node.Size = static_cast<uint64_t>(h.Size);
    node.ModTimeNS = timeNS(h.ModTime, h.ModTimeNsec);
    node.TarPath = tarRef_;
    node.TarOffset = static_cast<uint64_t>(h.DataOffset);

    switch (h.Typeflag) {
      case archive::kTypeReg:
        // Its stored bytes are a map of data runs, not the file's contents.
        if (isSparse(h)) return base::Errorf("unsupported sparse layer entry %s", *name);
        node.Kind = kKindFile;
        break;
      case archive::kTypeLink: {
        auto link = archive::CleanName(h.Linkname);
        if (!link) return link.error();
        const IndexedNode* target = findLinked(*link);
        if (target == nullptr || target->Kind != kKindFile) {
          return base::Errorf("hardlink target %q for %q not found", h.Linkname, h.Name);
        }
        node.Kind = kKindFile;
        node.Size = target->Size;
        node.TarPath = target->TarPath;
        node.TarOffset = target->TarOffset;
        break;
      }
      case archive::kTypeSymlink:
        if (h.Linkname.size() > kMaxGuestPath) {
          return base::Errorf("layer entry %q: link target of %d bytes is longer than a Linux guest takes (%d)",
                              shownName(*name), h.Linkname.size(), kMaxGuestPath);
        }
        node.Kind = kKindSymlink;
        node.LinkTarget = h.Linkname;
        node.Size = h.Linkname.size();
        node.TarPath.clear();
        node.TarOffset = 0;
        break;
      case archive::kTypeDir:
        node.Kind = kKindDir;
        node.Size = 0;
        node.TarPath.clear();
        node.TarOffset = 0;
        break;
      case archive::kTypeXGlobalHeader:
        return {};
      default:
        return base::Errorf("unsupported layer entry type %d for %s", static_cast<unsigned char>(h.Typeflag), *name);
    }

    // Nothing lies below what is not a directory, whether a lower layer
    // recorded the directory or only paths inside it.
    if (node.Kind != kKindDir) {
      touched(node.Path);
      removeContents(node.Path, merged_, entries_);
    } else if (followed_.contains(node.Path)) {
      touched(node.Path);
    }
    entries_[node.Path] = fsmeta::Entry{node.UID, node.GID, node.Mode, node.RDev};
    merged_[node.Path] = node;
    layer_[node.Path] = std::move(node);
    return {};
  }

 private:
  const IndexedNode* find(const std::string& path) const {
    if (auto it = layer_.find(path); it != layer_.end()) return &it->second;
    if (auto it = merged_.find(path); it != merged_.end()) return &it->second;
    return nullptr;
  }

  // A hard link's target, its directory resolved as an entry's is.
  const IndexedNode* findLinked(const std::string& link) {
    if (checkGuestPath(normalized(link))) return nullptr;
    size_t slash = link.rfind('/');
    std::string_view rawDir = slash == std::string::npos ? std::string_view(".") : std::string_view(link).substr(0, slash);
    base::Result<std::string> dir = resolveDir(rawDir);
    if (!dir) return nullptr;
    return find(joinPath(*dir, slash == std::string::npos ? std::string_view(link) : std::string_view(link).substr(slash + 1)));
  }

  // The directory an entry of rawDir (archive-relative, cleaned; "." the
  // top) lands in: symbolic links on the way are followed inside the image's
  // own root, an absolute target starting from it and ".." stopping at it,
  // as tools that extract layers do. A file on the way fails.
  base::Result<std::string> resolveDir(std::string_view rawDir) {
    if (rawDir == ".") return std::string("/");
    std::string dir = normalized(rawDir);
    if (plain_.contains(dir)) return dir;
    if (auto it = resolved_.find(dir); it != resolved_.end()) return it->second;
    // From the deepest ancestor known to be itself.
    size_t start = 0;
    for (size_t end = dir.rfind('/'); end != 0 && end != std::string::npos; end = dir.rfind('/', end - 1)) {
      if (plain_.contains(std::string_view(dir).substr(0, end))) {
        start = end;
        break;
      }
    }
    std::string cur = dir.substr(0, start);  // "" is the root
    std::vector<std::string_view> pending;   // the components still to walk, last first
    auto push = [&pending](std::string_view path) {
      size_t first = pending.size();
      for (size_t i = 0; i <= path.size();) {
        size_t end = std::min(path.find('/', i), path.size());
        if (end > i) pending.push_back(path.substr(i, end - i));
        i = end + 1;
      }
      std::reverse(pending.begin() + static_cast<ptrdiff_t>(first), pending.end());
    };
    push(std::string_view(dir).substr(start));
    int follows = 0;
    while (!pending.empty()) {
      std::string_view c = pending.back();
      pending.pop_back();
      if (c == ".") continue;
      if (c == "..") {
        size_t up = cur.rfind('/');
        cur.resize(up == std::string::npos ? 0 : up);
        continue;
      }
      if (c.size() > kMaxGuestName) {
        return base::Errorf("name of %d bytes is longer than a Linux guest takes (%d)", c.size(), kMaxGuestName);
      }
      if (cur.size() + 1 + c.size() > kMaxGuestPath) {
        return base::Errorf("path of %d bytes is longer than a Linux guest takes (%d)", cur.size() + 1 + c.size(),
                            kMaxGuestPath);
      }
      std::string next;
      next.reserve(cur.size() + 1 + c.size());
      next.append(cur).append(1, '/').append(c);
      auto it = merged_.find(next);
      if (it == merged_.end() || it->second.Kind == kKindDir) {
        plain_.insert(next);
        cur = std::move(next);
        continue;
      }
      if (it->second.Kind != kKindSymlink) return base::Errorf("%q is not a directory", next);
      if (++follows > kMaxLinkFollows) return base::Errorf("%q: too many levels of symbolic links", next);
      followed_.insert(std::move(next));
      if (it->second.LinkTarget.starts_with('/')) cur.clear();
      push(it->second.LinkTarget);
    }
    std::string out = cur.empty() ? "/" : cur;
    if (follows > 0) resolved_[dir] = out;
    return out;
  }

  // Path is stored or removed: when a resolution went through it, every one
  // is made again. A directory stored where there was none changes none.
  // Every walk starts at the root, which the memo does not list.
  void touched(const std::string& path) {
    if (path == "/" || plain_.contains(path) || followed_.contains(path)) {
      plain_.clear();
      followed_.clear();
      resolved_.clear();
    }
  }

  const std::string& tarRef_;
  IndexTable& merged_;
  fsmeta::Metadata& entries_;
  // What this layer stored, for hard links and to keep it from its own
  // whiteouts.
  IndexTable layer_;
  // What resolutions found: paths that are directories or nothing, each
  // with every parent; links followed; directories reached through links.
  // Kept while none of those paths changes, so that the entries of one
  // directory cost one walk.
  pathSet plain_;
  pathSet followed_;
  std::unordered_map<std::string, std::string, pathHash, std::equal_to<>> resolved_;
};

}  // namespace

void tarProgress::advance(uint64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  created_ = true;
  st_.size = size;
  cv_.notify_all();
}

void tarProgress::finish() {
  std::lock_guard<std::mutex> lock(mu_);
  st_.finished = true;
  cv_.notify_all();
}

tarProgress::state tarProgress::await(uint64_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return st_.finished || (created_ && st_.size >= n); });
  return st_;
}

base::Error WriteLayerTar(const std::string& dstPath, std::string_view mediaType, archive::Reader& blob,
                          tarProgress* progress) {
  if (base::Error err = hostfile::MkdirAll(hostfile::Dir(dstPath))) return err;
  auto out = hostfile::OpenWrite(dstPath, false);
  if (!out) return out.error();
  if (progress) progress->advance(0);
  auto head = readHead(blob, 2);
  if (!head) {
    (void)(*out)->Close();  // the read failure is the one to report
    return head.error();
  }
  bool gzipped = mediaType.find("gzip") != std::string_view::npos ||
                 (head->size() == 2 && (*head)[0] == 0x1f && (*head)[1] == 0x8b);
  prefixReader whole(std::move(*head), blob);
  base::Error err;
  if (gzipped) {
    auto gz = archive::NewGzipReader(whole, {.multistream = true});
    if (!gz) {
      err = base::Errorf("open gzip layer: %w", gz.error());
    } else {
      err = copyAll(*gz, **out, progress);
    }
  } else {
    err = copyAll(whole, **out, progress);
  }
  base::Error closeErr = (*out)->Close();
  if (err) return err;
  return closeErr;
}

base::Error ApplyIndexedLayer(const std::string& tarPath, const std::string& tarRef, IndexTable& merged,
                              fsmeta::Metadata& entries, tarProgress* growing) {
  // A file still to be made is opened once its writer has made it.
  if (growing) (void)growing->await(0);
  auto f = hostfile::OpenRead(tarPath);
  if (!f) return f.error();
  auto size = (*f)->Size();
  if (!size) {
    (void)(*f)->Close();  // read-only
    return size.error();
  }
  layerFileReader src(**f, growing);
  archive::TarReader tr(src);
  layerMerge merge(tarRef, merged, entries);
  base::Error err;
  for (;;) {
    auto next = tr.Next();
    if (!next) {
      err = base::Errorf("read layer tar: %w", next.error());
      break;
    }
    if (!*next) break;
    const archive::TarHeader& h = tr.header();
    // Only the last entry can reach into the padding added after the file.
    if (growing && h.Typeflag == archive::kTypeReg) {
      const uint64_t end = static_cast<uint64_t>(h.DataOffset) + static_cast<uint64_t>(std::max<int64_t>(h.Size, 0));
      *size = static_cast<int64_t>(growing->await(end).size);
    }
    if (h.Typeflag == archive::kTypeReg && h.Size > *size - h.DataOffset) {
      err = base::Errorf("read layer tar: %w", base::ErrUnexpectedEOF);
      break;
    }
    if ((err = merge.apply(h))) break;
  }
  (void)(*f)->Close();  // read-only
  return err;
}

base::Error EnsureIndexedParents(IndexTable& merged, fsmeta::Metadata& entries) {
  std::vector<const std::string*> paths;
  paths.reserve(merged.size());
  // Keys stay where they are while others are added.
  for (const auto& [path, node] : merged) paths.push_back(&path);
  uint64_t cost = 0;
  for (const std::string* path : paths) {
    // The table's paths are clean: each parent is a cut of the path.
    for (size_t end = path->rfind('/'); end != 0 && end != std::string::npos; end = path->rfind('/', end - 1)) {
      std::string parent = path->substr(0, end);
      if (merged.count(parent)) break;
      cost += parent.size() + kImpliedNodeCost;
      if (cost > kMaxImpliedCost) {
        return base::Errorf("layer entry %q: the directories that no layer recorded take more than %d bytes",
                            shownName(std::string_view(*path).substr(1)), kMaxImpliedCost);
      }
      entries[parent] = fsmeta::Entry{0, 0, kDirMode, 0};
      merged.emplace(parent, dirNode(parent));
    }
  }
  if (!merged.count("/")) merged["/"] = dirNode("/");
  return {};
}

}  // namespace oci
