#include "internal/simg/block_cache.h"

#include <algorithm>
#include <cstring>

namespace simg {
namespace {

// Files whose read positions are followed at once: a few readers at a time.
constexpr size_t kStreams = 4;

}  // namespace

blockCache::blockCache(uint32_t blockSize, size_t slots, size_t threads, blockDecoder decode)
    : blockSize_(blockSize), threads_(threads), decode_(std::move(decode)), slots_(slots) {}

blockCache::~blockCache() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (onStop) onStop();
  queued_.notify_all();
  for (std::thread& t : pool_) t.join();
}

blockCache::slot* blockCache::findLocked(const blockKey& k) {
  for (slot& s : slots_) {
    if (s.key == k) return &s;
  }
  return nullptr;
}

blockCache::slot* blockCache::victimLocked() {
  slot* v = nullptr;
  for (slot& s : slots_) {
    if (!s.pending && (!v || s.used < v->used)) v = &s;
  }
  if (v && !v->bytes) v->bytes = std::make_unique_for_overwrite<uint8_t[]>(blockSize_);
  return v;
}

bool blockCache::get(const blockKey& k, uint64_t from, uint64_t to, uint8_t* dst) {
  std::unique_lock lock(mu_);
  slot* s = findLocked(k);
  if (!s) return false;
  done_.wait(lock, [s] { return !s->pending; });
  // A failed decode frees its slot, and another block may have taken it.
  if (!(s->key == k) || to > s->key.len) return false;
  std::memcpy(dst, s->bytes.get() + from, static_cast<size_t>(to - from));
  s->used = ++clock_;
  return true;
}

void blockCache::put(const blockKey& k, std::span<const uint8_t> block) {
  std::lock_guard lock(mu_);
  slot* s = findLocked(k);
  if (s && s->pending) return;
  if (!s) s = victimLocked();
  if (!s || block.size() > blockSize_) return;
  std::memcpy(s->bytes.get(), block.data(), block.size());
  s->key = k;
  s->key.len = static_cast<uint32_t>(block.size());
  s->used = ++clock_;
}

bool blockCache::sequential(uint64_t fileKey, uint64_t offset, uint64_t end) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.first == fileKey; });
  bool follows = it != streams_.end() && it->second == offset;
  if (it != streams_.end()) streams_.erase(it);
  streams_.insert(streams_.begin(), {fileKey, end});
  if (streams_.size() > kStreams) streams_.pop_back();
  return follows;
}

void blockCache::ahead(std::span<const blockKey> keys) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    for (const blockKey& k : keys) {
      if (k.len > blockSize_ || findLocked(k)) continue;
      slot* s = victimLocked();
      if (!s) break;
      s->key = k;
      s->pending = true;
      queue_.push_back(s);
    }
    if (queue_.empty()) return;
    // Started at the first sequential read, so that trees only walked or
    // read in small pieces never start a thread.
    while (pool_.size() < threads_) pool_.emplace_back([this] { work(); });
  }
  queued_.notify_all();
}

void blockCache::work() {
  for (;;) {
    slot* s;
    blockKey k;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) {
        // No reader waits on a cache that is going away.
        for (slot* q : queue_) q->pending = false;
        queue_.clear();
        return;
      }
      s = queue_.front();
      queue_.pop_front();
      k = s->key;
    }
    // The slot is this task's alone while it is pending.
    bool ok = decode_(k, std::span<uint8_t>(s->bytes.get(), k.len));
    {
      std::lock_guard lock(mu_);
      s->pending = false;
      if (!ok) s->key = blockKey{};
      s->used = ++clock_;
    }
    done_.notify_all();
  }
}

}  // namespace simg
