// Diagnostic timing lines, on when VELK_DEBUG_TIMING is set at start.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/format.h"

namespace alpine {

extern const bool debugTiming;

template <class... A>
void timingLog(std::string_view format, const A&... args) {
  if (!debugTiming) return;
  std::string line = "velk timing: " + base::Sprintf(format, args...) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace alpine
