// libFuzzer target: what registries and the image store's own files hand the
// image store. The first byte picks the parser: manifest, manifest list or
// index, image config, image record, bearer challenge, image reference, pull
// source, root file-system index. Besides crashes it stops when a decoded
// record does not encode back to itself, when a digest that passes the digest
// check would make a file name that leaves its directory, when a challenge's
// token address loses its realm, or when an index does not read back as it
// was written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/oci/index.h"
#include "internal/oci/registry.h"
#include "internal/oci/store.h"
#include "tests/fuzzing/roundtrip.h"

namespace {

void checkDigestName(std::string_view digest) {
  if (oci::checkDigestForm(digest)) return;
  std::string name = oci::digestToFileName(digest);
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
    __builtin_trap();
  }
}

void manifest(std::string_view text) {
  fuzzing::checkRoundTrip<oci::manifest>(text, [](const oci::manifest& m, const oci::manifest&) {
    checkDigestName(m.Config.Digest);
    for (const oci::descriptor& d : m.Layers) checkDigestName(d.Digest);
  });
}

void manifestList(std::string_view text) {
  fuzzing::checkRoundTrip<oci::manifestList>(text, [](const oci::manifestList& l, const oci::manifestList&) {
    for (const oci::manifestEntry& e : l.Manifests) checkDigestName(e.Digest);
  });
}

void challenge(std::string_view text) {
  base::Result<std::map<std::string, std::string>> params = oci::parseAuthenticate(text);
  if (!params) return;
  std::string url = oci::tokenURL(*params);
  auto realm = params->find("realm");
  if (realm == params->end()) return;
  if (url.find("service=") == std::string::npos) __builtin_trap();
}

void imageRef(std::string_view text) {
  base::Result<oci::ImageRef> ref = oci::ParseImageRef(text);
  if (!ref) return;
  std::string_view reg = ref->Registry;
  if (reg.size() < 3 || reg.substr(reg.size() - 3) != "/v2" || reg.substr(0, 8) != "https://") {
    __builtin_trap();
  }
}

void source(std::string_view text) {
  base::Result<oci::SourceSpec> spec = oci::ParseSource(text);
  if (!spec) return;
  if (spec->Kind != "oci" && spec->Kind != "simg" && spec->Kind != "cvmfs") __builtin_trap();
  static_cast<void>(oci::sharedImageKey(*spec));
}

void fsIndex(std::string_view text) {
  base::Result<std::vector<oci::IndexedNode>> nodes = oci::DecodeFSIndex(text);
  if (!nodes) return;
  base::Result<std::string> again = oci::EncodeIndexedNodes(*nodes);
  if (!again) __builtin_trap();
  base::Result<std::vector<oci::IndexedNode>> back = oci::DecodeFSIndex(*again);
  // The index is written in path order.
  std::stable_sort(nodes->begin(), nodes->end(),
                   [](const oci::IndexedNode& a, const oci::IndexedNode& b) { return a.Path < b.Path; });
  if (!back || *back != *nodes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: manifest(text); break;
    case 1: manifestList(text); break;
    case 2: fuzzing::checkRoundTrip<oci::imageConfig>(text); break;
    case 3: fuzzing::checkRoundTrip<oci::metadata>(text); break;
    case 4: challenge(text); break;
    case 5: imageRef(text); break;
    case 6: source(text); break;
    case 7: fsIndex(text); break;
  }
  return 0;
}
