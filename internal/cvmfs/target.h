// What the parsing of targets shares with the rest of the client.
#pragma once

#include <string>
#include <string_view>

#include "internal/cvmfs/cvmfs.h"

namespace cvmfs {

// The absolute cleaned path of a cvmfs:// URL from its escaped and decoded path.
std::string cleanRepoPath(std::string_view escaped, std::string_view decoded);
// Every byte but letters, digits and "-_.~$&+:=@" as %XX.
std::string escapeSegment(std::string_view s);
// The mirror without trailing "/", a zero byte and the repository name.
std::string repositoryKey(const Target& target);

}  // namespace cvmfs
