/*
 * Tests the bus with two devices that log what reaches them: which windows it takes, which device
 * and offset an access resolves to, and what a removal frees. Find only resolves an address, so a
 * log grows only when a test calls the device itself.
 */
#include "internal/hv/board/bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/format.h"

namespace board {
namespace {

using ::testing::ElementsAre;

// Records each access as "name r|w offset size".
struct recordingDevice : busDevice {
  explicit recordingDevice(std::string name) : name(std::move(name)) {}
  base::Error Read(uint64_t offset, std::span<uint8_t> data) override {
    log.push_back(base::Sprintf("%s r %#x %d", name, offset, data.size()));
    // Lowest byte first: a two-byte read gets 0x11, 0x22.
    fillAccess(data, 0x8877665544332211);
    return base::Error();
  }
  base::Error Write(uint64_t offset, std::span<const uint8_t> data) override {
    log.push_back(base::Sprintf("%s w %#x %d %#x", name, offset, data.size(), accessValue(data)));
    return base::Error();
  }
  std::string name;
  std::vector<std::string> log;
};

class DeviceBusTest : public ::testing::Test {
 protected:
  recordingDevice a{"a"}, b{"b"};
  deviceBus bus;
};

// The two windows inserted first stay on the bus for all cases, and so does each window a case
// gets accepted. The refused cases therefore come first. The accepted ones fit exactly:
// 0xF00+0x100 ends at 0xFFF, 0x1100+0xF00 fills the gap up to 0x1FFF, and the last ends on the
// highest address.
TEST_F(DeviceBusTest, RefusesOverlapsAndEmptyOrWrappingWindows) {
  ASSERT_FALSE(bus.Insert(a, 0x1000, 0x100));
  ASSERT_FALSE(bus.Insert(a, 0x2000, 0x100)) << "one device, two windows";
  const struct {
    uint64_t base, size;
    const char* want;  // empty: taken
  } cases[] = {
      {0x1000, 0x100, "bus window 0x1000+0x100 overlaps the one at 0x1000"},
      {0x0F00, 0x101, "bus window 0xf00+0x101 overlaps the one at 0x1000"},
      {0x10FF, 0x10, "bus window 0x10ff+0x10 overlaps the one at 0x1000"},
      {0x1010, 0x10, "bus window 0x1010+0x10 overlaps the one at 0x1000"},
      {0x0800, 0x2000, "bus window 0x800+0x2000 overlaps the one at 0x1000"},
      {0x1F00, 0x101, "bus window 0x1f00+0x101 overlaps the one at 0x2000"},
      {0x3000, 0, "bus window at 0x3000 is empty"},
      {0xFFFFFFFFFFFFF000, 0x1001, "bus window 0xfffffffffffff000+0x1001 runs past the end"},
      {0x0F00, 0x100, ""},
      {0x1100, 0xF00, ""},
      {0xFFFFFFFFFFFFF000, 0x1000, ""},
  };
  for (const auto& c : cases) {
    base::Error err = bus.Insert(b, c.base, c.size);
    EXPECT_EQ(err ? err.message() : "", c.want) << std::hex << c.base << "+" << c.size;
  }
}

// The windows of a and b touch at 0xFED00400, so two bytes from 0xFED003FF lie wholly in mapped
// space yet find no device: an access is never split between windows.
TEST_F(DeviceBusTest, HandsEachDeviceItsOffset) {
  ASSERT_FALSE(bus.Insert(a, 0xFED00000, 0x400));
  ASSERT_FALSE(bus.Insert(a, 0xFED80000, 0x400));
  ASSERT_FALSE(bus.Insert(b, 0xFED00400, 8));
  const struct {
    uint64_t addr;
    size_t size;
    const char* dev;  // null: no device
    uint64_t offset;
  } cases[] = {
      {0xFED00000, 8, "a", 0},        {0xFED000F0, 4, "a", 0xF0},  {0xFED803FC, 4, "a", 0x3FC},
      {0xFED803FC, 8, nullptr, 0},    {0xFED003FF, 2, nullptr, 0}, {0xFED00400, 8, "b", 0},
      {0xFED00407, 1, "b", 7},        {0xFED00407, 2, nullptr, 0}, {0xFECFFFFF, 1, nullptr, 0},
      {0xFED00000, 0, nullptr, 0},    {0, 1, nullptr, 0},          {~uint64_t{0}, 8, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto t = bus.Find(c.addr, c.size);
    SCOPED_TRACE(base::Sprintf("%#x size %d", c.addr, c.size));
    if (c.dev == nullptr) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t);
    // The cast holds because the test puts only recordingDevices on the bus.
    EXPECT_EQ(static_cast<recordingDevice*>(t->dev)->name, c.dev);
    EXPECT_EQ(t->offset, c.offset);
  }

  // An address in a's second window: the offset counts from 0xFED80000, giving 0x10.
  auto t = bus.Find(0xFED80010, 2);
  ASSERT_TRUE(t);
  uint8_t two[2];
  ASSERT_FALSE(t->dev->Read(t->offset, two));
  EXPECT_EQ(two[0] | two[1] << 8, 0x2211) << "the low bytes of the device's value";
  // An odd size shows that the missing upper bytes count as zero: 01 02 03 becomes 0x30201.
  const uint8_t three[3] = {0x01, 0x02, 0x03};
  ASSERT_FALSE(t->dev->Write(t->offset, three));
  EXPECT_THAT(a.log, ElementsAre("a r 0x10 2", "a w 0x10 3 0x30201"));
}

TEST_F(DeviceBusTest, RemoveFreesEveryWindowOfTheDevice) {
  ASSERT_FALSE(bus.Insert(a, 0x20, 2));
  ASSERT_FALSE(bus.Insert(a, 0xA0, 2));
  ASSERT_FALSE(bus.Insert(b, 0x40, 4));
  bus.Remove(a);
  EXPECT_FALSE(bus.Find(0x20, 1));
  EXPECT_FALSE(bus.Find(0xA1, 1));
  // The last byte of b's window, 0x40 to 0x43, which must survive the removal of a.
  ASSERT_TRUE(bus.Find(0x43, 1));
  EXPECT_FALSE(bus.Insert(b, 0x20, 2)) << "the space is free again";
}

}  // namespace
}  // namespace board
