// libFuzzer target: arbitrary bytes as two stored layers (split at the first
// "\n--\n", if any) merged into one index. Besides crashes, it stops on a
// broken promise of the merge: a file node whose bytes lie outside its layer
// file, a table key that is not a clean absolute path, tables that disagree
// on their paths, a path left without its parent directory, or an index that
// does not read back as it was written.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/index.h"
#include "internal/oci/layer.h"
#include "tests/fuzzing/scratch.h"

namespace {

const std::string& dir() { return fuzzing::scratchDir("layer-fuzz"); }

void store(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) __builtin_trap();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find("\n--\n");
  std::string_view layers[2] = {in.substr(0, cut), cut == std::string_view::npos ? "" : in.substr(cut + 4)};

  oci::IndexTable merged;
  fsmeta::Metadata entries;
  merged["/"].Path = "/";
  merged["/"].Kind = "dir";
  merged["/"].Mode = 040755;
  entries["/"] = fsmeta::Entry{0, 0, 040755, 0};
  uint64_t sizes[2];
  for (int i = 0; i < 2; i++) {
    std::string name = "l" + std::to_string(i);
    store(hostfile::Join(dir(), name), layers[i]);
    sizes[i] = layers[i].size();
    if (oci::ApplyIndexedLayer(hostfile::Join(dir(), name), name, merged, entries)) return 0;
  }
  if (oci::EnsureIndexedParents(merged, entries)) return 0;

  for (const auto& [path, node] : merged) {
    if (path != node.Path || fsmeta::Normalize(path) != path) __builtin_trap();
    if (path != "/" && !entries.count(path)) __builtin_trap();
    if (node.Kind == "file") {
      if (node.TarPath != "l0" && node.TarPath != "l1") __builtin_trap();
      uint64_t limit = sizes[node.TarPath == "l1"];
      if (node.TarOffset > limit || node.Size > limit - node.TarOffset) __builtin_trap();
    }
    if (path == "/") continue;
    size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    auto p = merged.find(parent);
    // A later layer may put entries below what an earlier one left as a file;
    // the tree build refuses those, but the parent is never simply absent.
    if (p == merged.end()) __builtin_trap();
  }
  for (const auto& [path, e] : entries) {
    if (!merged.count(path)) __builtin_trap();
  }

  auto text = oci::EncodeFSIndex(merged);
  if (!text) __builtin_trap();
  auto back = oci::DecodeFSIndex(*text);
  if (!back || back->size() != merged.size()) __builtin_trap();
  size_t i = 0;
  for (const auto& [path, node] : merged) {
    if (!((*back)[i++] == node)) __builtin_trap();
  }
  return 0;
}
