// Host folders shown to a guest. A folder is opened once when it is shared and
// reached through that opened folder from then on, so a path renamed or
// replaced by a link afterwards never redirects the share. The host's root
// folder and the daemon's own folders are refused unless the share asks for
// them by name, and so is a writable share of a folder holding one of them.
#pragma once

#include <memory>
#include <string>

#include "client/records.h"
#include "internal/amd64vm/amd64vm.h"
#include "internal/base/result.h"
#include "internal/hostfile/hostfile.h"

namespace vm {

// "/" here; a drive or UNC share root on Windows.
bool isHostRoot(const std::string& canonical);

// The folders whose content decides what the daemon runs and hands out.
struct daemonRoots {
  std::string cacheDir;
  std::string runtimeRoot;  // kernel and guest init
};

struct pinnedShare {
  amd64vm::DirectoryShare share;
  std::shared_ptr<hostfile::Pinned> dir;  // null: left for BuildShareMount to refuse
};

// The share with its source opened and checked; index counts the shares of one
// request from 0, as BuildShareMount's messages do. The shared image cache is
// looked up at each call, as the image store does.
base::Result<pinnedShare> pinShare(int index, const client::ShareMount& share, const daemonRoots& roots);

}  // namespace vm
