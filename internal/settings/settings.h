// Every environment variable the system reads. A reader looks at the
// environment when it is called, except the three that keep their first
// answer; the callers call at the times that fix what the daemon sees: at
// start, at each boot request, each time a device is made, for each trace
// line. Tests change variables between calls and see the change.
//
// A switch is on when its value holds anything but ASCII white space, "0"
// and "false" included.
#pragma once

#include <string>

#include "internal/base/format.h"

namespace settings {

// ---- Kept from their first call ----

// VELK_DEBUG_TIMING: the "velk timing: " lines on standard error.
bool DebugTiming();
// VELK_DEBUG_PPROF: every profiling route.
bool DebugPprof();
// VELK_DEBUG_ROOTFS_READS: a line per read of a lazily fetched CVMFS file.
// Its white space is Unicode's, as for the image store's paths.
bool DebugRootFSReads();

// ---- Read at each call ----

// VELK_PPROF: the basic profiling routes; asked each time the routes are made.
bool Pprof();

// VELK_RUNTIME_SHARED_CACHE_DIR without ASCII white space at its ends; "" for
// the caller's default.
std::string RuntimeSharedCacheDir();

inline constexpr base::Duration kDefaultVMBootTimeout = std::chrono::seconds(5);
// VELK_VM_BOOT_TIMEOUT: a decimal number of seconds, fractions allowed, with
// ASCII white space around it. Unset, unparsable or not above zero gives the
// default; past what a duration holds, the longest one.
base::Duration VMBootTimeout();

// VELK_VIRTIOFS_CACHE as given: the device reads the policy's name from it.
std::string VirtioFSCache();
// VELK_VIRTIOFS_ASYNC: requests served on the device's worker thread.
bool VirtioFSAsync();
// VELK_VIRTIOFS_WRITEBACK: the FUSE writeback cache.
bool VirtioFSWriteback();
// VELK_DEBUG_VIRTIOFS: virtio-fs trace lines on standard error.
bool DebugVirtioFS();

// VELK_OCI_SHARED_CACHE_DIR without Unicode white space at its ends; "" for
// the store's default.
std::string OCISharedCacheDir();
// VELK_KERNEL_KEYS_DIR without Unicode white space at its ends: the folder of
// PEM public keys, each file named as the signatures name it, that a kernel
// package index must be signed with; "" for the built-in keys. Read at each
// kernel download.
std::string KernelKeysDir();
// VELK_CVMFS_LOG without Unicode white space at its ends; "" for the client's
// default.
std::string CVMFSLog();

// HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each in upper case or, when that is
// unset or empty, in lower case; "" when neither is set.
struct ProxyVariables {
  std::string HTTP;
  std::string HTTPS;
  std::string No;
};
ProxyVariables Proxy();

// The user's cache directory, "" when the host does not say: Linux's
// XDG_CACHE_HOME or else HOME's ".cache", Windows's LocalAppData.
std::string UserCacheDir();
// The temporary directory: TMPDIR or "/tmp" on Linux, the system's on Windows.
std::string TempDir();

}  // namespace settings
