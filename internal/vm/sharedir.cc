#include "internal/vm/sharedir.h"

#include "internal/base/format.h"
#include "internal/fsmeta/fsmeta.h"

namespace vm {

base::Result<pinnedShare> pinShare(int index, const client::ShareMount& share,
                                   const std::string& cacheDir) {
  pinnedShare out;
  out.share = {share.Source, share.Mount, share.Writable};
  const std::string source(fsmeta::TrimSpace(share.Source));
  // An empty source or a relative mount keeps BuildShareMount's own refusal.
  if (source.empty() || !fsmeta::TrimSpace(share.Mount).starts_with("/")) return out;
  base::Result<openedDir> opened = openSharedDir(source);
  if (!opened) return base::Errorf("share %d: stat source: %w", index, opened.error());
  if (!opened->dir) return base::Errorf("share %d: source must be a directory", index);
  const std::string& real = opened->dir->RealPath();
  if (!share.AllowSensitiveSource) {
    if (isHostRoot(real)) {
      return base::Errorf("share %d: %q is the host's root folder; set allow_sensitive_source to share it",
                          index, source);
    }
    if (!cacheDir.empty()) {
      // A cache that cannot be resolved does not exist, so nothing is in it.
      base::Result<std::string> cache = canonicalDir(cacheDir);
      if (cache && pathWithin(real, *cache)) {
        return base::Errorf(
            "share %d: %q is in the daemon's cache directory; set allow_sensitive_source to share it",
            index, source);
      }
    }
  }
  out.share.Source = opened->dir->Path();
  out.dir = std::move(opened->dir);
  return out;
}

}  // namespace vm
