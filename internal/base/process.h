// Whether the process that wrote a temporary file still runs: a dead
// writer's half-written temporary can go, a live one's must stay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

int64_t CurrentProcessID();
// False only when no process of that id exists; any doubt is true.
bool ProcessExists(int64_t pid);

// Temporary names carry their writer's id as "PID-" after their prefix.
inline std::string TempOwnerTag() { return std::to_string(CurrentProcessID()) + "-"; }

// Whether rest (a temporary name after its prefix) begins with the tag of a
// process that no longer exists.
inline bool TempOwnerGone(std::string_view rest) {
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 18) return false;
  int64_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + (c - '0');
  }
  return pid != CurrentProcessID() && !ProcessExists(pid);
}

}  // namespace base
