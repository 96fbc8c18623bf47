// image-tree (--sif FILE | --squashfs FILE | --index DIR) (ls | cat PATH)
//
// ls prints one line per node, sorted by path: Linux mode in octal,
// uid/gid, size, path, and "-> target" for links. cat writes a file's bytes.
// An --index DIR is an image directory holding rootfs.index.json, whose tar
// paths are resolved against DIR.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfile/hostfile.h"
#include "internal/imagefs/imagefs.h"
#include "internal/oci/index.h"
#include "internal/simg/tree.h"

namespace {

// Turns an image into a directory tree and then either lists the tree or copies one file out of
// it. main checks the command line, opens the image by its kind and hands only the root to list or
// cat, so neither depends on where the tree came from. A listing is gathered in full by a
// recursive walk before its first line is printed. The exit status is 2 for a bad command line, 1
// for a failure and 0 otherwise.
constexpr const char* kUsage = "usage: image-tree (--sif FILE | --squashfs FILE | --index DIR) (ls | cat PATH)\n";

struct Line {
  uint32_t mode = 0;
  imagefs::OwnerIDs owner;
  uint64_t size = 0;
  std::string target;
  // Kept apart from target, so that a link with an empty target still prints its arrow.
  bool link = false;
};

// Adds dir under path, then everything below it, depth first; the first error ends the whole walk
// and leaves out partly filled.
base::Error collect(const imagefs::DirPtr& dir, const std::string& path, std::map<std::string, Line>& out) {
  out[path] = Line{fsmeta::LinuxIFDIR | dir->Stat(), dir->Owner(), 0, "", false};
  auto list = dir->ReadDir();
  if (!list) return base::Errorf("list %s: %w", path, list.error());
  for (const imagefs::DirEnt& de : *list) {
    // The root adds no name of its own: "/" and "etc" give "/etc", not "//etc", and "/etc" and
    // "hosts" give "/etc/hosts".
    std::string child = (path == "/" ? "" : path) + "/" + de.Name;
    auto e = dir->Lookup(de.Name);
    if (!e) return base::Errorf("lookup %s: %w", child, e.error());
    if (e->Dir) {
      if (base::Error err = collect(e->Dir, child, out)) return err;
    } else if (e->Symlink) {
      std::string t = e->Symlink->Target();
      // A link's size is the length of its target, so "../lib" counts 6.
      out[child] = Line{fsmeta::LinuxIFLNK | e->Symlink->Stat(), e->Symlink->Owner(), t.size(), t, true};
    } else {
      imagefs::FileStat st = e->File->Stat();
      // The mask leaves only permission bits, so the file type comes from LinuxIFREG alone.
      out[child] = Line{fsmeta::LinuxIFREG | (st.Mode & fsmeta::LinuxPermMask), e->File->Owner(), st.Size, "", false};
    }
  }
  return {};
}

int list(const imagefs::DirPtr& root) {
  std::map<std::string, Line> lines;
  if (base::Error err = collect(root, "/", lines)) {
    std::fprintf(stderr, "image-tree: %s\n", err.message().c_str());
    return 1;
  }
  // The map orders paths by bytes, not by tree: "/a-b" comes between "/a" and "/a/b", as '-' sorts
  // before '/'.
  for (const auto& [path, l] : lines) {
    std::string s = base::Sprintf("%06o %d/%d %d %s", l.mode, l.owner.UID, l.owner.GID, l.size, path);
    if (l.link) s += " -> " + l.target;
    std::printf("%s\n", s.c_str());
  }
  return 0;
}

int cat(const imagefs::DirPtr& root, std::string_view path) {
  auto e = imagefs::LookupPath(root, path);
  if (!e) {
    std::fprintf(stderr, "image-tree: %s: %s\n", std::string(path).c_str(), e.error().message().c_str());
    return 1;
  }
  if (!e->File) {
    std::fprintf(stderr, "image-tree: %s: not a regular file\n", std::string(path).c_str());
    return 1;
  }
  constexpr uint32_t kChunk = 1 << 20;
  // The offset moves by a whole chunk whatever came back, so only the last block may be short. A
  // file of exactly 1 MiB takes a second read, at 1048576, whose empty result ends the loop.
  for (uint64_t off = 0;; off += kChunk) {
    auto b = e->File->ReadAt(off, kChunk);
    if (!b) {
      std::fprintf(stderr, "image-tree: %s: %s\n", std::string(path).c_str(), b.error().message().c_str());
      return 1;
    }
    if (b->empty()) break;
    if (std::fwrite(b->data(), 1, b->size(), stdout) != b->size()) return 1;
  }
  // Buffered output may fail only here, as on a full disk, and that must reach the exit status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

base::Result<imagefs::DirPtr> openIndex(const std::string& dir) {
  auto data = hostfile::ReadWholeFile(hostfile::Join(dir, "rootfs.index.json"));
  if (!data) return data.error();
  auto nodes = oci::DecodeFSIndex(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!nodes) return base::Errorf("decode rootfs.index.json: %w", nodes.error());
  return oci::BuildIndexedRootFS(dir, *nodes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string_view kind = argv[1];
  std::string_view cmd = argv[3];
  // cat needs its PATH (argc 5) and ls takes none (argc 4); any other command fails.
  if ((kind != "--sif" && kind != "--squashfs" && kind != "--index") || (cmd == "cat" ? argc != 5 : (cmd != "ls" || argc != 4))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  imagefs::DirPtr root;
  if (kind == "--index") {
    auto r = openIndex(argv[2]);
    if (!r) {
      std::fprintf(stderr, "image-tree: %s: %s\n", argv[2], r.error().message().c_str());
      return 1;
    }
    root = *r;
  } else {
    // A bare SquashFS file is read as such by the SIF opener too.
    auto fs = simg::BuildImageFS(argv[2]);
    if (!fs) {
      std::fprintf(stderr, "image-tree: %s: %s\n", argv[2], fs.error().message().c_str());
      return 1;
    }
    root = fs->Root;
  }
  return cmd == "ls" ? list(root) : cat(root, argv[4]);
}
