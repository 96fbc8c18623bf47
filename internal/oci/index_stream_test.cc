// The index files written and read a node at a time against the whole-file
// codecs, and nodes sorted through scratch runs against a stable sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "internal/base/test_tempdir.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/index_stream.h"
#include "internal/oci/store_internal.h"

namespace oci {
namespace {

using base::testing::TempDir;

// Nodes with every field set, their paths made of a few names so that many
// repeat and neighbours sort apart from the order a walk gives ("a-b" and
// "a.b" before "a/b"), some of them not UTF-8: in a metadata file, whose
// keys are texts, those repeat and sort apart from their bytes.
std::vector<IndexedNode> randomNodes(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> names = {"a", "a-b", "a.b", "b", std::string(300, 'n'), "caf\xc3\xa9",
                                         "bad\xee", "bad\xef\xbf\xbe", "bad\xf0"};
  std::vector<IndexedNode> out;
  for (size_t i = 0; i < count; ++i) {
    IndexedNode n;
    for (uint32_t d = 0, depth = 1 + rng() % 4; d < depth; ++d) n.Path += "/" + names[rng() % names.size()];
    n.Kind = i % 3 == 0 ? "dir" : i % 3 == 1 ? "file" : "symlink";
    n.Mode = rng();
    n.UID = rng() % 3;
    n.GID = rng();
    n.RDev = rng() % 2;
    n.Size = rng() % 2 ? rng() : 0;
    n.ModTimeNS = -static_cast<int64_t>(rng()) * 1000;
    if (n.Kind == "symlink") n.LinkTarget = names[rng() % names.size()];
    if (n.Kind == "file") {
      n.CVMFSTarget = "http://m/cvmfs/r" + n.Path;
      n.Packed = rng() % 2;
      n.PackedOffset = rng();
      n.TarPath = rng() % 2 ? "t.tar" : "";
      n.TarOffset = rng();
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::string streamedText(const std::string& path) {
  base::Result<std::vector<uint8_t>> b = hostfile::ReadWholeFile(path);
  return b ? std::string(b->begin(), b->end()) : "<" + b.error().message() + ">";
}

TEST(SortedNodes, GivenBackAsAStableSortThroughRunsAndMergesOfMerges) {
  struct shape {
    const char* name;
    size_t nodes;
    uint64_t runBytes;
    size_t mergeWays;
  };
  for (const shape& c : {shape{"none", 0, 1024, 2}, shape{"in memory", 500, uint64_t{8} << 20, 32},
                         shape{"runs merged at once", 3000, 64 << 10, 32},
                         shape{"merges of merges", 3000, 16 << 10, 3}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<IndexedNode> nodes = randomNodes(c.nodes, 7);
    std::vector<IndexedNode> got;
    {
      sortedNodes sorted(dir.path(), c.runBytes, c.mergeWays);
      for (const IndexedNode& n : nodes) ASSERT_FALSE(sorted.add(n));
      ASSERT_FALSE(sorted.drain([&](IndexedNode& n) {
        got.push_back(n);
        return base::Error();
      }));
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](const IndexedNode& a, const IndexedNode& b) { return a.Path < b.Path; });
    EXPECT_EQ(got, nodes);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(IndexFileStream, WrittenAsTheWholeFileCodecsWriteAndReadAsTheyRead) {
  TempDir dir;
  const std::string index = dir.join("rootfs.index.json"), meta = dir.join("rootfs.metadata.json");
  // Over a MiB of text: written and read in more than one piece.
  for (size_t count : {size_t{0}, size_t{1}, size_t{5000}}) {
    SCOPED_TRACE(count);
    std::vector<IndexedNode> nodes = randomNodes(count, 9);
    ASSERT_FALSE(writeIndexFile(index, nodes));
    const std::string text = streamedText(index);
    EXPECT_EQ(text, *EncodeIndexedNodes(nodes));
    std::vector<IndexedNode> back;
    ASSERT_FALSE(forEachIndexedNode(index, [&](IndexedNode& n) {
      back.push_back(n);
      return base::Error();
    }));
    EXPECT_EQ(back, *DecodeFSIndex(text));

    fsmeta::Metadata table;
    for (const IndexedNode& n : nodes) table[n.Path] = fsmeta::Entry{n.UID, n.GID, n.Mode, n.RDev};
    base::Result<std::unique_ptr<metadataFileWriter>> w = metadataFileWriter::Create(meta);
    ASSERT_TRUE(w);
    for (const auto& [path, e] : table) ASSERT_FALSE((*w)->add(path, e));
    ASSERT_FALSE((*w)->commit());
    EXPECT_EQ(streamedText(meta), *fsmeta::MarshalMetadata(table));
    fsmeta::Metadata read;
    ASSERT_FALSE(forEachMetadataEntry(meta, [&](const std::string& path, const fsmeta::Entry& e) {
      read[path] = e;
      return base::Error();
    }));
    // Names not UTF-8 come back as their text, as a whole read gives them.
    EXPECT_EQ(read, *fsmeta::UnmarshalMetadata(streamedText(meta)));
  }
  // Dropped before its commit, a file leaves nothing, not even over the old.
  {
    base::Result<std::unique_ptr<indexFileWriter>> w = indexFileWriter::Create(index);
    ASSERT_TRUE(w);
    ASSERT_FALSE((*w)->add(randomNodes(1, 3)[0]));
  }
  EXPECT_EQ(streamedText(index), *EncodeIndexedNodes(randomNodes(5000, 9)));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// Files of another order than their paths': an index listed as it came, and
// the metadata of names not UTF-8, whose texts sort apart from their bytes
// and may repeat.
TEST(IndexFileStream, SortedReadsGiveWhatAWholeReadAndASortGive) {
  TempDir dir;
  const std::string index = dir.join("rootfs.index.json"), meta = dir.join("rootfs.metadata.json");
  for (size_t count : {size_t{1}, size_t{5000}}) {
    SCOPED_TRACE(count);
    const std::vector<IndexedNode> nodes = randomNodes(count, 11);
    ASSERT_FALSE(writeFileWhole(index, *base::json::MarshalIndent(nodes)));
    std::vector<IndexedNode> want = *DecodeFSIndex(streamedText(index));
    std::stable_sort(want.begin(), want.end(), [](const IndexedNode& a, const IndexedNode& b) { return a.Path < b.Path; });
    std::vector<IndexedNode> got;
    int passes = 0;
    ASSERT_FALSE(forEachIndexedNodeSorted(
        index, dir.join("scratch"),
        [&] {
          ++passes;
          got.clear();
          return base::Error();
        },
        [&](IndexedNode& n) {
          got.push_back(n);
          return base::Error();
        }));
    EXPECT_EQ(got, want);
    // A second pass, from scratch, only for a file out of order.
    const bool inOrder = std::is_sorted(nodes.begin(), nodes.end(),
                                        [](const IndexedNode& a, const IndexedNode& b) { return a.Path < b.Path; });
    EXPECT_EQ(passes, inOrder ? 1 : 2);

    fsmeta::Metadata raw;
    for (const IndexedNode& n : nodes) raw[n.Path] = fsmeta::Entry{n.UID, n.GID, n.Mode, n.RDev};
    ASSERT_FALSE(writeFileWhole(meta, *fsmeta::MarshalMetadata(raw)));
    const fsmeta::Metadata table = *fsmeta::UnmarshalMetadata(streamedText(meta));
    std::vector<std::pair<std::string, fsmeta::Entry>> entries;
    ASSERT_FALSE(forEachMetadataEntrySorted(
        meta, dir.join("scratch"),
        [&] {
          entries.clear();
          return base::Error();
        },
        [&](const std::string& p, const fsmeta::Entry& e) {
          entries.emplace_back(p, e);
          return base::Error();
        }));
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, fsmeta::Entry>>(table.begin(), table.end())));
  }
}

TEST(IndexFileStream, DamagedFilesFailWhereTheWholeFileReadersFail) {
  TempDir dir;
  const std::string path = dir.join("f.json");
  for (std::string_view text : {"[]", " [ {\"path\":\"/a\"} , {\"path\":\"/b\",\"kind\":\"dir\"} ] ", "null", "[{\"path\":\"/a\"},",
                                "[{\"path\":\"/a\"}", "[{\"path\":1}]", "[{\"path\":\"/a\"}] x", "[{\"path\":\"/a\"} {}]", "{}",
                                "[", "", "[1]"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(path);
    ASSERT_FALSE(writeFileWhole(path, text));
    base::Result<std::vector<IndexedNode>> whole = DecodeFSIndex(text);
    std::vector<IndexedNode> got;
    base::Error err = forEachIndexedNode(path, [&](IndexedNode& n) {
      got.push_back(n);
      return base::Error();
    });
    EXPECT_EQ(!err, bool(whole)) << (err ? err.message() : whole.error().message());
    if (whole && !err) {
      EXPECT_EQ(got, *whole);
    }
  }
  for (std::string_view text : {"{}", " { \"/a\" : {\"uid\":1} , \"/b\":{\"gid\":2,\"mode\":3} } ", "null",
                                "{\"/a\":{\"uid\":1}", "{\"/a\" {}}", "{1:{}}", "{\"/a\":{\"uid\":-1}}",
                                "{\"/a\":{}} {}", "[]", ""}) {
    SCOPED_TRACE(text);
    std::filesystem::remove(path);
    ASSERT_FALSE(writeFileWhole(path, text));
    base::Result<fsmeta::Metadata> whole = fsmeta::UnmarshalMetadata(text);
    fsmeta::Metadata got;
    base::Error err = forEachMetadataEntry(path, [&](const std::string& p, const fsmeta::Entry& e) {
      got[p] = e;
      return base::Error();
    });
    EXPECT_EQ(!err, bool(whole)) << (err ? err.message() : whole.error().message());
    if (whole && !err) {
      EXPECT_EQ(got, *whole);
    }
  }
}

}  // namespace
}  // namespace oci
