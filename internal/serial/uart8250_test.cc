/*
 * Exercises the UART through its public interface: register behaviour, line-end folding, sink
 * failures, address decoding and the interrupt line. The table tests build a new UART for each
 * row, so no register state leaks between rows. Transmitted bytes and interrupt levels are
 * captured by two small recording classes, which the UART reaches through plain pointers and which
 * are therefore declared before it.
 */
#include "internal/serial/uart8250.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/format.h"

namespace serial {
namespace {

using ::testing::ElementsAre;

constexpr uint64_t kCOM1 = 0x3F8;

// Stores the data before returning fail, so a test can see which bytes were offered even when the
// sink reports an error.
struct Recorder : Writer {
  std::string out;
  int writes = 0;
  base::Error fail;
  base::Error Write(std::span<const uint8_t> data) override {
    writes++;
    out.append(data.begin(), data.end());
    return fail;
  }
};

// Logs each call as text such as "4=true", repeated levels included, so the exact sequence can be
// compared.
struct Lines : IRQController {
  std::vector<std::string> calls;
  base::Error SetIRQ(uint32_t line, bool level) override {
    calls.push_back(base::Sprintf("%d=%t", line, level));
    return base::Error();
  }
};

// One register access: 'w' writes value, 'r' reads and expects value.
struct Step {
  char op;
  uint8_t reg;
  uint8_t value;
};

// A failed ASSERT here leaves only replay; the calling test goes on with its remaining checks.
void replay(UART8250& uart, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    // Holds the byte to send for a write; for a read it is overwritten by the register's value
    // before the comparison.
    uint8_t b = s.value;
    if (s.op == 'w') {
      ASSERT_FALSE(uart.Write(kCOM1 + s.reg, std::span<const uint8_t>(&b, 1)));
    } else {
      ASSERT_FALSE(uart.Read(kCOM1 + s.reg, std::span<uint8_t>(&b, 1)));
      EXPECT_EQ(b, s.value) << "step " << i << ": read of register " << int(s.reg);
    }
  }
}

// Each row runs from the reset state. In "loopback", 0x41 comes back to the receiver and line
// status goes from 0x60 to 0x61, then back once the byte is read. In "received data outranks THRE"
// both causes are enabled, so identification shows 0x04 until the read and 0x02 after it.
TEST(UART8250Test, RegisterSequences) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"fresh", {{'r', 5, 0x60}, {'r', 6, 0xB0}, {'r', 2, 0x01}, {'r', 1, 0x00}}},
      // The kernel's probe: interrupt-enable bits, scratch register, FIFO
      // detection (no FIFO bits: an 8250/16450), and the THRE interrupt test.
      {"probe",
       {{'w', 1, 0x00}, {'r', 1, 0x00}, {'w', 1, 0xFF}, {'r', 1, 0x0F}, {'w', 1, 0x00},
        {'w', 7, 0xA5}, {'r', 7, 0xA5}, {'w', 7, 0x5A}, {'r', 7, 0x5A},
        {'w', 2, 0x01}, {'r', 2, 0x01}, {'w', 2, 0x07}, {'r', 2, 0x01},
        {'w', 1, 0x02}, {'r', 2, 0x02}, {'w', 1, 0x00}, {'r', 2, 0x01},
        {'w', 1, 0x02}, {'r', 2, 0x02}, {'w', 1, 0x00}, {'r', 5, 0x60}}},
      {"loopback",
       {{'w', 4, 0x10}, {'w', 0, 0x41}, {'r', 5, 0x61}, {'r', 0, 0x41}, {'r', 5, 0x60},
        {'r', 0, 0x00}}},
      {"loopback off drops the byte",
       {{'w', 4, 0x10}, {'w', 0, 0x41}, {'w', 4, 0x00}, {'r', 5, 0x60}, {'r', 0, 0x00}}},
      {"fifo clear drops the byte",
       {{'w', 4, 0x10}, {'w', 0, 0x41}, {'w', 2, 0x03}, {'r', 5, 0x60}, {'r', 0, 0x00},
        {'r', 2, 0x01}}},
      {"received data outranks THRE",
       {{'w', 4, 0x10}, {'w', 1, 0x03}, {'w', 0, 0x41}, {'r', 2, 0x04}, {'r', 0, 0x41},
        {'r', 2, 0x02}}},
      {"divisor latch",
       {{'w', 3, 0x80}, {'w', 0, 0x01}, {'w', 1, 0x02}, {'r', 0, 0x01}, {'r', 1, 0x02},
        {'w', 3, 0x03}, {'r', 3, 0x03}, {'r', 1, 0x00}, {'r', 2, 0x01}}},
      {"out1 and status registers",
       {{'w', 4, 0x04}, {'r', 6, 0xF0}, {'w', 4, 0xFF}, {'r', 4, 0x1F}, {'w', 4, 0x00},
        {'r', 6, 0xB0}, {'w', 5, 0x00}, {'w', 6, 0x00}, {'r', 5, 0x60}, {'r', 6, 0xB0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    UART8250 uart(kCOM1, 0, &rec);
    replay(uart, c.steps);
    // The rows write register 0 only in loopback or with the divisor latch open, so no byte may
    // reach the sink.
    EXPECT_EQ(rec.out, "") << "nothing is transmitted";
  }
}

// In "\r\r\n" each CR emits its own line feed and the final LF is swallowed, giving two. In
// "\rx\n" the x ends the pairing, so the later LF is kept.
TEST(UART8250Test, LineEndsFold) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\r\nb\n", "a\nb\n"},
      {"\n\r", "\n\n"},
      {"\r\r\n", "\n\n"},
      {"\rx\n", "\nx\n"},
      {"\n\n", "\n\n"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    UART8250 uart(kCOM1, 0, &rec);
    // One access per byte, so the pending CR has to survive from one Write to the next.
    for (char ch : c.in) {
      const uint8_t b = static_cast<uint8_t>(ch);
      ASSERT_FALSE(uart.Write(kCOM1, std::span<const uint8_t>(&b, 1)));
    }
    EXPECT_EQ(rec.out, c.want) << base::Sprintf("%q", c.in);
    EXPECT_EQ(rec.writes, static_cast<int>(c.want.size())) << "one write per byte";
  }
}

// A failing or absent sink must not show in the guest's view: writes succeed and line status
// returns to 0x60, transmitter empty.
TEST(UART8250Test, SinkFailureAndNoSink) {
  Recorder rec;
  rec.fail = base::Error::New("full");
  UART8250 uart(kCOM1, 0, &rec);
  const uint8_t text[] = {'o', 'k'};
  for (uint8_t b : text) EXPECT_FALSE(uart.Write(kCOM1, std::span<const uint8_t>(&b, 1)));
  EXPECT_EQ(rec.out, "ok");
  EXPECT_EQ(uart.ReadValue(kCOM1 + 5, 1).value(), 0x60u);

  UART8250 mute(kCOM1, 0, nullptr);
  // Only the first byte of text is passed, since a second would go to the next register and not to
  // the transmitter.
  EXPECT_FALSE(mute.Write(kCOM1, std::span<const uint8_t>(text, 1)));
  EXPECT_EQ(mute.ReadValue(kCOM1 + 5, 1).value(), 0x60u);
}

// Covers both ends of the address check, alignment and the register count. With shift 2, offset 2
// is not a multiple of 4, while offset 0x20 divides to index 8. A two-byte read at register 7
// fails on its second byte.
TEST(UART8250Test, Decoding) {
  const struct {
    uint32_t shift;
    uint64_t addr;
    int size;
    const char* want;
  } cases[] = {
      {0, kCOM1, 9, "invalid read size 9"},
      {0, kCOM1, 0, "invalid read size 0"},
      {0, kCOM1 + 0x1000, 1, "uart address 0x13f8 outside range [0x3f8,0x13f8)"},
      {0, kCOM1 - 1, 1, "uart address 0x3f7 outside range [0x3f8,0x13f8)"},
      {0, kCOM1 + 8, 1, "uart register index 8 out of range"},
      {0, kCOM1 + 7, 2, "uart register index 8 out of range"},
      {2, kCOM1 + 2, 1, "uart address 0x3fa is not register aligned"},
      {2, kCOM1 + 0x20, 1, "uart register index 8 out of range"},
  };
  for (const auto& c : cases) {
    UART8250 uart(kCOM1, c.shift, nullptr);
    auto got = uart.ReadValue(c.addr, c.size);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }

  // Wider reads take consecutive registers, little-endian; stride follows the shift.
  UART8250 uart(kCOM1, 0, nullptr);
  // Register 5 holds 0x60 and register 6 holds 0xB0; the lower address supplies the low byte.
  EXPECT_EQ(uart.ReadValue(kCOM1 + 5, 2).value(), 0xB060u);
  UART8250 wide(kCOM1, 2, nullptr);
  EXPECT_EQ(wide.ReadValue(kCOM1 + 5 * 4, 1).value(), 0x60u);
  // A shift of 64 falls back to stride 1, so register 5 sits at offset 5 again.
  UART8250 huge(kCOM1, 64, nullptr);
  EXPECT_EQ(huge.ReadValue(kCOM1 + 5, 1).value(), 0x60u);

  // The first failing byte ends a write; the bytes before it took effect.
  const uint8_t two[] = {0x77, 0x01};
  // 0x77 lands in register 7, which stores what it is given, before 0x01 is refused at index 8.
  EXPECT_EQ(uart.Write(kCOM1 + 7, two).message(), "uart register index 8 out of range");
  EXPECT_EQ(uart.ReadValue(kCOM1 + 7, 1).value(), 0x77u);
}

TEST(UART8250Test, ConnectedLineFollowsTheIdentification) {
  Lines lines;
  UART8250 uart(kCOM1, 0, nullptr);
  // Connecting already reports the idle level, the first "4=false". Enabling the transmit
  // interrupt while the transmitter is empty then gives the first "4=true".
  uart.ConnectIRQ(&lines, 4);
  uint8_t b = 0x02;
  ASSERT_FALSE(uart.Write(kCOM1 + 1, std::span<const uint8_t>(&b, 1)));
  b = 'x';
  ASSERT_FALSE(uart.Write(kCOM1, std::span<const uint8_t>(&b, 1)));
  // A transmit empties and refills the holding register: the line dips.
  EXPECT_THAT(lines.calls, ElementsAre("4=false", "4=true", "4=false", "4=true"));
}

}  // namespace
}  // namespace serial
