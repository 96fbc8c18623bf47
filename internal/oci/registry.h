// The pull side of the OCI distribution protocol: manifests, manifest lists
// and blobs over a registry's HTTP API, with anonymous bearer tokens. Only the
// token a registry's token service hands out for the pull is ever sent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/reader.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/httpclient/httpclient.h"

namespace oci {

inline constexpr std::string_view kDefaultRegistryEndpoint = "https://registry-1.docker.io/v2";
inline constexpr std::string_view kDockerHubRegistry = "docker.io";

inline constexpr std::string_view kMediaDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kMediaOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kMediaDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kMediaOCIManifest = "application/vnd.oci.image.manifest.v1+json";

struct ImageRef {
  std::string Registry;  // API base address, ending in "/v2"
  std::string Image;     // repository path
  std::string Tag;       // a tag, or a digest for a "name@digest" reference
};

base::Result<ImageRef> ParseImageRef(std::string_view ref);

// The parameters of a "Bearer" WWW-Authenticate challenge.
base::Result<std::map<std::string, std::string>> parseAuthenticate(std::string_view value);
// realm?service=...&scope=... with the values query-escaped.
std::string tokenURL(const std::map<std::string, std::string>& params);

bool isManifestMediaType(std::string_view mediaType);
std::string digestToFileName(std::string_view digest);
// Fails for anything but "sha256:" and 64 lower-case hex digits.
base::Error checkDigestForm(std::string_view digest);
// Fails unless data hashes to digest.
base::Error checkContent(std::string_view digest, std::span<const uint8_t> data);

struct descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("mediaType", s.MediaType, base::json::Omit);
    v("digest", s.Digest, base::json::Omit);
    v("size", s.Size, base::json::Omit);
  }
};

struct manifest {
  int64_t SchemaVersion = 0;
  std::string MediaType;
  descriptor Config;
  std::vector<descriptor> Layers;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("schemaVersion", s.SchemaVersion, base::json::Omit);
    v("mediaType", s.MediaType, base::json::Omit);
    v("config", s.Config, base::json::Omit);
    v("layers", s.Layers, base::json::Omit);
  }
};

struct platform {
  std::string OS;
  std::string Architecture;
  std::string Variant;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("os", s.OS, base::json::Omit);
    v("architecture", s.Architecture, base::json::Omit);
    v("variant", s.Variant, base::json::Omit);
  }
};

struct manifestEntry {
  std::string MediaType;
  std::string Digest;
  platform Platform;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("mediaType", s.MediaType, base::json::Omit);
    v("digest", s.Digest, base::json::Omit);
    v("platform", s.Platform, base::json::Omit);
  }
};

struct manifestList {
  int64_t SchemaVersion = 0;
  std::string MediaType;
  std::vector<manifestEntry> Manifests;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("schemaVersion", s.SchemaVersion, base::json::Omit);
    v("mediaType", s.MediaType, base::json::Omit);
    v("manifests", s.Manifests, base::json::Omit);
  }
};

// A list of texts that also decodes from null and from one text.
struct stringSlice {
  std::vector<std::string> Items;
  void EncodeJSON(base::json::Writer& w) const;
  base::Error DecodeJSON(const base::json::Value& v);
};

// An object from text to text; null decodes as empty.
struct stringMap {
  std::map<std::string, std::string> Items;
  void EncodeJSON(base::json::Writer& w) const;
  base::Error DecodeJSON(const base::json::Value& v);
};

struct containerConfig {
  std::vector<std::string> Env;
  stringSlice Entrypoint;
  std::vector<std::string> Cmd;
  std::string WorkingDir;
  std::string User;
  stringMap Labels;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Env", s.Env, base::json::Omit);
    v("Entrypoint", s.Entrypoint, base::json::Omit);
    v("Cmd", s.Cmd, base::json::Omit);
    v("WorkingDir", s.WorkingDir, base::json::Omit);
    v("User", s.User, base::json::Omit);
    v("Labels", s.Labels, base::json::Omit);
  }
};

struct imageConfig {
  std::string Architecture;
  containerConfig Config;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("architecture", s.Architecture, base::json::Omit);
    v("config", s.Config, base::json::Omit);
  }
};

// One pull's view of a registry: it starts without a token, gains one at the
// first 401 and keeps it. Used by one task only.
class registryContext {
 public:
  registryContext(std::shared_ptr<httpclient::Client> client, std::string registry)
      : client_(std::move(client)), registry_(std::move(registry)) {}

  // A GET of the registry address followed by path, answered 200; the caller
  // reads and closes the body.
  base::Result<httpclient::Response> Do(const base::Context& ctx, const std::string& path,
                                        const std::vector<std::string_view>& accept);
  base::Error authorize(const base::Context& ctx, std::string_view challenge);

  const std::string& token() const { return token_; }

 private:
  std::shared_ptr<httpclient::Client> client_;
  std::string registry_;
  std::string token_;
};

struct jsonBlob {
  std::vector<uint8_t> Body;
  std::string ContentType;
};

base::Result<jsonBlob> getJSONBlob(const base::Context& ctx, registryContext& reg, const std::string& path,
                                   const std::vector<std::string_view>& accept);

// The platform manifest for the first of archs that the reference offers
// (always os "linux"); a list or index is resolved by digest.
base::Result<manifest> fetchManifest(const base::Context& ctx, registryContext& reg, const std::string& image,
                                     const std::string& tag, const std::vector<std::string>& archs);

// The path of the blob in blobDir, checked against its digest: a cached copy
// that passes the check, else a fresh download, streamed to a temporary file
// while hashed and moved into place only when it matches. A blob of more than
// maxSize bytes is refused as it streams.
base::Result<std::string> fetchBlob(const base::Context& ctx, registryContext& reg,
                                    const std::string& blobDir, const std::string& image,
                                    const std::string& digest, int64_t maxSize);

// The outcome of fetchBlobInto: the fetch's failure (the content check's
// among them) comes before the store's.
struct storedBlob {
  base::Error fetchErr;
  base::Error storeErr;
};

// fetchBlob's blob handed to store as a stream: a cached copy read from the
// cache, a fresh download while it still downloads, hashes and is cached.
// The stream fails rather than end unless the whole blob matched its digest.
storedBlob fetchBlobInto(const base::Context& ctx, registryContext& reg, const std::string& blobDir,
                         const std::string& image, const std::string& digest, int64_t maxSize,
                         const std::function<base::Error(archive::Reader&)>& store);

// The most bytes an image configuration may hold.
inline constexpr int64_t kMaxConfigSize = 16 << 20;

}  // namespace oci
