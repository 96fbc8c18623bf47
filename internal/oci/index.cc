/*
 * Turns index nodes into the JSON text of the index file and back, both encoders writing them in
 * the byte order of their paths.
 */
#include "internal/oci/index.h"

#include <algorithm>

namespace oci {

base::Result<std::string> EncodeFSIndex(const IndexTable& nodes) {
  std::vector<IndexedNode> list;
  list.reserve(nodes.size());
  // The table's order is the byte order of the paths.
  for (const auto& [path, node] : nodes) list.push_back(node);
  return base::json::MarshalIndent(list);
}

base::Result<std::string> EncodeIndexedNodes(const std::vector<IndexedNode>& nodes) {
  std::vector<IndexedNode> list = nodes;
  // Stable, so that nodes of the same path keep the order the caller gave them.
  std::stable_sort(list.begin(), list.end(),
                   [](const IndexedNode& a, const IndexedNode& b) { return a.Path < b.Path; });
  return base::json::MarshalIndent(list);
}

base::Result<std::vector<IndexedNode>> DecodeFSIndex(std::string_view data) {
  std::vector<IndexedNode> nodes;
  if (base::Error err = base::json::Unmarshal(data, nodes)) return err;
  return nodes;
}

}  // namespace oci
