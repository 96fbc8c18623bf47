#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "cmd/qzvm/daemon.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/userdirs.h"

namespace qzvm {

namespace {

std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

base::Result<std::string> resolveCacheDir(const std::string& option) {
  if (!option.empty()) {
    if (base::Error err = hostfile::MkdirPrivate(option)) return err;
    return option;
  }
  std::string user = oci::userCacheDir();
  if (user.empty()) {
    return base::Errorf("resolve user cache dir: %w",
                        base::Error::New("neither $XDG_CACHE_HOME nor $HOME are defined"));
  }
  std::string dir = hostfile::Join(user, "velk");
  if (base::Error err = hostfile::MkdirPrivate(dir)) return err;
  return dir;
}

std::string sharedRuntimeRoot() {
  std::string env = trimSpace(getenv("VELK_RUNTIME_SHARED_CACHE_DIR"));
  if (!env.empty()) return env;
  std::string user = oci::userCacheDir();
  if (user.empty()) return hostfile::Join(oci::tempDir(), "velk-runtime");
  return hostfile::Join(hostfile::Join(user, "velk"), "runtime");
}

base::Error prepareRuntimeRoot(const std::string& root) {
  // Made here for its owner alone; a failure is left for the kernel cache
  // and the guest init builder to report when they need the folder.
  (void)hostfile::MkdirPrivate(root);
  // The temporary folder is everyone's: another user's folder there would
  // choose the kernel and guest init every VM boots.
  if (root != hostfile::Join(oci::tempDir(), "velk-runtime")) return base::Error();
  return hostfile::CheckPrivateDir(root);
}

base::Duration resolveVMBootTimeout() {
  std::string text = trimSpace(getenv("VELK_VM_BOOT_TIMEOUT"));
  if (text.empty()) return defaultVMBootTimeout;
  char* end = nullptr;
  errno = 0;
  double secs = std::strtod(text.c_str(), &end);
  // strtod also takes hexadecimal, "inf" and "nan", which a decimal number is not.
  bool decimal = text.find_first_of("xXnN") == std::string::npos;
  if (end != text.c_str() + text.size() || !decimal || !(secs > 0)) return defaultVMBootTimeout;
  double ns = std::trunc(secs * 1e9);
  // Past what a duration holds: the longest one.
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return base::Duration::max();
  return base::Duration(static_cast<int64_t>(ns));
}

base::Error writeStartupError(std::FILE* out, const base::Error& err) {
  client::ServerHello hello;
  hello.Kind = "error";
  hello.Error = "qzvm failed to start";
  hello.Detail = err.message();
  base::Result<std::string> json = base::json::Marshal(hello);
  if (!json) return json.error();
  std::string line = *json + "\n";
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return base::Error::FromErrno(errno);
  }
  return base::Error();
}

}  // namespace qzvm
