/*
 * Sorts image sources into kinds and keeps each image in its own directory under one root, with
 * image.json as the record that ties it together. Get and List turn that record, or the in-memory
 * notes of running and failed pulls, into a state, while Open works from disk alone and picks a
 * reader by what the record holds. Files are replaced through a temporary name and a rename, and
 * unfinished directories end in ".tmp", so SweepTemporaries can tell leftovers from images. Get
 * and Open check a name before it is joined to the root.
 */
#include "internal/oci/store.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/hostnames.h"
#include "internal/oci/index.h"
#include "internal/oci/store_internal.h"
#include "internal/settings/settings.h"
#include "internal/simg/tree.h"

namespace oci {

namespace {

// A text shorter than the prefix needs no test of its own: substr stops at its end, and the
// shorter piece compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size is tested first because the subtraction would wrap round for a text shorter than the
// suffix.
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 text pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first value that is not blank after trimming, untrimmed.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::TrimSpace(v).empty()) return std::string(v);
  }
  return "";
}

}  // namespace

// Keeps a name to a single path component below the store's root. The separator set is given an
// explicit length of 3, because a plain literal would end at its NUL and let that character
// through. An empty Error means the name is accepted, so a true result in a condition means
// refused.
base::Error checkImageName(std::string_view name) {
  // A name ending in ".tmp" is the temporary directory of another name's
  // pull, which that pull would remove.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || hasSuffix(name, ".tmp") ||
      !hostStoresName(name)) {
    return base::Errorf("invalid image name %q", name);
  }
  return base::Error();
}

// A path that exists but cannot be listed, such as a plain file, counts as absent.
bool dirExists(const std::string& path) {
  // Listing follows links, as this test must.
  return !path.empty() && static_cast<bool>(hostfile::ListDir(path));
}

// Only a suffix is added, so the temporary file lies in the same directory as its target and a
// rename stays on one filesystem. The tag names the owning process and the 8 random bytes give 16
// hex digits, which keeps two writers of one file apart. isDeadWritersTemp takes this form apart
// again, so the two must change together.
base::Result<std::string> tempPathFor(const std::string& path) {
  uint8_t b[8] = {};
  if (base::Error err = base::FillRandom(b)) return base::Errorf("name temporary file: %w", err);
  return path + "." + base::TempOwnerTag() + base::HexDigest(b) + ".tmp";
}

// For "image.json.41-0123456789abcdef.tmp" the ending is cut, and the text after the last dot,
// "41-0123456789abcdef", is tested for a live owner. Dots in the final name do no harm, since the
// search runs from the right.
bool isDeadWritersTemp(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  // "<final>.<pid>-<16 hex>": the owner's tag follows the last dot.
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && base::TempOwnerGone(name.substr(dot + 1));
}

base::Error writeFileWhole(const std::string& path, std::string_view data) {
  // A reader, or a process killed mid-write, sees the old file or the new.
  base::Result<std::string> tmp = tempPathFor(path);
  if (!tmp) return tmp.error();
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::CreateNew(*tmp);
  if (!f) return f.error();
  base::Error err =
      (*f)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  // The file is closed even after a failed write, and the earlier error is kept. The rename runs
  // only when both succeeded, so a short file never replaces a good one.
  base::Error closeErr = (*f)->Close();
  if (!err) err = closeErr;
  if (!err) err = hostfile::Rename(*tmp, path);
  if (err) (void)hostfile::Remove(*tmp);  // the write's error is the one to report
  return err;
}

base::Result<SourceSpec> ParseSource(std::string_view source) {
  std::string raw(base::TrimSpace(source));
  if (raw.empty()) return base::Error::New("image source is required");
  // The system would read a path only up to its NUL, past every test made here.
  if (raw.find('\0') != std::string::npos) return base::Errorf("image source %q holds a NUL character", raw);
  // Only the tests use the lowercased copy. Raw keeps the case given, since host paths can depend
  // on it: "/data/Tool.SIF" is found to be a SIF and is still opened under that spelling.
  std::string l = lower(raw);
  SourceSpec spec;
  spec.Raw = raw;
  if (hasPrefix(l, "http+cvmfs://") || hasPrefix(l, "cvmfs://") || hasPrefix(l, "/cvmfs/")) {
    spec.Kind = kKindCVMFS;
  } else if ((hasPrefix(l, "http://") || hasPrefix(l, "https://")) &&
             l.find("/cvmfs/") != std::string::npos) {
    spec.Kind = kKindCVMFS;
  } else if (hasSuffix(l, ".simg") || hasSuffix(l, ".sif")) {
    spec.Kind = kKindSIMG;
  } else {
    spec.Kind = kKindOCI;
  }
  return spec;
}

std::vector<labelPair> labelPairsFromMap(const std::map<std::string, std::string>& labels) {
  // std::map already orders its keys bytewise.
  std::vector<labelPair> out;
  out.reserve(labels.size());
  for (const auto& [k, v] : labels) out.push_back({k, v});
  return out;
}

// When a key occurs twice, the later pair wins.
std::map<std::string, std::string> labelsFromPairs(const std::vector<labelPair>& pairs) {
  std::map<std::string, std::string> out;
  for (const labelPair& p : pairs) out[p.Key] = p.Value;
  return out;
}

// Names a shared cache entry by what was asked for, not by its contents. Line breaks separate the
// fields and Raw comes last, so two different kinds cannot run together into one input. Any change
// to the leading text gives every source a new key, and existing entries are no longer found.
std::string sharedImageKey(const SourceSpec& spec) {
  base::Sha256 h;
  h.Update("3\namd64\n");
  h.Update(spec.Kind);
  h.Update("\n");
  h.Update(spec.Raw);
  base::Sha256::Digest d = h.Finish();
  // The first 16 of the digest's 32 bytes are kept, which gives a name of 32 hex digits.
  return base::HexDigest(std::span<const uint8_t>(d.data(), 16));
}

// An explicit setting wins, then the user's cache directory, then the temporary folder. The last
// path is spelled out again in trustSharedRoot, which must match it exactly for its check to
// apply.
std::string sharedRoot() {
  if (std::string v = settings::OCISharedCacheDir(); !v.empty()) return v;
  std::string cache = settings::UserCacheDir();
  if (!cache.empty()) return hostfile::Join(hostfile::Join(cache, "velk"), "oci");
  return hostfile::Join(settings::TempDir(), "velk-oci-cache");
}

base::Error trustSharedRoot(const std::string& root) {
  // The temporary folder is everyone's: a cache found there is used only when
  // it is this user's own, or another user could plant what it restores.
  if (root != hostfile::Join(settings::TempDir(), "velk-oci-cache")) return base::Error();
  // A directory that does not exist yet holds nothing to restore, so it passes. Any other failure
  // to look at it falls through to the check below.
  if (base::Result<hostfile::Info> info = hostfile::Lstat(root); !info && base::Is(info.error(), base::ErrNotExist)) {
    return base::Error();
  }
  return hostfile::CheckPrivateDir(root);
}

// The directory is created first, because trustSharedRoot lets a missing one pass and would then
// have checked nothing.
base::Error prepareSharedRoot(const std::string& root) {
  if (base::Error err = hostfile::MkdirPrivate(root)) return err;
  return trustSharedRoot(root);
}

std::string cvmfsCacheDir(const std::string& root) { return hostfile::Join(root, "_cvmfs_cache"); }

// A null client is replaced by the default one, so a caller may leave it out.
Store::Store(std::string root, std::shared_ptr<httpclient::Client> httpClient)
    : root_(std::move(root)), httpClient_(httpClient ? std::move(httpClient) : httpclient::DefaultClient()) {}

std::unique_ptr<Store> NewStore(std::string root) { return std::make_unique<Store>(std::move(root)); }

std::string Store::imageDir(const std::string& name) const { return hostfile::Join(root_, name); }

// Reads the record and fills in what can be derived: the name from the directory, the kind from
// the source. A record without a source is an error, since neither it nor the kind could be
// recovered. A missing file keeps its own error, which getLocked tests for ErrNotExist.
base::Result<metadata> Store::readMetadata(const std::string& name) const {
  base::Result<std::vector<uint8_t>> data =
      hostfile::ReadWholeFile(hostfile::Join(imageDir(name), "image.json"));
  if (!data) return data.error();
  metadata rec;
  if (base::Error err = base::json::Unmarshal(textOf(*data), rec)) {
    return base::Errorf("decode image metadata: %w", err);
  }
  if (rec.Name.empty()) rec.Name = name;
  if (rec.Source.empty()) return base::Error::New("image metadata missing source");
  if (rec.SourceKind.empty()) {
    base::Result<SourceSpec> spec = ParseSource(rec.Source);
    if (!spec) return base::Errorf("infer source kind: %w", spec.error());
    rec.SourceKind = spec->Kind;
  }
  return rec;
}

base::Error Store::writeMetadata(const std::string& name, const metadata& record) const {
  std::string dir = imageDir(name);
  if (base::Error err = hostfile::MkdirAll(dir)) return base::Errorf("create image dir: %w", err);
  base::Result<std::string> text = base::json::MarshalIndent(record);
  if (!text) return base::Errorf("marshal image metadata: %w", text.error());
  if (base::Error err = writeFileWhole(hostfile::Join(dir, "image.json"), *text)) {
    return base::Errorf("write image metadata: %w", err);
  }
  return base::Error();
}

// The caller must hold mu_. A running download is reported first, even if an older record exists.
// After that a readable record outranks a remembered error, so a failed new pull of an image still
// on disk shows as "downloaded".
base::Result<client::ImageState> Store::getLocked(const std::string& name) {
  if (downloading_.count(name) != 0) {
    client::ImageState st;
    st.Name = name;
    st.Status = "downloading";
    // On a repeated pull this is the earlier image's record. On a first pull there is none, and
    // the source fields stay empty.
    if (base::Result<metadata> rec = readMetadata(name)) {
      st.Source = rec->Source;
      st.SourceKind = rec->SourceKind;
    }
    return st;
  }
  base::Result<metadata> rec = readMetadata(name);
  if (rec) {
    client::ImageState st;
    st.Name = rec->Name;
    st.Source = rec->Source;
    st.SourceKind = rec->SourceKind;
    st.Status = "downloaded";
    return st;
  }
  auto last = lastErr_.find(name);
  if (last != lastErr_.end() && last->second) {
    client::ImageState st;
    st.Name = name;
    st.Status = "error";
    st.Error = last->second.message();
    return st;
  }
  // Only a missing record means the image is unknown; a damaged one returns its own error.
  if (base::Is(rec.error(), base::ErrNotExist)) return base::Errorf("image %q not found", name);
  return rec.error();
}

base::Result<client::ImageState> Store::Get(const std::string& name) {
  if (base::Error err = checkImageName(name)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  return getLocked(name);
}

// Creates the root if needed, so a new store lists as empty and not as an error. Entries that are
// no directory, have a refused name or give no state are passed over, so one damaged image does
// not hide the rest.
base::Result<std::vector<client::ImageState>> Store::List() {
  if (base::Error err = hostfile::MkdirAll(root_)) return base::Errorf("create image store: %w", err);
  base::Result<std::vector<std::string>> names = hostfile::ListDir(root_);
  if (!names) return base::Errorf("read image store: %w", names.error());
  std::vector<client::ImageState> out;
  for (const std::string& name : *names) {
    base::Result<hostfile::Info> info = hostfile::Lstat(imageDir(name));
    if (!info || !info->IsDir()) continue;
    if (checkImageName(name)) continue;
    if (isBuildDir(name)) continue;
    // Get locks mu_ for each name, so the list is not one snapshot, and a caller already holding
    // that mutex would deadlock.
    if (base::Result<client::ImageState> st = Get(name)) out.push_back(std::move(*st));
  }
  std::sort(out.begin(), out.end(),
            [](const client::ImageState& a, const client::ImageState& b) { return a.Name < b.Name; });
  return out;
}

bool Store::isBuildDir(const std::string& name) const {
  if (!name.ends_with(".tmp")) return false;
  // A clone or a build under way, or cut off by a crash, holds no record or
  // one of another directory (the entry it was copied from, or the name it
  // is for); an image of this name, from before such names were refused,
  // has its own.
  base::Result<metadata> rec = readMetadata(name);
  // With "tool.tmp", a record whose RootFSDir is the directory of "tool" marks a build, and one
  // that points to "tool.tmp" itself marks an image. Both paths are cleaned so that spelling
  // differences do not decide. SweepTemporaries deletes on this answer.
  return !rec || hostfile::Clean(rec->RootFSDir) != hostfile::Clean(imageDir(name));
}

// Clears what interrupted work left behind: whole build directories, and in the other directories
// the temporary files of processes that are gone. Failures are ignored, so a leftover never stops
// the sweep.
void Store::SweepTemporaries() {
  base::Result<std::vector<std::string>> names = hostfile::ListDir(root_);
  if (!names) return;
  for (const std::string& name : *names) {
    // The lock directory lives beside the images and must stay, since the locks tried below rely
    // on it.
    if (name == kLockDirName) continue;
    std::string dir = imageDir(name);
    if (isBuildDir(name)) {
      // Unless a pull, of this process or another on this store, is building
      // it now.
      std::optional<imageDirLock> lock = tryLockImageDir(dir.substr(0, dir.size() - 4));
      // The lock is that of the final name: cutting the 4 characters of ".tmp" turns "tool.tmp"
      // into "tool". It is held until the end of this block, so no pull that takes it can start
      // building during the removal.
      if (lock) (void)hostfile::RemoveAll(dir);  // what is left is retried at the next start
      continue;
    }
    base::Result<std::vector<std::string>> files = hostfile::ListDir(dir);
    if (!files) continue;
    for (const std::string& file : *files) {
      if (isDeadWritersTemp(file)) (void)hostfile::Remove(hostfile::Join(dir, file));
    }
  }
}

// Puts an image together from its record. An index path decides first, then the SIF kind, and
// otherwise RootFSDir is served as a plain host tree.
base::Result<Image> Store::Open(const std::string& name) {
  if (base::Error err = checkImageName(name)) return err;
  base::Result<metadata> rec = readMetadata(name);
  if (!rec) return rec.error();

  fsmeta::Metadata table;
  if (!rec->MetadataPath.empty()) {
    base::Result<std::vector<uint8_t>> data = hostfile::ReadWholeFile(rec->MetadataPath);
    if (!data) {
      // A missing table is tolerated and leaves the table empty, which sends a SIF to the full
      // read below. Any other read error ends the call. A missing index, by contrast, is always an
      // error, as the tree cannot be built without it.
      if (!base::Is(data.error(), base::ErrNotExist))
        return base::Errorf("read fs metadata: %w", data.error());
    } else if (!data->empty()) {
      base::Result<fsmeta::Metadata> decoded = fsmeta::UnmarshalMetadata(textOf(*data));
      if (!decoded) return base::Errorf("decode fs metadata: %w", decoded.error());
      table = std::move(*decoded);
    }
  }

  Image img;
  img.Name = rec->Name;
  img.Source = rec->Source;
  img.SourceKind = rec->SourceKind;
  img.RootFSDir = rec->RootFSDir;
  img.Architecture = rec->Architecture;
  if (!rec->IndexPath.empty()) {
    base::Result<std::vector<uint8_t>> data = hostfile::ReadWholeFile(rec->IndexPath);
    if (!data) return base::Errorf("read fs index: %w", data.error());
    base::Result<std::vector<IndexedNode>> nodes = DecodeFSIndex(textOf(*data));
    if (!nodes) return base::Errorf("decode fs index: %w", nodes.error());
    // Both kinds share the index format but not the place of the contents: CVMFS goes through a
    // client and its cache, the others read from RootFSDir.
    if (rec->SourceKind == kKindCVMFS) {
      base::Result<imagefs::DirPtr> tree = BuildCVMFSIndexedRootFS(newCVMFSClient(writableCVMFSCacheDir()), rec->PackedContentsPath, *nodes);
      if (!tree) return base::Errorf("build cvmfs rootfs: %w", tree.error());
      img.RootFS = std::move(*tree);
    } else {
      base::Result<imagefs::DirPtr> tree = BuildIndexedRootFS(rec->RootFSDir, *nodes);
      if (!tree) return base::Errorf("build indexed rootfs: %w", tree.error());
      img.RootFS = std::move(*tree);
    }
    img.FSMetadata = std::move(table);
  } else if (rec->SourceKind == kKindSIMG) {
    // The table the pull wrote lets the tree be read only where the guest
    // looks; without one the whole structure is read for it.
    std::string simgPath = hostfile::Join(rec->RootFSDir, "rootfs.simg");
    // Taken before the table is moved from, because the choice is needed again afterwards.
    bool haveTable = !table.empty();
    base::Result<simg::ImageFS> fs = haveTable ? simg::OpenImageTree(simgPath) : simg::BuildImageFS(simgPath);
    if (!fs) return base::Errorf("build simg rootfs: %w", fs.error());
    img.RootFS = std::move(fs->Root);
    img.FSMetadata = haveTable ? std::move(table) : std::move(fs->Meta);
    // The recorded architecture comes first, and the one in the file fills in only when the
    // record's is blank.
    img.Architecture = firstNonEmpty({rec->Architecture, fs->Arch});
  } else {
    // The host tree gets its own copy of the table. The move has to come after it, or the tree
    // would be given an emptied one.
    img.RootFS = imagefs::NewHostFS(rec->RootFSDir, std::make_shared<const fsmeta::Metadata>(table));
    img.FSMetadata = std::move(table);
  }
  img.Config.Env = rec->Env;
  img.Config.Entrypoint = rec->Entrypoint;
  img.Config.Cmd = rec->Cmd;
  img.Config.WorkingDir = rec->WorkingDir;
  img.Config.User = rec->User;
  img.Config.Labels = labelsFromPairs(rec->Labels);
  return img;
}

}  // namespace oci
