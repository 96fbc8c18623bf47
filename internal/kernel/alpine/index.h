// The package index of a mirror (APKINDEX.tar.gz) and the checks on what it
// names before those names reach file names and URLs.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/archive/reader.h"
#include "internal/base/result.h"

namespace alpine {

// One package record of the index.
struct indexEntry {
  std::string Name;     // "P:"
  std::string Version;  // "V:"
  std::string Arch;     // "A:"
  std::string Checksum; // "C:", "Q1" and the Base64 of the control member's SHA-1
  std::string Size;     // "S:", the package file's size in decimal
};

using apkIndex = std::map<std::string, indexEntry>;

// The index archive: gzip members holding a tar with an "APKINDEX" entry
// (after verifyIndexSignature, its signed members only).
base::Result<apkIndex> readAPKIndex(archive::Reader& src);
// The index text: records of "K:value" lines separated by empty lines.
base::Result<apkIndex> parseAPKIndex(archive::Reader& text);

// Whether a name or version from the index may become part of a file name:
// not empty, only [0-9A-Za-z._+~-], and no "..".
bool safeFileNamePart(std::string_view s);
// s with every byte outside the URL's unreserved set percent-encoded.
std::string escapePathSegment(std::string_view s);

}  // namespace alpine
