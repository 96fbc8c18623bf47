/*
 * Checks the two interrupt controller models through their guest-visible registers and their
 * delivery calls. The PIC cases are tables of port accesses replayed on a new bootPIC, with
 * acknowledgements between two rounds of accesses. The IOAPIC tests use small helpers that select
 * a register by index and then move four bytes through the data window. Steps within a test build
 * on the state left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/hv/whp/ioapic.h"
#include "internal/hv/whp/pic.h"

namespace whp {
namespace {

// One port access: 'w' writes value, 'r' reads and expects it.
struct PortStep {
  // Anything other than 'w' is taken as a read.
  char op;
  uint16_t port;
  uint8_t value;
};

// A failed ASSERT returns from this function only, so the calling test goes on with its next step.
void replay(bootPIC& pic, const std::vector<PortStep>& steps) {
  for (size_t i = 0; i < steps.size(); i++) {
    uint8_t b = steps[i].value;
    if (steps[i].op == 'w') {
      ASSERT_TRUE(pic.Write(steps[i].port, std::span<const uint8_t>(&b, 1))) << "step " << i;
    } else {
      ASSERT_TRUE(pic.Read(steps[i].port, std::span<uint8_t>(&b, 1))) << "step " << i;
      EXPECT_EQ(b, steps[i].value) << "step " << i << ": port " << steps[i].port;
    }
  }
}

// The kernel's 8259 set-up: mask all, ICW1-4 on both chips, then the masks
// it keeps, and its probe of the master's mask register.
const std::vector<PortStep> kLinuxInit = {
    {'w', 0x21, 0xFF}, {'w', 0xA1, 0xFF},
    {'w', 0x20, 0x11}, {'w', 0x21, 0x30}, {'w', 0x21, 0x04}, {'w', 0x21, 0x01},
    {'w', 0xA0, 0x11}, {'w', 0xA1, 0x38}, {'w', 0xA1, 0x02}, {'w', 0xA1, 0x01},
    {'w', 0x21, 0xA5}, {'r', 0x21, 0xA5},
    {'w', 0x21, 0xFA}, {'w', 0xA1, 0xFD}, {'r', 0x21, 0xFA}, {'r', 0xA1, 0xFD},
};

TEST(PICTest, Sequences) {
  const struct {
    const char* name;
    std::vector<PortStep> steps;
    std::vector<std::pair<uint32_t, std::optional<uint8_t>>> acks;
    std::vector<PortStep> after;
  } cases[] = {
      {"linux init", kLinuxInit, {{0, 0x30}, {1, std::nullopt}, {9, 0x39}, {8, std::nullopt}},
       {{'r', 0x20, 0x01}, {'r', 0xA0, 0x02}}},
      {"fresh chips keep the board's bases and masks", {{'r', 0x21, 0xFF}, {'r', 0xA1, 0xFF}},
       {{0, std::nullopt}, {15, std::nullopt}, {16, std::nullopt}}, {}},
      {"icw2 drops the low bits and the chip is idle after icw4",
       {{'w', 0x20, 0x11}, {'w', 0x21, 0x27}, {'w', 0x21, 0x04}, {'w', 0x21, 0x01},
        {'w', 0x21, 0xFB}, {'r', 0x21, 0xFB}},
       {}, {}},
      {"icw1 masks everything and forgets requests",
       {{'w', 0x21, 0x00}},
       {{3, 0x23}},
       {{'w', 0x20, 0x11}, {'r', 0x21, 0xFF}, {'r', 0x20, 0x00}, {'w', 0x20, 0x0B},
        {'r', 0x20, 0x00}}},
      {"ocw3 picks the register read from the command port",
       {{'w', 0x21, 0xFE}},
       {{0, 0x20}},
       {{'w', 0x20, 0x0B}, {'r', 0x20, 0x01}, {'w', 0x20, 0x20}, {'r', 0x20, 0x00},
        {'w', 0x20, 0x0A}, {'r', 0x20, 0x01}}},
      {"specific eoi clears every in-service bit",
       {{'w', 0x21, 0x00}, {'w', 0x20, 0x0B}},
       {{0, 0x20}, {3, 0x23}},
       {{'r', 0x20, 0x09}, {'w', 0x20, 0x63}, {'r', 0x20, 0x00}}},
      {"a slave line ignores the master's cascade mask",
       {{'w', 0x21, 0xFF}, {'w', 0xA1, 0xFD}}, {{9, 0x29}}, {}},
      {"ocw2 without eoi is ignored",
       {{'w', 0x21, 0x00}, {'w', 0x20, 0x0B}}, {{1, 0x21}},
       {{'w', 0x20, 0xC0}, {'r', 0x20, 0x02}}},
      {"edge/level registers hold their bytes",
       {{'w', 0x4D0, 0x20}, {'w', 0x4D1, 0x0E}, {'r', 0x4D0, 0x20}, {'r', 0x4D1, 0x0E}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no mask or in-service bit carries over.
    bootPIC pic;
    replay(pic, c.steps);
    for (const auto& [line, want] : c.acks) {
      EXPECT_EQ(pic.Acknowledge(line), want) << "line " << line;
    }
    replay(pic, c.after);
  }
}

TEST(PICTest, TakesOnlyItsOneBytePorts) {
  bootPIC pic;
  uint8_t two[2] = {};
  // The port is a valid one here; the access is refused for its size alone.
  EXPECT_FALSE(pic.Read(0x20, two));
  EXPECT_FALSE(pic.Write(0x21, two));
  uint8_t one = 0;
  // These lie just outside the accepted ports, except 0x40, which belongs to the interval timer.
  for (uint16_t port : {0x22, 0x40, 0x1F, 0x4D2}) {
    EXPECT_FALSE(pic.Read(port, std::span<uint8_t>(&one, 1))) << port;
  }
}

// Four-byte register access through the window.
uint32_t readReg(bootIOAPIC& io, uint64_t addr) {
  uint8_t b[4] = {};
  EXPECT_TRUE(io.Read(addr, b));
  // Registers travel lowest byte first, matching writeReg.
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
void writeReg(bootIOAPIC& io, uint64_t addr, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  EXPECT_TRUE(io.Write(addr, b));
}
uint32_t readIndex(bootIOAPIC& io, uint32_t index) {
  // The first window register selects the index, and offset 0x10 then reaches the selected
  // register. The selection must come first, or the access hits whichever index was chosen before.
  writeReg(io, kIOAPICBase, index);
  return readReg(io, kIOAPICBase + 0x10);
}
void writeIndex(bootIOAPIC& io, uint32_t index, uint32_t v) {
  writeReg(io, kIOAPICBase, index);
  writeReg(io, kIOAPICBase + 0x10, v);
}

TEST(IOAPICTest, Registers) {
  bootIOAPIC io;
  // Bits 16 to 23 hold the number of the last entry, 0x17 = 23, and the low byte holds the
  // version.
  EXPECT_EQ(readIndex(io, 0x01), 0x00170011u);
  EXPECT_EQ(readIndex(io, 0x00), 0u);
  EXPECT_EQ(readIndex(io, 0x02), 0u);
  // Bit 16 is the mask bit, so an entry starts out masked.
  EXPECT_EQ(readIndex(io, 0x10), 0x10000u);

  // The kernel writes the high half (destination) first, then the low half.
  writeIndex(io, 0x13, 0xFF000000);
  // Entry n sits at indexes 0x10 + 2n and 0x11 + 2n, so 0x12 and 0x13 are entry 1. In 0xA030 the
  // low byte is the vector, bit 15 selects level triggering and bit 16 is clear, leaving the entry
  // unmasked.
  writeIndex(io, 0x12, 0x0000A030);
  EXPECT_TRUE(io.enabled(1));
  EXPECT_TRUE(io.levelTriggered(1));
  EXPECT_EQ(io.vector(1), 0x30);
  EXPECT_EQ(readIndex(io, 0x13), 0xFF000000u);
  EXPECT_EQ(readIndex(io, 0x12), 0x0000A030u);
  // Sets the mask bit and clears the level bit; the destination half must survive a write to the
  // low half.
  writeIndex(io, 0x12, 0x00010030);
  EXPECT_FALSE(io.enabled(1));
  EXPECT_FALSE(io.levelTriggered(1));
  EXPECT_EQ(readIndex(io, 0x13), 0xFF000000u);

  // Entry 23 is the last; index 0x40 and up is nothing.
  writeIndex(io, 0x3E, 0x41);
  // 0x3E is 0x10 + 2 * 23, the low half of entry 23.
  EXPECT_TRUE(io.enabled(23));
  writeIndex(io, 0x40, 0x12345678);
  EXPECT_EQ(readIndex(io, 0x40), 0u);
  EXPECT_FALSE(io.enabled(24));
  EXPECT_EQ(io.vector(24), 0);

  // The index register keeps eight bits, so 0x1FF reads back as 0xFF.
  writeReg(io, kIOAPICBase, 0x1FF);
  EXPECT_EQ(readReg(io, kIOAPICBase), 0xFFu);
  // Other offsets inside the window are accepted but read as zero.
  EXPECT_EQ(readReg(io, kIOAPICBase + 0x04), 0u);
  EXPECT_EQ(readReg(io, kIOAPICBase + 0x1C), 0u);
}

TEST(IOAPICTest, TakesOnlyFourByteAccessesInItsWindow) {
  bootIOAPIC io;
  uint8_t b[8] = {};
  const struct {
    uint64_t addr;
    size_t size;
  } refused[] = {{kIOAPICBase, 1}, {kIOAPICBase, 8}, {kIOAPICBase, 2}, {kIOAPICBase + 0x1E, 4},
                 {kIOAPICBase + 0x20, 4}, {kIOAPICBase - 4, 4}};
  // Four bytes from offset 0x1E would end at 0x22, beyond the 0x20-byte window.
  for (const auto& r : refused) {
    EXPECT_FALSE(io.Read(r.addr, std::span<uint8_t>(b, r.size))) << std::hex << r.addr;
    EXPECT_FALSE(io.Write(r.addr, std::span<const uint8_t>(b, r.size))) << std::hex << r.addr;
  }
}

TEST(IOAPICTest, InFlightAndRememberedAssertions) {
  bootIOAPIC io;
  // True means the caller should deliver the vector; false means it is already in flight.
  EXPECT_TRUE(io.beginInterrupt(0x30));
  EXPECT_FALSE(io.beginInterrupt(0x30));
  EXPECT_FALSE(io.endInterrupt(0x30)) << "an anonymous assertion is not remembered";
  EXPECT_TRUE(io.beginInterrupt(0x30));
  io.cancelInterrupt(0x30);

  // Line 5, level, vector 0x25: an assertion during the interrupt waits for its end.
  writeIndex(io, 0x1A, 0x0000A025);
  // Entry 5 is at index 0x1A = 0x10 + 2 * 5. Passing the line lets a second assertion be
  // remembered, which the anonymous calls above cannot do.
  EXPECT_TRUE(io.beginInterrupt(0x25, 5));
  EXPECT_FALSE(io.beginInterrupt(0x25, 5));
  EXPECT_TRUE(io.endInterrupt(0x25)) << "delivered again";
  EXPECT_FALSE(io.beginInterrupt(0x25, 5)) << "and in flight again";
  // At this point the vector is in flight with one assertion waiting; forget drops only the
  // waiting one.
  io.forget(5);
  EXPECT_FALSE(io.endInterrupt(0x25)) << "a dropped line is not delivered";
  EXPECT_TRUE(io.beginInterrupt(0x25, 5));

  // Masked before the end: nothing is delivered and the vector is free.
  EXPECT_FALSE(io.beginInterrupt(0x25, 5));
  // The same entry with bit 16 set, written while an assertion is still waiting.
  writeIndex(io, 0x1A, 0x0001A025);
  EXPECT_FALSE(io.endInterrupt(0x25));
  // Succeeds only if the end above released the vector although it returned false.
  EXPECT_TRUE(io.beginInterrupt(0x25));
}

TEST(IOAPICTest, Summary) {
  bootIOAPIC io;
  EXPECT_EQ(io.summaryForLines({}), "ioapic=[]");
  const uint32_t lines[] = {2, 30};
  // Entry 2 is still in its reset state, and 30 lies beyond the last entry, 23.
  EXPECT_EQ(io.summaryForLines(lines),
            "ioapic=[2:vec=0x0,mask=true,trig=edge,irr=false,30:<out-of-range>]");
  writeIndex(io, 0x14, 0x0000A031);
  EXPECT_TRUE(io.beginInterrupt(0x31));
  EXPECT_EQ(io.summaryForLines(lines),
            "ioapic=[2:vec=0x31,mask=false,trig=level,irr=true,30:<out-of-range>]");
}

}  // namespace
}  // namespace whp
