#include <string>

#include "internal/oci/hostnames.h"

namespace oci {

bool hostStoresName(std::string_view name) {
  // ":" opens an alternate data stream; "<>\"|?*" and control characters are
  // refused by the system, trailing dots and blanks silently dropped.
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  // Device names stay devices with any extension: "nul.txt" is NUL.
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view d : kDevices) {
    if (base == d) return false;
  }
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9') {
    return false;
  }
  // A ".tmp" in another letter case is the same name here.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !lower.ends_with(".tmp");
}

}  // namespace oci
