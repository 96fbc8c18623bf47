// The root file-system index (rootfs.index.json) of an image that is never
// unpacked: one node per guest path, a regular file pointing at its bytes in
// a layer tar file, the packed contents file or a CVMFS repository; and the
// read-only trees built over it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/utf8.h"
#include "internal/imagefs/imagefs.h"

namespace cvmfs {
class Client;
}

namespace oci {

// A name that is not UTF-8 does not fit a JSON text: its text keeps U+FFFD
// for each such byte, as every reader of the index has read it, and its
// bytes go beside it in Base64, which this reader takes in its place.
template <class Name>
struct indexedNameBytes {
  Name* name;
  void EncodeJSON(base::json::Writer& w) const {
    w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name->data()), name->size()));
  }
  base::Error DecodeJSON(const base::json::Value& v) const {
    if constexpr (!std::is_const_v<Name>) {
      if (v.isNull()) return {};
      base::json::Bytes b;
      if (base::Error err = base::json::DecodeBytes(v, b, "name bytes")) return err;
      name->assign(b.begin(), b.end());
    }
    return {};
  }
};

// Written only for a name that needs it; read whenever present.
template <class V, class Name>
void indexedNameBytesField(V& v, std::string_view key, Name& name) {
  if (std::is_const_v<Name> && base::utf8::Valid(name)) return;
  indexedNameBytes<Name> bytes{&name};
  v(key, bytes, base::json::Always);
}

struct IndexedNode {
  std::string Path;  // absolute and cleaned; "/" is the root
  std::string Kind;  // "dir", "file" or "symlink"
  uint32_t Mode = 0;  // Linux st_mode
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t RDev = 0;
  uint64_t Size = 0;
  int64_t ModTimeNS = 0;
  std::string LinkTarget;
  // A file's bytes, looked at in this order: Packed, then CVMFSTarget, then
  // TarPath (relative to the image directory) at TarOffset.
  std::string TarPath;
  uint64_t TarOffset = 0;
  std::string CVMFSTarget;
  bool Packed = false;
  uint64_t PackedOffset = 0;

  friend bool operator==(const IndexedNode&, const IndexedNode&) = default;

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path, base::json::Always);
    indexedNameBytesField(v, "path_bytes", s.Path);
    v("kind", s.Kind, base::json::Always);
    v("mode", s.Mode, base::json::Always);
    v("uid", s.UID, base::json::Omit);
    v("gid", s.GID, base::json::Omit);
    v("rdev", s.RDev, base::json::Omit);
    v("size", s.Size, base::json::Omit);
    v("mod_time_ns", s.ModTimeNS, base::json::Omit);
    v("link_target", s.LinkTarget, base::json::Omit);
    indexedNameBytesField(v, "link_target_bytes", s.LinkTarget);
    v("tar_path", s.TarPath, base::json::Omit);
    v("tar_offset", s.TarOffset, base::json::Omit);
    v("cvmfs_target", s.CVMFSTarget, base::json::Omit);
    v("packed", s.Packed, base::json::Omit);
    v("packed_offset", s.PackedOffset, base::json::Omit);
  }
};

inline constexpr std::string_view kKindDir = "dir";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindSymlink = "symlink";

// Guest path to node, as layer application builds it.
using IndexTable = std::map<std::string, IndexedNode>;

// The index file's bytes: the nodes by path, two-space indented, no final
// newline.
base::Result<std::string> EncodeFSIndex(const IndexTable& nodes);
// The same from a list in any order; the list is not reordered.
base::Result<std::string> EncodeIndexedNodes(const std::vector<IndexedNode>& nodes);
// The nodes in file order.
base::Result<std::vector<IndexedNode>> DecodeFSIndex(std::string_view data);

// The tree of an OCI image; tar paths resolve against baseDir. Sorts nodes by
// path.
base::Result<imagefs::DirPtr> BuildIndexedRootFS(const std::string& baseDir, std::vector<IndexedNode>& nodes);
// The tree of a CVMFS image: packed files read from packedPath (may be empty
// when nothing was prefetched), the others fetched whole through client on
// their first read and then kept. Sorts nodes by path.
base::Result<imagefs::DirPtr> BuildCVMFSIndexedRootFS(std::shared_ptr<cvmfs::Client> client,
                                                      const std::string& packedPath,
                                                      std::vector<IndexedNode>& nodes);

}  // namespace oci
