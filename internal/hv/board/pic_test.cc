/*
 * Drives the board's 8259 pair through a port bus, as guest port instructions would, and its
 * IOAPIC through the four-byte register window. The pair's tests replay tables of port accesses,
 * call Acknowledge directly in between, and read the registers back to see what the
 * acknowledgements left. The IOAPIC tests select a register by index, access it through the data
 * window, and compare the result with the decoded accessors and the in-flight bookkeeping. Each
 * test builds its own devices, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/le.h"
#include "internal/hv/board/bus_test_util.h"
#include "internal/hv/board/ioapic.h"
#include "internal/hv/board/pic.h"

namespace board {
namespace {

// One port access: 'w' writes value, 'r' reads and expects it.
struct PortStep {
  char op;
  uint16_t port;
  uint8_t value;
};

// The pair at the ports a PC has it.
struct pairOnBus {
  // A base::Error that tests false means success, so these expectations fail if a window cannot be
  // placed on the bus.
  pairOnBus() {
    EXPECT_FALSE(io.Insert(pic.master(), kPICMasterPorts, kPICWindow));
    EXPECT_FALSE(io.Insert(pic.slave(), kPICSlavePorts, kPICWindow));
    EXPECT_FALSE(io.Insert(pic.elcr(), kELCRPorts, kPICWindow));
  }
  // Declared before io so that the bus, which is handed the pair's devices, is destroyed first.
  bootPIC pic;
  deviceBus io;
};

// A failed access ends only this replay, since ASSERT returns from the helper and not from the
// test. A wrong value is reported and the remaining steps still run.
void replay(deviceBus& io, const std::vector<PortStep>& steps) {
  for (size_t i = 0; i < steps.size(); i++) {
    if (steps[i].op == 'w') {
      ASSERT_FALSE(portOut(io, steps[i].port, steps[i].value)) << "step " << i;
    } else {
      auto got = portIn(io, steps[i].port);
      ASSERT_TRUE(got) << "step " << i;
      EXPECT_EQ(*got, steps[i].value) << "step " << i << ": port " << steps[i].port;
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
    pairOnBus pair;
    replay(pair.io, c.steps);
    for (const auto& [line, want] : c.acks) {
      EXPECT_EQ(pair.pic.Acknowledge(line), want) << "line " << line;
    }
    replay(pair.io, c.after);
  }
}

TEST(PICTest, TakesOnlyOneByteAccesses) {
  pairOnBus pair;
  replay(pair.io, {{'w', 0x21, 0x00}, {'w', 0x20, 0x0B}});
  ASSERT_EQ(pair.pic.Acknowledge(1), 0x21);
  // Wider accesses: the in-service register and the mask stay unread and
  // unwritten.
  uint8_t two[2] = {0xEE, 0xEE};
  EXPECT_FALSE(pair.pic.master().Read(0, two));
  EXPECT_EQ(two[0] | two[1], 0);
  const uint8_t mask[2] = {0xFF, 0xFF};
  EXPECT_FALSE(pair.pic.master().Write(1, mask));
  // A single 0xFF here would have the ICW1 bit 0x10 set and start an initialisation, masking every
  // line.
  EXPECT_FALSE(pair.pic.master().Write(0, mask)) << "not an ICW1";
  EXPECT_FALSE(pair.pic.elcr().Write(0, mask));
  replay(pair.io, {{'r', 0x20, 0x02}, {'r', 0x21, 0x00}, {'r', 0xA1, 0xFF}, {'r', 0x4D0, 0x00}});
  // Ports next to the pair's are not its.
  for (uint16_t port : {0x1F, 0x22, 0x40, 0x9F, 0xA2, 0x4D2}) {
    EXPECT_FALSE(pair.io.Find(port, 1)) << port;
  }
}

// Four-byte register access at an offset in the window.
uint32_t readReg(bootIOAPIC& io, uint64_t offset) {
  uint8_t b[4] = {};
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_FALSE(io.Read(offset, b));
  return base::GetLE<uint32_t>(b);
}
void writeReg(bootIOAPIC& io, uint64_t offset, uint32_t v) {
  uint8_t b[4];
  base::PutLE(b, v);
  EXPECT_FALSE(io.Write(offset, b));
}
// Leaves index selected, so a following access at offset 0x10 reaches the same register.
uint32_t readIndex(bootIOAPIC& io, uint32_t index) {
  writeReg(io, 0x00, index);
  return readReg(io, 0x10);
}
void writeIndex(bootIOAPIC& io, uint32_t index, uint32_t v) {
  writeReg(io, 0x00, index);
  writeReg(io, 0x10, v);
}

TEST(IOAPICTest, Registers) {
  bootIOAPIC io;
  // The highest entry, 0x17 = 23, sits in bits 16 to 23 and the version, 0x11, in the low byte.
  EXPECT_EQ(readIndex(io, 0x01), 0x00170011u);
  EXPECT_EQ(readIndex(io, 0x00), 0u);
  EXPECT_EQ(readIndex(io, 0x02), 0u);
  // Entries start with only the mask bit, 0x10000, set.
  EXPECT_EQ(readIndex(io, 0x10), 0x10000u);

  // The kernel writes the high half (destination) first, then the low half.
  writeIndex(io, 0x13, 0xFF000000);
  // Entry n has its low half at index 0x10 + 2n, so 0x12 is entry 1. 0xA030 is vector 0x30 with
  // the level bit 0x8000 and the active-low bit 0x2000, unmasked.
  writeIndex(io, 0x12, 0x0000A030);
  EXPECT_TRUE(io.enabled(1));
  EXPECT_TRUE(io.levelTriggered(1));
  EXPECT_EQ(io.vector(1), 0x30);
  EXPECT_EQ(readIndex(io, 0x13), 0xFF000000u);
  EXPECT_EQ(readIndex(io, 0x12), 0x0000A030u);
  writeIndex(io, 0x12, 0x00010030);
  EXPECT_FALSE(io.enabled(1));
  EXPECT_FALSE(io.levelTriggered(1));
  EXPECT_EQ(readIndex(io, 0x13), 0xFF000000u);

  // Entry 23 is the last; index 0x40 and up is nothing.
  writeIndex(io, 0x3E, 0x41);
  EXPECT_TRUE(io.enabled(23));
  // Index 0x40 would be entry (0x40 - 0x10) / 2 = 24, so the write must be dropped.
  writeIndex(io, 0x40, 0x12345678);
  EXPECT_EQ(readIndex(io, 0x40), 0u);
  EXPECT_FALSE(io.enabled(24));
  EXPECT_EQ(io.vector(24), 0);

  // The index register keeps eight bits: 0x1FF reads back as 0xFF.
  writeReg(io, 0x00, 0x1FF);
  EXPECT_EQ(readReg(io, 0x00), 0xFFu);
  EXPECT_EQ(readReg(io, 0x04), 0u);
  EXPECT_EQ(readReg(io, 0x1C), 0u);
}

TEST(IOAPICTest, TakesOnlyFourByteAccesses) {
  bootIOAPIC io;
  writeReg(io, 0x00, 0x12);
  for (size_t size : {1, 2, 8}) {
    uint8_t b[8];
    std::fill(b, b + 8, 0xEE);
    EXPECT_FALSE(io.Read(0x00, std::span<uint8_t>(b, size)));
    EXPECT_TRUE(std::all_of(b, b + size, [](uint8_t x) { return x == 0; })) << size;
    // Had a write been taken, 0x14 would show up either as the selected index or as the low half
    // of entry 1.
    const uint8_t other[8] = {0x14};
    EXPECT_FALSE(io.Write(0x00, std::span<const uint8_t>(other, size)));
    EXPECT_FALSE(io.Write(0x10, std::span<const uint8_t>(other, size)));
    EXPECT_EQ(readReg(io, 0x00), 0x12u) << size << " bytes chose no register";
    EXPECT_EQ(readReg(io, 0x10), 0x10000u) << size << " bytes wrote no entry";
  }
}

// beginInterrupt returns true when the caller is to deliver, and false while the vector is in
// flight. A refused assertion that names its line is remembered, and endInterrupt then returns
// true to ask for another delivery, with the vector still in flight.
TEST(IOAPICTest, InFlightAndRememberedAssertions) {
  bootIOAPIC io;
  EXPECT_TRUE(io.beginInterrupt(0x30));
  EXPECT_FALSE(io.beginInterrupt(0x30));
  EXPECT_FALSE(io.endInterrupt(0x30)) << "an anonymous assertion is not remembered";
  EXPECT_TRUE(io.beginInterrupt(0x30));
  io.cancelInterrupt(0x30);

  // Line 5, level, vector 0x25: an assertion during the interrupt waits for its end.
  writeIndex(io, 0x1A, 0x0000A025);
  EXPECT_TRUE(io.beginInterrupt(0x25, 5));
  EXPECT_FALSE(io.beginInterrupt(0x25, 5));
  EXPECT_TRUE(io.endInterrupt(0x25)) << "delivered again";
  EXPECT_FALSE(io.beginInterrupt(0x25, 5)) << "and in flight again";
  // Drops the assertion that the refused call just above left pending, so the next end frees the
  // vector.
  io.forget(5);
  EXPECT_FALSE(io.endInterrupt(0x25)) << "a dropped line is not delivered";
  EXPECT_TRUE(io.beginInterrupt(0x25, 5));

  // Masked before the end: nothing is delivered and the vector is free.
  EXPECT_FALSE(io.beginInterrupt(0x25, 5));
  // The same entry with only mask bit 0x10000 added, so the mask alone must stop the redelivery.
  writeIndex(io, 0x1A, 0x0001A025);
  EXPECT_FALSE(io.endInterrupt(0x25));
  EXPECT_TRUE(io.beginInterrupt(0x25));
}

TEST(IOAPICTest, Summary) {
  bootIOAPIC io;
  EXPECT_EQ(io.summaryForLines({}), "ioapic=[]");
  const uint32_t lines[] = {2, 30};
  EXPECT_EQ(io.summaryForLines(lines),
            "ioapic=[2:vec=0x0,mask=true,trig=edge,irr=false,30:<out-of-range>]");
  writeIndex(io, 0x14, 0x0000A031);
  EXPECT_TRUE(io.beginInterrupt(0x31));
  EXPECT_EQ(io.summaryForLines(lines),
            "ioapic=[2:vec=0x31,mask=false,trig=level,irr=true,30:<out-of-range>]");
}

}  // namespace
}  // namespace board
