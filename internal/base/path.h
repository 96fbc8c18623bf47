// Slash-separated paths as archives, repositories and guests name entries:
// cleaned lexically, never looked up on a disk.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Repeated "/" folded, "." dropped, ".." dropped with the element before it
// (at the start of a rooted path, alone), no trailing "/" but for the root;
// "." when nothing is left.
std::string CleanSlash(std::string_view path);

// "/" put in front, then cleaned: "", "." and "/" all give "/".
std::string CleanRooted(std::string_view path);

// A ".." of path reaches above the place path starts from.
bool ClimbsAboveStart(std::string_view path);

// The directory holding a cleaned rooted path: "/" for "/" and for a
// top-level path.
std::string_view RootedParent(std::string_view path);

// name inside dir, a cleaned rooted path; dir itself for an empty name.
std::string RootedJoin(std::string_view dir, std::string_view name);

}  // namespace base
