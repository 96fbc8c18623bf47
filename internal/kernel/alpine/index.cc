/*
 * Reads a mirror's package index into a map from package name to record, and prepares names from
 * it for use in paths and URLs. readAPKIndex streams through the gzip and tar layers to the
 * APKINDEX member, and parseAPKIndex gathers its lines into records that blank lines separate. The
 * two string helpers serve the caller afterwards: one refuses unsuitable names, the other escapes
 * what a URL segment cannot carry.
 */
#include "internal/kernel/alpine/index.h"

#include "internal/archive/inflate.h"
#include "internal/archive/tar.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/kernel/alpine/text.h"

namespace alpine {

namespace {

constexpr size_t kIndexLineMax = 1024 * 1024;

bool unreserved(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

base::Result<apkIndex> readAPKIndex(archive::Reader& src) {
  base::Result<archive::GzipReader> gz = archive::NewGzipReader(src);
  if (!gz) return base::Errorf("open APKINDEX gzip: %w", gz.error());
  archive::TarReader tar(*gz);
  for (;;) {
    base::Result<bool> next = tar.Next();
    if (!next) return base::Errorf("read APKINDEX tar: %w", next.error());
    if (!*next) return base::Error::New("APKINDEX entry not found");
    // The tar reader now yields this member's data, so it serves as the text source itself.
    if (tar.header().Name == "APKINDEX") return parseAPKIndex(tar);
  }
}

base::Result<apkIndex> parseAPKIndex(archive::Reader& text) {
  lineScanner lines(text, kIndexLineMax);
  apkIndex out;
  indexEntry cur;
  // A record without a name is dropped, and a later record of the same name replaces the earlier.
  // The reset keeps fields from leaking into the next record; it also makes repeated blank lines
  // harmless.
  auto finish = [&] {
    if (!cur.Name.empty()) out[cur.Name] = cur;
    cur = indexEntry{};
  };
  std::string raw;
  for (;;) {
    base::Result<bool> more = lines.Next(raw);
    if (!more) return base::Errorf("scan APKINDEX: %w", more.error());
    if (!*more) break;
    std::string_view line = base::TrimASCIISpace(raw);
    if (line.empty()) {
      finish();
      continue;
    }
    // "V:1.2" gives the value "1.2"; a bare "V:" has only two characters and fails the whole
    // index.
    if (line.size() < 3 || line[1] != ':') return base::Errorf("invalid APKINDEX line %q", line);
    std::string value(line.substr(2));
    switch (line[0]) {
      case 'P': cur.Name = std::move(value); break;
      case 'V': cur.Version = std::move(value); break;
      case 'A': cur.Arch = std::move(value); break;
      case 'C': cur.Checksum = std::move(value); break;
      case 'S': cur.Size = std::move(value); break;
      default: break;
    }
  }
  // The last record may end with the text and no blank line.
  finish();
  return out;
}

// A slash of either kind is not in the allowed set and ".." is refused, so the name cannot lead
// out of its directory.
bool safeFileNamePart(std::string_view s) {
  if (s.empty() || s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    if (!unreserved(c) && c != '+') return false;
  }
  return true;
}

// '+' passes safeFileNamePart but is escaped here: 0x2B gives digits 2 and 11, so "%2B". The
// unsigned cast keeps bytes from 0x80 up from becoming negative indexes.
std::string escapePathSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (unreserved(c)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

}  // namespace alpine
