// simg_bench IMAGE BIGFILE: builds the image's tree and times what the
// benchmark asks of a mounted tree, straight through the tree: a walk of
// every node (find), a read of every file (tar) and a sequential read of
// BIGFILE, all in 128 KiB reads as the FUSE server would ask for them. Prints
// one "name seconds" line per step.
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/imagefs/imagefs.h"
#include "internal/simg/tree.h"

namespace {

constexpr uint32_t kRead = 128 << 10;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Counts {
  uint64_t nodes = 0, files = 0, bytes = 0;
};

bool walk(const imagefs::DirPtr& dir, bool read, Counts& c) {
  auto list = dir->ReadDir();
  if (!list) return false;
  for (const auto& de : *list) {
    c.nodes++;
    auto e = dir->Lookup(de.Name);
    if (!e) return false;
    if (e->Dir) {
      if (!walk(e->Dir, read, c)) return false;
    } else if (e->File) {
      (void)e->File->Stat();
      c.files++;
      if (!read) continue;
      for (uint64_t off = 0;; off += kRead) {
        auto b = e->File->ReadAt(off, kRead);
        if (!b) return false;
        c.bytes += b->size();
        if (b->size() < kRead) break;
      }
    } else {
      (void)e->Symlink->Target();
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: simg_bench IMAGE BIGFILE\n");
    return 2;
  }
  auto t = Clock::now();
  auto fs = simg::BuildImageFS(argv[1]);
  if (!fs) {
    std::fprintf(stderr, "simg_bench: %s\n", fs.error().message().c_str());
    return 1;
  }
  std::printf("build %.3f\n", since(t));

  Counts walked, read;
  t = Clock::now();
  if (!walk(fs->Root, false, walked)) return 1;
  std::printf("find %.3f nodes=%llu\n", since(t), static_cast<unsigned long long>(walked.nodes + 1));
  t = Clock::now();
  if (!walk(fs->Root, true, read)) return 1;
  std::printf("tar %.3f bytes=%llu\n", since(t), static_cast<unsigned long long>(read.bytes));

  auto big = imagefs::LookupPath(fs->Root, argv[2]);
  if (!big || !big->File) {
    std::fprintf(stderr, "simg_bench: no file %s\n", argv[2]);
    return 1;
  }
  uint64_t bytes = 0;
  t = Clock::now();
  for (uint64_t off = 0;; off += kRead) {
    auto b = big->File->ReadAt(off, kRead);
    if (!b) return 1;
    bytes += b->size();
    if (b->size() < kRead) break;
  }
  std::printf("read %.3f bytes=%llu\n", since(t), static_cast<unsigned long long>(bytes));
  return 0;
}
