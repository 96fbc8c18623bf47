// Host folders shown to a guest. A folder is opened once when it is shared and
// reached through that opened folder from then on, so a path renamed or
// replaced by a link afterwards never redirects the share. The host's root
// folder and the daemon's own cache are refused unless the share asks for
// them by name.
#pragma once

#include <memory>
#include <string>

#include "client/records.h"
#include "internal/amd64vm/amd64vm.h"
#include "internal/base/result.h"

namespace vm {

class sharedDir {
 public:
  virtual ~sharedDir() = default;
  // A host path that names the opened folder itself.
  virtual const std::string& Path() const = 0;
  // The folder's canonical host path when it was opened.
  virtual const std::string& RealPath() const = 0;
};

struct openedDir {
  std::shared_ptr<sharedDir> dir;  // null when source is not a folder
};

// Opens source, following links on the way; a non-folder gives no dir.
base::Result<openedDir> openSharedDir(const std::string& source);
// The canonical host path of an existing folder.
base::Result<std::string> canonicalDir(const std::string& path);
// "/" here; a drive or UNC share root on Windows.
bool isHostRoot(const std::string& canonical);
// path is dir or below it; both canonical.
bool pathWithin(const std::string& path, const std::string& dir);

struct pinnedShare {
  amd64vm::DirectoryShare share;
  std::shared_ptr<sharedDir> dir;  // null: left for BuildShareMount to refuse
};

// The share with its source opened and checked; index counts the shares of one
// request from 0, as BuildShareMount's messages do.
base::Result<pinnedShare> pinShare(int index, const client::ShareMount& share,
                                   const std::string& cacheDir);

}  // namespace vm
