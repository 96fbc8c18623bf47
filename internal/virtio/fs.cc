/*
 * Serves the filesystem requests a guest puts on its virtqueues. A notify harvests the queue into
 * self-contained works under mu_, frees that lock while the FUSE server answers them, and takes it
 * again to copy replies into guest memory and fill the used ring. The generation kept in a work
 * tells completion whether its ring is still the one it came from. mu_ guards the transport, the
 * register and queue counters and the sequence state; workMu_ and poolMu_ cover only the hand-over
 * and the buffer pool.
 */
#include "internal/virtio/fs.h"

#include <algorithm>
#include <cstring>

#include "internal/base/le.h"
#include "internal/settings/settings.h"
#include "internal/virtio/passthrough.h"

namespace virtio {

namespace {

using clock = std::chrono::steady_clock;

const chainErrors kFsChainErrors{"virtio-fs descriptor index %d out of range",
                                "virtio-fs descriptor loop"};

constexpr std::string_view kFsStageNames[fsStageCount] = {"queue_harvest", "inline_dispatch",
                                                         "inline_complete", "async_complete"};

// A longer tag is cut at 36 bytes and a shorter one padded with zeros; one that fills the field
// has no zero at its end, so tagText goes by the array's size.
std::array<uint8_t, kFsTagSize> tagBytes(std::string_view tag) {
  std::array<uint8_t, kFsTagSize> out{};
  std::memcpy(out.data(), tag.data(), std::min(tag.size(), out.size()));
  return out;
}

std::string_view tagText(const std::array<uint8_t, kFsTagSize>& tag) {
  size_t n = tag.size();
  while (n > 0 && tag[n - 1] == 0) --n;
  return std::string_view(reinterpret_cast<const char*>(tag.data()), n);
}

// The config space is 40 bytes: the tag's 36, then the number of request queues in little-endian.
// That number is 4 of the 5 queues, since virtio-fs also has a high-priority queue.
deviceInfo fsInfo(const std::array<uint8_t, kFsTagSize>& tag) {
  deviceInfo info;
  info.deviceID = mmioDeviceIDFS;
  info.features = featureVersion1 | featureRingEventIdx;
  info.queueCount = fsQueueCount;
  info.queueNumMax = kFsQueueNumMax;
  info.config.assign(tag.begin(), tag.end());
  info.config.resize(kFsTagSize + 4);
  base::PutLE(info.config.data() + kFsTagSize, fsRequestQueueCount);
  info.readInto = true;
  return info;
}

// Registers whose writes the trace shows.
bool tracedWrite(uint64_t off) {
  return off == regQueueSel || off == regQueueNum || off == regQueueReady ||
         off == regQueueNotify || off == regInterruptAck || off == regStatus;
}

template <class T, size_t N>
std::string listText(const std::array<T, N>& v) {
  std::string out = "[";
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ' ';
    if constexpr (std::is_same_v<T, bool>) {
      out += v[i] ? "true" : "false";
    } else {
      out += std::to_string(v[i]);
    }
  }
  return out + "]";
}

// Descriptors of one chain: a few inline, more on the heap.
class descList {
 public:
  void push(const fsDesc& d) {
    if (n_ < fixed_.size()) {
      fixed_[n_] = d;
    } else {
      // The fifth descriptor moves the list over: the four inline ones are copied first, so more_
      // then holds the whole chain in order and all() can return one contiguous span.
      if (more_.empty()) more_.assign(fixed_.begin(), fixed_.end());
      more_.push_back(d);
    }
    ++n_;
  }
  size_t size() const { return n_; }
  std::span<const fsDesc> all() const {
    return n_ > fixed_.size() ? std::span<const fsDesc>(more_)
                              : std::span<const fsDesc>(fixed_.data(), n_);
  }

 private:
  std::array<fsDesc, 4> fixed_{};
  std::vector<fsDesc> more_;
  size_t n_ = 0;
};

}  // namespace

void timingStat::add(base::Duration d) {
  const int64_t n = d.count();
  count.fetch_add(1, std::memory_order_relaxed);
  totalNanos.fetch_add(n, std::memory_order_relaxed);
  int64_t seen = maxNanos.load(std::memory_order_relaxed);
  // A failed exchange loads the current maximum into seen, so the loop ends once this sample is
  // stored or another thread has stored one at least as large.
  while (seen < n && !maxNanos.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

namespace {

// A device made without a backend serves a passthrough over no folder, which
// answers ENOENT wherever a path is needed.
std::shared_ptr<FSBackend> backendOrEmpty(std::shared_ptr<FSBackend> backend) {
  return backend ? std::move(backend) : NewPassthroughFS("", nullptr);
}

}  // namespace

FSOptions FSOptionsFromEnv() {
  return FSOptions{.Cache = settings::VirtioFSCache(),
                   .Async = settings::VirtioFSAsync(),
                   .WritebackCache = settings::VirtioFSWriteback()};
}

bool FSDebugFromEnv() { return settings::DebugVirtioFS(); }

// server_ is built first and its callback captures this before the counters exist, so no request
// may be dispatched until the constructor is done.
FS::FS(uint64_t base, uint64_t size, uint32_t irq, std::string tag,
       std::shared_ptr<FSBackend> backend, FSOptions opts)
    : Device(base, size, irq),
      server_(backendOrEmpty(std::move(backend)),
              FUSEServerOptions{resolveFSCachePolicy(opts.Cache), opts.WritebackCache,
                                [this](uint32_t op, base::Duration d) { recordFUSEDispatch(op, d); }}),
      Async(opts.Async),
      t_(fsInfo(tagBytes(tag)), irq),
      tag_(tagBytes(tag)) {
  uint64_t maxWrite = server_.backend().Init().MaxWrite;
  if (maxWrite == 0) maxWrite = kBackendMaxWrite;
  // Rounds the largest write up to whole 4096-byte pages, between 1 and 65535. A MaxWrite of
  // 1048576 gives 256 pages and a maxRequest_ of 1052672; 5000 gives 2 pages and 12288.
  const uint64_t pages = std::clamp<uint64_t>((maxWrite + 4095) / 4096, 1, 65535);
  maxRequest_ = pages * 4096 + kFsRequestHeadroom;

  t_.trace = [this](std::string_view line) { traceLocked(line); };
  resetQueueStateLocked();
}

FS::~FS() {
  {
    // Set under the lock so that a thread between testing its wait condition and going to sleep
    // cannot miss the change.
    std::lock_guard lk(workMu_);
    stopping_ = true;
  }
  if (OnStop) OnStop();
  workAvailable_.notify_all();
  workRoom_.notify_all();
  // The worker uses members of this object, so it must end before they are destroyed.
  if (worker_.joinable()) worker_.join();
}

std::unique_ptr<FS> NewFS(uint64_t base, uint64_t size, uint32_t irq, std::string tag,
                          std::shared_ptr<FSBackend> backend, FSOptions opts) {
  return std::make_unique<FS>(base, size, irq, std::move(tag), std::move(backend), std::move(opts));
}

void FS::Attach(GuestMemory* mem, IRQController* irq) {
  std::lock_guard lk(mu_);
  t_.attach(mem, irq);
}

void FS::Detach() {
  std::lock_guard lk(mu_);
  t_.attach(nullptr, nullptr);
}

// Runs with mu_ held, unlike logLine in the worker. Log must not call a method that takes mu_,
// since the mutex is not recursive.
void FS::traceLocked(std::string_view line) {
  if (!Log) return;
  std::string out(line);
  out += '\n';
  Log(out);
}

void FS::recordFUSEDispatch(uint32_t opcode, base::Duration d) {
  fuseRequests_.fetch_add(1);
  // An opcode of 64 or more has no slot: it counts in fuseRequests_ and reaches RecordTiming but
  // not the per-opcode table.
  if (opcode < fuseStatsSlots) fuseOpStats_[opcode].add(d);
  if (RecordTiming) {
    RecordTiming("virtio.fs." + metricTag() + ".fuse." + fuseOpcodeMetricName(opcode), d);
  }
}

void FS::logLine(std::string_view line) const {
  if (!Log) return;
  std::string out(line);
  out += '\n';
  Log(out);
}

base::Result<uint64_t> FS::ReadRegister(uint64_t off, int size) {
  std::lock_guard lk(mu_);
  ++mmioReads_;
  if (Log && off == regInterruptStatus) {
    traceLocked(
        base::Sprintf("mmio-read interrupt-status size=%d value=%#x", size, t_.interruptStatus()));
  } else if (Log && off == regStatus) {
    traceLocked(base::Sprintf("mmio-read status size=%d value=%#x", size, t_.status()));
  }
  return t_.readRegister(off, size);
}

// The transport handles the write first and its effect picks what follows: a reset clears the
// sequence state, a notify harvests the queue. In asynchronous mode the error returned covers only
// the write and the harvest.
base::Error FS::WriteRegister(uint64_t off, int size, uint64_t value) {
  std::unique_lock lk(mu_);
  ++mmioWrites_;
  if (Log && tracedWrite(off)) {
    traceLocked(base::Sprintf("mmio-write off=%#x size=%d value=%#x", off, size, value));
  }
  if (Log && off == regInterruptAck) traceLocked(base::Sprintf("interrupt-ack value=%#x", value));
  auto effect = t_.writeRegister(off, size, value);
  if (!effect) return effect.error();
  if (effect->kind == mmioTransport::writeEffect::reset) {
    resetQueueStateLocked();
    return base::Error();
  }
  if (effect->kind != mmioTransport::writeEffect::notify) return base::Error();

  const uint32_t qidx = effect->queue;
  ++queueNotifies_[qidx];
  const auto start = clock::now();
  auto batch = processQueueAsyncLocked(qidx);
  // RecordTiming runs here with mu_ held, so calling a method that locks it would deadlock.
  recordStageDuration(fsStageQueueHarvest, clock::now() - start);
  // Must come before both branches. Inline completion locks mu_ again, and enqueueWorks can wait
  // for room that the worker makes only after it has taken mu_ to complete a request.
  lk.unlock();
  if (!batch) return batch.error();
  if (batch->empty()) return base::Error();
  if (Async) {
    enqueueWorks(std::move(*batch));
    return base::Error();
  }
  return processWorksInline(std::move(*batch));
}

// Numbering starts again at zero, so the generation test in completeWork has to keep earlier works
// out; otherwise an old number could stand in for a new one.
void FS::resetQueueStateLocked() {
  nextWorkSeq_.fill(0);
  nextCompleteSeq_.fill(0);
  completions_.clear();
}

base::Result<std::vector<fsWork>> FS::processQueueAsyncLocked(uint32_t qidx) {
  std::vector<fsWork> batch;
  queue* q = t_.runnable(qidx);
  if (!q) return batch;
  const guestRAM& ram = t_.ram();
  auto avail = readAvailHeader(ram, *q);
  if (!avail) return avail.error();
  const bool noInterrupt = (avail->flags & kAvailFNoInterrupt) != 0;
  // A driver never has more chains outstanding than its ring holds; one that
  // claims more gets the rest taken at its next notify.
  const size_t most = q->size;
  base::Error err = takeAvailable(
      ram, *q, avail->idx,
      [&](uint16_t head) -> base::Error {
        auto work = prepareRequestLocked(qidx, *q, head, noInterrupt);
        if (!work) return work.error();
        if (Log) traceLocked(base::Sprintf("queue-notify q=%d head=%d", qidx, head));
        batch.push_back(std::move(*work));
        return base::Error();
      },
      [&] { return batch.size() < most; });
  if (err) {
    for (fsWork& w : batch) returnBuffer(w);
    return err;
  }
  if (t_.eventIdx()) {
    if (base::Error werr = writeAvailEvent(ram, *q)) {
      for (fsWork& w : batch) returnBuffer(w);
      return werr;
    }
  }
  return batch;
}

// Turns one chain into a work that stands on its own: the request bytes are copied out of guest
// memory and the reply's descriptors noted, so dispatch needs neither the lock nor the ring.
base::Result<fsWork> FS::prepareRequestLocked(uint32_t qidx, queue& q, uint16_t head,
                                              bool noInterrupt) {
  fsWork w;
  w.seq = nextWorkSeq_[qidx]++;
  w.generation = t_.configGeneration();
  w.qidx = qidx;
  w.head = head;
  w.suppressInterrupt = noInterrupt;

  const guestRAM& ram = t_.ram();
  descList readable, writable;
  bool orderInvalid = false;
  base::Error err = walkChain(ram, q, head, kFsChainErrors, [&](const descriptor& d) {
    if (d.writable()) {
      writable.push({d.addr, d.len});
    } else {
      if (writable.size() > 0) orderInvalid = true;
      readable.push({d.addr, d.len});
    }
    return base::Error();
  });
  if (err) return err;
  if (orderInvalid) return base::Error::New("virtio-fs descriptor order invalid");
  if (readable.size() == 0) return base::Error::New("virtio-fs missing request descriptors");

  // Lengths are the guest's: add them in 64 bits and refuse a request longer
  // than the server takes before making a buffer for it.
  uint64_t total = 0;
  for (const fsDesc& d : readable.all()) total += d.len;
  if (total > maxRequest_) {
    return base::Errorf("virtio-fs request too large: %d bytes, at most %d", total, maxRequest_);
  }

  if (total <= fsPooledReqSize) {
    w.req = takePooledBuffer(total);
    w.pooledReq = true;
  } else {
    w.req.resize(total);
  }
  size_t at = 0;
  for (const fsDesc& d : readable.all()) {
    if (d.len == 0) continue;
    if (base::Error rerr = ram.read(d.addr, std::span<uint8_t>(w.req.data() + at, d.len))) {
      returnBuffer(w);
      return rerr;
    }
    at += d.len;
  }
  // A FUSE header has its length and opcode in the first 8 bytes and the request's unique number
  // in the next 8. A shorter request keeps 0 here.
  if (w.req.size() >= 16) w.unique = base::GetLE<uint64_t>(w.req.data() + 8);

  const auto resp = writable.all();
  // The lists above live only in this call, so the descriptors are copied: up to 32 inline, a
  // longer list wholly in respExtra, as resp() expects.
  w.respCount = resp.size();
  if (resp.size() <= fsInlineRespDescs) {
    std::copy(resp.begin(), resp.end(), w.respDescs.begin());
  } else {
    w.respExtra.assign(resp.begin(), resp.end());
  }
  return w;
}

// New memory is reserved outside the pool's lock. Old bytes may remain in a reused buffer;
// prepareRequestLocked overwrites all len of them.
std::vector<uint8_t> FS::takePooledBuffer(size_t len) {
  std::vector<uint8_t> buf;
  {
    std::lock_guard lk(poolMu_);
    if (!pool_.empty()) {
      buf = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  if (buf.capacity() < fsPooledReqSize) buf.reserve(fsPooledReqSize);
  buf.resize(len);
  return buf;
}

// Clearing the flag makes a second call do nothing, which the error path of processWorksInline
// relies on when it goes over the whole batch again.
void FS::returnBuffer(fsWork& work) {
  if (!work.pooledReq) return;
  work.pooledReq = false;
  std::vector<uint8_t> buf = std::move(work.req);
  work.req.clear();
  std::lock_guard lk(poolMu_);
  // Enough for every request the worker can have waiting.
  if (pool_.size() < kFsWorkQueueCapacity) pool_.push_back(std::move(buf));
}

// Answers the whole batch without mu_ and only then publishes it, so the lock is taken once and
// one interrupt can stand for many replies.
base::Error FS::processWorksInline(std::vector<fsWork> works) {
  const auto start = clock::now();
  std::vector<std::pair<fsWork, FUSEResult>> done;
  done.reserve(works.size());
  for (fsWork& w : works) {
    FUSEResult res = dispatchFUSE(w.req);
    returnBuffer(w);
    if (res.Err) {
      for (fsWork& rest : works) returnBuffer(rest);
      return res.Err;
    }
    done.emplace_back(std::move(w), std::move(res));
  }
  recordStageDuration(fsStageInlineDispatch, clock::now() - start);

  const auto completeStart = clock::now();
  base::Error err = completeWorksInline(done);
  recordStageDuration(fsStageInlineComplete, clock::now() - completeStart);
  return err;
}

base::Error FS::completeWorksInline(std::vector<std::pair<fsWork, FUSEResult>>& done) {
  std::lock_guard lk(mu_);
  if (done.empty() || !t_.ram()) return base::Error();
  const uint32_t qidx = done.front().first.qidx;
  queue& q = t_.queueAt(qidx);
  // The used index before the batch. shouldInterrupt gets it with the index after, so one decision
  // covers the entries published between; both are 16 bits and wrap.
  const uint16_t old = q.usedIdx;
  bool published = false;
  bool allSuppressed = true;
  for (auto& [work, res] : done) {
    if (work.generation != t_.configGeneration()) continue;
    if (base::Error err = writeCompletionUsedLocked(work, res.Reply)) return err;
    published = true;
    allSuppressed = allSuppressed && work.suppressInterrupt;
  }
  if (published && t_.shouldInterrupt(q, old, q.usedIdx, allSuppressed)) {
    return raiseInterruptLocked();
  }
  return base::Error();
}

base::Error FS::writeCompletionUsedLocked(const fsWork& work,
                                          const std::optional<std::vector<uint8_t>>& reply) {
  queue& q = t_.queueAt(work.qidx);
  const guestRAM& ram = t_.ram();
  // The driver may have taken the ring away while the request was out.
  if (q.size == 0 || !ram) return base::Errorf("virtio-fs queue %d has no ring", work.qidx);
  uint32_t len = 0;
  if (reply) {
    const std::vector<uint8_t>& r = *reply;
    size_t off = 0;
    // Spreads the reply over the writable descriptors in chain order: 100 bytes over lengths 16
    // and 4096 go as 16 and 84.
    for (const fsDesc& d : work.resp()) {
      if (off == r.size()) break;
      const size_t n = std::min<size_t>(d.len, r.size() - off);
      if (n == 0) continue;
      if (base::Error err = ram.write(d.addr, std::span<const uint8_t>(r.data() + off, n))) {
        return err;
      }
      off += n;
    }
    if (off < r.size()) {
      return base::Errorf("virtio-fs response truncated: need %d have %d", r.size(), off);
    }
    len = static_cast<uint32_t>(r.size());
  }
  // Comes after the data, since the driver may read the buffers as soon as it sees the used entry.
  // A request without a reply still returns its chain, with length 0.
  if (base::Error err = writeUsed(ram, q, work.head, len)) return err;
  if (Log) traceLocked(base::Sprintf("used-ring q=%d head=%d len=%d", work.qidx, work.head, len));
  return base::Error();
}

base::Error FS::raiseInterruptLocked() {
  ++interruptRaises_;
  if (Log) {
    traceLocked(base::Sprintf("interrupt-raise status=%#x", t_.interruptStatus() | intVring));
  }
  return t_.signal();
}

// Starts the worker on first use, so a device that runs inline has no thread. With 1024 works
// waiting the caller blocks until the worker takes one, so mu_ must be free here.
void FS::enqueueWorks(std::vector<fsWork> works) {
  std::call_once(workerOnce_, [this] { worker_ = std::thread(&FS::runWorker, this); });
  std::unique_lock lk(workMu_);
  for (fsWork& w : works) {
    workRoom_.wait(lk, [&] { return workCh_.size() < kFsWorkQueueCapacity || stopping_; });
    if (stopping_) return;
    workCh_.push_back(std::move(w));
    workAvailable_.notify_one();
  }
}

void FS::runWorker() {
  for (;;) {
    fsWork w;
    {
      std::unique_lock lk(workMu_);
      workAvailable_.wait(lk, [&] { return stopping_ || !workCh_.empty(); });
      if (stopping_) return;
      w = std::move(workCh_.front());
      workCh_.pop_front();
    }
    workRoom_.notify_one();
    FUSEResult res = dispatchFUSE(w.req);
    returnBuffer(w);
    std::optional<std::vector<uint8_t>> reply = std::move(res.Reply);
    if (res.Err) {
      logLine(base::Sprintf("async-fuse-error q=%d head=%d: %v", w.qidx, w.head, res.Err));
      // No register write waits for this result, so the failure goes to the guest as an EIO reply
      // under the request's unique number; inline mode returns the error instead.
      reply = fuseErrorReply(w.unique, -kLinuxEIO);
    }
    const uint32_t qidx = w.qidx;
    const uint16_t head = w.head;
    if (base::Error err = completeWork(std::move(w), std::move(reply))) {
      logLine(base::Sprintf("async-complete-error q=%d head=%d: %v", qidx, head, err));
    }
  }
}

base::Error FS::completeWork(fsWork work, std::optional<std::vector<uint8_t>> reply) {
  const auto start = clock::now();
  base::Error err;
  {
    std::lock_guard lk(mu_);
    // A reset, or a detached device: the guest the reply was for has let go of
    // that ring.
    if (t_.ram() && work.generation == t_.configGeneration() && work.qidx < fsQueueCount) {
      const uint32_t qidx = work.qidx;
      const uint64_t seq = work.seq;
      // Stored even when it is next in turn, so that drainCompletionsLocked does the publishing in
      // either case. The key was copied above because work is moved here.
      completions_.insert_or_assign({qidx, seq}, fsCompletion{std::move(work), std::move(reply)});
      err = drainCompletionsLocked(qidx);
    }
  }
  recordStageDuration(fsStageAsyncComplete, clock::now() - start);
  return err;
}

// Publishes for as long as the next number in turn is present. If 6 arrives while 5 is still out,
// it stays in completions_; when 5 comes, both are written, 5 first. Two notifying threads can
// queue their batches in another order than they harvested them.
base::Error FS::drainCompletionsLocked(uint32_t qidx) {
  base::Error first;
  for (;;) {
    auto it = completions_.find({qidx, nextCompleteSeq_[qidx]});
    if (it == completions_.end()) break;
    fsCompletion c = std::move(it->second);
    completions_.erase(it);
    ++nextCompleteSeq_[qidx];
    // A failed entry passes its turn; those behind it still publish.
    base::Error err = writeCompletionUsedLocked(c.work, c.reply);
    if (!err) {
      queue& q = t_.queueAt(qidx);
      // Each entry is judged alone, from one before the used index to it; the cast keeps the step
      // right at the wrap, where 0 gives 65535.
      if (t_.shouldInterrupt(q, static_cast<uint16_t>(q.usedIdx - 1), q.usedIdx,
                             c.work.suppressInterrupt)) {
        err = raiseInterruptLocked();
      }
    }
    if (err && !first) first = err;
  }
  return first;
}

void FS::recordStageDuration(int stage, base::Duration d) {
  stageStats_[stage].add(d);
  if (RecordTiming) {
    RecordTiming("virtio.fs." + metricTag() + ".stage." + std::string(kFsStageNames[stage]), d);
  }
}

std::string FS::metricTag() const {
  std::string_view t = tagText(tag_);
  return t.empty() ? "unknown" : std::string(t);
}

// Takes mu_ so that the register counters and queue state are from one moment; fuse_requests can
// still move meanwhile, as dispatch runs outside the lock.
std::string FS::Summary() {
  std::lock_guard lk(mu_);
  std::array<bool, fsQueueCount> ready{};
  std::array<uint16_t, fsQueueCount> last{};
  for (size_t i = 0; i < fsQueueCount; ++i) {
    ready[i] = t_.queueAt(i).ready;
    last[i] = t_.queueAt(i).lastAvailIdx;
  }
  return base::Sprintf(
      "virtio-fs tag=%q mmio_reads=%d mmio_writes=%d status=%#x queue_notifies=%s "
      "fuse_requests=%d interrupt_raises=%d irq_transitions=%d irq_high=%t "
      "interrupt_status=%#x queue_ready=%s queue_last=%s",
      tagText(tag_), mmioReads_, mmioWrites_, t_.status(), listText(queueNotifies_),
      fuseRequests_.load(), interruptRaises_, t_.irqTransitions(), t_.irqHigh(),
      t_.interruptStatus(), listText(ready), listText(last));
}

std::string Summary(FS* dev) { return dev ? dev->Summary() : "virtio-fs=<nil>"; }

FSStats FS::Stats() const {
  auto timing = [](const timingStat& s, TimingStats& out) {
    // Read without stopping writers, so count, total and maximum may come from slightly different
    // moments. The average drops its fraction: 3 samples totalling 10 give 3.
    out.Count = s.count.load();
    out.TotalNanos = s.totalNanos.load();
    out.MaxNanos = s.maxNanos.load();
    out.AverageNanos = out.Count ? out.TotalNanos / static_cast<int64_t>(out.Count) : 0;
  };
  FSStats st;
  st.Tag = std::string(tagText(tag_));
  for (uint32_t op = 0; op < fuseStatsSlots; ++op) {
    FUSEOpStats t;
    timing(fuseOpStats_[op], t);
    // Opcodes never seen are left out, while the four stages are listed below even with a count of
    // zero.
    if (t.Count == 0) continue;
    t.Opcode = op;
    t.Name = std::string(fuseOpcodeName(op));
    st.FUSEOps.push_back(std::move(t));
  }
  for (int s = 0; s < fsStageCount; ++s) {
    TimingStats t;
    t.Name = std::string(kFsStageNames[s]);
    timing(stageStats_[s], t);
    st.Stages.push_back(std::move(t));
  }
  st.FUSERequests = fuseRequests_.load();
  std::lock_guard lk(mu_);
  st.MMIOReads = mmioReads_;
  st.MMIOWrites = mmioWrites_;
  st.QueueNotifies.assign(queueNotifies_.begin(), queueNotifies_.end());
  st.InterruptRaises = interruptRaises_;
  st.IRQTransitions = t_.irqTransitions();
  st.IRQHigh = t_.irqHigh();
  st.InterruptStatus = t_.interruptStatus();
  for (size_t i = 0; i < fsQueueCount; ++i) {
    st.QueueReady.push_back(t_.queueAt(i).ready);
    st.QueueLastAvail.push_back(t_.queueAt(i).lastAvailIdx);
  }
  return st;
}

}  // namespace virtio
