// libFuzzer target: arbitrary bytes opened as a SIF file. Besides crashes, it
// stops on a broken promise of the opener: unsorted or implausible
// descriptors, or a SquashFS offset that does not hold the magic.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/simg/sif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/simg-sif-fuzz-" + std::to_string(::getpid());
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto sif = simg::Open(path);
  if (!sif) return 0;
  uint64_t prev = 0;
  for (const simg::SIFDescriptor& d : sif->Descriptors) {
    if (d.Offset < prev || d.Size == 0 || d.Offset + d.Size > size || d.SizeWithPadding < d.Size) __builtin_trap();
    if (sif->SIF && d.Offset < sif->SIF->DataOffset) __builtin_trap();
    prev = d.Offset;
  }
  uint64_t at = static_cast<uint64_t>(sif->SquashFSOffset);
  if (sif->SquashFSOffset < 0 || at + 4 > size || std::memcmp(data + at, "hsqs", 4) != 0) __builtin_trap();
  if (sif->SquashFSDescriptor && sif->SquashFSDescriptor->Offset != at) __builtin_trap();
  (void)sif->Close();
  return 0;
}
