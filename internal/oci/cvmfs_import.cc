#include "internal/oci/cvmfs_import.h"

#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/store_internal.h"

namespace oci {
namespace {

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

}  // namespace

base::Result<std::string> joinCVMFSTarget(std::string_view base, std::string_view rel) {
  base::Result<cvmfs::Target> t = cvmfs::ParseTarget(base);
  if (!t) return t.error();
  return joinTarget(*t, rel);
}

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
  if (!client.ReadDir(*root)) {
    return base::Errorf("resolve cvmfs container root: %q does not contain %q", source, want);
  }
  return root;
}

std::string cvmfsGuestPath(std::string_view rootPath, std::string_view entryPath) {
  std::string root = fsmeta::Normalize(rootPath);
  std::string entry = fsmeta::Normalize(entryPath);
  if (root == entry) return "/";
  std::string_view rest = entry;
  if (rest.starts_with(root)) rest.remove_prefix(root.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return "/" + std::string(rest);
}

base::Result<cvmfsDirectoryIndex> buildCVMFSDirectoryIndex(const base::Context& ctx, cvmfs::Client& client,
                                                           const std::string& rootTarget) {
  base::Result<cvmfs::Target> root = cvmfs::ParseTarget(rootTarget);
  if (!root) return root.error();
  cvmfsDirectoryIndex out;
  out.Nodes.reserve(1024);
  std::map<std::string, std::string> fileTargets;
  base::Error err = client.Walk(rootTarget, [&](const cvmfs::WalkEntry& e) -> base::Error {
    // The client takes no context; a walk of a large repository stops here.
    if (base::Error done = ctx.Err()) return done;
    IndexedNode n;
    n.Path = cvmfsGuestPath(root->Path, e.Path);
    n.Mode = fsmeta::LinuxModeFromFileMode(e.Mode);
    n.UID = e.UID;
    n.GID = e.GID;
    n.RDev = e.RDev;
    n.ModTimeNS = e.ModTime.Sec * 1000000000 + e.ModTime.Nsec;
    out.Entries[n.Path] = fsmeta::Entry{e.UID, e.GID, n.Mode, e.RDev};
    if (e.Mode & fsmeta::ModeDir) {
      n.Kind = std::string(kKindDir);
    } else if (e.Mode & fsmeta::ModeSymlink) {
      n.Kind = std::string(kKindSymlink);
      n.LinkTarget = e.Symlink;
    } else {
      n.Kind = std::string(kKindFile);
      n.Size = e.Size > 0 ? static_cast<uint64_t>(e.Size) : 0;
      base::Result<std::string> target = joinTarget(*root, n.Path.substr(1));
      if (!target) return target.error();
      n.CVMFSTarget = *target;
      // Only the few files the architecture is read from: the nodes hold
      // every target already.
      if (isArchitectureWitness(n.Path)) fileTargets[n.Path] = *target;
    }
    out.Nodes.push_back(std::move(n));
    return base::Error();
  });
  if (err) return err;
  base::Result<std::string> arch = detectCVMFSArchitecture(client, fileTargets);
  if (!arch) return arch.error();
  out.Architecture = *arch;
  return out;
}

base::Result<std::string> detectCVMFSArchitecture(cvmfs::Client& client,
                                                  const std::map<std::string, std::string>& fileTargets) {
  for (const char* path : kArchitectureWitnesses) {
    auto it = fileTargets.find(path);
    if (it == fileTargets.end()) continue;
    base::Result<cvmfs::RangeResult> head = client.ReadFileRange(it->second, 0, 64);
    if (!head) return head.error();
    std::string arch;
    if (isELFOf(head->Data, arch)) return arch;
  }
  return std::string();
}

std::string cvmfsIndexCacheKey(std::string_view rootHash, std::string_view rootTarget) {
  return base::Sha256Hex(std::string(rootHash) + "\n" + std::string(rootTarget));
}

std::string cvmfsIndexCacheDir(const std::string& cacheDir, std::string_view rootHash, std::string_view rootTarget) {
  return hostfile::Join(hostfile::Join(cacheDir, "indexes"), cvmfsIndexCacheKey(rootHash, rootTarget));
}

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
  if (!meta) return meta.error();
  base::Result<fsmeta::Metadata> entries = fsmeta::UnmarshalMetadata(textOf(*meta));
  if (!entries) return entries.error();
  out.Entries = std::move(*entries);
  base::Result<std::vector<uint8_t>> arch = hostfile::ReadWholeFile(hostfile::Join(dir, "architecture"));
  if (arch) {
    out.Architecture = std::string(base::TrimSpace(textOf(*arch)));
  } else if (!base::Is(arch.error(), base::ErrNotExist)) {
    return arch.error();
  }
  return found(std::move(out));
}

base::Error saveCVMFSDirectoryIndexCache(const std::string& cacheDir, const std::string& rootHash,
                                         const std::string& rootTarget, const cvmfsDirectoryIndex& index) {
  if (base::TrimSpace(cacheDir).empty() || base::TrimSpace(rootHash).empty()) return base::Error();
  std::string entry = cvmfsIndexCacheDir(cacheDir, rootHash, rootTarget);
  std::string tmp = entry + ".tmp";
  // Two pulls of one source may save the same entry at once.
  base::Result<imageDirLock> lock = lockImageDir(base::Context::Background(), entry);
  if (!lock) return lock.error();
  if (base::Error err = hostfile::RemoveAll(tmp)) return err;
  if (base::Error err = hostfile::MkdirAll(tmp)) return err;
  base::Result<std::string> nodes = EncodeIndexedNodes(index.Nodes);
  if (!nodes) return nodes.error();
  if (base::Error err = writeFileWhole(hostfile::Join(tmp, "rootfs.index.json"), *nodes)) return err;
  base::Result<std::string> meta = fsmeta::MarshalMetadata(index.Entries);
  if (!meta) return meta.error();
  if (base::Error err = writeFileWhole(hostfile::Join(tmp, "rootfs.metadata.json"), *meta)) return err;
  std::string arch = std::string(base::TrimSpace(index.Architecture)) + "\n";
  if (base::Error err = writeFileWhole(hostfile::Join(tmp, "architecture"), arch)) return err;
  if (base::Error err = hostfile::MkdirAll(hostfile::Dir(entry))) return err;
  if (base::Error err = hostfile::RemoveAll(entry)) return err;
  return hostfile::Rename(tmp, entry);
}

}  // namespace oci
