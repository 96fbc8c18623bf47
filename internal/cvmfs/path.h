// Slash paths as repositories name their entries: cleaned lexically, never
// looked up on a disk.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/path.h"

namespace cvmfs {

// One leading "/" removed, "/" put in front, cleaned: "" and "/" give "/".
std::string absClean(std::string_view path);

// The path without its last element; "/" for a top-level path.
std::string_view parentOf(std::string_view absPath);

}  // namespace cvmfs
