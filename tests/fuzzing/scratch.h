// The one scratch directory of a fuzz target's process, below TMPDIR (which
// the fuzz scripts point into their build directory), made on first use.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace fuzzing {

inline const std::string& scratchDir(const char* name) {
  static const std::string d = [name] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) __builtin_trap();
    return tmpl;
  }();
  return d;
}

}  // namespace fuzzing
