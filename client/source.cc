/*
 * Converts a pull request between its JSON form and its members, and reduces it to a single source
 * string. Encoding and decoding exist by hand because "source" can be a string or an object.
 * SourceString prefers a non-blank Source and otherwise builds the text from SourceRef by its
 * type, using ensureCVMFSMirrorPath when a mirror is given.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "client/records.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace client {

namespace {

// Returns a view into the caller's text, which must outlive it. Text made of slashes alone becomes
// empty.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The mirror address with a path ending in "/cvmfs". A query or fragment is
// refused: the repository and path are appended to the text, and would land
// inside it.
base::Result<std::string> ensureCVMFSMirrorPath(std::string_view mirror) {
  std::string raw(trimTrailingSlashes(base::TrimSpace(mirror)));
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed) {
    // Text that does not parse as a URI is still accepted and gets the same suffix rule applied as
    // plain text.
    if (endsWith(raw, "/cvmfs")) return raw;
    return raw + "/cvmfs";
  }
  boost::urls::url u = *parsed;
  if (u.has_query() || u.has_fragment()) {
    return base::Errorf("cvmfs mirror %q must not have a query or fragment", raw);
  }
  std::string path(trimTrailingSlashes(u.path()));
  // A path already ending in "/cvmfs" is kept, so applying the function twice does not add it
  // twice.
  if (!endsWith(path, "/cvmfs")) u.set_path(path + "/cvmfs");
  return std::string(trimTrailingSlashes(u.buffer()));
}

void PullImageRequest::EncodeJSON(json::Writer& w) const {
  w.BeginObject();
  if (!CacheDir.empty()) {
    w.Key("cache_dir");
    w.String(CacheDir);
  }
  if (Prefetch) {
    w.Key("prefetch");
    w.Bool(true);
  }
  if (PrefetchWorkers > 0) {
    w.Key("prefetch_workers");
    w.Int(PrefetchWorkers);
  }
  // Written even when there is no source at all, as "source":"".
  w.Key("source");
  if (SourceRef) {
    json::Encode(w, *SourceRef);
  } else {
    w.String(Source);
  }
  w.EndObject();
}

base::Error PullImageRequest::DecodeJSON(const json::Value& v) {
  // The generic reading rules, with "source" kept as it stands.
  struct Shape {
    json::Value Source;
    std::string CacheDir;
    bool Prefetch = false;
    int64_t PrefetchWorkers = 0;
  } shape;
  // A null passes this check and has no members, so it ends in a default request.
  if (!v.isNull() && v.kind != json::Value::Kind::Object) return json::TypeError(v, "object", "");
  for (const auto& [key, value] : v.members) {
    base::Error err;
    if (json::KeyFold(key, "source")) {
      // Kept undecoded, since its type decides later which member it fills. If the key is
      // repeated, the last one wins.
      shape.Source = value;
    } else if (json::KeyFold(key, "cache_dir")) {
      err = json::DecodeString(value, shape.CacheDir, "cache_dir");
    } else if (json::KeyFold(key, "prefetch")) {
      err = json::DecodeBool(value, shape.Prefetch, "prefetch");
    } else if (json::KeyFold(key, "prefetch_workers")) {
      err = json::DecodeInt(value, shape.PrefetchWorkers, "prefetch_workers");
    }
    if (err) return err;
  }

  // Filled separately and moved into *this at the very end, so an error on the way leaves the
  // record untouched.
  PullImageRequest out;
  out.CacheDir = shape.CacheDir;
  out.Prefetch = shape.Prefetch;
  out.PrefetchWorkers = shape.PrefetchWorkers;
  if (shape.Source.kind == json::Value::Kind::String) {
    out.Source = shape.Source.text;
  } else if (!shape.Source.isNull()) {
    ImageSource ref;
    if (base::Error err = json::Decode(shape.Source, ref)) return base::Errorf("decode source: %w", err);
    out.SourceRef = std::move(ref);
  }
  *this = std::move(out);
  return base::Error();
}

base::Result<std::string> PullImageRequest::MarshalJSON() const { return json::Marshal(*this); }

base::Error PullImageRequest::UnmarshalJSON(std::string_view data) { return json::Unmarshal(data, *this); }

base::Result<std::string> PullImageRequest::SourceString() const {
  // The trimmed text serves only for the blank test; Source itself is returned with its spaces.
  if (!base::TrimSpace(Source).empty()) return Source;
  if (!SourceRef) return base::Error::New("image source is required");
  const ImageSource& ref = *SourceRef;
  std::string kind = lowerASCII(base::TrimSpace(ref.Type));
  if (kind == "oci" || kind == "simg") {
    if (base::TrimSpace(ref.Path).empty()) return base::Errorf("%s path is required", kind);
    return ref.Path;
  }
  if (kind == "cvmfs") {
    std::string repo(base::TrimSpace(ref.Repo));
    if (repo.empty()) return base::Error::New("cvmfs repo is required");
    std::string path(base::TrimSpace(ref.Path));
    // An empty path becomes "/" and "a/b" becomes "/a/b", so the repository and path can be joined
    // without a separator.
    if (path.empty() || path[0] != '/') path = "/" + path;
    std::string mirror(trimTrailingSlashes(base::TrimSpace(ref.Mirror)));
    if (mirror.empty()) return base::Sprintf("cvmfs://%s%s", repo, path);
    base::Result<std::string> root = ensureCVMFSMirrorPath(mirror);
    if (!root) return root.error();
    return base::Sprintf("%s/%s%s", *root, repo, path);
  }
  return base::Errorf("unsupported source type %q", ref.Type);
}

}  // namespace client
