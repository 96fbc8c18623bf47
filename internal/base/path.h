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

}  // namespace base
