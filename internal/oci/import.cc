// An image from an OCI registry as an image directory: one uncompressed tar
// file per layer, the merged index of all layers, the ownership table and the
// runtime configuration of the image's configuration blob.
#include <algorithm>
#include <thread>

#include "internal/archive/reader.h"
#include "internal/base/format.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/index.h"
#include "internal/oci/layer.h"
#include "internal/oci/registry.h"
#include "internal/oci/store.h"
#include "internal/oci/store_internal.h"

namespace oci {

namespace {

const std::vector<std::string>& preferredManifestArchitectures() {
  static const std::vector<std::string> archs = {"amd64"};
  return archs;
}

// The index of one layer on a thread of its own, reading the layer file as
// it is stored. Ending it finishes the progress, so the index is never left
// waiting for bytes, and waits for the thread.
class layerIndexer {
 public:
  template <class F>
  layerIndexer(tarProgress& progress, F run) : progress_(progress), thread_(std::move(run)) {}
  layerIndexer(const layerIndexer&) = delete;
  layerIndexer& operator=(const layerIndexer&) = delete;
  ~layerIndexer() {
    progress_.finish();
    thread_.join();
  }

 private:
  tarProgress& progress_;
  std::thread thread_;
};

}  // namespace

base::Error Store::pullOCIDirect(const base::Context& ctx, const std::string& name, const SourceSpec& spec,
                                 const std::string& blobDir) {
  base::Result<ImageRef> ref = ParseImageRef(spec.Raw);
  if (!ref) return ref.error();
  registryContext reg(httpClient_, ref->Registry);

  std::string dir = imageDir(name);
  std::string tmp = dir + ".tmp";
  if (base::Error err = hostfile::RemoveAll(tmp)) return base::Errorf("remove temp image dir: %w", err);
  if (base::Error err = hostfile::MkdirAll(hostfile::Join(tmp, "blobs"))) {
    return base::Errorf("create temp image dir: %w", err);
  }
  if (base::Error err = hostfile::MkdirAll(hostfile::Join(tmp, "layers"))) {
    return base::Errorf("create layers dir: %w", err);
  }

  base::Result<manifest> m = fetchManifest(ctx, reg, ref->Image, ref->Tag, preferredManifestArchitectures());
  if (!m) return m.error();

  // The descriptors' sizes bound what is streamed; the configuration is
  // also read whole, so it has a cap of its own.
  base::Result<std::string> configPath =
      fetchBlob(ctx, reg, blobDir, ref->Image, m->Config.Digest, std::min(m->Config.Size, kMaxConfigSize));
  if (!configPath) return base::Errorf("fetch config blob: %w", configPath.error());
  base::Result<std::vector<uint8_t>> configData = hostfile::ReadWholeFile(*configPath);
  if (!configData) return base::Errorf("fetch config blob: %w", configData.error());
  imageConfig config;
  if (base::Error err = base::json::Unmarshal(textOf(*configData), config)) {
    return base::Errorf("decode image config: %w", err);
  }

  fsmeta::Metadata entries;
  entries["/"] = fsmeta::Entry{0, 0, 040755, 0};
  IndexTable merged;
  IndexedNode root;
  root.Path = "/";
  root.Kind = std::string(kKindDir);
  root.Mode = 040755;
  merged["/"] = root;

  for (const descriptor& layer : m->Layers) {
    std::string rel = hostfile::Join("layers", digestToFileName(layer.Digest) + ".tar");
    std::string tarPath = hostfile::Join(tmp, rel);
    storedBlob stored;
    base::Error indexErr;
    {
      // The layer is indexed as it is stored, and counts only once stored.
      tarProgress progress;
      layerIndexer indexer(progress, [&] { indexErr = ApplyIndexedLayer(tarPath, rel, merged, entries, &progress); });
      stored = fetchBlobInto(ctx, reg, blobDir, ref->Image, layer.Digest, layer.Size, [&](archive::Reader& blob) {
        return WriteLayerTar(tarPath, layer.MediaType, blob, &progress);
      });
    }
    if (stored.fetchErr) return base::Errorf("fetch layer %s: %w", layer.Digest, stored.fetchErr);
    if (stored.storeErr) return base::Errorf("cache layer %s: %w", layer.Digest, stored.storeErr);
    if (indexErr) return base::Errorf("index layer %s: %w", layer.Digest, indexErr);
  }
  if (base::Error err = EnsureIndexedParents(merged, entries)) return err;
  // Blobs fetched into the build's own directory are not kept.
  if (blobDir == hostfile::Join(tmp, "blobs")) {
    if (base::Error err = hostfile::RemoveAll(blobDir)) return base::Errorf("create temp image dir: %w", err);
    if (base::Error err = hostfile::MkdirAll(blobDir)) return base::Errorf("create temp image dir: %w", err);
  }

  // The two tables are encoded and written side by side; the index's
  // failure is the one reported first.
  base::Error indexErr, metaErr;
  {
    threadGroup meta;
    meta.start([&] { metaErr = writeFSMetadataFile(tmp, entries); });
    base::Result<std::string> index = EncodeFSIndex(merged);
    if (!index) {
      indexErr = base::Errorf("marshal fs index: %w", index.error());
    } else if (base::Error err = writeFileWhole(hostfile::Join(tmp, "rootfs.index.json"), *index)) {
      indexErr = base::Errorf("write fs index: %w", err);
    }
  }
  if (indexErr) return indexErr;
  if (metaErr) return metaErr;

  metadata record = newRecord(name, spec);
  record.Architecture = config.Architecture;
  record.IndexPath = hostfile::Join(dir, "rootfs.index.json");
  record.Env = config.Config.Env;
  record.Entrypoint = config.Config.Entrypoint.Items;
  record.Cmd = config.Config.Cmd;
  record.WorkingDir = config.Config.WorkingDir;
  record.User = config.Config.User;
  record.Labels = labelPairsFromMap(config.Config.Labels.Items);

  return activate(name, tmp, record);
}

}  // namespace oci
