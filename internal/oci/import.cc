// An image from an OCI registry as an image directory: one uncompressed tar
// file per layer, the merged index of all layers, the ownership table and the
// runtime configuration of the image's configuration blob.
#include <algorithm>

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

std::string textOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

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
    base::Result<std::string> blobPath = fetchBlob(ctx, reg, blobDir, ref->Image, layer.Digest, layer.Size);
    if (!blobPath) return base::Errorf("fetch layer %s: %w", layer.Digest, blobPath.error());
    std::string rel = hostfile::Join("layers", digestToFileName(layer.Digest) + ".tar");
    std::string tarPath = hostfile::Join(tmp, rel);
    base::Result<std::unique_ptr<archive::FileReader>> blob = archive::NewFileReader(*blobPath);
    if (!blob) return base::Errorf("cache layer %s: %w", layer.Digest, blob.error());
    if (base::Error err = WriteLayerTar(tarPath, layer.MediaType, **blob)) {
      return base::Errorf("cache layer %s: %w", layer.Digest, err);
    }
    blob->reset();
    if (base::Error err = ApplyIndexedLayer(tarPath, rel, merged, entries)) {
      return base::Errorf("index layer %s: %w", layer.Digest, err);
    }
  }
  EnsureIndexedParents(merged, entries);
  // Blobs fetched into the build's own directory are not kept.
  if (blobDir == hostfile::Join(tmp, "blobs")) {
    if (base::Error err = hostfile::RemoveAll(blobDir)) return base::Errorf("create temp image dir: %w", err);
    if (base::Error err = hostfile::MkdirAll(blobDir)) return base::Errorf("create temp image dir: %w", err);
  }

  base::Result<std::string> index = EncodeFSIndex(merged);
  if (!index) return base::Errorf("marshal fs index: %w", index.error());
  if (base::Error err = writeFileWhole(hostfile::Join(tmp, "rootfs.index.json"), *index)) {
    return base::Errorf("write fs index: %w", err);
  }
  if (base::Error err = writeFSMetadataFile(tmp, entries)) return err;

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
