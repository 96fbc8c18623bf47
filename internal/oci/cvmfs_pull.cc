// A container tree in a CVMFS repository as an image directory: the walked
// index (cached by root hash), the ownership table, the environment from the
// deploy texts and, when asked, every file packed into rootfs.contents.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/hostfile/hostfile.h"
#include "internal/settings/settings.h"
#include "internal/oci/cvmfs_import.h"
#include "internal/oci/deploy.h"
#include "internal/oci/store.h"
#include "internal/oci/store_internal.h"

namespace oci {
namespace {

// Does nothing when the caller gave no callback. The blob field carries whatever detail suits the
// status, such as the root hash while indexing.
void report(const PullOptions& options, std::string_view status, const std::string& artifact,
            const std::string& blob = "") {
  if (!options.Report) return;
  client::ProgressEvent ev;
  ev.Status = std::string(status);
  ev.Artifact = artifact;
  ev.Blob = blob;
  options.Report(ev);
}

// Takes a packed node's text from the local file at its offset and any other node's through the
// client. A node with neither source gives empty text, and no result is longer than
// maxSIMGMetadataFileSize.
base::Result<std::string> readCVMFSIndexedNodeText(cvmfs::Client& client, const std::string& packedPath,
                                                   const IndexedNode& node) {
  // The minimum is taken in 64 bits before narrowing, so a huge recorded size cannot wrap or cause
  // a huge allocation.
  size_t n = static_cast<size_t>(std::min<uint64_t>(node.Size, maxSIMGMetadataFileSize));
  if (node.Packed) {
    base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenRead(packedPath);
    if (!f) return f.error();
    std::string text(n, '\0');
    base::Result<size_t> got = (*f)->ReadAt(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()),
        static_cast<int64_t>(node.PackedOffset));
    (void)(*f)->Close();  // read-only: nothing to lose
    if (!got) return got.error();
    // A read that ends early would otherwise leave NUL bytes at the end of the text.
    text.resize(*got);
    return text;
  }
  if (!node.CVMFSTarget.empty()) {
    base::Result<std::vector<uint8_t>> data = client.ReadFile(node.CVMFSTarget);
    if (!data) return data.error();
    // The client returns the whole file, so the limit is applied after the read here.
    if (data->size() > maxSIMGMetadataFileSize) data->resize(maxSIMGMetadataFileSize);
    return textOf(*data);
  }
  return std::string();
}

// The files the image's environment is read from.
bool isDeployNode(const IndexedNode& n) {
  // A directory or link with a matching path holds no text to read.
  if (n.Kind != kKindFile) return false;
  return (n.Path.starts_with("/.singularity.d/env/") && n.Path.ends_with(".sh")) || n.Path == "/build.yaml";
}

// The cached index files into dir a node at a time, as a whole read of
// them writes them again, and the nodes deploy metadata is read from.
base::Error copyCachedIndex(const cvmfsIndexCacheEntry& entry, const std::string& dir,
                            std::vector<IndexedNode>& deploy) {
  const std::string scratch = settings::TempDir();
  std::unique_ptr<metadataFileWriter> meta;
  // The iteration returns one error for a failed read and a failed write alike. The callbacks also
  // store theirs here, and each successful write sets it back to none, so a value left at the end
  // means that the write side failed.
  base::Error writeErr;
  // A writer made anew for each pass over a cached file.
  auto fresh = [&](auto& writer, const char* name) -> base::Error {
    // The writer type comes from the pointer passed in, so one lambda serves both the metadata and
    // the index writer.
    auto w = std::remove_reference_t<decltype(*writer)>::Create(hostfile::Join(dir, name));
    if (!w) return writeErr = w.error();
    writer = std::move(*w);
    return base::Error();
  };
  base::Error err = forEachMetadataEntrySorted(
      hostfile::Join(entry.Dir, "rootfs.metadata.json"), scratch, [&] { return fresh(meta, "rootfs.metadata.json"); },
      [&](const std::string& path, const fsmeta::Entry& e) { return writeErr = meta->add(path, e); });
  // Committed only after a complete iteration; a read that failed midway leaves the output
  // uncommitted.
  if (!err) err = writeErr = meta->commit();
  // Tested before err, which holds the same error after a failed write and would blame the cache
  // for it.
  if (writeErr) return base::Errorf("write fs metadata: %w", writeErr);
  if (err) return base::Errorf("load cached cvmfs rootfs index: %w", err);

  std::unique_ptr<indexFileWriter> index;
  err = forEachIndexedNodeSorted(
      hostfile::Join(entry.Dir, "rootfs.index.json"), scratch,
      [&] {
        // A new pass delivers the nodes from the start again, so those kept by an earlier pass
        // would appear twice.
        deploy.clear();
        return fresh(index, "rootfs.index.json");
      },
      [&](IndexedNode& n) {
        if (isDeployNode(n)) deploy.push_back(n);
        return writeErr = index->add(n);
      });
  if (!err) err = writeErr = index->commit();
  if (writeErr) return base::Errorf("write fs index: %w", writeErr);
  if (err) return base::Errorf("load cached cvmfs rootfs index: %w", err);
  return base::Error();
}

// Reads the environment scripts and /build.yaml and hands their texts to the parser. Scripts are
// passed in path order, so 10-a.sh comes before 90-b.sh whatever the order of nodes.
base::Result<simgDeployMetadata> extractCVMFSDeployMetadata(cvmfs::Client& client, const std::string& packedPath,
                                                            const std::vector<IndexedNode>& nodes) {
  // Sorting pointers leaves the caller's nodes in place and copies none of them; nodes must
  // outlive this vector.
  std::vector<const IndexedNode*> sorted;
  for (const IndexedNode& n : nodes) sorted.push_back(&n);
  std::stable_sort(sorted.begin(), sorted.end(), [](const IndexedNode* a, const IndexedNode* b) { return a->Path < b->Path; });
  std::vector<std::string> scripts;
  std::string buildYAML;
  for (const IndexedNode* n : sorted) {
    if (n->Kind != kKindFile) continue;
    bool script = n->Path.starts_with("/.singularity.d/env/") && n->Path.ends_with(".sh");
    if (!script && n->Path != "/build.yaml") continue;
    base::Result<std::string> text = readCVMFSIndexedNodeText(client, packedPath, *n);
    if (!text) return text.error();
    if (script) {
      scripts.push_back(std::move(*text));
    } else {
      // Should the path occur twice, the later node in the stable order replaces the earlier text.
      buildYAML = std::move(*text);
    }
  }
  return extractDeployMetadataTexts(scripts, buildYAML);
}

}  // namespace

std::string normalizeCVMFSSource(const std::string& source) {
  std::string head = source.substr(0, 13);
  // Folds ASCII letters alone, independent of the locale.
  std::transform(head.begin(), head.end(), head.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (head != "http+cvmfs://") return source;
  std::string rest = source.substr(13);
  std::string plain = "https://" + rest;
  auto parsed = boost::urls::parse_uri(plain);
  if (!parsed) return plain;
  boost::urls::url u = *parsed;
  auto it = u.params().find("path");
  // A bare "?path" has no value, unlike "?path=", whose value is empty and is caught below.
  if (it == u.params().end() || !(*it).has_value) return plain;
  // The parameter view decodes percent escapes, so spaces written as %20 at the ends are trimmed
  // too.
  std::string value(base::TrimSpace(std::string((*it).value)));
  if (value.empty()) return plain;
  std::string path = u.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Normalize gives a path with a leading slash, which is cut to avoid doubling it: /cvmfs/repo
  // with /tools/x_1/ becomes /cvmfs/repo/tools/x_1, and ".." becomes /cvmfs/repo/.
  path += "/" + fsmeta::Normalize(value).substr(1);
  // Drops the whole query, other parameters included.
  u.remove_query();
  // The path is decoded at this point; setting it escapes it again, so a space goes back to %20.
  u.set_path(path);
  return std::string(u.buffer());
}

// Binds ctx to the client, so its requests end with that context; a client therefore belongs to
// the one pull or prefetch it was made for.
std::shared_ptr<cvmfs::Client> Store::newCVMFSClient(const std::string& cacheDir,
                                                     const base::Context& ctx) const {
  auto cl = std::make_shared<cvmfs::Client>();
  cl->HTTPClient = httpClient_;
  cl->CacheDir = cacheDir;
  cl->Ctx = ctx;
  return cl;
}

// Builds the image in a sibling .tmp directory and activates it as the last step, so an error
// before then leaves the image directory untouched. The order is root, root hash, index (from
// cache or walk), optional packing, environment, record.
base::Error Store::pullCVMFSDirect(const base::Context& ctx, const std::string& name, const SourceSpec& spec,
                                   const PullOptions& options, const std::string& cacheDir) {
  report(options, "resolving", name, "cvmfs");
  std::string dir = imageDir(name);
  std::string tmp = dir + ".tmp";
  // Files left by an interrupted pull would otherwise end up in the new image.
  if (base::Error err = hostfile::RemoveAll(tmp)) return base::Errorf("remove temp image dir: %w", err);
  if (base::Error err = hostfile::MkdirAll(tmp)) return base::Errorf("create temp image dir: %w", err);
  std::shared_ptr<cvmfs::Client> client = newCVMFSClient(cacheDir, ctx);

  std::string source = normalizeCVMFSSource(spec.Raw);
  base::Result<std::string> rootTarget = resolveCVMFSRootTarget(*client, source);
  if (!rootTarget) return rootTarget.error();
  base::Result<std::string> rootHash = client->ManifestRootHash(source);
  if (!rootHash) return base::Errorf("read cvmfs manifest root hash: %w", rootHash.error());
  report(options, "indexing", name, *rootHash);

  // Written and read a node at a time: an index may hold more entries than
  // fit in memory.
  std::vector<IndexedNode> deploy;
  auto keepDeploy = [&](const IndexedNode& n) {
    if (isDeployNode(n)) deploy.push_back(n);
  };
  // The root hash is part of the key, so a republished repository misses here and is walked again.
  base::Result<std::optional<cvmfsIndexCacheEntry>> cached =
      findCVMFSDirectoryIndexCache(cacheDir, *rootHash, *rootTarget);
  if (!cached) return base::Errorf("load cached cvmfs rootfs index: %w", cached.error());
  std::string architecture;
  if (!*cached) {
    base::Result<cvmfsWalk> walk = walkCVMFSDirectoryIndex(ctx, *client, *rootTarget, settings::TempDir());
    if (!walk) return base::Errorf("index cvmfs rootfs: %w", walk.error());
    // Into the image from the walk, and the cache given the same bytes: read
    // back, a name that is not UTF-8 is a metadata key of U+FFFD, which
    // sorts and merges apart from the name walked.
    if (base::Error err = writeCVMFSWalk(*walk, tmp, keepDeploy)) return base::Errorf("write fs index: %w", err);
    architecture = walk->Architecture;
    // Saved before any prefetch, so the cached index holds no packed offsets. Those would point
    // into a rootfs.contents that a later image built from this entry need not have.
    if (base::Error err = saveCVMFSIndexFiles(cacheDir, *rootHash, *rootTarget, architecture, tmp)) {
      return base::Errorf("cache cvmfs rootfs index: %w", err);
    }
  } else {
    if (base::Error err = copyCachedIndex(**cached, tmp, deploy)) return err;
    architecture = (*cached)->Architecture;
  }

  std::string packed = hostfile::Join(tmp, "rootfs.contents");
  if (options.Prefetch) {
    // The nodes in the index file's order, so that a later prefetch of the
    // stored index puts every file where this one did.
    std::vector<IndexedNode> nodes;
    if (base::Error err = forEachIndexedNode(hostfile::Join(tmp, "rootfs.index.json"), [&](IndexedNode& n) {
          nodes.push_back(std::move(n));
          return base::Error();
        })) {
      return base::Errorf("prefetch cvmfs rootfs: %w", err);
    }
    base::Result<std::vector<IndexedNode>> packedNodes =
        prefetchCVMFSFiles(ctx, *client, nodes, options.PrefetchWorkers, packed, name, options.Report);
    if (!packedNodes) return base::Errorf("prefetch cvmfs rootfs: %w", packedNodes.error());
    // Replaces the index written above with one that carries the packed offsets.
    if (base::Error err = writeIndexFile(hostfile::Join(tmp, "rootfs.index.json"), *packedNodes)) {
      return base::Errorf("write fs index: %w", err);
    }
    // The nodes kept so far come from the index before packing; the packed ones let the scripts be
    // read from the local file instead of through the client.
    deploy.clear();
    for (const IndexedNode& n : *packedNodes) keepDeploy(n);
  }
  // Without prefetch the packed file does not exist, but then no node is marked packed and its
  // path is not used.
  base::Result<simgDeployMetadata> env = extractCVMFSDeployMetadata(*client, packed, deploy);
  if (!env) return base::Errorf("extract cvmfs deploy metadata: %w", env.error());
  metadata record = newRecord(name, spec);
  record.CVMFSRootHash = *rootHash;
  record.Architecture = architecture;
  // The record names the final directory although the files still lie in tmp, because it is read
  // after activation.
  record.IndexPath = hostfile::Join(dir, "rootfs.index.json");
  if (options.Prefetch) record.PackedContentsPath = hostfile::Join(dir, "rootfs.contents");
  record.Env = std::move(env->Env);
  if (base::Error err = activate(name, tmp, record)) return err;
  report(options, "downloaded", name);
  return base::Error();
}

// Adds the packed file to an image that is already stored. It does nothing for another source
// kind, without a prefetch request, or for a record that has no index.
base::Error Store::maybePrefetchCVMFSImage(const base::Context& ctx, const std::string& name, const SourceSpec& spec,
                                           const PullOptions& options) {
  if (spec.Kind != kKindCVMFS || !options.Prefetch) return base::Error();
  // Two pulls of a present image may both prefetch it: one at a time, each
  // reading the record the last one left.
  base::Result<imageDirLock> lock = lockImageDir(ctx, imageDir(name));
  if (!lock) return lock.error();
  base::Result<metadata> rec = readMetadata(name);
  if (!rec) return base::Errorf("read image metadata for prefetch: %w", rec.error());
  if (rec->IndexPath.empty()) return base::Error();
  base::Result<std::vector<uint8_t>> data = hostfile::ReadWholeFile(rec->IndexPath);
  if (!data) return base::Errorf("read fs index for prefetch: %w", data.error());
  base::Result<std::vector<IndexedNode>> nodes = DecodeFSIndex(textOf(*data));
  if (!nodes) return base::Errorf("decode fs index for prefetch: %w", nodes.error());
  std::shared_ptr<cvmfs::Client> client = newCVMFSClient(writableCVMFSCacheDir(), ctx);
  std::string packed = hostfile::Join(rec->RootFSDir, "rootfs.contents");
  base::Result<std::vector<IndexedNode>> packedNodes =
      prefetchCVMFSFiles(ctx, *client, *nodes, options.PrefetchWorkers, packed, name, options.Report);
  if (!packedNodes) return packedNodes.error();
  // Encoded before the record and the index are written, so a failure here leaves both as they
  // were.
  base::Result<std::string> encoded = EncodeIndexedNodes(*packedNodes);
  if (!encoded) return base::Errorf("marshal fs index after prefetch: %w", encoded.error());
  // The record first: a packed file named beside an index that fetches
  // every file still opens; a packed index without one does not.
  rec->PackedContentsPath = packed;
  if (base::Error err = writeMetadata(name, *rec)) return err;
  if (base::Error err = writeFileWhole(rec->IndexPath, *encoded)) {
    return base::Errorf("write fs index after prefetch: %w", err);
  }
  return base::Error();
}

}  // namespace oci
