/*
 * Turns an image reference into a registry address, selects the manifest for a platform, and
 * downloads blobs into a directory where files are named by digest. Requests go through
 * registryContext::Do, which answers a first 401 by fetching a bearer token and keeps that token
 * for later calls. Manifests named by a digest and all blobs are checked against their SHA-256. A
 * blob is written to a temporary file and renamed into the cache only after it matched, so an
 * interrupted download never sits under a final name. When the caller wants to unpack while
 * downloading, a second thread feeds the same bytes through a block pipe, and the pipe ends
 * without error only if the digest was right.
 */
#include "internal/oci/registry.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/block_pipe.h"
#include "internal/oci/store_internal.h"

namespace oci {

namespace {

// Registry documents and error bodies are small; a peer that sends more is
// not a registry this client talks to.
constexpr size_t kMaxDocumentSize = 16 << 20;

base::Result<std::vector<uint8_t>> readBody(httpclient::BodyReader& body) {
  std::vector<uint8_t> out;
  uint8_t buf[32 * 1024];
  for (;;) {
    base::Result<size_t> n = body.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // Checked before the bytes are appended, so out never grows past the limit; a body of exactly
    // 16777216 bytes still passes.
    if (out.size() + *n > kMaxDocumentSize) {
      return base::Errorf("response body exceeds %d bytes", kMaxDocumentSize);
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

void closeBody(httpclient::Response& resp) {
  if (resp.Body) resp.Body->Close();
}

// Uppercase digits are refused on purpose of comparison: digests are matched as text against
// HexDigest output.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Percent-encodes all bytes outside the unreserved set: "repository:a/b:pull" becomes
// "repository%3Aa%2Fb%3Apull". The loop variable is unsigned so that a byte from 0x80 up gives a
// table index of 8 to 15 and not a negative one.
std::string queryEscape(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

// The realm is an address already: only bytes that cannot stand in one are
// escaped.
std::string escapeRealm(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // '%' is not in this list, so escapes already present in the realm pass through and are not
    // encoded twice. A space becomes %20.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string param(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

// Without randomness there is no name that another pull cannot also pick.
base::Result<std::string> randomSuffix() {
  uint8_t b[8] = {};
  // The eight random bytes become part of the temporary file's name in blobTempPath.
  if (base::Error err = base::FillRandom(b)) return base::Errorf("name blob temp file: %w", err);
  return base::HexDigest(b);
}

// Removes the half blobs that pulls killed mid-download left in dir.
void removeDeadPullsTemps(const std::string& dir, const std::string& prefix) {
  base::Result<std::vector<std::string>> names = hostfile::ListDir(dir);
  // Tidying is optional: a directory that cannot be listed is left as it is, and the download goes
  // on.
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.rfind(prefix, 0) != 0 || !name.ends_with(".tmp")) continue;
    // What follows the prefix starts with the owner tag that blobTempPath wrote. A file whose
    // owner still runs belongs to a live download and must stay.
    if (!base::TempOwnerGone(std::string_view(name).substr(prefix.size()))) continue;
    // Another pull may have removed it first.
    (void)hostfile::Remove(hostfile::Join(dir, name));
  }
}

// Hashes the file at path; false when it cannot be read or differs.
bool fileMatches(const std::string& path, std::string_view digest) {
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenRead(path);
  if (!f) return false;
  base::Sha256 h;
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    base::Result<size_t> n = (*f)->Read(buf);
    if (!n) {
      (void)(*f)->Close();
      return false;
    }
    if (*n == 0) break;
    h.Update(std::span<const uint8_t>(buf.data(), *n));
  }
  (void)(*f)->Close();
  base::Sha256::Digest d = h.Finish();
  // digest must start with "sha256:", seven characters, which callers make sure of with
  // checkDigestForm.
  return digest.substr(7) == base::HexDigest(d);
}

struct tokenResponse {
  std::string Token;
  std::string AccessToken;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("token", s.Token, base::json::Omit);
    v("access_token", s.AccessToken, base::json::Omit);
  }
};

// At most one of the two errors is set, and neither on success. Callers try again for requestErr
// only: bytes that arrived completely but do not match would count as the registry's answer.
struct download {
  base::Error requestErr;  // worth one more attempt
  base::Error contentErr;  // the registry served other bytes
};

// What a download has passed on to its tee: a later attempt goes on where an
// earlier one stopped, once its bytes up to there hash the same.
struct teeState {
  // sent counts the bytes given to the tee over all attempts. sentDigest is the hash of exactly
  // those bytes and is filled in when an attempt fails after passing some on.
  uint64_t sent = 0;
  base::Sha256::Digest sentDigest{};
};

// Streams the blob into tmpPath, a file of its own, while hashing it; stops
// at the first byte past maxSize. With a tee, each block read is passed on
// to it once hashed, past the bytes tee state says it already has; the
// caller closes the tee with the outcome.
download downloadBlob(const base::Context& ctx, registryContext& reg, const std::string& path,
                      std::string_view digest, int64_t maxSize, const std::string& tmpPath,
                      blockPipe* tee = nullptr, teeState* sent = nullptr) {
  download out;
  base::Result<httpclient::Response> resp = reg.Do(ctx, path, {});
  if (!resp) {
    out.requestErr = resp.error();
    return out;
  }
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::CreateNew(tmpPath);
  if (!f) {
    closeBody(*resp);
    out.requestErr = f.error();
    return out;
  }
  base::Sha256 h;
  // The bytes of this attempt that the tee had before it, hashed apart.
  const uint64_t had = tee ? sent->sent : 0;
  base::Sha256 again;
  // When the tee has received nothing yet, reads go straight into its blocks and this buffer stays
  // empty. It is needed without a tee, and on a retry for the part the tee already has.
  std::vector<uint8_t> own(tee && had == 0 ? 0 : 1 << 20);
  base::Error err;
  int64_t total = 0;
  for (;;) {
    // True once this attempt has moved past what the tee got earlier. From there on the response
    // is read directly into the tee's next block, without a copy.
    const bool direct = tee && static_cast<uint64_t>(total) >= had;
    std::span<uint8_t> buf = direct ? tee->next() : std::span<uint8_t>(own);
    base::Result<size_t> n = resp->Body->Read(buf);
    size_t got = n ? *n : 0;
    if (!n) err = base::Errorf("read response body: %w", n.error());
    const uint64_t at = static_cast<uint64_t>(total);
    total += static_cast<int64_t>(got);
    if (got > 0 && total > maxSize) {
      // Gives the block back with no bytes in it, so the reader never sees data past the size
      // limit.
      if (direct) tee->commit(0);
      closeBody(*resp);
      (void)(*f)->Close();  // the size error is the one reported
      out.contentErr = base::Errorf("blob %s is larger than %d bytes", digest, maxSize);
      return out;
    }
    std::span<const uint8_t> chunk(buf.data(), got);
    h.Update(chunk);
    if (direct) {
      tee->commit(got);
      sent->sent += got;
    } else if (tee && got > 0) {
      // The part of this block that the tee already has. With had = 300000, at = 262144 and got =
      // 65536, old is 37856: those bytes go into the check hash, and the remaining 27680 are new
      // to the tee.
      const size_t old = static_cast<size_t>(std::min<uint64_t>(got, had - std::min(at, had)));
      again.Update(chunk.first(old));
      // This is the moment when all earlier bytes have been read again. The second condition
      // covers a block that ends exactly at had: the next read is direct and would never come back
      // to this check.
      if (old < got || static_cast<uint64_t>(total) == had) {
        // A registry that now serves other bytes than the tee has cannot
        // be continued.
        if (again.Finish() != sent->sentDigest) {
          closeBody(*resp);
          (void)(*f)->Close();
          out.requestErr = base::Errorf("read response body: blob %s changed between attempts", digest);
          return out;
        }
        // The new part of the block sits in own and must be copied. A tee block can be smaller
        // than what is left, so the copy takes as many blocks as it needs.
        for (std::span<const uint8_t> rest = chunk.subspan(old); !rest.empty();) {
          std::span<uint8_t> room = tee->next();
          const size_t k = std::min(room.size(), rest.size());
          std::memcpy(room.data(), rest.data(), k);
          tee->commit(k);
          sent->sent += k;
          rest = rest.subspan(k);
        }
      }
    }
    if (!err && got > 0) err = (*f)->Write(chunk);
    if (err || got == 0) break;
  }
  closeBody(*resp);
  // Close can report a write that failed late, so its error fails the attempt too. An earlier
  // error is kept, as it is nearer to the cause.
  base::Error closeErr = (*f)->Close();
  if (!err) err = closeErr;
  base::Sha256::Digest d = h.Finish();
  // Handled before the digest is compared. A transfer that broke off would also hash wrong, but it
  // deserves a retry and must not be reported as bad content.
  if (err) {
    // The bytes hashed are those passed on once this attempt is past the
    // tee's earlier ones.
    if (tee && sent->sent > had) sent->sentDigest = d;
    out.requestErr = err;
    return out;
  }
  std::string got = base::HexDigest(d);
  if (digest.substr(7) != got) {
    out.contentErr = base::Errorf("digest mismatch for %s: content hashes to sha256:%s", digest, got);
  }
  return out;
}

}  // namespace

base::Result<ImageRef> ParseImageRef(std::string_view ref) {
  if (base::TrimSpace(ref).empty()) return base::Error::New("image source is required");
  std::string r(ref);
  std::string digest;
  // "name@sha256:..." names a manifest by its digest; any other text there
  // would reach the URL as a tag.
  if (size_t at = r.find('@'); at != std::string::npos) {
    // A digest overrides a tag: for "app:v1@sha256:..." the tag is still cut off the name below,
    // and then replaced by the digest.
    digest = r.substr(at + 1);
    if (base::Error err = checkDigestForm(digest)) return base::Errorf("invalid reference %q: %w", ref, err);
    r.resize(at);
  }
  ImageRef out;
  size_t colon = r.rfind(':');
  size_t slash = r.rfind('/');
  // A colon names a tag only after the last slash. In "localhost:5000/app" the colon belongs to
  // the port, so the tag is "latest"; in "localhost:5000/app:v2" the last colon follows the slash
  // and the tag is "v2".
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    out.Tag = r.substr(colon + 1);
    r.resize(colon);
  } else {
    out.Tag = "latest";
  }
  if (!digest.empty()) out.Tag = digest;
  std::string component;
  out.Image = r;
  if (size_t first = r.find('/'); first != std::string::npos) {
    std::string head = r.substr(0, first);
    if (head.find_first_of(".:") != std::string::npos || head == "localhost") {
      component = head;
      out.Image = r.substr(first + 1);
    }
  }
  if (component.empty() || component == kDockerHubRegistry) {
    out.Registry = std::string(kDefaultRegistryEndpoint);
  } else {
    out.Registry = "https://" + component + "/v2";
  }
  // Single-name images of the default registry live under library/, so "app" becomes
  // "library/app". Other registries get the name unchanged.
  if (out.Registry == kDefaultRegistryEndpoint && out.Image.find('/') == std::string::npos) {
    out.Image = "library/" + out.Image;
  }
  return out;
}

base::Result<std::map<std::string, std::string>> parseAuthenticate(std::string_view value) {
  if (value.empty()) return base::Error::New("missing authenticate header");
  if (value.substr(0, 7) == "Bearer ") value.remove_prefix(7);
  std::vector<std::string_view> segments;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '"') quoted = !quoted;
    if (value[i] == ',' && !quoted) {
      segments.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  segments.push_back(value.substr(start));
  std::map<std::string, std::string> out;
  for (std::string_view seg : segments) {
    size_t eq = seg.find('=');
    if (eq == std::string_view::npos) return base::Errorf("malformed authenticate header segment %q", seg);
    std::string_view key = base::TrimSpace(seg.substr(0, eq));
    std::string_view v = seg.substr(eq + 1);
    while (!v.empty() && (v.front() == '"' || v.front() == ' ')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == ' ')) v.remove_suffix(1);
    out[std::string(key)] = std::string(v);
  }
  return out;
}

std::string tokenURL(const std::map<std::string, std::string>& params) {
  std::string realm = escapeRealm(param(params, "realm"));
  // A realm may bring its own query, in which case the parameters are appended with "&" instead of
  // starting a second query.
  std::string sep = realm.find('?') == std::string::npos ? "?" : "&";
  return realm + sep + "service=" + queryEscape(param(params, "service")) +
         "&scope=" + queryEscape(param(params, "scope"));
}

// Tells a single manifest from a list of them. The Docker list type contains
// "manifest.list.v2+json" and the OCI type "index.v1+json", so neither matches. Searching inside
// the text also accepts a type followed by parameters.
bool isManifestMediaType(std::string_view mediaType) {
  return mediaType.find("manifest.v1+json") != std::string_view::npos ||
         mediaType.find("manifest.v2+json") != std::string_view::npos;
}

// fetchBlob and fetchBlobInto call this only after checkDigestForm, so the names they get are 64
// hex digits. Text without the sha256: prefix is hashed into a name of the same kind.
std::string digestToFileName(std::string_view digest) {
  if (digest.substr(0, 7) == "sha256:") return std::string(digest.substr(7));
  return base::Sha256Hex(digest);
}

base::Error checkDigestForm(std::string_view digest) {
  // "sha256:" has 7 characters and the hash 64 hex digits, 71 in all. Code that later calls
  // substr(7) or puts the digest into a path or URL relies on this check having passed.
  bool ok = digest.size() == 7 + 64 && digest.substr(0, 7) == "sha256:";
  for (size_t i = 7; ok && i < digest.size(); ++i) ok = isHex(digest[i]);
  if (!ok) return base::Errorf("unsupported digest %q", digest);
  return base::Error();
}

base::Error checkContent(std::string_view digest, std::span<const uint8_t> data) {
  if (base::Error err = checkDigestForm(digest)) return err;
  base::Sha256 h;
  h.Update(data);
  base::Sha256::Digest d = h.Finish();
  std::string got = base::HexDigest(d);
  if (digest.substr(7) != got) {
    return base::Errorf("digest mismatch for %s: content hashes to sha256:%s", digest, got);
  }
  return base::Error();
}

void stringSlice::EncodeJSON(base::json::Writer& w) const { base::json::Encode(w, Items); }

base::Error stringSlice::DecodeJSON(const base::json::Value& v) {
  // Accepts a bare string as a list of one: "sh" decodes like ["sh"]. Other kinds go to the list
  // decoder, which reports errors under the name Entrypoint.
  if (v.kind == base::json::Value::Kind::String) {
    Items = {v.text};
    return base::Error();
  }
  return base::json::Decode(v, Items, "Entrypoint");
}

void stringMap::EncodeJSON(base::json::Writer& w) const {
  w.BeginObject();
  for (const auto& [k, v] : Items) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

base::Error stringMap::DecodeJSON(const base::json::Value& v) {
  if (v.isNull()) {
    Items.clear();
    return base::Error();
  }
  if (v.kind != base::json::Value::Kind::Object) return base::json::TypeError(v, "object", "Labels");
  // Filled apart and moved into Items at the end, so a value that fails to decode leaves the old
  // content untouched. For a repeated key the last value stays.
  std::map<std::string, std::string> out;
  for (const base::json::Member& m : v.members) {
    std::string s;
    if (base::Error err = base::json::DecodeString(m.second, s, "Labels")) return err;
    out[m.first] = std::move(s);
  }
  Items = std::move(out);
  return base::Error();
}

// Sends a GET and returns the response for status 200 only, with its body still open for the
// caller to read and close. Anything else becomes an error after the body was closed. The request
// is built anew for the second attempt so that it carries the token fetched in between.
base::Result<httpclient::Response> registryContext::Do(const base::Context& ctx, const std::string& path,
                                                       const std::vector<std::string_view>& accept) {
  for (int attempt = 0;; ++attempt) {
    base::Result<httpclient::Request> req = httpclient::NewRequest(ctx, "GET", registry_ + path);
    if (!req) return req.error();
    if (!token_.empty()) req->Header.Set("Authorization", "Bearer " + token_);
    for (std::string_view a : accept) req->Header.Add("Accept", a);
    base::Result<httpclient::Response> resp = client_->Do(*req);
    if (!resp) return base::Errorf("registry request: %w", resp.error());
    if (resp->StatusCode == 200) return resp;
    // Limited to the first attempt, or a registry that rejects its own tokens would keep this loop
    // going. A token from an earlier call that is no longer accepted also ends up here and is
    // replaced.
    if (resp->StatusCode == 401 && attempt == 0) {
      std::string challenge = resp->Header.Get("WWW-Authenticate");
      closeBody(*resp);
      if (base::Error err = authorize(ctx, challenge)) return err;
      continue;
    }
    std::string body;
    if (resp->Body) {
      // The body only adds detail to the message, so a failure to read it leaves the parentheses
      // empty and the status is still reported.
      base::Result<std::vector<uint8_t>> data = readBody(*resp->Body);
      if (data) body = textOf(*data);
    }
    closeBody(*resp);
    return base::Errorf("registry request failed: %s (%s)", resp->Status, base::TrimSpace(body));
  }
}

base::Error registryContext::authorize(const base::Context& ctx, std::string_view challenge) {
  base::Result<std::map<std::string, std::string>> params = parseAuthenticate(challenge);
  if (!params) return params.error();
  base::Result<httpclient::Request> req = httpclient::NewRequest(ctx, "GET", tokenURL(*params));
  if (!req) return req.error();
  base::Result<httpclient::Response> resp = client_->Do(*req);
  if (!resp) return base::Errorf("request registry token: %w", resp.error());
  if (resp->StatusCode != 200) {
    closeBody(*resp);
    return base::Errorf("token request failed: %s", resp->Status);
  }
  base::Result<std::vector<uint8_t>> data = readBody(*resp->Body);
  closeBody(*resp);
  if (!data) return base::Errorf("decode token response: %w", data.error());
  std::string text = textOf(*data);
  size_t used = 0;
  base::Result<base::json::Value> v = base::json::ParseFirst(text, &used);
  if (!v) return base::Errorf("decode token response: %w", v.error());
  tokenResponse tr;
  if (base::Error err = base::json::Decode(*v, tr)) return base::Errorf("decode token response: %w", err);
  // Servers may name the field either way; token wins if both are set. token_ is assigned only
  // once a usable value is there, so a failed request keeps the previous one.
  std::string token = !tr.Token.empty() ? tr.Token : tr.AccessToken;
  if (token.empty()) return base::Error::New("token response missing token");
  token_ = std::move(token);
  return base::Error();
}

base::Result<jsonBlob> getJSONBlob(const base::Context& ctx, registryContext& reg, const std::string& path,
                                   const std::vector<std::string_view>& accept) {
  base::Result<httpclient::Response> resp = reg.Do(ctx, path, accept);
  if (!resp) return resp.error();
  base::Result<std::vector<uint8_t>> data = readBody(*resp->Body);
  closeBody(*resp);
  if (!data) return base::Errorf("read response body: %w", data.error());
  return jsonBlob{std::move(*data), resp->Header.Get("Content-Type")};
}

// Fetches what the tag or digest names. A single manifest is returned as it is, without a look at
// archs; a body of any other content type is read as a list, from which one platform's manifest is
// fetched by digest.
base::Result<manifest> fetchManifest(const base::Context& ctx, registryContext& reg, const std::string& image,
                                     const std::string& tag, const std::vector<std::string>& archs) {
  base::Result<jsonBlob> top =
      getJSONBlob(ctx, reg, "/" + image + "/manifests/" + tag,
                  {kMediaDockerManifestList, kMediaOCIIndex, kMediaDockerManifest, kMediaOCIManifest});
  if (!top) return top.error();
  // Tags hold no ":"; a reference by digest is checked like any other
  // content a digest names.
  if (tag.find(':') != std::string::npos) {
    if (base::Error err = checkContent(tag, top->Body)) return err;
  }
  if (isManifestMediaType(top->ContentType)) {
    manifest m;
    if (base::Error err = base::json::Unmarshal(textOf(top->Body), m)) {
      return base::Errorf("decode manifest: %w", err);
    }
    return m;
  }
  manifestList list;
  if (base::Error err = base::json::Unmarshal(textOf(top->Body), list)) {
    return base::Errorf("decode manifest list: %w", err);
  }
  // The architectures form the outer loop, so their order decides and not the list's: with archs
  // {arm64, amd64} and a list that has amd64 first, arm64 is taken if present. Once an entry
  // matches, a failure to fetch or check it ends the search instead of trying the next one.
  for (const std::string& arch : archs) {
    for (const manifestEntry& e : list.Manifests) {
      if (e.Platform.OS != "linux" || e.Platform.Architecture != arch) continue;
      // The digest comes from the registry's document and is about to become part of a URL, so its
      // form is checked first.
      if (base::Error err = checkDigestForm(e.Digest)) return err;
      base::Result<jsonBlob> body = getJSONBlob(ctx, reg, "/" + image + "/manifests/" + e.Digest,
                                                {kMediaDockerManifest, kMediaOCIManifest});
      if (!body) return body.error();
      if (base::Error err = checkContent(e.Digest, body->Body)) return err;
      manifest m;
      if (base::Error err = base::json::Unmarshal(textOf(body->Body), m)) {
        return base::Errorf("decode manifest: %w", err);
      }
      return m;
    }
  }
  std::string wanted = "[";
  for (size_t i = 0; i < archs.size(); ++i) wanted += (i ? " " : "") + archs[i];
  wanted += "]";
  return base::Errorf("manifest for %s not found", wanted);
}

namespace {

// One download attempt on a thread of its own, its blocks queued in a pipe
// for the caller to read. The thread ends with the download; an owner that
// stops reading early lets it run to its end unblocked, and waits for it.
class pipedDownload {
 public:
  // The thread keeps references to ctx, reg, path and tmpPath and copies just the view of digest.
  // All of them must stay alive until wait() or the destructor has joined it.
  pipedDownload(const base::Context& ctx, registryContext& reg, const std::string& path, std::string_view digest,
                int64_t maxSize, const std::string& tmpPath)
      : pipe_(kBlocks, kBlockSize), thread_([this, &ctx, &reg, &path, digest, maxSize, &tmpPath] {
          // Shared by both attempts, so the second one knows how much the reader already has and
          // passes on only what follows.
          teeState sent;
          result_ = downloadBlob(ctx, reg, path, digest, maxSize, tmpPath, &pipe_, &sent);
          if (result_.requestErr) {
            // Once more, as for any blob; the reader sees one stream.
            (void)hostfile::Remove(tmpPath);
            result_ = downloadBlob(ctx, reg, path, digest, maxSize, tmpPath, &pipe_, &sent);
          }
          // Closing with the outcome is what the reader sees at the end of the stream: an error
          // here keeps a truncated or mismatched blob from looking complete.
          pipe_.close(result_.requestErr ? result_.requestErr : result_.contentErr);
        }) {}
  pipedDownload(const pipedDownload&) = delete;
  pipedDownload& operator=(const pipedDownload&) = delete;
  ~pipedDownload() { (void)wait(); }

  blockPipe& blob() { return pipe_; }
  // Tells the pipe that nobody reads any more, so the download cannot stall on a full queue, and
  // then joins. result_ may be read only after that join. A second call, such as the destructor's,
  // finds the thread already joined.
  const download& wait() {
    pipe_.quit();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  // What a response body read gives at most, several times over: the
  // download runs ahead of the reader by a few MiB.
  static constexpr size_t kBlocks = 16;
  static constexpr size_t kBlockSize = 256 * 1024;
  // The thread starts as soon as thread_ is constructed and uses pipe_ and result_ at once, so
  // both must be declared before it.
  blockPipe pipe_;
  download result_;
  std::thread thread_;
};

// Clears out leftovers for this digest, then names a new file next to the cache entry. Staying in
// the same directory keeps the later rename within one file system. The owner tag directly after
// the digest is what removeDeadPullsTemps reads.
std::string blobTempPath(const std::string& blobDir, const std::string& cachePath, const std::string& digest,
                         const std::string& suffix) {
  removeDeadPullsTemps(blobDir, digestToFileName(digest) + ".");
  return cachePath + "." + base::TempOwnerTag() + suffix + ".tmp";
}

// Moves a checked download into the cache.
base::Error keepBlob(const std::string& tmpPath, const std::string& cachePath, const std::string& digest) {
  if (base::Error err = hostfile::Rename(tmpPath, cachePath)) {
    (void)hostfile::Remove(tmpPath);
    // Another pull may hold the same blob open where that blocks a rename.
    if (fileMatches(cachePath, digest)) return base::Error();
    return err;
  }
  return base::Error();
}

}  // namespace

// Hands the blob to store while it downloads, or from the cache when a matching file is there.
// fetchErr tells of the download and the cache, storeErr of what store returned; both can be set,
// because a failing stream usually makes store fail as well.
storedBlob fetchBlobInto(const base::Context& ctx, registryContext& reg, const std::string& blobDir,
                         const std::string& image, const std::string& digest, int64_t maxSize,
                         const std::function<base::Error(archive::Reader&)>& store) {
  storedBlob out;
  if ((out.fetchErr = checkDigestForm(digest))) return out;
  std::string cachePath = hostfile::Join(blobDir, digestToFileName(digest));
  base::Result<hostfile::Info> cached = hostfile::Lstat(cachePath);
  // The size is compared first, which spares hashing a file that is too large anyway. A cached
  // file that does not match is not used, and a good download replaces it.
  if (cached && cached->Size <= maxSize && fileMatches(cachePath, digest)) {
    base::Result<std::unique_ptr<archive::FileReader>> blob = archive::NewFileReader(cachePath);
    out.storeErr = blob ? store(**blob) : blob.error();
    return out;
  }
  if ((out.fetchErr = hostfile::MkdirAll(blobDir))) return out;
  base::Result<std::string> suffix = randomSuffix();
  if (!suffix) {
    out.fetchErr = suffix.error();
    return out;
  }
  std::string tmpPath = blobTempPath(blobDir, cachePath, digest, *suffix);
  std::string path = "/" + image + "/blobs/" + digest;
  // The stream ends only after the whole blob matched its digest, so a
  // store that succeeds has stored the blob; a failed store still lets the
  // download finish, whose failure is the one reported.
  pipedDownload piped(ctx, reg, path, digest, maxSize, tmpPath);
  out.storeErr = store(piped.blob());
  // Must come after store has returned, since wait() gives up reading. The thread uses path and
  // tmpPath until then.
  download d = piped.wait();
  if (d.requestErr || d.contentErr) {
    (void)hostfile::Remove(tmpPath);
    out.fetchErr = d.requestErr ? d.requestErr : d.contentErr;
    return out;
  }
  out.fetchErr = keepBlob(tmpPath, cachePath, digest);
  return out;
}

// Returns the path of a file whose content matches digest, downloading it if the cache has none.
// Unlike fetchBlobInto it uses no second thread, and the caller sees the blob only when it is
// complete.
base::Result<std::string> fetchBlob(const base::Context& ctx, registryContext& reg,
                                    const std::string& blobDir, const std::string& image,
                                    const std::string& digest, int64_t maxSize) {
  if (base::Error err = checkDigestForm(digest)) return err;
  std::string cachePath = hostfile::Join(blobDir, digestToFileName(digest));
  // A cached blob larger than the manifest allows is not this blob.
  base::Result<hostfile::Info> cached = hostfile::Lstat(cachePath);
  if (cached && cached->Size <= maxSize && fileMatches(cachePath, digest)) return cachePath;
  if (base::Error err = hostfile::MkdirAll(blobDir)) return err;
  std::string path = "/" + image + "/blobs/" + digest;
  base::Result<std::string> suffix = randomSuffix();
  if (!suffix) return suffix.error();
  std::string tmpPath = blobTempPath(blobDir, cachePath, digest, *suffix);
  download d = downloadBlob(ctx, reg, path, digest, maxSize, tmpPath);
  // The partial file has to go first, because the next attempt creates it anew under the same
  // name. There is one retry, and a contentErr gets none.
  if (d.requestErr) {
    (void)hostfile::Remove(tmpPath);
    d = downloadBlob(ctx, reg, path, digest, maxSize, tmpPath);
  }
  if (d.requestErr || d.contentErr) {
    (void)hostfile::Remove(tmpPath);
    return d.requestErr ? d.requestErr : d.contentErr;
  }
  if (base::Error err = keepBlob(tmpPath, cachePath, digest)) return err;
  return cachePath;
}

}  // namespace oci
