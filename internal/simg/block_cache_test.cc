#include "internal/simg/block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

namespace simg {
namespace {

constexpr uint32_t kBlock = 64;

blockKey key(uint64_t at) { return {at, 100, kBlock}; }

// Decodes block `at` as bytes of value at % 251, counting decodes; blocks in
// `fail` cannot be decoded, and every decode first waits for `gate`.
struct fakeDecoder {
  std::shared_future<void> gate;
  std::set<uint64_t> fail;
  std::mutex mu;
  std::map<uint64_t, int> decodes;

  blockDecoder fn() {
    return [this](const blockKey& k, std::span<uint8_t> out) {
      gate.wait();
      {
        std::lock_guard lock(mu);
        decodes[k.at]++;
      }
      if (fail.count(k.at)) return false;
      std::fill(out.begin(), out.end(), static_cast<uint8_t>(k.at % 251));
      return true;
    };
  }
};

TEST(BlockCache, ReadersWaitForBlocksDecodedAhead) {
  std::promise<void> open;
  fakeDecoder d{open.get_future().share(), {7}, {}, {}};
  blockCache c(kBlock, 8, 2, d.fn());
  std::vector<blockKey> keys = {key(5), key(6), key(7)};
  c.ahead(keys);
  c.ahead(keys);  // under way already: not decoded twice
  std::vector<uint8_t> got(10);
  auto reader = std::async(std::launch::async, [&] { return c.get(key(6), 2, 12, got.data()); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  open.set_value();
  ASSERT_TRUE(reader.get());
  EXPECT_EQ(got, std::vector<uint8_t>(10, 6));
  std::vector<uint8_t> whole(kBlock);
  ASSERT_TRUE(c.get(key(5), 0, kBlock, whole.data()));
  EXPECT_EQ(whole, std::vector<uint8_t>(kBlock, 5));
  // A block that failed is the reader's to decode, and its failure to see.
  EXPECT_FALSE(c.get(key(7), 0, 1, got.data()));
  std::lock_guard lock(d.mu);
  EXPECT_EQ(d.decodes, (std::map<uint64_t, int>{{5, 1}, {6, 1}, {7, 1}}));
}

TEST(BlockCache, KeepsTheMostRecentlyUsedBlocks) {
  std::promise<void> open;
  open.set_value();
  fakeDecoder d{open.get_future().share(), {}, {}, {}};
  blockCache c(kBlock, 2, 1, d.fn());
  std::vector<uint8_t> block(kBlock, 1), got(kBlock);
  c.put(key(1), block);
  c.put(key(2), block);
  ASSERT_TRUE(c.get(key(1), 0, kBlock, got.data()));
  c.put(key(3), block);  // takes the place of 2, used longest ago
  EXPECT_TRUE(c.get(key(1), 0, kBlock, got.data()));
  EXPECT_FALSE(c.get(key(2), 0, kBlock, got.data()));
  EXPECT_TRUE(c.get(key(3), 0, kBlock, got.data()));
  // The same place under another size word is another block.
  EXPECT_FALSE(c.get(blockKey{1, 101, kBlock}, 0, kBlock, got.data()));
}

TEST(BlockCache, FollowsEachFilesReads) {
  blockCache c(kBlock, 2, 1, [](const blockKey&, std::span<uint8_t>) { return false; });
  EXPECT_FALSE(c.sequential(1, 0, 100));
  EXPECT_FALSE(c.sequential(2, 0, 50));
  EXPECT_TRUE(c.sequential(1, 100, 200));
  EXPECT_FALSE(c.sequential(1, 300, 400));
  EXPECT_TRUE(c.sequential(2, 50, 60));
}

// Going away with decodes queued and one running waits for the running one
// only.
TEST(BlockCache, GoesAwayWithDecodesUnderWay) {
  std::promise<void> started, open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> decoded{false};
  auto c = std::make_unique<blockCache>(kBlock, 8, 1, [&](const blockKey&, std::span<uint8_t>) {
    if (calls++ == 0) started.set_value();
    gate.wait();
    decoded = true;
    return true;
  });
  c->onStop = [&] { open.set_value(); };
  std::vector<blockKey> keys = {key(1), key(2), key(3), key(4)};
  c->ahead(keys);
  started.get_future().wait();
  c.reset();
  EXPECT_TRUE(decoded) << "gone before the running decode ended";
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace simg
