/*
 * Turns environment text into typed settings. Unset and empty variables are made alike at the
 * lowest level, and the switches, paths and timeout are trimmed and interpreted on top of that.
 * Values are read afresh on each call, except for three debug switches held in function-local
 * statics.
 */
#include "internal/settings/settings.h"

#include <cstdlib>

#include "internal/base/text.h"

namespace settings {

namespace {

// A null pointer cannot initialise a std::string, so an unset variable becomes "" here.
std::string text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool switchOn(const char* name) { return !base::TrimASCIISpace(text(name)).empty(); }

}  // namespace

bool DebugTiming() {
  // The initialiser runs once, even when several threads make the first call together.
  static const bool on = switchOn("VELK_DEBUG_TIMING");
  return on;
}

bool DebugPprof() {
  static const bool on = switchOn("VELK_DEBUG_PPROF");
  return on;
}

bool DebugRootFSReads() {
  // Does not use switchOn, because that trims ASCII white space only: a lone no-break space leaves
  // this switch off.
  static const bool on = !base::TrimSpace(text("VELK_DEBUG_ROOTFS_READS")).empty();
  return on;
}

bool Pprof() { return switchOn("VELK_PPROF"); }

std::string RuntimeSharedCacheDir() {
  return std::string(base::TrimASCIISpace(text("VELK_RUNTIME_SHARED_CACHE_DIR")));
}

base::Duration VMBootTimeout() {
  std::string value(base::TrimASCIISpace(text("VELK_VM_BOOT_TIMEOUT")));
  if (value.empty()) return kDefaultVMBootTimeout;
  char* end = nullptr;
  double secs = std::strtod(value.c_str(), &end);
  // strtod also takes hexadecimal, "inf" and "nan", which a decimal number is not.
  bool decimal = value.find_first_of("xXnN") == std::string::npos;
  // Parsing must consume the whole text, so "2.5s" is refused. Writing !(secs > 0) also rejects a
  // NaN, which secs <= 0 would let through.
  if (end != value.c_str() + value.size() || !decimal || !(secs > 0)) return kDefaultVMBootTimeout;
  return base::DurationFromSeconds(secs);
}

std::string VirtioFSCache() { return text("VELK_VIRTIOFS_CACHE"); }

bool VirtioFSAsync() { return switchOn("VELK_VIRTIOFS_ASYNC"); }

bool VirtioFSWriteback() { return switchOn("VELK_VIRTIOFS_WRITEBACK"); }

bool DebugVirtioFS() { return switchOn("VELK_DEBUG_VIRTIOFS"); }

std::string OCISharedCacheDir() { return std::string(base::TrimSpace(text("VELK_OCI_SHARED_CACHE_DIR"))); }

std::string KernelKeysDir() { return std::string(base::TrimSpace(text("VELK_KERNEL_KEYS_DIR"))); }

std::string CVMFSLog() { return std::string(base::TrimSpace(text("VELK_CVMFS_LOG"))); }

namespace {

std::string eitherCase(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v == nullptr ? "" : v;
}

}  // namespace

ProxyVariables Proxy() {
  ProxyVariables p;
  p.HTTP = eitherCase("HTTP_PROXY", "http_proxy");
  p.HTTPS = eitherCase("HTTPS_PROXY", "https_proxy");
  p.No = eitherCase("NO_PROXY", "no_proxy");
  return p;
}

}  // namespace settings
