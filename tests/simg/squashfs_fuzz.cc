// libFuzzer target: arbitrary bytes read as a bare SquashFS image, its tree
// built and walked and its files read. Besides crashes, it stops on a broken
// promise of the tree: a read longer than asked or past the file's end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/simg/tree.h"

namespace {

const std::string& scratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/simg-squashfs-fuzz-" + std::to_string(::getpid());
  }();
  return path;
}

int budget;

void checkRead(const imagefs::File& f, uint64_t off, uint32_t size) {
  auto got = f.ReadAt(off, size);
  if (!got) return;
  uint64_t n = f.Stat().Size;
  uint64_t most = off >= n ? 0 : std::min<uint64_t>(size, n - off);
  if (got->size() > most) __builtin_trap();
}

void walk(const imagefs::DirPtr& dir) {
  auto list = dir->ReadDir();
  if (!list) return;
  for (const imagefs::DirEnt& de : *list) {
    if (--budget < 0) return;
    auto e = dir->Lookup(de.Name);
    if (!e) __builtin_trap();  // every listed name must be found
    if (e->Dir) {
      walk(e->Dir);
    } else if (e->Symlink) {
      (void)e->Symlink->Target();
    } else if (e->File) {
      uint64_t n = e->File->Stat().Size;
      checkRead(*e->File, 0, 65536);
      if (n > 10) checkRead(*e->File, n - 10, 100);
      checkRead(*e->File, n, 1);
    } else {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  // Short inputs are padded to the 4096 bytes an image file must hold.
  static const uint8_t zeros[4096] = {};
  if (size < sizeof zeros) std::fwrite(zeros, 1, sizeof zeros - size, f);
  std::fclose(f);
  auto fs = simg::BuildImageFS(path);
  if (fs) {
    budget = 2000;
    walk(fs->Root);
  }
  return 0;
}
