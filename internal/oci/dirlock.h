// A lock on one host file that other processes see: how two daemons on one
// cache tell a live build from one a dead process left.
#pragma once

#include <memory>
#include <string>

#include "internal/base/result.h"

namespace oci {

// Held while the object lives; a process that ends releases it however it
// ends.
class hostFileLock {
 public:
  virtual ~hostFileLock() = default;
};

// Takes the lock of path, creating the file when missing; nullptr, and no
// error, when another holder has it now.
base::Result<std::unique_ptr<hostFileLock>> tryLockHostFile(const std::string& path);

}  // namespace oci
