// Node ids by guest path and back, and open handles by id, for the backends
// that name their nodes by path (the passthrough and the namespace). Ids are
// never reused. Not locked: the owning backend's lock guards them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace virtio {

// Node is a record with the node's guest path as its member path. Node ids
// count up from 2, 1 being the root.
template <class Node>
class pathNodes {
 public:
  explicit pathNodes(Node root) {
    byPath_[root.path] = 1;
    nodes_.emplace(1, std::move(root));
  }

  Node* find(uint64_t id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
  }

  // The node that path names now, or none.
  Node* atPath(const std::string& path) {
    auto it = byPath_.find(path);
    return it == byPath_.end() ? nullptr : find(it->second);
  }

  // The id of path, given to a new node make(id) when path has none.
  template <class Make>
  uint64_t ensure(const std::string& path, Make make) {
    auto it = byPath_.find(path);
    if (it != byPath_.end()) return it->second;
    const uint64_t id = next_++;
    nodes_.emplace(id, make(id));
    byPath_[path] = id;
    return id;
  }

  // Drops the node of path, if it has one.
  void remove(const std::string& path) {
    auto it = byPath_.find(path);
    if (it == byPath_.end()) return;
    nodes_.erase(it->second);
    byPath_.erase(it);
  }

  // Moves the node of from and every node below it to the same place under
  // to, so that a renamed directory's children stay reachable. The node to
  // had before is dropped, or with keepTarget stays reachable by its id.
  void move(const std::string& from, const std::string& to, bool keepTarget) {
    if (from == to) return;
    std::vector<std::pair<std::string, uint64_t>> moved;
    auto it = byPath_.find(from);
    if (it != byPath_.end()) {
      moved.emplace_back(to, it->second);
      byPath_.erase(it);
    }
    const std::string prefix = from == "/" ? "/" : from + "/";
    for (auto c = byPath_.lower_bound(prefix);
         c != byPath_.end() && c->first.compare(0, prefix.size(), prefix) == 0;) {
      moved.emplace_back(to + c->first.substr(from.size()), c->second);
      c = byPath_.erase(c);
    }
    if (!keepTarget) remove(to);
    for (auto& [path, id] : moved) {
      if (!keepTarget) remove(path);
      nodes_.at(id).path = path;
      byPath_[path] = id;
    }
  }

 private:
  uint64_t next_ = 2;
  std::unordered_map<uint64_t, Node> nodes_;
  // Ordered, so that the nodes below a renamed directory are one range.
  std::map<std::string, uint64_t> byPath_;
};

// Handle is a record whose member dir tells a directory handle from a file
// handle. Both kinds share one count of ids from 1, and a handle is only found
// as its own kind, so a file handle never answers a directory operation.
template <class Handle>
class handleTable {
 public:
  uint64_t add(Handle h) {
    const uint64_t id = next_++;
    handles_.emplace(id, std::move(h));
    return id;
  }

  Handle* find(uint64_t id, bool dir) {
    auto it = handles_.find(id);
    return it == handles_.end() || it->second.dir != dir ? nullptr : &it->second;
  }

  // Removes the handle and hands it back, so that what it holds can be let go
  // outside the owner's lock.
  std::optional<Handle> take(uint64_t id, bool dir) {
    auto it = handles_.find(id);
    if (it == handles_.end() || it->second.dir != dir) return std::nullopt;
    Handle h = std::move(it->second);
    handles_.erase(it);
    return h;
  }

 private:
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, Handle> handles_;
};

}  // namespace virtio
