/*
 * Drives the whole board through its port, memory, interrupt-line and end-of-interrupt calls, and
 * checks what comes out at the other side: the injections a fake sink records, the console text
 * and the counters in the summary string. The fixture's helpers turn integers into little-endian
 * bus accesses, and a clock moved by hand makes timer and counter results exact. Expected
 * summaries are running totals since the board was built, so adding or removing a single call in a
 * test shifts the numbers checked later in it. The last test uses the system clock and several
 * threads instead, to exercise locking and shutdown.
 */
#include "internal/hv/board/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/hv/board/fake_clock_test.h"
#include "internal/virtio/fs.h"
#include "internal/virtio/mmio.h"
#include "internal/virtio/rng.h"
#include "internal/virtio/vsock.h"
#include "internal/virtio/vsock_backend.h"

namespace board {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Records every injection as "vector/edge", "vector/level" or, from the 8259
// pair, "vector/extint".
struct recordingSink : whp::interruptSink {
  // Injections may come from several threads at once in the concurrency test while its main thread
  // counts them, so every method here takes the lock.
  std::mutex mu;
  std::vector<std::string> got;
  // Returned after the injection has been recorded, so a refused injection still shows up in got.
  // The default value means success.
  base::Error fail;
  base::Error RequestInterruptWithTrigger(uint32_t vector, bool level) override {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(base::Sprintf("%#x/%s", vector, level ? "level" : "edge"));
    return fail;
  }
  base::Error RequestExtInt(uint8_t vector) override {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(base::Sprintf("%#x/extint", vector));
    return fail;
  }
  size_t countOf(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<size_t>(std::count(got.begin(), got.end(), what));
  }
  // Hands over the records and leaves the list empty, so each expectation sees just the injections
  // made since the previous take.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(got, {});
  }
};

// Fails every access with one recognisable message. A test can thus tell a device that still
// reaches the board's memory, which reports this text, from one that has been detached.
struct noMemory : virtio::GuestMemory {
  base::Result<std::vector<uint8_t>> ReadIPA(uint64_t, size_t) override {
    return base::Error::New("no guest memory here");
  }
  base::Error WriteIPA(uint64_t, std::span<const uint8_t>) override {
    return base::Error::New("no guest memory here");
  }
};

struct console : serial::Writer {
  std::mutex mu;
  std::string text;
  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mu);
    text.append(data.begin(), data.end());
    return base::Error();
  }
};

// Builds a fresh board for each test, with the timer not yet programmed and every interrupt source
// still masked. The helpers check that the access itself succeeds, so a test that expects an error
// has to call the board directly.
class BoardTest : public ::testing::Test {
 protected:
  // Takes at most four bytes, lowest address in the lowest bits. Bytes beyond size stay zero, so
  // the result compares directly with a plain number.
  uint64_t in(uint16_t port, size_t size) {
    uint8_t b[4] = {};
    EXPECT_FALSE(board->ReadIO(port, std::span<uint8_t>(b, size)));
    return uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24;
  }
  void out(uint16_t port, uint64_t v, size_t size = 1) {
    uint8_t b[4];
    for (size_t i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
    ASSERT_FALSE(board->WriteIO(port, std::span<const uint8_t>(b, size)));
  }
  // The buffer starts as 0xEE, so an expected zero proves that the board wrote zeros and did not
  // merely leave the caller's bytes alone.
  uint64_t read(uint64_t addr, size_t size) {
    uint8_t b[8];
    std::memset(b, 0xEE, sizeof b);
    EXPECT_FALSE(board->ReadMMIO(addr, std::span<uint8_t>(b, size)));
    uint64_t v = 0;
    for (size_t i = 0; i < size; i++) v |= uint64_t{b[i]} << (8 * i);
    return v;
  }
  void write(uint64_t addr, uint64_t v, size_t size) {
    uint8_t b[8];
    for (size_t i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
    ASSERT_FALSE(board->WriteMMIO(addr, std::span<const uint8_t>(b, size)));
  }
  // An I/O APIC entry, written as the kernel does: high half, then low.
  void route(uint32_t pin, uint32_t low) {
    // Each pin owns two registers, 0x10 + 2 * pin for the low half and the next one for the high
    // half: pin 5 selects 0x1B and then 0x1A. The mask bit sits in the low half, so writing that
    // last keeps a masked entry from going live before it is complete.
    write(kIOAPICBase, 0x11 + 2 * pin, 4);
    write(kIOAPICBase + 0x10, 0, 4);
    write(kIOAPICBase, 0x10 + 2 * pin, 4);
    write(kIOAPICBase + 0x10, low, 4);
  }
  // Channel 0 at 100 Hz, as the kernel programs it.
  void startTimer() {
    // Selects channel 0, low byte then high byte, mode 2. The count is 0x2E9C = 11932, and the
    // 8254's 1193182 Hz input divided by it gives about 100 Hz.
    out(0x43, 0x34);
    out(0x40, 0x9C);
    out(0x40, 0x2E);
  }

  recordingSink sink;
  noMemory memory;
  console com1;
  fakeClock clock;
  // Declared after the sink, memory, console and clock because the board and its UART keep
  // references to them. Members are destroyed in reverse order, so the board goes first.
  std::unique_ptr<bootPlatform> board = std::make_unique<bootPlatform>(
      sink, memory, serial::NewUART8250(kCOM1Port, 0, &com1), clock);
};

TEST_F(BoardTest, PortMap) {
  const struct {
    uint16_t port;
    size_t size;
    uint64_t want;
  } reads[] = {
      {0xCFC, 1, 0xFF},       {0xCFC, 4, 0xFFFFFFFF}, {0xCF8, 4, 0},      {0xCFE, 4, 0xFFFF},
      {0xCFB, 2, 0xFF00},     {0x3FD, 1, 0x60},       {0x3FE, 2, 0x00B0}, {0x3FF, 2, 0},
      {0x3F7, 2, 0},          {0x21, 1, 0xFF},        {0xA1, 1, 0xFF},    {0x20, 2, 0},
      {0x43, 1, 0xFF},        {0x61, 1, 0},           {0x40, 2, 0},       {0x64, 1, 0},
      {0xFFFF, 2, 0},         {0x4D0, 1, 0},
  };
  // An access reaches a device only if it lies wholly inside one window; otherwise it is answered
  // byte by byte. Four bytes at 0xCFE cover two configuration data ports and two plain ones,
  // giving 0x0000FFFF, and two bytes at 0xCFB give 0xFF00. Two bytes at 0x3F7 or 0x3FF cross an
  // edge of COM1's window and read zero, and at 0xFFFF the port number wraps to 0.
  for (const auto& r : reads) {
    EXPECT_EQ(in(r.port, r.size), r.want) << base::Sprintf("port %#x size %d", r.port, r.size);
  }
  // The power-management port: ignored.
  out(0x404, 0x2000, 2);
  // A two-byte access inside COM1 covers two registers.
  out(0x3F8, 0x6968, 2);
  // The low byte 0x68 is the "h" that was transmitted. The high byte 0x69 went to the next
  // register, which keeps its low four bits: 0x09.
  EXPECT_EQ(in(0x3F9, 1), 0x09) << "the second byte went to the interrupt-enable register";
  EXPECT_EQ(com1.text, "h");
  // An empty read succeeds before any device is looked up.
  EXPECT_FALSE(board->ReadIO(0x3F8, {}));
}

// A reset has nothing to go back to: the write that asks for one fails, and
// with it the exit loop.
TEST_F(BoardTest, ResetPortsEndTheMachine) {
  // Of the values tried at 0xCF9, those with bit 2 set ask for a reset, and 0x02, which has it
  // clear, does not. At 0x64 the command 0xFE does, while its neighbour 0xFF passes.
  const struct {
    uint16_t port;
    uint8_t value;
    bool resets;
  } writes[] = {
      {0x64, 0xFE, true},  {0xCF9, 0x06, true}, {0xCF9, 0x0E, true}, {0xCF9, 0x04, true},
      {0x64, 0xAD, false}, {0x64, 0xFF, false}, {0xCF9, 0x02, false},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(base::Sprintf("port %#x value %#x", w.port, w.value));
    // Goes to the board directly because the out helper would count the expected error as a
    // failure.
    base::Error err = board->WriteIO(w.port, std::span<const uint8_t>(&w.value, 1));
    EXPECT_EQ(base::Is(err, ErrGuestReset), w.resets) << err.message();
    if (!w.resets) {
      EXPECT_FALSE(err) << err.message();
    }
  }
  // The PCI configuration address register beside it stays a plain port.
  out(0xCF8, 0x80000000, 4);
  // The keyboard controller reads as empty, so a guest that waits for it
  // before its reset command goes on at once.
  EXPECT_EQ(in(0x64, 1), 0u);
}

// Prints as a guest driver does, one character at a time after polling the line status. The
// carriage returns do not reach the writer, so "\r\n" arrives as "\n".
TEST_F(BoardTest, ConsoleOutput) {
  for (char c : std::string("boot\r\nok\r\n")) {
    // Bit 5 of the line status register says the transmitter can take a byte. The loop has no
    // limit, so a UART that never sets it hangs the test.
    while ((in(0x3FD, 1) & 0x20) == 0) {
    }
    out(0x3F8, static_cast<uint8_t>(c));
  }
  EXPECT_EQ(com1.text, "boot\nok\n");
}

TEST_F(BoardTest, MemoryMap) {
  const struct {
    uint64_t addr;
    size_t size;
    uint64_t want;
  } reads[] = {
      {kHPETBase, 4, 0x8086A201},     {kHPETBase, 8, kHPETCapabilities},
      {kHPETBase + 4, 4, 0},          {kHPETAltBase, 4, 0x8086A201},
      {kHPETAltBase, 8, kHPETCapabilities},
      {kHPETBase + 0x3FC, 8, 0},      {kHPETBase + 0x10, 8, 0},
      {kIOAPICBase, 1, 0},            {kIOAPICBase, 8, 0},
      {kIOAPICBase + 0x10, 4, 0},     {0xFEE00000, 4, 0},
      {0xD0004000, 4, 0},
  };
  // The two HPET windows lead to the same device and so give the same answers. Addresses nobody
  // claims, such as 0xD0004000 with no virtio device attached, must read as zeros.
  for (const auto& r : reads) {
    EXPECT_EQ(read(r.addr, r.size), r.want) << base::Sprintf("%#x size %d", r.addr, r.size);
  }
}

TEST_F(BoardTest, HPETCounter) {
  // Offset 0xF0 is the main counter and 0x10 the configuration register, whose bit 0 starts the
  // counter. The expected values below follow from a period of 10 ns.
  const uint64_t counter = kHPETBase + 0xF0;
  EXPECT_EQ(read(counter, 8), 0u);
  clock.advance(1s);
  EXPECT_EQ(read(counter, 8), 0u) << "disabled counters stand still";
  write(kHPETBase + 0x10, 0xFF, 8);
  EXPECT_EQ(read(kHPETBase + 0x10, 8), 3u) << "only the enable and legacy bits are kept";
  clock.advance(1000ns);
  EXPECT_EQ(read(counter, 8), 100u);
  // Partial periods carry over between reads.
  clock.advance(15ns);
  // 15 ns is one whole period with 5 ns left over. The next 15 ns make 20 with that remainder,
  // hence two more counts and 103; dropping the remainder at each read would give 102.
  EXPECT_EQ(read(counter, 8), 101u);
  clock.advance(15ns);
  EXPECT_EQ(read(counter, 8), 103u);
  EXPECT_EQ(read(counter + 4, 4), 0u) << "the upper half is not a register";

  write(counter, 0x100000000, 8);
  EXPECT_EQ(read(counter, 8), 0x100000000u);
  write(counter, 7, 4);
  EXPECT_EQ(read(counter, 8), 7u) << "a four-byte write clears the upper half";
  // Stopping the counter through the alternate window must also stop it at the main one.
  write(kHPETAltBase + 0x10, 0, 4);
  clock.advance(1ms);
  EXPECT_EQ(read(counter, 8), 7u);
  write(kHPETBase + 0x10, 1, 4);
  clock.advance(1ms);
  // Only the millisecond after the restart counts: 1 ms / 10 ns = 100000 on top of the 7. The
  // millisecond spent stopped is not caught up.
  EXPECT_EQ(read(kHPETAltBase + 0xF0, 8), 7u + 100000);
}

TEST_F(BoardTest, DeviceWindows) {
  auto backend = virtio::NewSimpleVsockBackend();
  auto vsock = virtio::NewVsock(0xD0005000, 0x1000, 6, 3, backend);
  auto rng = virtio::NewRNG(0xD0006000, 0x1000, 7);
  ASSERT_FALSE(board->Attach(vsock.get()));
  ASSERT_FALSE(board->Attach(rng.get()));
  // A null device is accepted and leaves the bus as it was.
  ASSERT_FALSE(board->Attach(static_cast<virtio::FS*>(nullptr)));

  EXPECT_EQ(read(0xD0005000, 4), virtio::mmioMagicValue);
  EXPECT_EQ(read(0xD0005008, 4), virtio::mmioDeviceIDVsock);
  EXPECT_EQ(read(0xD0006008, 4), virtio::mmioDeviceIDRNG);
  // These eight bytes end exactly where the socket device's window begins, so they must not count
  // as one of its reads.
  EXPECT_EQ(read(0xD0004FF8, 8), 0u) << "below the socket device's window";
  EXPECT_THAT(vsock->Summary(), HasSubstr("mmio_reads=2 "));
  read(0xD0005FFC, 4);
  EXPECT_THAT(vsock->Summary(), HasSubstr("mmio_reads=3 ")) << "the window's last word";
  EXPECT_EQ(read(0xD0005FFC, 8), 0u);
  EXPECT_THAT(vsock->Summary(), HasSubstr("mmio_reads=3 ")) << "an access leaving the window";
  write(0xD0005070, 1, 4);
  EXPECT_EQ(read(0xD0005070, 4), 1u) << "device status written through the board";

  // The fourth read is that of the status register. The access that left the window and the write
  // are not in the count.
  EXPECT_THAT(board->Summary(), HasSubstr("ioapic=[] virtio-vsock mmio_reads=4 "));
  EXPECT_FALSE(board->Close());
  // Closing again must succeed as well.
  EXPECT_FALSE(board->Close());
}

// Every kind of virtio device through the one attach: each window answers at
// offsets from its own base, and the summary keeps the socket device's
// counters before the file-system devices' in their order.
TEST_F(BoardTest, EveryDeviceKindOnOneList) {
  auto backend = virtio::NewSimpleVsockBackend();
  auto rootfs = virtio::NewFS(0xD0004000, 0x1000, 5, "rootfs", nullptr);
  auto vsock = virtio::NewVsock(0xD0005000, 0x1000, 6, 3, backend);
  auto rng = virtio::NewRNG(0xD0006000, 0x1000, 7);
  auto share = virtio::NewFS(0xD0007000, 0x1000, 8, "share", nullptr);
  for (virtio::Device* d : std::initializer_list<virtio::Device*>{rootfs.get(), vsock.get(), rng.get(), share.get()}) {
    ASSERT_FALSE(board->Attach(d));
  }
  EXPECT_EQ(read(0xD0004008, 4), virtio::mmioDeviceIDFS);
  // The tag's first byte lands in the lowest bits, so "root" reads as 0x746F6F72.
  EXPECT_EQ(read(0xD0004100, 4), 0x746F6F72u) << "the tag \"root\"";
  EXPECT_EQ(read(0xD0004FFC, 8), 0u) << "an access leaving the window reaches no device";
  EXPECT_EQ(read(0xD0007100, 4), 0x72616873u) << "the tag \"shar\"";
  EXPECT_EQ(read(0xD0006008, 4), virtio::mmioDeviceIDRNG);
  EXPECT_EQ(read(0xD0005100, 8), 3u) << "the guest context";

  const std::string summary = board->Summary();
  const size_t v = summary.find(" virtio-vsock mmio_reads=1 ");
  const size_t root = summary.find(" virtio-fs tag=\"rootfs\" mmio_reads=2 ");
  const size_t sh = summary.find(" virtio-fs tag=\"share\" mmio_reads=1 ");
  ASSERT_NE(v, std::string::npos) << summary;
  ASSERT_NE(root, std::string::npos) << summary;
  ASSERT_NE(sh, std::string::npos) << summary;
  // The file system named rootfs was attached before the socket device, so plain attach order
  // would fail here.
  EXPECT_LT(v, root);
  EXPECT_LT(root, sh);

  EXPECT_FALSE(board->Close());
}

TEST_F(BoardTest, OverlappingWindowsAreRefused) {
  auto backend = virtio::NewSimpleVsockBackend();
  auto first = virtio::NewVsock(0xD0005000, 0x1000, 6, 3, backend);
  auto second = virtio::NewVsock(0xD0005000, 0x1000, 6, 4, backend);
  // Starts 0x800 below the alternate HPET window and runs 0x800 into it.
  auto onHPET = virtio::NewVsock(kHPETAltBase - 0x800, 0x1000, 6, 5, backend);
  auto straddling = virtio::NewRNG(0xD0005800, 0x1000, 7);
  auto onIOAPIC = virtio::NewRNG(kIOAPICBase, 0x1000, 7);
  ASSERT_FALSE(board->Attach(first.get()));
  EXPECT_EQ(board->Attach(straddling.get()).message(),
            "bus window 0xd0005800+0x1000 overlaps the one at 0xd0005000");
  EXPECT_EQ(board->Attach(onIOAPIC.get()).message(),
            "bus window 0xfec00000+0x1000 overlaps the one at 0xfec00000");
  EXPECT_EQ(read(kIOAPICBase, 4), 0u) << "IOREGSEL, not a device's magic value";
  // This address lies in the second half of the refused straddling window, so nothing of that
  // device may have stayed on the bus.
  EXPECT_EQ(read(0xD0006000, 4), 0u);

  // A second socket device takes the first one's place; one that does not
  // fit leaves it there.
  ASSERT_FALSE(board->Attach(second.get()));
  EXPECT_EQ(read(0xD0005100, 4), 4u) << "the second one's guest context";
  EXPECT_EQ(board->Attach(onHPET.get()).message(),
            "bus window 0xfed7f800+0x1000 overlaps the one at 0xfed80000");
  // Attach takes the old window off the bus before it tries the new one, so this read shows that
  // the old one was put back after the refusal.
  EXPECT_EQ(read(0xD0005100, 4), 4u);
  EXPECT_EQ(read(kHPETAltBase, 4), 0x8086A201u);
  EXPECT_THAT(first->Summary(), HasSubstr("mmio_reads=0 "));
  EXPECT_THAT(board->Summary(), HasSubstr("ioapic=[] virtio-vsock mmio_reads=2 "));
}

// The device a second one replaced no longer reaches the board's memory:
// its notify finds no memory attached instead of failing to read the ring.
TEST_F(BoardTest, AReplacedDeviceIsDetached) {
  constexpr uint64_t base = 0xD0006000;
  auto first = virtio::NewRNG(base, 0x1000, 7);
  auto second = virtio::NewRNG(base, 0x1000, 7);
  ASSERT_FALSE(board->Attach(first.get()));
  ASSERT_FALSE(first->Write(base + virtio::regQueueNum, 4, 8));
  ASSERT_FALSE(first->Write(base + virtio::regQueueReady, 4, 1));
  // Notifying queue 0 makes the device read its ring from guest memory. The error proves that it
  // was attached, without which the success after the replacement would show nothing.
  EXPECT_EQ(first->Write(base + virtio::regQueueNotify, 4, 0).message(), "no guest memory here");
  ASSERT_FALSE(board->Attach(second.get()));
  EXPECT_FALSE(first->Write(base + virtio::regQueueNotify, 4, 0));
}

TEST_F(BoardTest, Routing) {
  // A fresh board: nothing is routed, the PIC refuses.
  ASSERT_FALSE(board->SetIRQ(5, true));
  EXPECT_THAT(sink.take(), IsEmpty());

  // Through the 8259 pair once its line is unmasked.
  out(0x21, 0xDF);
  ASSERT_FALSE(board->SetIRQ(5, true));
  EXPECT_THAT(sink.take(), ElementsAre("0x25/extint"));

  // An unmasked I/O APIC entry with a low vector still leaves it to the PIC.
  route(5, 0x0F);
  ASSERT_FALSE(board->SetIRQ(5, true));
  EXPECT_THAT(sink.take(), ElementsAre("0x25/extint"));

  // Edge-triggered through the I/O APIC: every assertion.
  route(5, 0x41);
  ASSERT_FALSE(board->SetIRQ(5, true));
  ASSERT_FALSE(board->SetIRQ(5, true));
  EXPECT_THAT(sink.take(), ElementsAre("0x41/edge", "0x41/edge"));

  // Lines beyond the I/O APIC's 24 reach neither controller.
  ASSERT_FALSE(board->SetIRQ(40, true));
  EXPECT_EQ(board->SetIRQ(256, true).message(), "irq line 256 out of range");
  // Dropping a line is handled before the range check, so an out-of-range line is refused only
  // when raised.
  EXPECT_FALSE(board->SetIRQ(256, false));
  EXPECT_THAT(sink.take(), IsEmpty());

  EXPECT_EQ(board->Summary(),
            "whp platform irq_attempts=6 irq_delivered=4 irq_failed=0 irq_suppressed=0 "
            "irq_lines=[5:5] ioapic=[5:vec=0x41,mask=false,trig=edge,irr=false]");
}

TEST_F(BoardTest, LevelTriggeredLines) {
  // The low byte is the vector, 0x25, and bit 15 of 0xA025 makes the entry level-triggered. The
  // mask bit, 16, is clear.
  route(5, 0xA025);
  route(6, 0xA026);
  ASSERT_FALSE(board->SetIRQ(5, true));
  ASSERT_FALSE(board->SetIRQ(6, true));
  // The second assertion finds 0x25 in flight: held until the end of interrupt.
  ASSERT_FALSE(board->SetIRQ(5, true));
  EXPECT_THAT(sink.take(), ElementsAre("0x25/level", "0x26/level"));
  // Ending the interrupt delivers the held assertion at once, which puts the vector in flight
  // again. The second end of interrupt finds nothing held and frees it.
  board->HandleEOI(0x25);
  EXPECT_THAT(sink.take(), ElementsAre("0x25/level"));
  board->HandleEOI(0x25);
  EXPECT_THAT(sink.take(), IsEmpty());
  ASSERT_FALSE(board->SetIRQ(5, true));
  EXPECT_THAT(sink.take(), ElementsAre("0x25/level"));

  // A line that drops before the end is not delivered again.
  ASSERT_FALSE(board->SetIRQ(5, true));
  ASSERT_FALSE(board->SetIRQ(5, false));
  board->HandleEOI(0x25);
  EXPECT_THAT(sink.take(), IsEmpty());

  // A failed injection leaves the vector free for the next assertion.
  sink.fail = base::Error::New("injection refused");
  ASSERT_FALSE(board->SetIRQ(5, true)) << "the device does not learn of it";
  sink.fail = base::Error();
  ASSERT_FALSE(board->SetIRQ(5, true));
  // The first entry is the refused injection, which the sink records too. Had the board kept the
  // vector in flight after the failure, the second assertion would have been held back and be
  // missing here.
  EXPECT_THAT(sink.take(), ElementsAre("0x25/level", "0x25/level"));
  // Vectors above 255 are ignored and not cut down to a byte.
  board->HandleEOI(0x300);
  // Redelivery at an end of interrupt adds to the delivered count but is no new attempt: five
  // deliveries, one failure and two held assertions come from seven attempts and one redelivery.
  EXPECT_EQ(board->Summary(),
            "whp platform irq_attempts=7 irq_delivered=5 irq_failed=1 irq_suppressed=2 "
            "irq_lines=[5:6,6:1] ioapic=[5:vec=0x25,mask=false,trig=level,irr=true,"
            "6:vec=0x26,mask=false,trig=level,irr=true]");
}

TEST_F(BoardTest, TimerInterrupts) {
  startTimer();
  out(0x21, 0xFE);
  // Quiet for the first 500 ms: counted, never injected.
  clock.fire();
  clock.advance(499ms);
  clock.fire();
  EXPECT_THAT(sink.take(), IsEmpty());
  // A tick dropped in the quiet period is counted before it is assigned a line, so irq_lines stays
  // empty.
  EXPECT_EQ(board->Summary(),
            "whp platform irq_attempts=2 irq_delivered=0 irq_failed=0 irq_suppressed=2 "
            "irq_lines=[] ioapic=[]");
  // The clock now stands at exactly 500 ms. The quiet period excludes its end, so this tick is the
  // first to be injected.
  clock.advance(1ms);
  clock.fire();
  EXPECT_THAT(sink.take(), ElementsAre("0x20/extint")) << "line 0 through the PIC";
  // Once pin 2 is unmasked the tick goes there, as the firmware tables say.
  route(2, 0x30);
  clock.fire();
  clock.fire();
  EXPECT_THAT(sink.take(), ElementsAre("0x30/edge", "0x30/edge"));
  EXPECT_THAT(board->Summary(), StartsWith("whp platform irq_attempts=5 irq_delivered=3 "
                                           "irq_failed=0 irq_suppressed=2 irq_lines=[0:1,2:2] "));
  ASSERT_FALSE(board->Close());
  clock.fire();
  EXPECT_THAT(sink.take(), IsEmpty());
}

// The timer's own task against the processor loop's bus accesses, device
// lines, summaries and a Close while it ticks; for ThreadSanitizer.
TEST(BoardConcurrencyTest, TicksAgainstBusAccessAndClose) {
  recordingSink sink;
  noMemory memory;
  console com1;
  // On the system clock the timer ticks from its own task, so real time has to pass, including the
  // quiet period before the first injection.
  auto board = std::make_unique<bootPlatform>(
      sink, memory, serial::NewUART8250(kCOM1Port, 0, &com1), systemClock());
  auto busOut = [&](uint16_t port, uint8_t v) {
    EXPECT_FALSE(board->WriteIO(port, std::span<const uint8_t>(&v, 1)));
  };
  auto mmioOut = [&](uint64_t addr, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    EXPECT_FALSE(board->WriteMMIO(addr, b));
  };
  // Registers 0x14 and 0x1A are the low halves for pins 2 and 5. Pin 2 takes the timer as
  // edge-triggered vector 0x30, and pin 5 the device line as level-triggered 0x25.
  mmioOut(kIOAPICBase, 0x14);
  mmioOut(kIOAPICBase + 0x10, 0x30);
  mmioOut(kIOAPICBase, 0x1A);
  mmioOut(kIOAPICBase + 0x10, 0xA025);
  // A count of 1: the shortest host period.
  busOut(0x43, 0x34);
  busOut(0x40, 1);
  busOut(0x40, 0);

  std::atomic<bool> done{false};
  std::thread loop([&] {
    uint8_t b[4];
    for (int i = 0; !done; i++) {
      // Loads the count anew now and then, so that the timer is reprogrammed while its task is
      // ticking.
      if (i % 64 == 0) {
        busOut(0x40, 1);
        busOut(0x40, 0);
      }
      EXPECT_FALSE(board->ReadIO(0x40, std::span<uint8_t>(b, 1)));
      EXPECT_FALSE(board->ReadIO(0x61, std::span<uint8_t>(b, 1)));
      busOut(0x3F8, 'x');
      EXPECT_FALSE(board->ReadMMIO(kIOAPICBase + 0x10, std::span<uint8_t>(b, 4)));
      EXPECT_FALSE(board->ReadMMIO(kHPETBase + 0xF0, std::span<uint8_t>(b, 4)));
      // Ends the vector that the device thread keeps raising, so assertions, held ones and their
      // ends meet in many orders.
      board->HandleEOI(0x25);
    }
  });
  std::thread device([&] {
    // Each drop may void an assertion held for the line while the other thread is ending the same
    // interrupt.
    while (!done) {
      EXPECT_FALSE(board->SetIRQ(5, true));
      EXPECT_FALSE(board->SetIRQ(5, false));
    }
  });
  std::thread summaries([&] {
    while (!done) EXPECT_THAT(board->Summary(), StartsWith("whp platform "));
  });

  const auto deadline = std::chrono::steady_clock::now() + 60s;  // a hang detector
  // Edge injections of 0x30 come from the timer alone, so they measure its progress whatever the
  // other threads inject.
  while (sink.countOf("0x30/edge") < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(sink.countOf("0x30/edge"), 20u);
  ASSERT_FALSE(board->Close());
  // The count is taken once Close has returned and must not move again, although the loop thread
  // is still writing to channel 0 and could otherwise start the timer anew.
  const size_t ticks = sink.countOf("0x30/edge");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink.countOf("0x30/edge"), ticks) << "a tick after Close";
  done = true;
  loop.join();
  device.join();
  summaries.join();
  EXPECT_THAT(board->Summary(), HasSubstr("irq_lines=[2:"));
}

}  // namespace
}  // namespace board
