#include "internal/vm/sharedir.h"

namespace vm {

bool isHostRoot(const std::string& canonical) {
  std::string p = canonical;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (p.size() == 2 && p[1] == ':') return true;
  if (!p.starts_with("\\\\")) return false;
  // \\host\share: two elements after the leading pair.
  size_t sep = p.find('\\', 2);
  return sep != std::string::npos && p.find('\\', sep + 1) == std::string::npos;
}

}  // namespace vm
