/*
 * Keeps the state of one kernel cache directory and answers from it. The record kernel.json
 * decides whether a kernel counts as present: status, package path and kernel image all go through
 * readMetadata, which turns down records that are incomplete or not backed by a checked, unpacked
 * package. EnsureWithProgress lets one download run at a time and leaves its outcome in lastErr_.
 * The mutex mu_ guards that download state and the cached package data, and is not held while a
 * download runs.
 */
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/hostfile/hostfile.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/kernel/alpine/index.h"
#include "internal/kernel/alpine/timing.h"
#include "internal/settings/settings.h"

namespace alpine {

// Read as the process starts, before any line could need it.
const bool debugTiming = settings::DebugTiming();

// http_ is chosen from settings_, not from the parameter, which has been moved from by then. This
// needs settings_ to be declared before http_ in the class.
Manager::Manager(std::string root, Settings settings)
    : root_(std::move(root)),
      settings_(std::move(settings)),
      http_(settings_.HTTPClient ? settings_.HTTPClient : httpclient::DefaultClient()) {}

std::shared_ptr<Manager> NewManager(std::string root, Settings settings) {
  return std::make_shared<Manager>(std::move(root), std::move(settings));
}

std::string Manager::sourceName() const { return "alpine:" + settings_.Version; }

std::string Manager::metadataPath() const { return hostfile::Join(root_, "kernel.json"); }

base::Result<metadata> Manager::readMetadata() const {
  base::Result<std::vector<uint8_t>> raw = hostfile::ReadWholeFile(metadataPath());
  if (!raw) return raw.error();
  metadata m;
  std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (base::Error err = base::json::Unmarshal(text, m)) {
    return base::Errorf("decode kernel metadata: %w", err);
  }
  if (m.Version.empty() || m.Source.empty() || m.PackageFile.empty()) {
    return base::Error::New("kernel metadata is incomplete");
  }
  // Neither a package file (no index record is at hand to check it against)
  // nor an older daemon's tar (it may hold what came before the control
  // member) is served: the next download fetches and checks the package.
  if (m.PackageFile.ends_with(".apk")) {
    return base::Errorf("kernel package %s is not unpacked; download the kernel again", m.PackageFile);
  }
  if (m.Checksum.empty()) {
    return base::Errorf("kernel package %s was not unpacked from a checked package; download the kernel again",
                        m.PackageFile);
  }
  return m;
}

base::Error Manager::writeMetadata(const metadata& m) const {
  base::Result<std::string> text = base::json::MarshalIndent(m);
  if (!text) return base::Errorf("marshal kernel metadata: %w", text.error());
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenWrite(metadataPath(), false);
  if (!f) return base::Errorf("write kernel metadata: %w", f.error());
  // Close runs even after a failed write, and its error counts when the write itself reported
  // none. The first error is the one returned.
  base::Error err =
      (*f)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  base::Error closeErr = (*f)->Close();
  if (!err) err = closeErr;
  if (err) return base::Errorf("write kernel metadata: %w", err);
  return base::Error();
}

// The caller holds mu_. A running download comes first, then a valid record, then the last error,
// so a failed new download does not hide a kernel that is still recorded.
client::KernelState Manager::statusLocked() {
  client::KernelState st;
  if (downloading_) {
    st.Status = "downloading";
    st.Source = sourceName();
    return st;
  }
  if (base::Result<metadata> m = readMetadata()) {
    st.Status = "downloaded";
    st.Version = m->Version;
    st.Source = m->Source;
    return st;
  }
  st.Source = sourceName();
  if (lastErr_) {
    st.Status = "error";
    st.Error = lastErr_.message();
  } else {
    st.Status = "missing";
  }
  return st;
}

client::KernelState Manager::Status() {
  std::lock_guard lock(mu_);
  return statusLocked();
}

base::Error Manager::EnsureWithProgress(const base::Context& ctx, const ProgressFunc& report) {
  {
    std::lock_guard lock(mu_);
    if (downloading_) return base::Error::New("kernel download already in progress");
    downloading_ = true;
    lastErr_ = base::Error();
  }
  // Runs without the lock so that Status can answer "downloading" meanwhile; downloading_ keeps a
  // second download out.
  base::Error err = ensureDownloaded(ctx, report);
  std::lock_guard lock(mu_);
  downloading_ = false;
  lastErr_ = err;
  return err;
}

base::Result<std::vector<uint8_t>> Manager::ReadKernel() {
  {
    std::lock_guard lock(mu_);
    // An empty vector means not cached yet.
    if (!kernelBytes_.empty()) return kernelBytes_;
  }
  base::Result<metadata> m = readMetadata();
  if (!m) return m.error();
  // The virt image is preferred and lts is the fallback. If both reads fail, their own errors are
  // dropped for one that names the package.
  base::Result<std::vector<uint8_t>> image = readRawPackageFile("boot/vmlinuz-virt");
  if (!image) image = readRawPackageFile("boot/vmlinuz-lts");
  if (!image) return base::Errorf("kernel image not found in package %s", m->PackageFile);
  std::lock_guard lock(mu_);
  kernelBytes_ = *image;
  return image;
}

base::Result<std::string> Manager::PackagePath() {
  base::Result<metadata> m = readMetadata();
  if (!m) return m.error();
  return m->PackageFile;
}

// Forgets what was derived from the package, so that later reads cannot mix an old package's data
// with a new one's. It takes mu_ itself.
void Manager::dropCaches() {
  std::lock_guard lock(mu_);
  kernelBytes_.clear();
  kernelConfig_.clear();
  moduleDeps_.clear();
  modulePrefix_.clear();
  packageFiles_.clear();
  modulePaths_.clear();
  packageIndex_.reset();
  indexedTar_.clear();
}

}  // namespace alpine
