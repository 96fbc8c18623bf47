// Slash paths as repositories name their entries: cleaned lexically, never
// looked up on a disk.
#pragma once

#include <string>
#include <string_view>

namespace cvmfs {

// Repeated "/" folded, "." dropped, ".." dropped with the element before it
// (at the start of a rooted path, alone), no trailing "/" but for the root;
// "." when nothing is left.
std::string cleanSlash(std::string_view path);

// One leading "/" removed, "/" put in front, cleaned: "" and "/" give "/".
std::string absClean(std::string_view path);

// The path without its last element; "/" for a top-level path.
std::string_view parentOf(std::string_view absPath);

}  // namespace cvmfs
