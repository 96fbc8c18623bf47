// The prefetch of a CVMFS image: every file streamed by a small worker pool
// straight into its own range of one packed file, largest first, with
// progress on standard error and as events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/cvmfs_import.h"
#include "internal/oci/store_internal.h"

namespace oci {
namespace {

using clock_type = std::chrono::steady_clock;

// The offset is assigned in node order before the targets are sorted by size, so the layout of the
// packed file does not depend on which file is fetched first.
struct prefetchTarget {
  size_t nodeIndex = 0;
  std::string target;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// Writes one file's bytes into its range of the packed file; refuses bytes
// past the range, which belongs to the next file.
class rangeWriter final : public cvmfs::Writer {
 public:
  rangeWriter(hostfile::File& f, const prefetchTarget& t) : f_(f), t_(t) {}
  base::Error Write(std::span<const uint8_t> data) override {
    // Checked before anything is written: with a size of 10 and 8 bytes already in, a chunk of 3
    // would reach 11 and is refused whole. Too few bytes cannot be noticed here; the worker
    // compares the total afterwards.
    if (written_ + data.size() > t_.size) {
      return base::Errorf("packed %q wrote %d bytes, want %d", t_.target, written_ + data.size(), t_.size);
    }
    // Each write names its own position, so the workers share one open file without sharing a file
    // position.
    if (base::Error err = f_.WriteAt(data, static_cast<int64_t>(t_.offset + written_))) return err;
    written_ += data.size();
    return base::Error();
  }

 private:
  hostfile::File& f_;
  // Points into the targets vector, which must not grow or be reordered while workers run.
  const prefetchTarget& t_;
  uint64_t written_ = 0;
};

// The plain fields are set before any thread starts and only read afterwards; the two counters are
// atomic because workers add to them while the ticker reads.
struct progress {
  clock_type::time_point startedAt;
  size_t totalFiles = 0;
  uint64_t totalBytes = 0;
  std::atomic<uint64_t> completedFiles{0};
  std::atomic<uint64_t> completedBytes{0};

  double rate(uint64_t done) const {
    double elapsed = std::chrono::duration<double>(clock_type::now() - startedAt).count();
    // Keeps the division below from dividing by zero when the clock has not moved since the start.
    if (elapsed <= 0) elapsed = 1;
    return static_cast<double>(done) / elapsed;
  }
};

void logPrefetchProgress(const progress& p) {
  uint64_t done = p.completedBytes.load();
  double rate = p.rate(done);
  std::string eta;
  // Tested first because the subtraction below is unsigned; it also covers a run whose files are
  // all empty.
  if (done >= p.totalBytes) {
    eta = "0s";
  } else if (rate <= 0) {
    // The rate stays zero until a first non-empty file is complete, and dividing by it would give
    // no usable time.
    eta = "unknown";
  } else {
    // Fractions of a second are dropped: 350 MiB left at 100 MiB/s shows as 3 seconds.
    auto secs = static_cast<int64_t>(static_cast<double>(p.totalBytes - done) / rate);
    eta = base::FormatDuration(std::chrono::seconds(secs));
  }
  std::string line = base::Sprintf("velk-prefetch: %d/%d files, %s/%s, rate %s/s, eta %s\n", p.completedFiles.load(),
                                   p.totalFiles, formatPrefetchBytes(done), formatPrefetchBytes(p.totalBytes),
                                   formatPrefetchBytes(static_cast<uint64_t>(rate)), eta);
  std::fputs(line.c_str(), stderr);
}

void reportPrefetchProgress(const ProgressReport& report, const std::string& imageName, const progress& p) {
  if (!report) return;
  uint64_t done = p.completedBytes.load();
  double rate = p.rate(done);
  client::ProgressEvent ev;
  ev.Status = "downloading";
  ev.Artifact = imageName;
  ev.Progress = p.totalBytes == 0 ? 0 : static_cast<double>(done) / static_cast<double>(p.totalBytes);
  ev.BytesDownloaded = static_cast<int64_t>(done);
  ev.BytesTotal = static_cast<int64_t>(p.totalBytes);
  ev.RateBytesPerSecond = rate;
  // Zero means either that nothing is left or that no rate is known yet.
  ev.ETASeconds = done < p.totalBytes && rate > 0 ? static_cast<double>(p.totalBytes - done) / rate : 0;
  ev.Blob = "rootfs.contents";
  report(ev);
}

std::string lastElement(const std::string& path) {
  size_t at = path.find_last_of(std::string("/") + hostfile::kSeparator);
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

// A request is capped at the CPU count, so 16 on 8 CPUs gives 8. Without one, half the CPUs are
// used within 1 to 4: 8 CPUs give 4, 2 give 1. A CPU count of 0, which the standard library may
// report, is taken as 1.
int resolvePrefetchWorkers(int requested, int cpus) {
  cpus = std::max(cpus, 1);
  if (requested >= 1) return std::min(requested, cpus);
  return std::clamp(cpus / 2, 1, 4);
}

// Picks the largest unit that leaves at least 1: 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB".
// The limit of 5 steps keeps the index inside kUnits and the divisor at 2^60, which fits 64 bits.
std::string formatPrefetchBytes(uint64_t bytes) {
  if (bytes < 1024) return base::Sprintf("%d B", bytes);
  static constexpr char kUnits[] = "KMGTPE";
  uint64_t div = 1024;
  int unit = 0;
  while (bytes / div >= 1024 && unit < 5) {
    div *= 1024;
    ++unit;
  }
  return base::Sprintf("%.1f %ciB", static_cast<double>(bytes) / static_cast<double>(div), kUnits[unit]);
}

// Returns a copy of the nodes with their packed offsets filled in. If a fetch fails, the temporary
// file is discarded and contentsPath is left as it was.
base::Result<std::vector<IndexedNode>> prefetchCVMFSFiles(const base::Context& ctx, cvmfs::Client& client,
                                                          const std::vector<IndexedNode>& nodes, int workers,
                                                          const std::string& contentsPath,
                                                          const std::string& imageName, const ProgressReport& report) {
  workers = resolvePrefetchWorkers(workers, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<IndexedNode> out = nodes;
  std::vector<prefetchTarget> targets;
  uint64_t total = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    IndexedNode& n = out[i];
    if (n.Kind != kKindFile || base::TrimSpace(n.CVMFSTarget).empty()) continue;
    n.Packed = true;
    // Offsets are a running sum: sizes 5, 0 and 7 get offsets 0, 5 and 5, for a total of 12.
    n.PackedOffset = total;
    targets.push_back({i, n.CVMFSTarget, n.Size, total});
    total += n.Size;
  }
  // With nothing to pack, no contents file is created and the nodes go back unchanged.
  if (targets.empty()) return out;
  std::stable_sort(targets.begin(), targets.end(), [](const prefetchTarget& a, const prefetchTarget& b) {
    // Equal sizes are ordered by target, so the hand-out order is the same on each run.
    return a.size != b.size ? a.size > b.size : a.target < b.target;
  });

  progress p;
  p.startedAt = clock_type::now();
  p.totalFiles = targets.size();
  p.totalBytes = total;
  std::fputs(base::Sprintf("velk-prefetch: starting prefetch of %d files (%s) with %d workers\n", targets.size(),
                           formatPrefetchBytes(total), workers)
                 .c_str(),
             stderr);
  if (report) {
    client::ProgressEvent ev;
    ev.Status = "prefetching";
    ev.Artifact = imageName;
    ev.BytesTotal = static_cast<int64_t>(total);
    ev.Blob = "rootfs.contents";
    report(ev);
  }

  if (base::Error err = hostfile::MkdirAll(hostfile::Dir(contentsPath))) return err;
  // A name of this writer's own: another prefetch of the same image, in
  // another process, must not write into it or rename it into place.
  base::Result<std::string> tmpName = tempPathFor(contentsPath);
  if (!tmpName) return tmpName.error();
  const std::string tmp = *tmpName;
  base::Result<std::unique_ptr<hostfile::File>> opened = hostfile::CreateNew(tmp);
  if (!opened) return opened.error();
  std::unique_ptr<hostfile::File> file = std::move(*opened);
  // Call this only once the worker threads are joined, since it closes the file they write to.
  auto discard = [&](base::Error err) -> base::Error {
    (void)file->Close();  // the error being returned is the one that matters
    (void)hostfile::Remove(tmp);
    return err;
  };
  // The full length is set up front because ranges are filled in any order. A new file already has
  // the right length when the total is zero.
  if (total > 0) {
    if (base::Error err = file->Truncate(static_cast<int64_t>(total))) return discard(err);
  }

  // Named, not bound, so the workers' lambda may capture them.
  auto runPair = base::WithCancel(ctx);
  base::Context& runCtx = runPair.first;
  base::CancelFunc& cancel = runPair.second;
  // Wakes every five seconds until the run is cancelled. The other reports are made before this
  // thread starts or after it is joined, so calls to report from here never overlap.
  std::thread ticker([&, runCtx = runCtx] {
    while (!runCtx.WaitFor(std::chrono::seconds(5))) {
      logPrefetchProgress(p);
      reportPrefetchProgress(report, imageName, p);
    }
  });

  std::mutex mu;  // guards next and firstErr
  size_t next = 0;
  base::Error firstErr;
  auto worker = [&, runCtx = runCtx] {
    for (;;) {
      const prefetchTarget* t;
      {
        std::lock_guard lock(mu);
        // Nothing is handed out once the run is cancelled or failed.
        if (next == targets.size() || runCtx.Done()) return;
        t = &targets[next++];
      }
      rangeWriter w(*file, *t);
      cvmfs::WriteResult r = client.WriteFileTo(t->target, w);
      base::Error cause = r.Err;
      // A file shorter than its node's size would leave part of its range unwritten, so it fails
      // the run too.
      if (!cause && static_cast<uint64_t>(r.Written) != t->size) {
        cause = base::Errorf("packed %q wrote %d bytes, want %d", t->target, r.Written, t->size);
      }
      if (cause) {
        {
          std::lock_guard lock(mu);
          if (!firstErr) firstErr = base::Errorf("pack %q: %w", t->target, cause);
        }
        // Makes the other workers stop before taking another target and ends the ticker's wait.
        cancel();
        return;
      }
      // Counted only when a file is complete, so progress moves in steps of whole files.
      p.completedFiles.fetch_add(1);
      p.completedBytes.fetch_add(t->size);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  // Must follow the worker joins, or targets would be left unfetched, and precede the ticker's
  // join, which would otherwise keep waiting.
  cancel();
  ticker.join();

  logPrefetchProgress(p);
  reportPrefetchProgress(report, imageName, p);
  if (firstErr) return discard(firstErr);
  // No worker failed, yet targets remain: the caller's context ended. If it ends after the last
  // target is handed out and those fetches succeed, the run still counts as complete.
  if (next < targets.size()) {
    base::Error err = ctx.Err();
    return discard(err ? err : base::Error::New("prefetch stopped before every file was fetched"));
  }
  auto took = std::chrono::round<std::chrono::seconds>(clock_type::now() - p.startedAt);
  std::fputs(base::Sprintf("velk-prefetch: completed in %s\n", base::FormatDuration(took)).c_str(), stderr);
  // Closed before the rename so that an error reported on closing keeps the file from being put in
  // place.
  if (base::Error err = file->Close()) return discard(err);
  if (base::Error err = hostfile::Rename(tmp, contentsPath)) return discard(err);
  if (report) {
    client::ProgressEvent ev;
    ev.Status = "downloaded";
    ev.Artifact = imageName;
    ev.Progress = 1;
    ev.BytesDownloaded = static_cast<int64_t>(total);
    ev.BytesTotal = static_cast<int64_t>(total);
    ev.Blob = lastElement(contentsPath);
    report(ev);
  }
  return out;
}

}  // namespace oci
