/*
 * Checks the boot tables that installBootACPI and writeMPTable place in guest memory, byte by byte
 * and at fixed guest addresses. The layout tests fill a buffer with 0xCC through Tables, run one
 * writer with base address 0, and then follow the pointers and lengths found in the result.
 * Because the fill differs from zero padding, a byte still holding 0xCC shows that nothing was
 * written there. The last test goes through PrepareBoot instead, to see when the MP table is
 * written at all.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "internal/base/le.h"
#include "internal/linux/boot/amd64/amd64.h"

namespace amd64 {
namespace {

// Adds the bytes as unsigned int and keeps the low eight bits. ACPI and MP structures carry a
// checksum byte chosen so that this sum is 0 modulo 256.
uint8_t sum(std::span<const uint8_t> b) { return static_cast<uint8_t>(std::accumulate(b.begin(), b.end(), 0u)); }

// One MiB of guest memory, which reaches past both the ACPI area at 0xE0000 and the MP table at
// 0xF0000. The spans handed out view mem, so they are valid only while the Tables object lives.
struct Tables {
  std::vector<uint8_t> mem = std::vector<uint8_t>(0x100000, 0xCC);
  std::span<const uint8_t> at(uint64_t gpa, size_t len) const { return std::span<const uint8_t>(mem).subspan(gpa, len); }
  // Takes the length from the 32-bit field at offset 4 of the ACPI table header, so a test sees
  // the size the table claims for itself. It does not suit the RSDP, which has no length at that
  // offset.
  std::span<const uint8_t> table(uint64_t gpa) const { return at(gpa, base::GetLE<uint32_t>(mem, gpa + 4)); }
};

TEST(ACPITest, LayoutForOneProcessor) {
  // Zero and negative counts must give exactly the tables of a single processor.
  for (int cpus : {1, 0, -3}) {
    SCOPED_TRACE(cpus);
    Tables t;
    base::Result<uint64_t> rsdp = installBootACPI(t.mem, 0, cpus);
    ASSERT_TRUE(rsdp) << rsdp.error().message();
    EXPECT_EQ(*rsdp, 0xE0000u);

    const std::span<const uint8_t> r = t.at(0xE0000, 36);
    EXPECT_EQ(std::string(r.begin(), r.begin() + 8), "RSD PTR ");
    // Two checksums overlap here: the first covers the 20 bytes of the ACPI 1.0 structure, the
    // second all 36 bytes, so both sums must come to 0.
    EXPECT_EQ(sum(r.first(20)), 0);
    EXPECT_EQ(sum(r), 0);
    EXPECT_EQ(r[15], 2);
    // The 32-bit RSDT address is zero, leaving the 64-bit XSDT address at offset 24 as the only
    // way to the tables.
    EXPECT_EQ(base::GetLE<uint32_t>(r, 16), 0u);
    const uint64_t xsdt = base::GetLE<uint64_t>(r, 24);
    EXPECT_EQ(xsdt, 0xE1220u);

    const std::span<const uint8_t> x = t.table(xsdt);
    // A 36-byte header and three 8-byte pointers make 60. The check is fatal because the reads
    // below go up to the last of those bytes.
    ASSERT_EQ(x.size(), 60u);
    EXPECT_EQ(base::GetLE<uint64_t>(x, 36), 0xE1070u);
    EXPECT_EQ(base::GetLE<uint64_t>(x, 44), 0xE1190u);
    EXPECT_EQ(base::GetLE<uint64_t>(x, 52), 0xE11E0u);

    struct Want {
      uint64_t gpa;
      const char* sig;
      uint32_t len;
      uint8_t rev;
      const char* oemTable;
    } want[] = {
        {0xE1040, "DSDT", 36, 2, "QZKVMDSD"}, {0xE1070, "FACP", 276, 6, "QZKVMFAD"},
        {0xE1190, "APIC", 80, 3, "QZKVMAPC"}, {0xE11E0, "HPET", 56, 1, "QZKVMHPT"},
        {0xE1220, "XSDT", 60, 1, "QZKVMXSD"},
    };
    for (const Want& w : want) {
      SCOPED_TRACE(w.sig);
      const std::span<const uint8_t> tb = t.table(w.gpa);
      EXPECT_EQ(std::string(tb.begin(), tb.begin() + 4), w.sig);
      EXPECT_EQ(tb.size(), w.len);
      EXPECT_EQ(tb[8], w.rev);
      EXPECT_EQ(sum(tb), 0);
      EXPECT_EQ(std::string(tb.begin() + 10, tb.begin() + 16), "QZKVM ");
      EXPECT_EQ(std::string(tb.begin() + 16, tb.begin() + 24), w.oemTable);
      EXPECT_EQ(std::string(tb.begin() + 28, tb.begin() + 32), "QZ  ");
    }
    const std::span<const uint8_t> facs = t.at(0xE1000, 64);
    EXPECT_EQ(std::string(facs.begin(), facs.begin() + 4), "FACS");
    EXPECT_EQ(base::GetLE<uint32_t>(facs, 4), 64u);
    EXPECT_EQ(base::GetLE<uint32_t>(facs, 8), 1u);

    const std::span<const uint8_t> fadt = t.table(0xE1070);
    // The FACS and DSDT addresses appear twice, in the 32-bit fields at 36 and 40 and in the
    // 64-bit ones at 132 and 140, and the pairs must agree.
    EXPECT_EQ(base::GetLE<uint32_t>(fadt, 36), 0xE1000u);
    EXPECT_EQ(base::GetLE<uint32_t>(fadt, 40), 0xE1040u);
    EXPECT_EQ(base::GetLE<uint64_t>(fadt, 132), 0xE1000u);
    EXPECT_EQ(base::GetLE<uint64_t>(fadt, 140), 0xE1040u);

    // The array written at 0xE1000 is 0x260 bytes, padding included; nothing beyond.
    EXPECT_EQ(t.mem[0xE125F], 0);
    // The XSDT starts at 0xE1220 and is 60 bytes long, so it ends at 0xE125C; four zero bytes of
    // padding bring the end to 0xE1260.
    EXPECT_EQ(t.mem[0xE1260], 0xCC);
    EXPECT_EQ(t.mem[0xF0000], 0xCC);  // no MP table here
  }
}

TEST(ACPITest, ProcessorCounts) {
  struct Case {
    int cpus;
    size_t listed;
  } cases[] = {{2, 2}, {255, 255}, {300, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpus);
    Tables t;
    ASSERT_TRUE(installBootACPI(t.mem, 0, c.cpus));
    // The MADT's address holds for any count because the tables before it keep their size. Those
    // behind it move: with two processors it grows from 80 to 88 bytes and passes 0xE11E0.
    const std::span<const uint8_t> madt = t.table(0xE1190);
    // 44 bytes come before the processor entries and 28 after them, so 255 processors give 72 + 8
    // * 255 = 2112.
    EXPECT_EQ(madt.size(), 72 + 8 * c.listed);
    EXPECT_EQ(sum(madt), 0);
    for (size_t i = 0; i < c.listed; ++i) {
      const std::span<const uint8_t> e = madt.subspan(44 + 8 * i, 8);
      EXPECT_EQ(e[0], 0);
      EXPECT_EQ(e[2], i);
      EXPECT_EQ(e[3], i);
      EXPECT_EQ(base::GetLE<uint32_t>(e, 4), 1u);
    }
    EXPECT_EQ(madt[44 + 8 * c.listed], 1);  // the I/O APIC follows
  }
}

TEST(ACPITest, TooLittleMemory) {
  // Memory ends at 0xE1100, inside the range to be written, so the start fits and the end does
  // not.
  std::vector<uint8_t> mem(0xE1100);
  base::Result<uint64_t> r = installBootACPI(mem, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write ACPI tables: range [0xe1000,0xe1260) outside guest memory");
}

TEST(MPTableTest, Layout) {
  struct Case {
    int cpus;
    size_t listed;
  } cases[] = {{2, 2}, {300, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpus);
    Tables t;
    // The result tests true on failure here, the reverse of installBootACPI's.
    ASSERT_FALSE(writeMPTable(t.mem, 0, c.cpus));
    const std::span<const uint8_t> fp = t.at(0xF0000, 16);
    EXPECT_EQ(std::string(fp.begin(), fp.begin() + 4), "_MP_");
    EXPECT_EQ(base::GetLE<uint32_t>(fp, 4), 0xF0100u);
    EXPECT_EQ(fp[8], 1);
    EXPECT_EQ(fp[9], 4);
    EXPECT_EQ(sum(fp), 0);

    // 44 bytes of header, 8 for the bus, 8 for the I/O APIC, 16 * 8 for the interrupts and 2 * 8
    // for the local ones make 204. Two processors bring it to 244.
    const size_t len = 204 + 20 * c.listed;
    const std::span<const uint8_t> m = t.at(0xF0100, len);
    EXPECT_EQ(std::string(m.begin(), m.begin() + 4), "PCMP");
    EXPECT_EQ(base::GetLE<uint16_t>(m, 4), len);
    EXPECT_EQ(m[6], 4);
    EXPECT_EQ(sum(m), 0);
    EXPECT_EQ(std::string(m.begin() + 8, m.begin() + 28), "QZ      QZ SMP      ");
    // The 20 entries besides the processors are one bus, one I/O APIC, 16 interrupts and two local
    // interrupts.
    EXPECT_EQ(base::GetLE<uint16_t>(m, 34), c.listed + 20);
    EXPECT_EQ(base::GetLE<uint32_t>(m, 36), 0xFEE00000u);
    EXPECT_EQ(t.mem[0xF0100 + len], 0xCC);

    size_t at = 44;
    for (size_t i = 0; i < c.listed; ++i, at += 20) {
      EXPECT_EQ(m[at], 0);
      EXPECT_EQ(m[at + 1], i);
      // Bit 0 marks a processor as enabled and bit 1 as the bootstrap processor, which only the
      // first may be.
      EXPECT_EQ(m[at + 3], i == 0 ? 3 : 1);
      EXPECT_EQ(base::GetLE<uint32_t>(m, at + 8), 0x10000201u);
    }
    // The explicit length keeps the NUL in the second byte; without it the string would end after
    // one character.
    EXPECT_EQ(std::string(m.begin() + at, m.begin() + at + 8), std::string("\x01\x00ISA   ", 8));
    at += 8;
    EXPECT_EQ(m[at], 2);
    EXPECT_EQ(m[at + 1], c.listed);  // the I/O APIC's ID follows the processors'
    EXPECT_EQ(base::GetLE<uint32_t>(m, at + 4), 0xFEC00000u);
    at += 8;
    for (uint8_t irq = 0; irq < 16; ++irq, at += 8) {
      EXPECT_EQ(m[at], 3);
      EXPECT_EQ(m[at + 5], irq);
      EXPECT_EQ(m[at + 6], c.listed);
      EXPECT_EQ(m[at + 7], irq);  // IRQ 0 on pin 0, unlike the MADT's override
    }
    for (uint8_t lint = 0; lint < 2; ++lint, at += 8) {
      EXPECT_EQ(std::vector<uint8_t>(m.begin() + at, m.begin() + at + 8),
                (std::vector<uint8_t>{4, lint, 0, 0, 0, 0, 0xFF, lint}));
    }
    // Walking the entries by their sizes must end exactly at the length in the header.
    EXPECT_EQ(at, len);
  }
}

TEST(MPTableTest, WrittenOnlyForSeveralProcessors) {
  for (int cpus : {1, 2}) {
    std::vector<uint8_t> mem(32 << 20);
    std::memset(mem.data(), 0xCC, mem.size());
    // A minimal bzImage: one setup sector and a tiny payload.
    std::vector<uint8_t> k(1024 + 16, 0);
    // This count leaves out the boot sector, so setup takes (1 + 1) * 512 = 1024 bytes and the
    // last 16 are the payload.
    k[0x1F1] = 1;
    k[0x201] = 0x62;
    std::memcpy(k.data() + 0x202, "HdrS", 4);
    k[0x211] = 1;
    k[0x236] = 1;
    BootOptions o;
    o.NumCPUs = cpus;
    base::Result<BootPlan> plan = PrepareBoot(mem, k, o);
    ASSERT_TRUE(plan) << plan.error().message();
    // With one processor the 0xCC fill must survive at 0xF0000.
    EXPECT_EQ(std::string(mem.begin() + 0xF0000, mem.begin() + 0xF0004), cpus > 1 ? "_MP_" : "\xCC\xCC\xCC\xCC");
  }
}

}  // namespace
}  // namespace amd64
