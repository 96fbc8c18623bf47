// Helpers the image store's files share.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/httpclient/httpclient.h"
#include "internal/oci/dirlock.h"

namespace oci {

// Threads joined when it ends, however the scope that holds it is left.
class threadGroup {
 public:
  threadGroup() = default;
  threadGroup(const threadGroup&) = delete;
  threadGroup& operator=(const threadGroup&) = delete;
  ~threadGroup() {
    for (std::thread& t : threads_) t.join();
  }
  template <class F>
  void start(F f) {
    threads_.emplace_back(std::move(f));
  }

 private:
  std::vector<std::thread> threads_;
};

// Bytes read from a file or a reply, as text.
inline std::string textOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Refuses "", ".", ".." and names holding "/", "\" or NUL.
base::Error checkImageName(std::string_view name);
// True when path names a directory, links followed; any failure is false.
bool dirExists(const std::string& path);
// Writes data to a new file, mode 0644, and renames it over path.
base::Error writeFileWhole(const std::string& path, std::string_view data);
// A name of its own beside path for one writer to build path under:
// "<path>.<pid>-<random>.tmp", so that a dead writer's file can be told.
base::Result<std::string> tempPathFor(const std::string& path);
// Whether name was made by tempPathFor in a process that no longer runs.
bool isDeadWritersTemp(std::string_view name);

// Removes an image directory, its record first; a missing one is no error.
base::Error removeImageDir(const std::string& dir);

base::Error copyTree(const std::string& srcDir, const std::string& dstDir);
base::Error copyFile(const std::string& srcPath, const std::string& dstPath);

// Writes rootfs.metadata.json into dir.
base::Error writeFSMetadataFile(const std::string& dir, const fsmeta::Metadata& entries);

// Fails unless a file can be created and written in dir (made when missing).
base::Error checkWritable(const std::string& dir);
// A shared cache root in the temporary folder must be this user's alone;
// prepareSharedRoot also makes a missing root, for its owner alone.
base::Error trustSharedRoot(const std::string& root);
base::Error prepareSharedRoot(const std::string& root);
// The CVMFS cache under the shared cache root, or "" (no cache) when it
// cannot be written: a cache write failing would fail every read.
std::string writableCVMFSCacheDir();

// An "http+cvmfs://" source as the https mirror address it names.
std::string normalizeCVMFSSource(const std::string& source);
// Puts the SIF file of a web address or host path at destPath.
base::Error fetchSIMG(const base::Context& ctx, const std::shared_ptr<httpclient::Client>& http,
                      const std::string& source, const std::string& destPath);

// The lock of one image directory: whoever builds its temporary directory
// or rewrites it in place holds it, so two writers never share one, in this
// process or another on the same store (a lock file beside the directory,
// in the folder ".tmp" of its parent, which is no image's). Released when
// destroyed.
class imageDirLock {
 public:
  struct state;
  imageDirLock() = default;
  explicit imageDirLock(state* s) : s_(s) {}
  imageDirLock(imageDirLock&& other) noexcept
      : s_(std::exchange(other.s_, nullptr)), file_(std::move(other.file_)) {}
  imageDirLock& operator=(imageDirLock&&) = delete;
  ~imageDirLock();
  // The other processes' half, held from now on.
  void attach(std::unique_ptr<hostFileLock> file) { file_ = std::move(file); }

 private:
  state* s_ = nullptr;
  std::unique_ptr<hostFileLock> file_;
};
// The folder of a store's lock files, under its root.
inline constexpr const char* kLockDirName = ".tmp";
// Waits for the lock until ctx ends, a pull that another one holds up being
// free to leave; then fails with ctx's error.
base::Result<imageDirLock> lockImageDir(const base::Context& ctx, const std::string& dir);
// The lock if nobody holds it now.
std::optional<imageDirLock> tryLockImageDir(const std::string& dir);

}  // namespace oci
