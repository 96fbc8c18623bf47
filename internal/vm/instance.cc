/*
 * Runs commands inside a live guest and attaches host directories and images to its root file
 * system while it runs. Both exec paths pass through prepareExec, which checks the request and
 * fills in environment, command and working directory before the session sees it. Shares and image
 * mounts go to the shared root file system, and two maps under shareMu_ remember what was mounted
 * where, so a repeated request can be told from a conflicting one. The free functions at the top
 * shape users, paths, environments and requests.
 */
#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/virtio/image_fs.h"
#include "internal/vm/runtime.h"
#include "internal/vmruntime/exec_output.h"

namespace vm {

std::string trimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Keeps only what concerns the command itself. Image and Shares are left behind, so the caller
// must deal with them before it runs the result.
client::ExecRequest runExecRequest(const client::RunRequest& r) {
  client::ExecRequest e;
  e.Command = r.Command;
  e.Env = r.Env;
  e.RootDir = r.RootDir;
  e.ReplaceEnv = r.ReplaceEnv;
  e.WorkDir = r.WorkDir;
  e.User = r.User;
  copyTerminal(r, e);
  return e;
}

// A blank user counts as root, and surrounding space is ignored, so " root " passes. The match is
// on exact text: "root:root" is refused although "0:0" is accepted.
bool isRootUser(std::string_view user) {
  std::string u = trimSpace(user);
  return u.empty() || u == "root" || u == "0" || u == "0:0";
}

// Turns an image name into a single directory name, so its slashes create no deeper levels:
// "library/alpine:latest" becomes "/.velk/images/library_alpine_latest".
std::string windowsImageMountPath(std::string_view image) {
  std::string name(image);
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == ':' || c == '@' || c == ' '; },
                  '_');
  return base::CleanSlash("/.velk/images/" + name);
}

std::vector<client::ShareMount> rebaseRuntimeShares(const std::string& rootDir,
                                                    const std::vector<client::ShareMount>& shares) {
  if (rootDir.empty()) return shares;
  std::vector<client::ShareMount> out = shares;
  // The slash is added even if the mount path already starts with one: "/r" and "/data" join to
  // "/r//data", which CleanSlash then normalises.
  for (client::ShareMount& s : out) s.Mount = base::CleanSlash(rootDir + "/" + s.Mount);
  return out;
}

// With replace set, the base environment is dropped entirely, but the defaults are still applied
// to what the request supplies.
std::vector<std::string> windowsEffectiveExecEnv(const std::vector<std::string>& base,
                                                 const std::vector<std::string>& env, bool replace) {
  if (replace) return vmruntime::WithDefaultEnv(env);
  return vmruntime::WithDefaultEnv(vmruntime::MergeEnv(base, env));
}

windowsInstance::windowsInstance(std::unique_ptr<guestSession> session, vmParts parts,
                                 std::shared_ptr<const oci::Image> image,
                                 std::vector<std::string> baseEnv, std::string workDir,
                                 std::shared_ptr<virtio::ShareMounter> rootFS, daemonRoots roots)
    : parts_(std::move(parts)),
      session_(std::move(session)),
      image_(std::move(image)),
      baseEnv_(std::move(baseEnv)),
      workDir_(std::move(workDir)),
      rootFS_(std::move(rootFS)),
      roots_(std::move(roots)) {}

// The session's VM task may still read the devices until the session is gone.
windowsInstance::~windowsInstance() { session_.reset(); }

base::Error windowsInstance::AddPortForward(const base::Context&, const client::PortForward&) {
  return base::Error::New("instance network port forwarding is not supported on windows/amd64");
}

// Builds a fresh request instead of editing the caller's. User is checked but not copied, since
// nothing except root gets past the check.
base::Result<client::ExecRequest> windowsInstance::prepareExec(const client::ExecRequest& req) const {
  if (!session_) return base::Error::New("instance is not running");
  if (!isRootUser(req.User)) return base::Error::New("only root user is supported");
  client::ExecRequest out;
  // The environment has to be complete before the command is resolved, because ResolveCommand
  // takes it as input.
  out.Env = windowsEffectiveExecEnv(baseEnv_, req.Env, req.ReplaceEnv);
  // A caller that skips resolution has its command passed on unchanged, and then the instance
  // needs no image of its own.
  if (req.SkipResolve) {
    out.Command = req.Command;
  } else {
    if (!image_ || !image_->RootFS) {
      return base::Error::New("running instance does not have a default image root filesystem");
    }
    base::Result<std::vector<std::string>> cmd =
        imagefs::ResolveCommand(image_->RootFS, req.Command.value_or(client::TextList{}), out.Env);
    if (!cmd) return cmd.error();
    out.Command = std::move(*cmd);
  }
  // The request wins, then the instance's directory, then "/". An empty request on an instance set
  // to "/app" runs in "/app", while a request for "src" fails the absolute path check below.
  out.WorkDir = !req.WorkDir.empty() ? req.WorkDir : !workDir_.empty() ? workDir_ : "/";
  if (!out.WorkDir.starts_with("/")) return base::Error::New("workdir must be absolute");
  out.RootDir = req.RootDir;
  out.ReplaceEnv = req.ReplaceEnv;
  out.SkipResolve = req.SkipResolve;
  copyTerminal(req, out);
  return out;
}

ExecResult windowsInstance::Exec(const base::Context& ctx, const client::ExecRequest& req) {
  base::Result<client::ExecRequest> exec = prepareExec(req);
  if (!exec) return {{}, exec.error()};
  base::Result<client::ExecResponse> resp = session_->Exec(ctx, *exec);
  if (!resp) return {{}, resp.error()};
  return {std::move(*resp), base::Error()};
}

base::Error windowsInstance::ExecStream(const base::Context& ctx, const client::ExecRequest& req,
                                        const InputQueuePtr& input, const ExecEventFunc& onEvent) {
  base::Result<client::ExecRequest> exec = prepareExec(req);
  if (!exec) return exec.error();
  return session_->ExecStream(ctx, *exec, input, onEvent);
}

// Attaches a host directory to the running guest. The map entry is written last, so a share that
// fails to pin or mount leaves no record and the same path can be tried again.
base::Error windowsInstance::AddShare(const base::Context&, const client::ShareMount& share) {
  if (!rootFS_) return base::Error::New("instance rootfs does not support shares");
  const std::string key = trimSpace(share.Mount);
  if (key.empty()) return base::Error::New("share mount path is required");
  {
    std::lock_guard lock(shareMu_);
    if (auto it = shares_.find(key); it != shares_.end()) {
      // Asking again for the same source with the same write access succeeds without mounting
      // twice. A different source or access at that path is an error.
      if (it->second.Source == share.Source && it->second.Writable == share.Writable) return base::Error();
      return base::Errorf("share mount %q already exists", key);
    }
  }
  base::Result<pinnedShare> pinned = pinShare(0, share, roots_);
  if (!pinned) return pinned.error();
  base::Result<virtio::ShareMount> mount = amd64vm::BuildShareMount(0, pinned->share);
  if (!mount) return mount.error();
  if (base::Error err = rootFS_->AddShare(std::move(*mount))) return err;
  std::lock_guard lock(shareMu_);
  // The pinned directory moves into parts_ so that it stays held after this call returns. On the
  // earlier error returns it is released with the local result.
  if (pinned->dir) parts_.dirs.push_back(std::move(pinned->dir));
  shares_[key] = share;
  return base::Error();
}

// Mounts an image read-only at a guest path. As with shares, the mount is recorded only once the
// root file system has accepted it.
base::Error windowsInstance::AddImage(const base::Context&, const std::string& mountPath,
                                      const oci::Image* image) {
  if (!rootFS_) return base::Error::New("instance rootfs does not support image mounts");
  const std::string path = trimSpace(mountPath);
  // The slash test looks at the path as given, not the trimmed one, so " /img" is refused.
  if (path.empty() || !mountPath.starts_with("/")) return base::Error::New("image mount path must be absolute");
  if (image == nullptr || !image->RootFS) return base::Error::New("image root filesystem is not available");
  {
    std::lock_guard lock(shareMu_);
    if (auto it = imageMounts_.find(mountPath); it != imageMounts_.end()) {
      // Images are compared by name alone: the same name at the same path counts as already done,
      // another name is a conflict.
      if (it->second == image->Name) return base::Error();
      return base::Errorf("image mount %q already exists", mountPath);
    }
  }
  virtio::ShareMount mount;
  mount.GuestPath = mountPath;
  mount.Backend = virtio::NewImageFS(image->RootFS, image->RootFSDir);
  mount.Writable = false;
  if (base::Error err = rootFS_->AddShare(std::move(mount))) return err;
  std::lock_guard lock(shareMu_);
  imageMounts_[mountPath] = image->Name;
  return base::Error();
}

// Without a session there is nothing to wait for, so this returns success at once. Otherwise it
// returns what the session's own wait reports.
base::Error windowsInstance::Wait() {
  if (!session_) return base::Error();
  return session_->Wait();
}

bool windowsInstance::Stopped() { return session_ && session_->Stopped(); }

base::Error windowsInstance::Close() {
  if (session_) session_->Close();
  return base::Error();
}

}  // namespace vm
