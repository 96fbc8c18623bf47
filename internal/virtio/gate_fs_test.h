// A filesystem backend whose GETATTR of one node waits until the test lets it
// go: a request the device's worker holds for as long as a test needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/virtio/fs_backend.h"

namespace virtio::testing {

// Answers GETATTR with the node as inode number; a GETATTR of blockNode waits
// until released. Safe for the worker and the test thread at once.
class gateFS : public FSBackend {
 public:
  uint64_t blockNode = 0;
  FSOps Offers() const override { return {}; }

  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return entered_ >= n; });  // a hang detector
  }
  std::vector<uint64_t> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  bool returned() {
    std::lock_guard lk(mu_);
    return returned_;
  }

  AttrReply GetAttr(uint64_t node) override {
    std::unique_lock lk(mu_);
    calls_.push_back(node);
    if (node == blockNode) {
      ++entered_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      returned_ = true;
    }
    AttrReply r;
    r.Attr.Ino = node;
    r.Attr.Mode = 0100644;
    return r;
  }
  InitReply Init() override { return {kBackendMaxWrite, fuseCapPosixLocks}; }
  EntryReply Lookup(uint64_t, std::string_view) override {
    EntryReply r;
    r.NodeID = 42;
    r.Attr.Ino = 42;
    r.Attr.Mode = 040755;
    return r;
  }
  OpenReply Open(uint64_t, uint32_t) override { return {1, 0}; }
  OpenReply OpenDir(uint64_t, uint32_t) override { return {2, 0}; }
  DataReply Read(uint64_t, uint64_t, uint64_t, uint32_t) override { return {}; }
  DataReply ReadDir(uint64_t, uint64_t, uint64_t, uint32_t) override { return {}; }
  ReadlinkReply Readlink(uint64_t) override { return {}; }
  void Release(uint64_t, uint64_t) override {}
  void ReleaseDir(uint64_t, uint64_t) override {}
  StatFSReply StatFS(uint64_t) override { return emptyStatFS(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  bool returned_ = false;
  std::vector<uint64_t> calls_;
};

}  // namespace virtio::testing
