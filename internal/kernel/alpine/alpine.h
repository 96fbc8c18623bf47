// The kernel manager: keeps one Alpine Linux kernel package in a cache
// directory, downloads it on demand, unpacks it once into a plain tar and
// serves from that tar the kernel image, its build configuration and the
// decompressed modules a list of kernel options needs, dependencies first.
//
// Cache layout under the root: kernel.json (the record of the package) and
// packages/ holding "<name>-<version>.tar" (and, while a download runs, the
// ".apk" and ".tmp" files).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/httpclient/httpclient.h"

namespace alpine {

// A public package mirror; the release directories lie under it.
inline constexpr std::string_view kDefaultMirror = "https://dl-cdn.alpinelinux.org/alpine";

// The value of one kernel build option.
enum Tristate : uint8_t {
  TristateNo = 0,
  TristateYes = 1,
  TristateModule = 2,
};

// One kernel module to load in the guest.
struct Module {
  // The file's base name without ".ko.gz" (or ".ko"), e.g. "virtio_mmio".
  std::string Name;
  // The decompressed module object.
  std::vector<uint8_t> Data;
};

// Where the package comes from; fixed for the manager's life.
struct Settings {
  std::string Mirror = std::string(kDefaultMirror);
  std::string Version = "latest-stable";  // release directory
  std::string Repo = "main";
  std::string Arch = "x86_64";  // directory and expected package architecture
  std::string PackageName = "linux-virt";
  // Null for the process's shared client.
  std::shared_ptr<httpclient::Client> HTTPClient;
};

// Receives the download's progress, on the downloading thread.
using ProgressFunc = std::function<void(client::ProgressEvent)>;

// Where one file's data lies in the unpacked package tar.
struct tarIndexEntry {
  int64_t Offset = 0;
  int64_t Size = 0;
};
using tarIndex = std::map<std::string, tarIndexEntry>;

struct indexEntry;
struct packageCheck;

// The record file kernel.json.
struct metadata {
  std::string Version;
  std::string Source;
  std::string PackageName;
  std::string PackageFile;
  std::string Arch;
  // The index record's checksum of the package the tar was unpacked from,
  // after the package's checks; older records, without it, are not served.
  std::string Checksum;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version, base::json::Always);
    v("source", s.Source, base::json::Always);
    v("package_name", s.PackageName, base::json::Always);
    v("package_file", s.PackageFile, base::json::Always);
    v("arch", s.Arch, base::json::Always);
    v("checksum", s.Checksum, base::json::Always);
  }
};

// Safe for any number of threads. Only one download runs at a time; a second
// one asked for meanwhile fails at once.
class Manager {
 public:
  Manager(std::string root, Settings settings);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  client::KernelState Status();
  // Downloads and unpacks the package unless a valid record names a package
  // file that exists. ctx cancels the network requests; report may be empty.
  base::Error EnsureWithProgress(const base::Context& ctx, const ProgressFunc& report);
  base::Error Ensure(const base::Context& ctx) { return EnsureWithProgress(ctx, nullptr); }

  // The kernel image. Does not download.
  base::Result<std::vector<uint8_t>> ReadKernel();
  // The modules that the options need, in load order, each once. modules maps
  // an option built as a module to its path below the modules directory.
  // Does not download.
  base::Result<std::vector<Module>> PlanModuleLoad(const std::vector<std::string>& options,
                                                   const std::map<std::string, std::string>& modules);
  // Host path of the unpacked package tar. A record of a package not unpacked
  // after its checks is refused: downloaded again, it is checked.
  base::Result<std::string> PackagePath();

  const std::string& root() const { return root_; }

 private:
  client::KernelState statusLocked();
  std::string sourceName() const;
  std::string metadataPath() const;
  base::Result<metadata> readMetadata() const;
  base::Error writeMetadata(const metadata& m) const;

  base::Error ensureDownloaded(const base::Context& ctx, const ProgressFunc& report);
  base::Result<indexEntry> fetchIndexEntry(const base::Context& ctx);
  // Returns where the checked part of the package begins.
  base::Result<int64_t> downloadFile(const base::Context& ctx, const std::string& url, const std::string& dest,
                                     const packageCheck& check, const ProgressFunc& report);
  std::string indexURL() const;
  std::string packageURL(std::string_view file) const;
  void dropCaches();

  struct packageIndexRef {
    std::shared_ptr<const tarIndex> index;
    std::string tarPath;
  };
  base::Result<packageIndexRef> ensurePackageIndex();
  base::Result<std::vector<uint8_t>> readRawPackageFile(const std::string& path);
  base::Result<std::map<std::string, Tristate>> readKernelConfig();
  struct moduleDepsRef {
    std::map<std::string, std::vector<std::string>> deps;
    std::string prefix;
  };
  base::Result<moduleDepsRef> readModuleDependencies();
  base::Result<std::string> findModuleFile(const std::string& suffix);
  base::Result<std::vector<uint8_t>> readModuleFile(const std::string& path);

  const std::string root_;
  const Settings settings_;
  const std::shared_ptr<httpclient::Client> http_;

  std::mutex mu_;
  bool downloading_ = false;
  base::Error lastErr_;
  std::vector<uint8_t> kernelBytes_;
  std::map<std::string, Tristate> kernelConfig_;
  std::map<std::string, std::vector<std::string>> moduleDeps_;
  std::string modulePrefix_;
  std::map<std::string, std::vector<uint8_t>> packageFiles_;
  std::map<std::string, std::string> modulePaths_;
  // Shared, never changed once built: holders read it without the lock.
  std::shared_ptr<const tarIndex> packageIndex_;
  std::string indexedTar_;
};

// A manager over the cache directory root, touching no file yet.
std::shared_ptr<Manager> NewManager(std::string root, Settings settings = {});

// Turns the downloaded package (a series of gzip members) into one plain tar,
// from the member at byte from on: the control member, where the package's
// checks begin to vouch for it.
base::Error decompressAPKToTar(const std::string& src, const std::string& dest, int64_t from);

// Builds the index of the regular files in a tar at path.
base::Result<tarIndex> buildTarIndex(const std::string& path);

}  // namespace alpine
