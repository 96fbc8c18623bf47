/*
 * Turns a list of kernel config options into the modules to load, read from a kernel package kept
 * as a tar file. PlanModuleLoad checks each option against the package's config, then walks
 * modules.dep depth first so that dependencies precede the modules needing them. Bytes come
 * through readModuleFile and readRawPackageFile, which look up a file's offset in the tar index
 * and read just that range. The Manager caches what these steps produce under mu_, which is
 * released before any file is read or another method called. Two threads may therefore repeat the
 * same work, and the later store wins.
 */
#include <chrono>
#include <functional>
#include <set>

#include "internal/archive/inflate.h"
#include "internal/archive/tar.h"
#include "internal/base/format.h"
#include "internal/hostfile/hostfile.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/kernel/alpine/streams.h"
#include "internal/kernel/alpine/text.h"
#include "internal/kernel/alpine/timing.h"

namespace alpine {

namespace {

using steadyClock = std::chrono::steady_clock;

// Far above any kernel module; a corrupt or hostile one stops here.
constexpr uint64_t kMaxModuleSize = uint64_t{256} << 20;

// The result is a view into path, so it must not outlive the string behind it.
std::string_view lastComponent(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "kernel/fs/fuse/fuse.ko.gz" gives "fuse". A name with neither ending is returned unchanged.
std::string moduleName(std::string_view path) {
  std::string_view name = lastComponent(path);
  if (name.ends_with(".ko.gz")) {
    name.remove_suffix(6);
  } else if (name.ends_with(".ko")) {
    // The guest's file name appends ".ko" to the name.
    name.remove_suffix(3);
  }
  return std::string(name);
}

}  // namespace

// One pass over the headers records where each regular file's data lies, without keeping any
// contents. Other entry types are left out, so looking one up later reports it as not found. When
// a name occurs twice, the later entry replaces the earlier one.
base::Result<tarIndex> buildTarIndex(const std::string& path) {
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenRead(path);
  if (!f) return base::Errorf("open kernel package: %w", f.error());
  fileSource src(**f);
  archive::TarReader tar(src);
  tarIndex index;
  for (;;) {
    base::Result<bool> next = tar.Next();
    if (!next) {
      (void)(*f)->Close();
      return base::Errorf("read kernel package tar: %w", next.error());
    }
    if (!*next) break;
    const archive::TarHeader& h = tar.header();
    if (h.Typeflag == archive::kTypeReg) index[h.Name] = tarIndexEntry{h.DataOffset, h.Size};
  }
  (void)(*f)->Close();
  return index;
}

// Returns the index together with the tar path it was built from, because the offsets mean nothing
// in another file. The shared pointer keeps a caller's index alive even if another thread replaces
// packageIndex_ meanwhile.
base::Result<Manager::packageIndexRef> Manager::ensurePackageIndex() {
  base::Result<std::string> tar = PackagePath();
  if (!tar) return tar.error();
  {
    std::lock_guard lock(mu_);
    // An empty index does not count as cached, so such a package is scanned again on the next
    // call.
    if (indexedTar_ == *tar && packageIndex_ && !packageIndex_->empty()) {
      return packageIndexRef{packageIndex_, *tar};
    }
  }
  base::Result<tarIndex> built = buildTarIndex(*tar);
  if (!built) return built.error();
  auto index = std::make_shared<const tarIndex>(std::move(*built));
  std::lock_guard lock(mu_);
  packageIndex_ = index;
  indexedTar_ = *tar;
  return packageIndexRef{index, *tar};
}

// The path must equal the tar entry's name exactly, since it is the key for both the cache and the
// index.
base::Result<std::vector<uint8_t>> Manager::readRawPackageFile(const std::string& path) {
  const steadyClock::time_point start = steadyClock::now();
  {
    // The cache is tried before PackagePath, so a file read once stays available even when the
    // package can no longer be found. The copy handed back is made while the lock is held.
    std::lock_guard lock(mu_);
    auto it = packageFiles_.find(path);
    if (it != packageFiles_.end()) {
      timingLog("kernel.readRawPackageFile cache_hit path=%q took=%s bytes=%d", path,
                steadyClock::now() - start, it->second.size());
      return it->second;
    }
  }
  base::Result<std::string> pkg = PackagePath();
  if (!pkg) return pkg.error();
  base::Result<packageIndexRef> ref = ensurePackageIndex();
  if (!ref) return ref.error();
  auto entry = ref->index->find(path);
  if (entry == ref->index->end()) return base::Errorf("package file %q not found", path);
  const int64_t off = entry->second.Offset;
  const int64_t want = entry->second.Size;

  // Opens the path that came with the index rather than *pkg, so that offsets and file belong
  // together.
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenRead(ref->tarPath);
  if (!f) return base::Errorf("open kernel package: %w", f.error());
  // A size beyond the file's end is refused before any buffer is made for it.
  base::Result<int64_t> fileSize = (*f)->Size();
  if (!fileSize) {
    (void)(*f)->Close();
    return base::Errorf("read package file %q: %w", path, fileSize.error());
  }
  // Checking off first keeps the subtraction from going below zero, and off + want, which could
  // overflow, is never computed. With a file of 1000 bytes, off 900 and want 200, only 100 bytes
  // remain, so the error says "short read 100/200".
  if (off > *fileSize || want > *fileSize - off) {
    (void)(*f)->Close();
    return base::Errorf("read package file %q: short read %d/%d", path,
                        off > *fileSize ? int64_t{0} : *fileSize - off, want);
  }
  std::vector<uint8_t> data(static_cast<size_t>(want));
  base::Result<size_t> n = (*f)->ReadAt(data, off);
  (void)(*f)->Close();
  if (!n) return base::Errorf("read package file %q: %w", path, n.error());
  // The file may have shrunk since its size was taken. Partial data is an error and never reaches
  // the cache.
  if (static_cast<int64_t>(*n) < want) {
    return base::Errorf("read package file %q: short read %d/%d", path, *n, want);
  }
  {
    std::lock_guard lock(mu_);
    packageFiles_[path] = data;
  }
  timingLog("kernel.readRawPackageFile cache_miss path=%q took=%s bytes=%d package=%q", path,
            steadyClock::now() - start, data.size(), *pkg);
  return data;
}

base::Result<std::map<std::string, Tristate>> Manager::readKernelConfig() {
  {
    std::lock_guard lock(mu_);
    if (!kernelConfig_.empty()) return kernelConfig_;
  }
  base::Result<packageIndexRef> ref = ensurePackageIndex();
  if (!ref) return ref.error();
  // The index is sorted, so the first name not below "boot/config-" is the first one with that
  // prefix, if there is one. Otherwise it is some later name or the end, hence the check below. Of
  // several configs, the first in name order is used.
  auto it = ref->index->lower_bound("boot/config-");
  if (it == ref->index->end() || !it->first.starts_with("boot/config-")) {
    return base::Error::New("kernel config not found in package");
  }
  base::Result<std::vector<uint8_t>> raw = readRawPackageFile(it->first);
  if (!raw) return raw.error();
  base::Result<std::map<std::string, Tristate>> config =
      parseKernelConfig(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!config) return config.error();
  // An empty map stands for "not loaded yet" in kernelConfig_, so an empty result is returned but
  // not stored.
  if (!config->empty()) {
    std::lock_guard lock(mu_);
    kernelConfig_ = *config;
  }
  return config;
}

base::Result<Manager::moduleDepsRef> Manager::readModuleDependencies() {
  {
    std::lock_guard lock(mu_);
    if (!moduleDeps_.empty() && !modulePrefix_.empty()) return moduleDepsRef{moduleDeps_, modulePrefix_};
  }
  base::Result<std::string> path = findModuleFile("modules.dep");
  if (!path) return path.error();
  base::Result<std::vector<uint8_t>> raw = readRawPackageFile(*path);
  if (!raw) return raw.error();
  // Keeps the trailing slash: "lib/modules/6.1.1-0-virt/modules.dep" gives
  // "lib/modules/6.1.1-0-virt/". PlanModuleLoad puts this in front of the relative paths used in
  // modules.dep.
  std::string prefix = path->substr(0, path->size() - std::string_view("modules.dep").size());
  base::Result<std::map<std::string, std::vector<std::string>>> deps =
      parseModulesDep(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!deps) return deps.error();
  // Both fields change under one lock, so a reader cannot pair one package's dependencies with
  // another's prefix.
  std::lock_guard lock(mu_);
  moduleDeps_ = *deps;
  modulePrefix_ = prefix;
  return moduleDepsRef{std::move(*deps), std::move(prefix)};
}

// Scans the index in name order and remembers the first name that ends with suffix. The match is
// on plain text, not on whole path components. A failed search is not remembered.
base::Result<std::string> Manager::findModuleFile(const std::string& suffix) {
  {
    std::lock_guard lock(mu_);
    auto it = modulePaths_.find(suffix);
    if (it != modulePaths_.end() && !it->second.empty()) return it->second;
  }
  base::Result<packageIndexRef> ref = ensurePackageIndex();
  if (!ref) return ref.error();
  for (const auto& [name, entry] : *ref->index) {
    if (!name.ends_with(suffix)) continue;
    std::lock_guard lock(mu_);
    modulePaths_[suffix] = name;
    return name;
  }
  return base::Errorf("module file with suffix %q not found", suffix);
}

// Only the packed bytes are cached, by readRawPackageFile; a gzip module is unpacked anew on every
// call.
base::Result<std::vector<uint8_t>> Manager::readModuleFile(const std::string& path) {
  base::Result<std::vector<uint8_t>> raw = readRawPackageFile(path);
  if (!raw) return raw.error();
  if (path.ends_with(".gz")) {
    archive::MemoryReader src(*raw);
    archive::GzipOptions options;
    options.max_size = kMaxModuleSize;
    base::Result<archive::GzipReader> gz = archive::NewGzipReader(src, options);
    if (!gz) return base::Errorf("open module gzip %q: %w", path, gz.error());
    base::Result<std::vector<uint8_t>> data = archive::ReadAll(*gz);
    if (!data) return base::Errorf("read module %q: %w", path, data.error());
    return data;
  }
  // Other compressions (".ko.xz", ".ko.zst") would reach the guest still
  // compressed, which cannot load them from the disk the host writes.
  std::string_view name = lastComponent(path);
  // Looks at the last component alone, so a directory containing ".ko." cannot trigger this. For
  // "packed.ko.xz" the text after the four matched characters is "xz"; a plain ".ko" has no second
  // dot and passes.
  if (size_t ko = name.rfind(".ko."); ko != std::string_view::npos) {
    return base::Errorf("module %q is compressed as %q; only gzip-compressed modules are supported", path,
                        name.substr(ko + 4));
  }
  return raw;
}

// Options are handled in the order given, and the first failure drops the whole plan. A built-in
// option adds no module and needs no entry in modules.
base::Result<std::vector<Module>> Manager::PlanModuleLoad(const std::vector<std::string>& options,
                                                          const std::map<std::string, std::string>& modules) {
  const steadyClock::time_point start = steadyClock::now();
  base::Result<std::map<std::string, Tristate>> config = readKernelConfig();
  if (!config) return config.error();
  timingLog("kernel.PlanModuleLoad readKernelConfig took=%s", steadyClock::now() - start);
  base::Result<moduleDepsRef> deps = readModuleDependencies();
  if (!deps) return deps.error();
  timingLog("kernel.PlanModuleLoad readModuleDependencies took=%s", steadyClock::now() - start);

  std::vector<Module> out;
  std::set<std::string> visited;
  // A std::function, because the lambda has to call itself by name. A returned error that tests
  // true means failure.
  std::function<base::Error(const std::string&)> load = [&](const std::string& path) -> base::Error {
    // Marking the path before visiting its dependencies is what ends cycles. If a needs b and b
    // needs a, load(a) calls load(b), whose call to load(a) returns at once, so b is added and
    // then a.
    if (!visited.insert(path).second) return base::Error();
    // A path with no line in modules.dep is loaded as a module without dependencies.
    if (auto it = deps->deps.find(path); it != deps->deps.end()) {
      for (const std::string& dep : it->second) {
        if (base::Error err = load(dep)) return err;
      }
    }
    const steadyClock::time_point readStart = steadyClock::now();
    base::Result<std::vector<uint8_t>> data = readModuleFile(deps->prefix + path);
    if (!data) return base::Errorf("read module %q: %w", path, data.error());
    timingLog("kernel.PlanModuleLoad readModuleFile module=%q took=%s bytes=%d", path,
              steadyClock::now() - readStart, data->size());
    out.push_back(Module{moduleName(path), std::move(*data)});
    return base::Error();
  };

  for (const std::string& option : options) {
    auto it = config->find(option);
    if (it == config->end()) return base::Errorf("kernel config %q not found", option);
    switch (it->second) {
      case TristateNo: return base::Errorf("required kernel config %q is disabled", option);
      case TristateYes: break;
      case TristateModule: {
        auto mod = modules.find(option);
        if (mod == modules.end()) return base::Errorf("no module mapping for %q", option);
        // The mapped path must be spelled as in modules.dep, ending included, or its dependencies
        // would not be found.
        if (base::Error err = load(mod->second)) return err;
        break;
      }
    }
  }
  timingLog("kernel.PlanModuleLoad total=%s modules=%d", steadyClock::now() - start, out.size());
  return out;
}

}  // namespace alpine
