// The stores behind loaded catalogs hold the same bytes whether they stay in
// memory, move to a file part way, or start there.
#include "internal/cvmfs/store.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "internal/cvmfs/test_util.h"

namespace cvmfs {
namespace {

// Each store test repeats the same steps under three memory allowances and compares the store with
// a plain container that is filled alongside it. The allowance decides where the bytes live, and
// what is read back must not depend on it. Random data comes from generators with fixed seeds, so
// a failing run repeats exactly. The last test uses no store and checks how nested budgets share
// one limit.
struct Where {
  const char* name;
  uint64_t memory;
  bool staysInMemory;
};

// The byte store test ends with 440847 bytes, which fit in 8 MiB but not in 102400 bytes, so the
// second row makes that store move while it is being filled.
const Where kPlaces[] = {
    {"in memory", uint64_t{8} << 20, true},
    {"moved to a file part way", 100 * 1024, false},
    {"in a file from the start", 0, false},
};

class StoreTest : public ::testing::Test {
 protected:
  storeSpace space(uint64_t memory) const {
    return storeSpace{processCatalogMemory(), dir_.path()}.share(memory);
  }
  TempDir dir_;
};

TEST_F(StoreTest, BytesReadBackAsWrittenWhereverTheyLive) {
  for (const Where& w : kPlaces) {
    SCOPED_TRACE(w.name);
    storeSpace s = space(w.memory);
    std::vector<uint8_t> model;
    std::mt19937 rng(7);
    auto randomBytes = [&](size_t n) {
      std::vector<uint8_t> b(n);
      for (uint8_t& c : b) c = static_cast<uint8_t>(rng());
      return b;
    };
    auto check = [&](const byteStore& b) {
      ASSERT_EQ(b.size(), model.size());
      for (int i = 0; i < 200; ++i) {
        // The offset stays below the size, so at least one byte follows it. The length can be zero
        // and is cut at the end of the data, so each of these reads must succeed.
        const uint64_t off = rng() % model.size();
        const size_t n = std::min<size_t>(model.size() - off, rng() % 70000);
        std::vector<uint8_t> got(n);
        ASSERT_FALSE(b.readAt(got, off)) << off << "+" << n;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + static_cast<ptrdiff_t>(off)))
            << off << "+" << n;
      }
    };
    {
      byteStore b(s);
      // The first four parts come to 65838 bytes and the fifth brings them to 135838, so the
      // second place passes its 102400 bytes in the middle of the appends.
      for (size_t n : {1u, 300u, 65535u, 2u, 70000u, 250000u, 9u}) {
        std::vector<uint8_t> part = randomBytes(n);
        ASSERT_FALSE(b.append(part));
        model.insert(model.end(), part.begin(), part.end());
      }
      // grow takes the new total size, not the number of bytes to add. The added bytes must read
      // as zeros, as resize gives the model.
      ASSERT_FALSE(b.grow(model.size() + 50000));
      model.resize(model.size() + 50000);
      // Writes in place across blocks, across what was written out and what
      // waits, and at both ends.
      for (uint64_t off : {uint64_t{0}, uint64_t{65530}, uint64_t{300000}, uint64_t{model.size() - 40}}) {
        std::vector<uint8_t> part = randomBytes(40);
        // The write at 65530 covers bytes up to 65569 and so crosses 65536. The last write ends
        // exactly on the final byte, so no write here changes the size.
        ASSERT_FALSE(b.writeAt(part, off));
        std::copy(part.begin(), part.end(), model.begin() + static_cast<ptrdiff_t>(off));
      }
      check(b);
      ASSERT_FALSE(b.finish());
      // finish does not close the store: a later append must still work, and older bytes must stay
      // readable.
      std::vector<uint8_t> more = randomBytes(5000);
      ASSERT_FALSE(b.append(more));
      model.insert(model.end(), more.begin(), more.end());
      check(b);
      EXPECT_EQ(b.inMemory(), w.staysInMemory);

      // Two bytes from the last offset reach one byte past the end. The read must fail instead of
      // coming back short, and the write must fail instead of growing the store.
      std::vector<uint8_t> past(2);
      EXPECT_TRUE(b.readAt(past, model.size() - 1));
      EXPECT_TRUE(b.writeAt(past, model.size() - 1));
    }
    // Everything the store held is given back.
    const bool free = s.budget->take(w.memory);
    // The store was destroyed at the end of the block above while s still holds the budget, so the
    // whole allowance can be taken only if nothing is still counted against it.
    EXPECT_TRUE(free);
    if (free) s.budget->give(w.memory);
  }
}

TEST_F(StoreTest, RecordsComeBackByNumber) {
  for (const Where& w : kPlaces) {
    SCOPED_TRACE(w.name);
    recordList list(space(w.memory));
    std::vector<std::vector<uint8_t>> want;
    for (size_t i = 0; i < 3000; ++i) {
      // Record 7 is empty and record 8 holds 296 bytes of value 8. An empty record must still use
      // up a number, or those after it would shift.
      std::vector<uint8_t> rec(i % 7 == 0 ? 0 : (i * 37) % 300, static_cast<uint8_t>(i));
      ASSERT_FALSE(list.add(rec));
      want.push_back(std::move(rec));
    }
    ASSERT_FALSE(list.finish());
    ASSERT_EQ(list.count(), want.size());
    std::vector<uint8_t> got;
    // got is reused, so a short record read after a longer one must leave no old bytes behind.
    for (size_t i = 0; i < want.size(); i += 13) {
      ASSERT_FALSE(list.get(i, got));
      EXPECT_EQ(got, want[i]) << i;
    }
    EXPECT_TRUE(list.get(want.size(), got));
  }
}

TEST_F(StoreTest, KeysFindTheirLatestNumber) {
  for (const Where& w : kPlaces) {
    SCOPED_TRACE(w.name);
    keyTable t(space(w.memory));
    std::map<std::pair<int64_t, int64_t>, uint64_t> model;
    std::mt19937_64 rng(11);
    // Keys that differ in one half only, negative ones and the root's 0:0.
    for (uint64_t i = 0; i < 20000; ++i) {
      std::pair<int64_t, int64_t> k;
      switch (i % 4) {
        case 0: k = {static_cast<int64_t>(i), 0}; break;
        case 1: k = {0, -static_cast<int64_t>(i)}; break;
        default: k = {static_cast<int64_t>(rng()), static_cast<int64_t>(rng())};
      }
      ASSERT_FALSE(t.put(k.first, k.second, i));
      model[k] = i;
    }
    // Replaced numbers.
    for (uint64_t i = 0; i < 20000; i += 3) {
      // Only multiples of 12 replace a number here, as 12:0 goes from 12 to 1000012. The others,
      // such as 3:0, are new keys, so the count must grow for them alone.
      ASSERT_FALSE(t.put(static_cast<int64_t>(i), 0, i + 1000000));
      model[{static_cast<int64_t>(i), 0}] = i + 1000000;
    }
    ASSERT_FALSE(t.finish());
    EXPECT_EQ(t.count(), model.size());
    for (const auto& [k, v] : model) {
      base::Result<std::optional<uint64_t>> got = t.find(k.first, k.second);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, std::optional<uint64_t>(v)) << k.first << ":" << k.second;
    }
    // A missing key is a successful lookup with an empty optional, not an error.
    for (int64_t absent : {int64_t{1}, int64_t{-3}, INT64_MAX}) {
      base::Result<std::optional<uint64_t>> got = t.find(absent, absent);
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got) << absent;
    }
  }
}

TEST_F(StoreTest, KeysPutAllAtOnceAsOneByOne) {
  // Small windows, so that a table past its budget is filled in many and
  // probes run from one window into the next and past the table's end.
  std::vector<std::pair<int64_t, int64_t>> keys;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    if (i % 10 == 9) {
      // Every tenth key repeats an earlier one. The first repeat comes at i = 9, when there are
      // already keys to choose from.
      keys.push_back(keys[rng() % keys.size()]);
    } else {
      keys.emplace_back(static_cast<int64_t>(rng()), static_cast<int64_t>(rng()));
    }
  }
  for (const Where& w : kPlaces) {
    for (bool keepFirst : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (keepFirst ? ", first kept" : ", last kept"));
      std::map<std::pair<int64_t, int64_t>, uint64_t> model;
      for (uint64_t i = 0; i < keys.size(); ++i) {
        if (!keepFirst || !model.count(keys[i])) model[keys[i]] = i;
      }
      keyTable t(space(w.memory));
      // The callback supplies key i, and the table stores i as its number. Lookups follow
      // directly, with no call to finish.
      ASSERT_FALSE(t.putAll(keys.size(), keepFirst, [&](uint64_t i, int64_t& hi, int64_t& lo) {
        hi = keys[i].first;
        lo = keys[i].second;
        return base::Error();
      }, 24 * 97));
      EXPECT_EQ(t.count(), model.size());
      for (const auto& [k, v] : model) {
        base::Result<std::optional<uint64_t>> got = t.find(k.first, k.second);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, std::optional<uint64_t>(v));
      }
    }
  }
}

TEST(MemoryBudgetTest, AShareTakesOnlyWhatEveryBudgetAboveAllows) {
  auto top = std::make_shared<memoryBudget>(1000, nullptr);
  auto a = std::make_shared<memoryBudget>(600, top);
  auto b = std::make_shared<memoryBudget>(600, top);
  EXPECT_TRUE(a->take(600));
  EXPECT_FALSE(a->take(1));
  EXPECT_FALSE(b->take(500));  // the top has 400 left
  // The refused 500 fitted b's own limit of 600 but not the 400 left above. Had b kept any of it,
  // this take would fail.
  EXPECT_TRUE(b->take(400));
  a->give(600);
  // Giving back 600 through a also frees it in top. b then reaches its own 600, which leaves 400
  // in top for the takes below.
  EXPECT_TRUE(b->take(200));
  EXPECT_FALSE(b->take(1));
  EXPECT_TRUE(top->take(400));
  EXPECT_FALSE(top->take(1));
}

}  // namespace
}  // namespace cvmfs
