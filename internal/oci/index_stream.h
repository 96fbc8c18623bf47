// The index files of an image of any size, a node at a time: written and
// read streamed, and nodes in any order put in path order through sorted
// runs in scratch files, so that what is held at once does not grow with the
// nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/index.h"

namespace oci {

// A file written in pieces under a temporary name beside it and renamed into
// place only when whole, as writeFileWhole writes one; dropped before that,
// it leaves nothing.
class streamedFile {
 public:
  static base::Result<std::unique_ptr<streamedFile>> Create(const std::string& path);
  ~streamedFile();
  streamedFile(const streamedFile&) = delete;
  streamedFile& operator=(const streamedFile&) = delete;

  // What is appended here reaches the file at the next flush.
  std::string& buffer() { return buf_; }
  // Writes the buffer once it holds enough to be worth a write.
  base::Error flush();
  base::Error commit();

 private:
  streamedFile(std::string path, std::string tmp, std::unique_ptr<hostfile::File> f)
      : path_(std::move(path)), tmp_(std::move(tmp)), f_(std::move(f)) {}
  base::Error writeOut();
  std::string path_, tmp_;
  std::unique_ptr<hostfile::File> f_;
  std::string buf_;
  bool done_ = false;
};

// rootfs.index.json with nodes added in file order: the bytes
// EncodeIndexedNodes gives for them.
class indexFileWriter {
 public:
  static base::Result<std::unique_ptr<indexFileWriter>> Create(const std::string& path);
  base::Error add(const IndexedNode& n);
  base::Error commit();

 private:
  explicit indexFileWriter(std::unique_ptr<streamedFile> f) : f_(std::move(f)), w_(f_->buffer(), 2) {}
  std::unique_ptr<streamedFile> f_;
  base::json::Writer w_;
};

// The bytes of EncodeIndexedNodes(nodes) written to path, without the whole
// text or a second copy of the nodes in memory.
base::Error writeIndexFile(const std::string& path, const std::vector<IndexedNode>& nodes);

// rootfs.metadata.json with paths added once each, ascending: the bytes
// MarshalMetadata gives for them.
class metadataFileWriter {
 public:
  static base::Result<std::unique_ptr<metadataFileWriter>> Create(const std::string& path);
  base::Error add(const std::string& path, const fsmeta::Entry& e);
  base::Error commit();

 private:
  explicit metadataFileWriter(std::unique_ptr<streamedFile> f) : f_(std::move(f)), w_(f_->buffer(), 2) {}
  std::unique_ptr<streamedFile> f_;
  base::json::Writer w_;
};

// Each node of an index file in file order, decoded as DecodeFSIndex decodes
// the whole; an error of visit is returned as it is.
base::Error forEachIndexedNode(const std::string& path, const std::function<base::Error(IndexedNode&)>& visit);
// Each entry of a metadata file in file order, as UnmarshalMetadata reads it.
base::Error forEachMetadataEntry(const std::string& path,
                                 const std::function<base::Error(const std::string&, const fsmeta::Entry&)>& visit);

// The nodes of an index file as a stable sort of the whole file's nodes by
// path gives them, and the entries of a metadata file as the table a whole
// read makes holds them (ascending, each path's last): straight from the
// file while it is in that order, else sorted in scratch below scratchDir.
// begin is called before the first visit of each pass over the file.
base::Error forEachIndexedNodeSorted(const std::string& path, const std::string& scratchDir,
                                     const std::function<base::Error()>& begin,
                                     const std::function<base::Error(IndexedNode&)>& visit);
base::Error forEachMetadataEntrySorted(const std::string& path, const std::string& scratchDir,
                                       const std::function<base::Error()>& begin,
                                       const std::function<base::Error(const std::string&, const fsmeta::Entry&)>& visit);

// Nodes added in any order and given back sorted by path, equal paths in the
// order they came, as a stable sort gives them. Past a few MiB they go to
// scratch files in dir in sorted runs, merged when read back.
class sortedNodes {
 public:
  // runBytes and mergeWays set the size of a run and how many are merged
  // at once.
  explicit sortedNodes(std::string dir, uint64_t runBytes = uint64_t{8} << 20, size_t mergeWays = 32);
  ~sortedNodes();
  sortedNodes(const sortedNodes&) = delete;
  sortedNodes& operator=(const sortedNodes&) = delete;

  base::Error add(IndexedNode n);
  // Every node once, in path order; the nodes are given up.
  base::Error drain(const std::function<base::Error(IndexedNode&)>& visit);

  struct run;

 private:
  base::Error spill();

  std::string dir_;
  uint64_t runBytes_;
  size_t mergeWays_;
  std::vector<IndexedNode> held_;
  uint64_t heldBytes_ = 0;
  std::vector<std::unique_ptr<run>> runs_;
};

}  // namespace oci
