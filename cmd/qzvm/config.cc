#include <cerrno>

#include "cmd/qzvm/daemon.h"
#include "internal/hostfile/hostfile.h"
#include "internal/settings/settings.h"

namespace qzvm {

base::Result<std::string> resolveCacheDir(const std::string& option) {
  if (!option.empty()) {
    if (base::Error err = hostfile::MkdirPrivate(option)) return err;
    return option;
  }
  std::string user = settings::UserCacheDir();
  if (user.empty()) {
    return base::Errorf("resolve user cache dir: %w",
                        base::Error::New("neither $XDG_CACHE_HOME nor $HOME are defined"));
  }
  std::string dir = hostfile::Join(user, "velk");
  if (base::Error err = hostfile::MkdirPrivate(dir)) return err;
  return dir;
}

std::string sharedRuntimeRoot() {
  std::string env = settings::RuntimeSharedCacheDir();
  if (!env.empty()) return env;
  std::string user = settings::UserCacheDir();
  if (user.empty()) return hostfile::Join(settings::TempDir(), "velk-runtime");
  return hostfile::Join(hostfile::Join(user, "velk"), "runtime");
}

base::Error prepareRuntimeRoot(const std::string& root) {
  // Made here for its owner alone; a failure is left for the kernel cache
  // and the guest init builder to report when they need the folder.
  (void)hostfile::MkdirPrivate(root);
  // The temporary folder is everyone's: another user's folder there would
  // choose the kernel and guest init every VM boots.
  if (root != hostfile::Join(settings::TempDir(), "velk-runtime")) return base::Error();
  return hostfile::CheckPrivateDir(root);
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
