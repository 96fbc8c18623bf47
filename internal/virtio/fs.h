// The virtio-fs device: the guest mounts one filesystem backend by its tag.
// Requests are harvested from five queues under the device lock and answered by
// the FUSE server (dispatchFUSE) without it, inline on the notifying thread or,
// in asynchronous mode, on one worker; within a queue, used entries are always
// published in the order the requests were taken.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/virtio/device.h"
#include "internal/virtio/fs_backend.h"
#include "internal/virtio/fuse_server.h"
#include "internal/virtio/guest_memory.h"
#include "internal/virtio/mmio.h"

namespace virtio {

inline constexpr uint32_t fsQueueCount = 5;
inline constexpr uint32_t fsRequestQueueCount = 4;
inline constexpr uint32_t kFsQueueNumMax = 128;
inline constexpr size_t kFsTagSize = 36;
inline constexpr size_t fsPooledReqSize = 4096;
inline constexpr size_t kFsWorkQueueCapacity = 1024;
inline constexpr size_t fsInlineRespDescs = 32;
// Room for a request's headers and names beside the largest write INIT allows.
inline constexpr uint64_t kFsRequestHeadroom = 4096;

inline constexpr int fsStageQueueHarvest = 0;
inline constexpr int fsStageInlineDispatch = 1;
inline constexpr int fsStageInlineComplete = 2;
inline constexpr int fsStageAsyncComplete = 3;
inline constexpr int fsStageCount = 4;
inline constexpr int fuseStatsSlots = 64;

// The timing of one stage or one FUSE opcode.
struct TimingStats {
  std::string Name;
  uint64_t Count = 0;
  int64_t TotalNanos = 0;
  int64_t MaxNanos = 0;
  int64_t AverageNanos = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name, base::json::Always);
    v("count", s.Count, base::json::Always);
    v("total_nanos", s.TotalNanos, base::json::Always);
    v("max_nanos", s.MaxNanos, base::json::Always);
    v("average_nanos", s.AverageNanos, base::json::Always);
  }
};

// An opcode's timing, named by its upper-case name.
struct FUSEOpStats : TimingStats {
  uint32_t Opcode = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("opcode", s.Opcode, base::json::Always);
    TimingStats::Fields(s, v);
  }
};

// The counters of one device.
struct FSStats {
  std::string Tag;
  uint64_t MMIOReads = 0;
  uint64_t MMIOWrites = 0;
  std::vector<uint64_t> QueueNotifies;
  uint64_t FUSERequests = 0;
  uint64_t InterruptRaises = 0;
  uint64_t IRQTransitions = 0;
  bool IRQHigh = false;
  uint32_t InterruptStatus = 0;
  std::vector<bool> QueueReady;
  std::vector<uint16_t> QueueLastAvail;
  // Opcodes that were dispatched at least once.
  std::vector<FUSEOpStats> FUSEOps;
  std::vector<TimingStats> Stages;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("tag", s.Tag, base::json::Always);
    v("mmio_reads", s.MMIOReads, base::json::Always);
    v("mmio_writes", s.MMIOWrites, base::json::Always);
    v("queue_notifies", s.QueueNotifies, base::json::Always);
    v("fuse_requests", s.FUSERequests, base::json::Always);
    v("interrupt_raises", s.InterruptRaises, base::json::Always);
    v("irq_transitions", s.IRQTransitions, base::json::Always);
    v("irq_high", s.IRQHigh, base::json::Always);
    v("interrupt_status", s.InterruptStatus, base::json::Always);
    v("queue_ready", s.QueueReady, base::json::Always);
    v("queue_last_avail", s.QueueLastAvail, base::json::Always);
    v("fuse_ops", s.FUSEOps, base::json::Always);
    v("stages", s.Stages, base::json::Always);
  }
};

// The settings a device is made with.
struct FSOptions {
  // The cache policy's name (resolveFSCachePolicy).
  std::string Cache;
  // Requests are dispatched on the worker instead of the notifying thread.
  bool Async = false;
  bool WritebackCache = false;
};

// The options the environment gives a device made now.
FSOptions FSOptionsFromEnv();
// Whether the environment asks for trace lines on standard error now.
bool FSDebugFromEnv();

// A sample count, total and maximum, updated without a lock.
struct timingStat {
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> totalNanos{0};
  std::atomic<int64_t> maxNanos{0};
  void add(base::Duration d);
};

struct fsDesc {
  uint64_t addr = 0;
  uint32_t len = 0;
};

// One harvested request.
struct fsWork {
  uint32_t qidx = 0;
  uint16_t head = 0;
  uint64_t seq = 0;
  uint32_t generation = 0;
  uint64_t unique = 0;
  std::vector<uint8_t> req;
  bool pooledReq = false;
  bool suppressInterrupt = false;
  size_t respCount = 0;
  std::array<fsDesc, fsInlineRespDescs> respDescs{};
  // All writable descriptors instead, when there are more than fit inline.
  std::vector<fsDesc> respExtra;

  std::span<const fsDesc> resp() const {
    return respCount > fsInlineRespDescs ? std::span<const fsDesc>(respExtra)
                                         : std::span<const fsDesc>(respDescs.data(), respCount);
  }
};

struct fsCompletion {
  fsWork work;
  std::optional<std::vector<uint8_t>> reply;
};

class FS final : public Device {
  // Declared first: Log and Strict below are its fields.
  FUSEServer server_;

 public:
  FS(uint64_t base, uint64_t size, uint32_t irq, std::string tag,
     std::shared_ptr<FSBackend> backend, FSOptions opts = {});
  // Stops the worker, if one runs, and waits for it; requests still queued for
  // it are dropped.
  ~FS() override;

  // The fields below are set before the guest runs.
  // Receives each trace line, newline included; none are made when unset. In
  // asynchronous mode the worker and the notifying thread may call it at once.
  std::function<void(std::string_view)>& Log = server_.Log;
  // Missing optional operations fail the device instead of answering an errno.
  bool& Strict = server_.Strict;
  // Requests are dispatched on the worker instead of the notifying thread.
  bool Async = false;
  // Receives every stage and request timing under its metric name; must not
  // call back into the device.
  std::function<void(std::string_view name, base::Duration)> RecordTiming;
  // Called by the destructor once the worker can take no further request; lets
  // a test release the request the worker holds at that point and no sooner.
  std::function<void()> OnStop;

  void Attach(GuestMemory* mem, IRQController* irq) override;
  // Lets go of both, once a reply being published is written: the device then
  // takes no requests, and replies still with the worker are dropped.
  void Detach() override;
  base::Result<uint64_t> ReadRegister(uint64_t offset, int size) override;
  base::Error WriteRegister(uint64_t offset, int size, uint64_t value) override;
  // The one-line counter summary.
  std::string Summary();
  FSStats Stats() const;

  // One request (the chain's readable bytes) through the FUSE server. Never
  // takes the device lock; safe from any thread.
  FUSEResult dispatchFUSE(std::span<const uint8_t> request) { return server_.Dispatch(request); }

  // The cache policy resolved at construction.
  const std::string& cacheMode() const { return server_.options().Cache.Mode; }
  base::Duration entryTTL() const { return server_.options().Cache.EntryTTL; }
  base::Duration attrTTL() const { return server_.options().Cache.AttrTTL; }
  bool writebackCache() const { return server_.options().WritebackCache; }

 private:
  friend struct fsTestPeer;

  // Notify path.
  base::Result<std::vector<fsWork>> processQueueAsyncLocked(uint32_t qidx);
  base::Result<fsWork> prepareRequestLocked(uint32_t qidx, queue& q, uint16_t head,
                                            bool noInterrupt);
  base::Error processWorksInline(std::vector<fsWork> works);
  base::Error completeWorksInline(std::vector<std::pair<fsWork, FUSEResult>>& done);
  void enqueueWorks(std::vector<fsWork> works);
  void runWorker();
  base::Error completeWork(fsWork work, std::optional<std::vector<uint8_t>> reply);
  base::Error drainCompletionsLocked(uint32_t qidx);
  base::Error writeCompletionUsedLocked(const fsWork& work,
                                        const std::optional<std::vector<uint8_t>>& reply);
  base::Error raiseInterruptLocked();
  void resetQueueStateLocked();
  void traceLocked(std::string_view line);

  std::vector<uint8_t> takePooledBuffer(size_t len);
  void returnBuffer(fsWork& work);

  void recordStageDuration(int stage, base::Duration d);
  std::string metricTag() const;

  void recordFUSEDispatch(uint32_t opcode, base::Duration d);
  void logLine(std::string_view line) const;

  // The longest request taken from the guest; longer chains fail the harvest
  // before any buffer is made for them.
  uint64_t maxRequest_ = 0;

  mutable std::mutex mu_;
  mmioTransport t_;
  std::array<uint8_t, kFsTagSize> tag_{};

  uint64_t mmioReads_ = 0;
  uint64_t mmioWrites_ = 0;
  std::array<uint64_t, fsQueueCount> queueNotifies_{};
  std::atomic<uint64_t> fuseRequests_{0};
  uint64_t interruptRaises_ = 0;

  std::array<uint64_t, fsQueueCount> nextWorkSeq_{};
  std::array<uint64_t, fsQueueCount> nextCompleteSeq_{};
  std::map<std::pair<uint32_t, uint64_t>, fsCompletion> completions_;

  std::array<timingStat, fuseStatsSlots> fuseOpStats_;
  std::array<timingStat, fsStageCount> stageStats_;

  std::mutex poolMu_;
  std::vector<std::vector<uint8_t>> pool_;

  // Hand-over to the worker: first in, first out, at most
  // kFsWorkQueueCapacity waiting.
  std::mutex workMu_;
  std::condition_variable workAvailable_;
  std::condition_variable workRoom_;
  std::deque<fsWork> workCh_;
  bool stopping_ = false;
  std::once_flag workerOnce_;
  std::thread worker_;
};

std::unique_ptr<FS> NewFS(uint64_t base, uint64_t size, uint32_t irq, std::string tag,
                          std::shared_ptr<FSBackend> backend, FSOptions opts = {});

// The device's one-line counters, or "virtio-fs=<nil>" without a device.
std::string Summary(FS* dev);

}  // namespace virtio
