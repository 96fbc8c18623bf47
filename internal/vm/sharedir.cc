/*
 * Turns a requested share into an opened source folder, after comparing it with the folders the
 * daemon itself depends on. pinShare opens the source first and judges the real path of what it
 * opened, not the text of the request. sensitiveRoots supplies the folders to compare with, each
 * passed through canonicalRoot so that both sides have the same form. Refusals come back as errors
 * that name the share by its index.
 */
#include "internal/vm/sharedir.h"

#include <vector>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/oci/store.h"

namespace vm {
namespace {

struct namedRoot {
  std::string path;  // canonical
  const char* what;
};

// The canonical path of root; for a root not made yet, of its nearest
// existing parent with the missing names after it, since a writable share
// could create it.
std::string canonicalRoot(const std::string& root) {
  std::string dir = hostfile::Clean(root);
  std::vector<std::string> missing;
  for (;;) {
    if (base::Result<std::unique_ptr<hostfile::Pinned>> pin = hostfile::Pin(dir); pin) {
      std::string out = (*pin)->RealPath();
      // Names were collected from the innermost outwards, so they are joined in reverse. If only
      // /srv exists of /srv/cache/vm, missing holds vm, cache and the result is the real path of
      // /srv followed by cache/vm.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = hostfile::Join(out, *it);
      return out;
    }
    std::string parent = hostfile::Dir(dir);
    // Nothing up to the top could be opened; sensitiveRoots leaves out a root with an empty path.
    if (parent == dir || parent == ".") return "";
    std::string_view name = std::string_view(dir).substr(parent.size());
    while (!name.empty() && (name.front() == '/' || name.front() == hostfile::kSeparator)) name.remove_prefix(1);
    missing.emplace_back(name);
    dir = parent;
  }
}

std::vector<namedRoot> sensitiveRoots(const daemonRoots& roots) {
  std::vector<namedRoot> out;
  auto add = [&](const std::string& root, const char* what) {
    if (base::TrimSpace(root).empty()) return;
    std::string real = canonicalRoot(root);
    if (!real.empty()) out.push_back({std::move(real), what});
  };
  add(roots.cacheDir, "cache directory");
  add(oci::sharedRoot(), "shared image cache");
  add(roots.runtimeRoot, "runtime folder");
  return out;
}

}  // namespace

base::Result<pinnedShare> pinShare(int index, const client::ShareMount& share, const daemonRoots& roots) {
  pinnedShare out;
  out.share = {share.Source, share.Mount, share.Writable};
  if (share.Source.find('\0') != std::string::npos) {
    return base::Errorf("share %d: source %q holds a NUL character", index, share.Source);
  }
  const std::string source(base::TrimSpace(share.Source));
  // An empty source or a relative mount keeps BuildShareMount's own refusal.
  if (source.empty() || !base::TrimSpace(share.Mount).starts_with("/")) return out;
  base::Result<std::unique_ptr<hostfile::Pinned>> opened = hostfile::Pin(source);
  if (!opened) return base::Errorf("share %d: stat source: %w", index, opened.error());
  if (!(*opened)->IsDir()) return base::Errorf("share %d: source must be a directory", index);
  const std::string& real = (*opened)->RealPath();
  if (!share.AllowSensitiveSource) {
    if (isHostRoot(real)) {
      return base::Errorf("share %d: %q is the host's root folder; set allow_sensitive_source to share it",
                          index, source);
    }
    // A source inside a daemon folder is refused even read-only, while one that contains such a
    // folder is refused only when writable. With the cache in /srv/cache, sharing /srv/cache/a
    // fails either way, but /srv passes this loop read-only.
    for (const namedRoot& root : sensitiveRoots(roots)) {
      if (hostfile::PathWithin(real, root.path)) {
        return base::Errorf("share %d: %q is in the daemon's %s; set allow_sensitive_source to share it", index,
                            source, root.what);
      }
      // A guest writing there changes what later VMs boot and images hold.
      if (share.Writable && hostfile::PathWithin(root.path, real)) {
        return base::Errorf(
            "share %d: %q holds the daemon's %s; set allow_sensitive_source to share it writable", index,
            source, root.what);
      }
    }
  }
  // Read before the move, which leaves opened empty. From here the result owns the pinned folder
  // through dir; the early return above leaves dir unset.
  out.share.Source = (*opened)->Path();
  out.dir = std::move(*opened);
  return out;
}

}  // namespace vm
