/*
 * Turns a CVMFS container tree into a list of nodes and a table of ownership and modes by path,
 * and caches the result under a key made of root hash and target. One walk serves two ways of
 * collecting: into vectors and maps in memory, or into a sortedNodes that writeCVMFSWalk later
 * drains into two files. The architecture comes from the ELF header of a few usual executables
 * noted during the walk. A cache entry is a directory filled under a temporary name and then
 * renamed, and lookups take its index file as the sign that it exists.
 */
#include "internal/oci/cvmfs_import.h"

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/store_internal.h"

namespace oci {
namespace {

// For a remote target the path is normalized and formatted back into target form, so Path /a with
// rel b/c addresses /a/b/c in the same mirror and repository. A local target gives a plain host
// path instead, and a rel that normalizes to / gives LocalPath itself.
base::Result<std::string> joinTarget(const cvmfs::Target& t, std::string_view rel) {
  if (t.Remote) {
    cvmfs::Target out;
    out.Mirror = t.Mirror;
    out.Repo = t.Repo;
    out.Path = fsmeta::Normalize(t.Path + "/" + std::string(rel));
    out.Remote = true;
    return cvmfs::FormatTarget(out);
  }
  std::string relPart = fsmeta::Normalize(rel);
  if (relPart == "/") return t.LocalPath;
  std::string hostRel = relPart.substr(1);
  for (char& c : hostRel) {
    if (c == '/') c = hostfile::kSeparator;
  }
  return hostfile::Join(t.LocalPath, hostRel);
}

// /a/b gives b, a path without a slash comes back whole, and one ending in a slash gives an empty
// string.
std::string lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The executables whose machine tells the tree's, in the order they are asked.
constexpr const char* kArchitectureWitnesses[] = {"/bin/sh", "/bin/bash", "/usr/bin/env", "/usr/bin/bash",
                                                  "/bin/busybox"};

bool isArchitectureWitness(std::string_view path) {
  for (const char* p : kArchitectureWitnesses) {
    if (path == p) return true;
  }
  return false;
}

// The machine number sits in bytes 18 and 19, hence the minimum of 20 bytes. Byte 5 tells the byte
// order: with 1, the bytes 3e 00 read as 62, which is amd64; with 2, the same number is stored as
// 00 3e. arch is written only when the result is true.
bool isELFOf(const std::vector<uint8_t>& b, std::string& arch) {
  if (b.size() < 20 || b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') return false;
  uint16_t machine;
  if (b[5] == 1) {
    machine = static_cast<uint16_t>(b[18] | b[19] << 8);
  } else if (b[5] == 2) {
    machine = static_cast<uint16_t>(b[18] << 8 | b[19]);
  } else {
    return false;
  }
  if (machine == 62) arch = "amd64";
  if (machine == 183) arch = "arm64";
  return machine == 62 || machine == 183;
}

// The architecture file of a cache entry; none gives an empty architecture.
base::Result<std::string> readCachedArchitecture(const std::string& dir) {
  base::Result<std::vector<uint8_t>> arch = hostfile::ReadWholeFile(hostfile::Join(dir, "architecture"));
  if (arch) return std::string(base::TrimSpace(textOf(*arch)));
  // Only a missing file counts as an unknown architecture; other read errors are passed on.
  if (base::Is(arch.error(), base::ErrNotExist)) return std::string();
  return arch.error();
}

}  // namespace

base::Result<std::string> joinCVMFSTarget(std::string_view base, std::string_view rel) {
  base::Result<cvmfs::Target> t = cvmfs::ParseTarget(base);
  if (!t) return t.error();
  return joinTarget(*t, rel);
}

// A source whose last element ends in .simg is already the root. Otherwise the root is a directory
// inside it with the same name plus that suffix: /x/app leads to /x/app/app.simg. The source is
// listed first, so that an unreadable source is reported as such and not as a missing root.
base::Result<std::string> resolveCVMFSRootTarget(cvmfs::Client& client, const std::string& source) {
  if (base::Result<std::vector<cvmfs::DirEntry>> ents = client.ReadDir(source); !ents) {
    return base::Errorf("read cvmfs container directory: %w", ents.error());
  }
  base::Result<cvmfs::Target> t = cvmfs::ParseTarget(source);
  if (!t) return t.error();
  std::string element = lastElement(t->Path);
  if (element.ends_with(".simg")) return source;
  std::string want = element + ".simg";
  base::Result<std::string> root = joinTarget(*t, want);
  if (!root) return root.error();
  // Listing the directory is the test for its existence, and the cause of a failure is not carried
  // into the message.
  if (!client.ReadDir(*root)) {
    return base::Errorf("resolve cvmfs container root: %q does not contain %q", source, want);
  }
  return root;
}

// Makes a walked path relative to the root of the container: with root /a/b, the entry /a/b/bin/sh
// becomes /bin/sh and /a/b itself becomes /. Slashes left after the prefix are dropped before one
// is put back, so the root /, whose removal takes the leading slash along, gives the same form.
std::string cvmfsGuestPath(std::string_view rootPath, std::string_view entryPath) {
  std::string root = fsmeta::Normalize(rootPath);
  std::string entry = fsmeta::Normalize(entryPath);
  if (root == entry) return "/";
  std::string_view rest = entry;
  if (rest.starts_with(root)) rest.remove_prefix(root.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return "/" + std::string(rest);
}

namespace {

// A walked entry as its node, without the target of a file: that is the
// root's joined with the node's path, made when it is needed.
IndexedNode cvmfsNodeOf(const cvmfs::Target& root, const cvmfs::WalkEntry& e) {
  IndexedNode n;
  n.Path = cvmfsGuestPath(root.Path, e.Path);
  n.Mode = fsmeta::LinuxModeFromFileMode(e.Mode);
  n.UID = e.UID;
  n.GID = e.GID;
  n.RDev = e.RDev;
  // Seconds and nanoseconds are folded into one count: 2 s and 5 ns give 2000000005.
  n.ModTimeNS = e.ModTime.Sec * 1000000000 + e.ModTime.Nsec;
  if (e.Mode & fsmeta::ModeDir) {
    n.Kind = std::string(kKindDir);
  } else if (e.Mode & fsmeta::ModeSymlink) {
    n.Kind = std::string(kKindSymlink);
    n.LinkTarget = e.Symlink;
  } else {
    // Whatever is neither a directory nor a symlink lands here. A negative size becomes 0, as the
    // cast alone would make it a huge unsigned number.
    n.Kind = std::string(kKindFile);
    n.Size = e.Size > 0 ? static_cast<uint64_t>(e.Size) : 0;
  }
  return n;
}

fsmeta::Entry entryOf(const IndexedNode& n) { return fsmeta::Entry{n.UID, n.GID, n.Mode, n.RDev}; }

// Walks rootTarget, each node handed to add; the architecture from the few
// files it is read from.
base::Result<std::string> walkCVMFSTree(const base::Context& ctx, cvmfs::Client& client, const cvmfs::Target& root,
                                        const std::string& rootTarget,
                                        const std::function<base::Error(IndexedNode)>& add) {
  std::map<std::string, std::string> witnesses;
  base::Error err = client.Walk(rootTarget, [&](const cvmfs::WalkEntry& e) -> base::Error {
    // The client takes no context; a walk of a large repository stops here.
    if (base::Error done = ctx.Err()) return done;
    IndexedNode n = cvmfsNodeOf(root, e);
    if (n.Kind == kKindFile && isArchitectureWitness(n.Path)) {
      // The node's path starts with a slash, which substr drops to make it relative to the root.
      base::Result<std::string> target = joinTarget(root, n.Path.substr(1));
      if (!target) return target.error();
      witnesses[n.Path] = *target;
    }
    // The node is moved away here, so the witness has to be noted before.
    return add(std::move(n));
  });
  if (err) return err;
  // Asked only after the walk, because the order of preference among the witnesses need not be the
  // order in which they were met.
  return detectCVMFSArchitecture(client, witnesses);
}

}  // namespace

// Keeps the whole tree in memory, with the target of each file already filled in. writeCVMFSWalk
// is the counterpart for trees collected by walkCVMFSDirectoryIndex.
base::Result<cvmfsDirectoryIndex> buildCVMFSDirectoryIndex(const base::Context& ctx, cvmfs::Client& client,
                                                           const std::string& rootTarget) {
  base::Result<cvmfs::Target> root = cvmfs::ParseTarget(rootTarget);
  if (!root) return root.error();
  cvmfsDirectoryIndex out;
  out.Nodes.reserve(1024);
  base::Result<std::string> arch = walkCVMFSTree(ctx, client, *root, rootTarget, [&](IndexedNode n) -> base::Error {
    // Has to come before the move below empties n. For a path met twice the later entry replaces
    // the earlier one here, while Nodes keeps both.
    out.Entries[n.Path] = entryOf(n);
    if (n.Kind == kKindFile) {
      base::Result<std::string> target = joinTarget(*root, n.Path.substr(1));
      if (!target) return target.error();
      n.CVMFSTarget = *target;
    }
    out.Nodes.push_back(std::move(n));
    return base::Error();
  });
  if (!arch) return arch.error();
  out.Architecture = *arch;
  return out;
}

// Collects the nodes without file targets. The parsed root is kept in the result because
// writeCVMFSWalk needs it to make each target while draining.
base::Result<cvmfsWalk> walkCVMFSDirectoryIndex(const base::Context& ctx, cvmfs::Client& client,
                                                const std::string& rootTarget, const std::string& scratchDir) {
  base::Result<cvmfs::Target> root = cvmfs::ParseTarget(rootTarget);
  if (!root) return root.error();
  cvmfsWalk out;
  out.Root = *root;
  out.Nodes = std::make_unique<sortedNodes>(scratchDir);
  base::Result<std::string> arch = walkCVMFSTree(ctx, client, *root, rootTarget,
                                                 [&](IndexedNode n) { return out.Nodes->add(std::move(n)); });
  if (!arch) return arch.error();
  out.Architecture = *arch;
  return out;
}

// Streams the nodes into rootfs.index.json and rootfs.metadata.json in dir, holding back one
// metadata entry at a time. The index receives each node, duplicates included.
base::Error writeCVMFSWalk(cvmfsWalk& walk, const std::string& dir, const std::function<void(const IndexedNode&)>& seen) {
  base::Result<std::unique_ptr<indexFileWriter>> index = indexFileWriter::Create(hostfile::Join(dir, "rootfs.index.json"));
  if (!index) return index.error();
  base::Result<std::unique_ptr<metadataFileWriter>> meta =
      metadataFileWriter::Create(hostfile::Join(dir, "rootfs.metadata.json"));
  if (!meta) return meta.error();
  // A path walked twice keeps its last entry in the table, as a table keyed
  // by path would: equal paths come together, in walk order.
  std::optional<std::pair<std::string, fsmeta::Entry>> pending;
  base::Error err = walk.Nodes->drain([&](IndexedNode& n) -> base::Error {
    // A held entry is written once a different path follows. For /a, /a, /b the second /a
    // overwrites the first in pending, /b causes /a to be written, and /b itself is left for after
    // the drain.
    if (pending && pending->first != n.Path) {
      if (base::Error err = (*meta)->add(pending->first, pending->second)) return err;
    }
    pending.emplace(n.Path, entryOf(n));
    if (n.Kind == kKindFile) {
      base::Result<std::string> target = joinTarget(walk.Root, n.Path.substr(1));
      if (!target) return target.error();
      n.CVMFSTarget = std::move(*target);
    }
    // The callback sees the node with its target set, just before it goes into the index.
    if (seen) seen(n);
    return (*index)->add(n);
  });
  if (err) return err;
  // The last path has no successor to push it out; an empty walk leaves nothing pending.
  if (pending) {
    if (base::Error err = (*meta)->add(pending->first, pending->second)) return err;
  }
  // Both commits wait until every node and entry has been added, so an error on the way returns
  // before either of them.
  if (base::Error err = (*index)->commit()) return err;
  return (*meta)->commit();
}

// Goes through the witnesses in their fixed order, not in the map's. One that is absent or not an
// amd64 or arm64 ELF file, such as a script, is passed over, while a failed read ends the search
// with its error. An empty string means that none of them told.
base::Result<std::string> detectCVMFSArchitecture(cvmfs::Client& client,
                                                  const std::map<std::string, std::string>& fileTargets) {
  for (const char* path : kArchitectureWitnesses) {
    auto it = fileTargets.find(path);
    if (it == fileTargets.end()) continue;
    // 64 bytes are more than the 20 that isELFOf needs.
    base::Result<cvmfs::RangeResult> head = client.ReadFileRange(it->second, 0, 64);
    if (!head) return head.error();
    std::string arch;
    if (isELFOf(head->Data, arch)) return arch;
  }
  return std::string();
}

// The newline keeps the two parts apart: ab with c and a with bc would otherwise hash the same
// text.
std::string cvmfsIndexCacheKey(std::string_view rootHash, std::string_view rootTarget) {
  return base::Sha256Hex(std::string(rootHash) + "\n" + std::string(rootTarget));
}

std::string cvmfsIndexCacheDir(const std::string& cacheDir, std::string_view rootHash, std::string_view rootTarget) {
  return hostfile::Join(hostfile::Join(cacheDir, "indexes"), cvmfsIndexCacheKey(rootHash, rootTarget));
}

// An empty optional means a miss, and an error means that an entry exists but could not be read or
// decoded. A blank cache directory or root hash is a miss too, since without them no entry can be
// named.
base::Result<std::optional<cvmfsDirectoryIndex>> loadCVMFSDirectoryIndexCache(const std::string& cacheDir,
                                                                              const std::string& rootHash,
                                                                              const std::string& rootTarget) {
  using found = std::optional<cvmfsDirectoryIndex>;
  if (base::TrimSpace(cacheDir).empty() || base::TrimSpace(rootHash).empty()) return found();
  std::string dir = cvmfsIndexCacheDir(cacheDir, rootHash, rootTarget);
  base::Result<std::vector<uint8_t>> index = hostfile::ReadWholeFile(hostfile::Join(dir, "rootfs.index.json"));
  if (!index) {
    if (base::Is(index.error(), base::ErrNotExist)) return found();
    return index.error();
  }
  cvmfsDirectoryIndex out;
  base::Result<std::vector<IndexedNode>> nodes = DecodeFSIndex(textOf(*index));
  if (!nodes) return nodes.error();
  out.Nodes = std::move(*nodes);
  base::Result<std::vector<uint8_t>> meta = hostfile::ReadWholeFile(hostfile::Join(dir, "rootfs.metadata.json"));
  // Unlike the index file, missing metadata is an error: the index has been found, and an entry is
  // put in place with both files.
  if (!meta) return meta.error();
  base::Result<fsmeta::Metadata> entries = fsmeta::UnmarshalMetadata(textOf(*meta));
  if (!entries) return entries.error();
  out.Entries = std::move(*entries);
  base::Result<std::string> arch = readCachedArchitecture(dir);
  if (!arch) return arch.error();
  out.Architecture = *arch;
  return found(std::move(out));
}

namespace {

// The entry written by write into a directory of its own, then put in place.
base::Error saveCacheEntry(const std::string& cacheDir, const std::string& rootHash, const std::string& rootTarget,
                           const std::string& architecture, const std::function<base::Error(const std::string&)>& write) {
  // With no cache directory or no hash there is nothing to save under, which counts as success.
  if (base::TrimSpace(cacheDir).empty() || base::TrimSpace(rootHash).empty()) return base::Error();
  std::string entry = cvmfsIndexCacheDir(cacheDir, rootHash, rootTarget);
  // The temporary directory is a sibling of the entry, so the final rename stays within one parent
  // directory.
  std::string tmp = entry + ".tmp";
  // Two pulls of one source may save the same entry at once.
  base::Result<imageDirLock> lock = lockImageDir(base::Context::Background(), entry);
  if (!lock) return lock.error();
  // A save that was cut short may have left files here, which must not end up in the new entry.
  if (base::Error err = hostfile::RemoveAll(tmp)) return err;
  if (base::Error err = hostfile::MkdirAll(tmp)) return err;
  if (base::Error err = write(tmp)) return err;
  std::string arch = std::string(base::TrimSpace(architecture)) + "\n";
  if (base::Error err = writeFileWhole(hostfile::Join(tmp, "architecture"), arch)) return err;
  if (base::Error err = hostfile::MkdirAll(hostfile::Dir(entry))) return err;
  // A directory cannot be renamed over one that still has files, so the old entry goes first. A
  // lookup that starts between the two steps finds no index file and takes it for a miss.
  if (base::Error err = hostfile::RemoveAll(entry)) return err;
  return hostfile::Rename(tmp, entry);
}

}  // namespace

// Encodes an index held in memory; saveCVMFSIndexFiles is for one that is already on disk.
base::Error saveCVMFSDirectoryIndexCache(const std::string& cacheDir, const std::string& rootHash,
                                         const std::string& rootTarget, const cvmfsDirectoryIndex& index) {
  return saveCacheEntry(cacheDir, rootHash, rootTarget, index.Architecture, [&](const std::string& tmp) -> base::Error {
    base::Result<std::string> nodes = EncodeIndexedNodes(index.Nodes);
    if (!nodes) return nodes.error();
    if (base::Error err = writeFileWhole(hostfile::Join(tmp, "rootfs.index.json"), *nodes)) return err;
    base::Result<std::string> meta = fsmeta::MarshalMetadata(index.Entries);
    if (!meta) return meta.error();
    return writeFileWhole(hostfile::Join(tmp, "rootfs.metadata.json"), *meta);
  });
}

base::Error saveCVMFSIndexFiles(const std::string& cacheDir, const std::string& rootHash,
                                const std::string& rootTarget, const std::string& architecture,
                                const std::string& fromDir) {
  // fromDir must hold both files under these names, as writeCVMFSWalk leaves them; a failed copy
  // returns before the existing entry is touched.
  return saveCacheEntry(cacheDir, rootHash, rootTarget, architecture, [&](const std::string& tmp) -> base::Error {
    for (const char* name : {"rootfs.index.json", "rootfs.metadata.json"}) {
      if (base::Error err = copyFile(hostfile::Join(fromDir, name), hostfile::Join(tmp, name))) return err;
    }
    return base::Error();
  });
}

// Answers hit or miss without decoding the index or the metadata: it checks that the index file
// exists, reads the small architecture file and returns the entry's directory for the caller to
// read from.
base::Result<std::optional<cvmfsIndexCacheEntry>> findCVMFSDirectoryIndexCache(const std::string& cacheDir,
                                                                                const std::string& rootHash,
                                                                                const std::string& rootTarget) {
  using found = std::optional<cvmfsIndexCacheEntry>;
  if (base::TrimSpace(cacheDir).empty() || base::TrimSpace(rootHash).empty()) return found();
  cvmfsIndexCacheEntry out;
  out.Dir = cvmfsIndexCacheDir(cacheDir, rootHash, rootTarget);
  if (base::Result<hostfile::Info> st = hostfile::Stat(hostfile::Join(out.Dir, "rootfs.index.json")); !st) {
    if (base::Is(st.error(), base::ErrNotExist)) return found();
    return st.error();
  }
  base::Result<std::string> arch = readCachedArchitecture(out.Dir);
  if (!arch) return arch.error();
  out.Architecture = *arch;
  return found(std::move(out));
}

}  // namespace oci
