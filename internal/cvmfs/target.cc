/*
 * Turns the text that names a place in CVMFS into a Target, and a Target back into text.
 * ParseTarget trims the text, picks a parser by its prefix, and that parser splits the path into
 * elements, finds the repository and refuses a path that climbs out of it. The URL forms fill
 * Mirror and set Remote, while the path forms fill LocalPath and LocalRoot. FormatTarget escapes a
 * remote target's parts again and appends them to its mirror, and repositoryKey reduces a target
 * to its mirror and repository.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <span>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/cvmfs/target.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfile/hostfile.h"

namespace cvmfs {

namespace {

base::Error urlError(std::string_view text, const boost::system::error_code& ec) {
  return base::Errorf("parse %q: %s", text, ec.message());
}

// Paths name entries of any name, blanks and non-ASCII letters included:
// such bytes after the authority are escaped before the strict parser sees
// them. Control characters and bad escapes still fail.
std::string escapeLoose(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : text.find_first_of("/?#", start + 3);
  if (start == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  for (unsigned char c : text.substr(start)) {
    // "%" is not in the list, so escapes already present are not escaped twice: "a%20b c" becomes
    // "a%20b%20c".
    if (c >= 0x80 || std::string_view(" \"<>\\^`{|}").find(static_cast<char>(c)) !=
                         std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and empty text gives one empty piece.
// FormatTarget skips them.
std::vector<std::string> splitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a digit that isHex has accepted. The order of the tests relies on ASCII, where digits
// come before capitals and capitals before small letters.
int hexVal(char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decoding; false when a "%" is not followed by two hex digits.
bool unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // The length is tested first so that both digits can be read. On failure out holds the part
    // decoded so far, so callers must not use it.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    *out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
    i += 2;
  }
  return true;
}

std::string_view dropOneSlash(std::string_view s) {
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

std::string hostAndPort(const boost::urls::url_view& u) {
  std::string host = u.host();
  if (u.has_port()) {
    host += ':';
    host += u.port();
  }
  return host;
}

base::Error climbError(std::string_view text) {
  return base::Errorf("CVMFS path %q climbs above its repository's root", text);
}

bool plainElement(std::string_view e) { return !e.empty() && e != "." && e != ".."; }

// The elements of a path with empty and "." ones left out.
std::vector<std::string_view> elements(std::string_view path, std::string_view seps) {
  // The views point into path, so its text must outlive them. ".." is kept, because the callers'
  // climb checks need to see it.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of(seps, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (!e.empty() && e != ".") out.push_back(e);
    i = j + 1;
  }
  return out;
}

std::string joinElements(std::span<const std::string_view> elems) {
  std::string out;
  for (std::string_view e : elems) {
    out += '/';
    out += e;
  }
  return out;
}

// The elements before the first "cvmfs" element that a repository name
// follows; elems.size() when there is none.
size_t cvmfsElement(const std::vector<std::string_view>& elems) {
  // Stopping one short of the end lets callers read elems[at + 1] once they know that a match was
  // found. In "/cvmfs/cvmfs/x" the first element matches and the second is the repository.
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    if (elems[i] == "cvmfs") return i;
  }
  return elems.size();
}

base::Result<Target> parseMounted(const std::string& trimmed) {
  // ParseTarget has matched "/cvmfs/", whose 7 characters are skipped here.
  std::vector<std::string_view> elems = elements(std::string_view(trimmed).substr(7), "/");
  if (elems.empty() || !plainElement(elems[0])) return base::Errorf("invalid mounted CVMFS path %q", trimmed);
  std::string rest = joinElements(std::span(elems).subspan(1));
  // The check sees the elements before ".." is resolved. "a/../b" never goes above its start, so
  // it passes and is cleaned to "/b".
  if (base::ClimbsAboveStart(rest)) return climbError(trimmed);
  Target t;
  t.Raw = trimmed;
  t.Repo = std::string(elems[0]);
  t.Path = base::CleanRooted(rest);
  t.LocalRoot = "/cvmfs/" + t.Repo;
  t.LocalPath = t.Path == "/" ? t.LocalRoot : t.LocalRoot + t.Path;
  return t;
}

// A host directory: one that holds a "cvmfs" folder is a mirror's copy, and
// the path must stay in the repository's folder it names.
base::Result<Target> parseHostDir(const std::string& trimmed) {
  // The closing zero byte is needed because the array is converted to a string_view, which finds
  // its length by that byte.
  const char seps[] = {'/', hostfile::kSeparator, '\0'};
  std::vector<std::string_view> elems = elements(trimmed, seps);
  Target t;
  t.Raw = trimmed;
  t.Path = "/";
  // The path is kept as written, without cleaning. With no "cvmfs" folder in it, the whole path
  // also serves as the root.
  t.LocalPath = trimmed;
  t.LocalRoot = trimmed;
  size_t at = cvmfsElement(elems);
  if (at < elems.size()) {
    if (!plainElement(elems[at + 1])) return climbError(trimmed);
    std::string rest = joinElements(std::span(elems).subspan(at + 2));
    if (base::ClimbsAboveStart(rest)) return climbError(trimmed);
    const std::string_view repo = elems[at + 1];
    // The element is a view into trimmed, so the pointer difference is the offset where the
    // repository name ends. "/srv/mirror/cvmfs/REPO/sub" is cut after 22 characters, to
    // "/srv/mirror/cvmfs/REPO".
    t.LocalRoot = trimmed.substr(0, static_cast<size_t>(repo.data() + repo.size() - trimmed.data()));
  }
  return t;
}

base::Result<Target> parseDefaultMirror(const std::string& trimmed) {
  // The parsed view refers to this string, so it must live as long as u is used.
  const std::string loose = escapeLoose(trimmed);
  auto parsed = boost::urls::parse_uri_reference(loose);
  if (!parsed) return urlError(trimmed, parsed.error());
  const boost::urls::url_view& u = *parsed;
  std::string repo = hostAndPort(u);
  // The host is tested instead of repo, since a port alone would make repo non-empty.
  if (u.host().empty()) return base::Errorf("missing CVMFS repository in %q", trimmed);
  Target t;
  t.Raw = trimmed;
  t.Mirror = DefaultMirror();
  t.Repo = repo;
  std::string unescaped;
  if (u.encoded_path().empty() || !unescape(u.encoded_path(), &unescaped)) unescaped = u.path();
  // The climb is judged on decoded text, so "/%2e%2e/etc" is refused just as "/../etc" is.
  if (base::ClimbsAboveStart(unescaped)) return climbError(trimmed);
  t.Path = cleanRepoPath(u.encoded_path(), u.path());
  t.Remote = true;
  return t;
}

base::Result<Target> parseMirrorURL(const std::string& trimmed) {
  const std::string loose = escapeLoose(trimmed);
  auto parsed = boost::urls::parse_uri_reference(loose);
  if (!parsed) return urlError(trimmed, parsed.error());
  const boost::urls::url_view& u = *parsed;
  // The repository is the element after the first "cvmfs" as written; what
  // follows it is a path inside the repository.
  const std::string decoded = u.path();
  // Splitting comes after decoding, so an escaped slash separates elements too: "p%2Fq" gives the
  // path "/p/q". The views need decoded to stay alive.
  std::vector<std::string_view> elems = elements(decoded, "/");
  size_t at = cvmfsElement(elems);
  if (at == elems.size() || !plainElement(elems[at + 1])) {
    return base::Errorf("expected /cvmfs/<repo>/... in %q", trimmed);
  }
  std::string rest = joinElements(std::span(elems).subspan(at + 2));
  if (base::ClimbsAboveStart(rest)) return climbError(trimmed);
  std::string mirrorPath = base::CleanSlash(joinElements(std::span(elems).first(at + 1)));
  boost::urls::url mirror;
  mirror.set_scheme(u.scheme());
  mirror.set_encoded_host(u.encoded_host());
  if (u.has_port()) mirror.set_port(u.port());
  // The path was decoded above, and set_path escapes it again where needed, so "/a%20b/cvmfs"
  // keeps its form.
  mirror.set_path(mirrorPath);
  std::string path = base::CleanRooted(rest);
  Target t;
  t.Raw = trimmed;
  t.Mirror = std::string(mirror.buffer());
  t.Repo = std::string(elems[at + 1]);
  t.Path = path;
  t.Remote = true;
  return t;
}

}  // namespace

std::string DefaultMirror() { return "https://" + std::string(kDefaultMirrorHost) + "/cvmfs"; }

std::string cleanRepoPath(std::string_view escaped, std::string_view decoded) {
  std::string unescaped;
  // The parser's decoded path is used only when the escaped one is empty or holds a bad escape.
  if (!escaped.empty() && unescape(escaped, &unescaped)) return base::CleanRooted(dropOneSlash(unescaped));
  return base::CleanRooted(dropOneSlash(decoded));
}

std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // "/" is not plain, so a name that contains one stays a single segment: "a/b" becomes "a%2Fb".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<Target> ParseTarget(std::string_view text) {
  std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) return base::Errorf("empty CVMFS target");
  // The system would read a path only up to its NUL.
  if (trimmed.find('\0') != std::string::npos) return base::Errorf("CVMFS target %q holds a NUL character", trimmed);
  // This test must come before the one for host paths, which would also accept the leading "/". A
  // bare "/cvmfs" lacks the second slash and is read as a host directory.
  if (trimmed.starts_with("/cvmfs/")) return parseMounted(trimmed);
  if (hostfile::IsAbs(trimmed) || trimmed.front() == '/' || trimmed.front() == '.') return parseHostDir(trimmed);
  if (trimmed.starts_with("cvmfs://")) return parseDefaultMirror(trimmed);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    return parseMirrorURL(trimmed);
  }
  return base::Errorf("unsupported CVMFS target %q", trimmed);
}

base::Result<std::string> FormatTarget(const Target& target) {
  if (!target.Remote) {
    if (base::TrimSpace(target.LocalPath).empty()) {
      return base::Errorf("local CVMFS target is missing LocalPath");
    }
    // Trimming only decides whether the path is blank; the path itself is returned with its
    // blanks.
    return target.LocalPath;
  }
  if (base::TrimSpace(target.Mirror).empty()) {
    return base::Errorf("remote CVMFS target is missing Mirror");
  }
  if (base::TrimSpace(target.Repo).empty()) {
    return base::Errorf("remote CVMFS target is missing Repo");
  }
  const std::string loose = escapeLoose(target.Mirror);
  auto parsed = boost::urls::parse_uri_reference(loose);
  if (!parsed) return urlError(target.Mirror, parsed.error());
  boost::urls::url u = *parsed;
  std::string_view base = u.encoded_path();
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // base is a view into u's own buffer, so it is copied before set_encoded_path changes that
  // buffer.
  std::string path(base);
  path += '/';
  path += escapeSegment(target.Repo);
  for (const std::string& seg : splitSlash(dropOneSlash(target.Path))) {
    if (seg.empty()) continue;
    path += '/';
    path += escapeSegment(seg);
  }
  // Only the path is replaced, so a query in the mirror stays behind it: "/cvmfs?q=1" becomes
  // "/cvmfs/R/x?q=1".
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

std::string repositoryKey(const Target& target) {
  std::string_view mirror = target.Mirror;
  while (!mirror.empty() && mirror.back() == '/') mirror.remove_suffix(1);
  std::string key(mirror);
  // Without a separator, a mirror ending in "ab" with repository "c" and one ending in "a" with
  // "bc" would share a key.
  key += '\0';
  key += target.Repo;
  return key;
}

}  // namespace cvmfs
