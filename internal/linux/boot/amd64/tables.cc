// ACPI and MP tables as a BIOS would leave them, describing the board: one
// I/O APIC, IRQ 0 routed to GSI 2, the HPET block and the PM1 ports.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/le.h"
#include "internal/linux/boot/amd64/amd64.h"

namespace amd64 {

namespace {

constexpr uint32_t kLocalAPIC = 0xFEE00000;
constexpr uint32_t kIOAPIC = 0xFEC00000;
constexpr uint64_t kHPET = 0xFED00000;
constexpr int kMaxCPUs = 255;

// Zero and negative counts become 1. The upper bound keeps processor IDs within 0 to 254, which
// leaves 255 for the I/O APIC in the MP table.
int clampCPUs(int n) { return std::clamp(n, 1, kMaxCPUs); }

// Returns the byte that brings the sum to 0 modulo 256: a sum of 0xF0 gives 0x10. The checksum
// field itself must still be 0 when this runs.
uint8_t checksum(std::span<const uint8_t> b) {
  uint8_t sum = 0;
  for (uint8_t v : b) sum = static_cast<uint8_t>(sum + v);
  return static_cast<uint8_t>(-sum);
}

// A field filled with blanks, then as much of text as fits.
void fixedString(std::span<uint8_t> b, size_t off, size_t len, std::string_view text) {
  std::fill_n(b.begin() + off, len, ' ');
  // Longer text is cut and no terminator is written: "QZKVM" in a field of 6 ends in one blank.
  std::copy_n(text.begin(), std::min(len, text.size()), b.begin() + off);
}

// One table with its ACPI header; the body follows the 36 header bytes.
std::vector<uint8_t> acpiTable(std::string_view signature, uint8_t revision, std::string_view oemTableID,
                               size_t bodyLen) {
  std::vector<uint8_t> t(36 + bodyLen, 0);
  const std::span<uint8_t> b(t);
  std::copy(signature.begin(), signature.end(), t.begin());
  // Counts header and body as they are now, so a caller that appends more must store the length
  // again. Byte 9, the checksum, stays 0 until seal.
  base::PutLE<uint32_t>(&b[4], static_cast<uint32_t>(t.size()));
  t[8] = revision;
  fixedString(b, 10, 6, "QZKVM");
  fixedString(b, 16, 8, oemTableID);
  base::PutLE<uint32_t>(&b[24], 1);
  fixedString(b, 28, 4, "QZ");
  base::PutLE<uint32_t>(&b[32], 1);
  return t;
}

// Has to be the last change to a table, and may run only once: a sealed table already sums to 0,
// so a second call would replace the checksum with 0.
void seal(std::vector<uint8_t>& t) { t[9] = checksum(t); }

// The FACS has neither the common ACPI header nor a checksum, so it goes through neither acpiTable
// nor seal.
std::vector<uint8_t> facs() {
  std::vector<uint8_t> t(64, 0);
  std::memcpy(t.data(), "FACS", 4);
  base::PutLE<uint32_t>(&t[4], 64);
  base::PutLE<uint32_t>(&t[8], 1);  // hardware signature
  return t;
}

// Both addresses are stored twice, in a 32-bit and a 64-bit field. The 32-bit copies drop the
// upper half, so they are right only for tables below 4 GiB.
std::vector<uint8_t> fadt(uint64_t facsAddr, uint64_t dsdtAddr) {
  std::vector<uint8_t> t = acpiTable("FACP", 6, "QZKVMFAD", 240);
  const std::span<uint8_t> b(t);
  base::PutLE<uint32_t>(&b[36], static_cast<uint32_t>(facsAddr));
  base::PutLE<uint32_t>(&b[40], static_cast<uint32_t>(dsdtAddr));
  base::PutLE<uint16_t>(&b[46], 9);  // SCI_INT
  base::PutLE<uint32_t>(&b[56], 0x400);  // PM1a_EVT_BLK
  base::PutLE<uint32_t>(&b[64], 0x404);  // PM1a_CNT_BLK
  // Four bytes from 0x400 end right where the control block begins, at 0x404.
  t[88] = 4;  // PM1_EVT_LEN
  t[89] = 2;  // PM1_CNT_LEN
  base::PutLE<uint32_t>(&b[112], 1);  // WBINVD
  base::PutLE<uint64_t>(&b[132], facsAddr);
  base::PutLE<uint64_t>(&b[140], dsdtAddr);
  seal(t);
  return t;
}

// Expects a count that is already clamped. The body is 8 fixed bytes, 8 per processor, then 12, 10
// and 6 for the three closing entries, so one processor gives 36 + 44 = 80 bytes. The size and the
// steps of at below must change together.
std::vector<uint8_t> madt(int n) {
  std::vector<uint8_t> t = acpiTable("APIC", 3, "QZKVMAPC", 8 + 8 * size_t(n) + 12 + 10 + 6);
  const std::span<uint8_t> b(t);
  base::PutLE<uint32_t>(&b[36], kLocalAPIC);
  base::PutLE<uint32_t>(&b[40], 1);  // PCAT_COMPAT: the 8259 pair is there
  // 36 header bytes plus the two 32-bit fields just written.
  size_t at = 44;
  for (int i = 0; i < n; ++i, at += 8) {
    t[at] = 0;
    t[at + 1] = 8;
    t[at + 2] = static_cast<uint8_t>(i);  // processor UID
    t[at + 3] = static_cast<uint8_t>(i);  // APIC ID
    base::PutLE<uint32_t>(&b[at + 4], 1);     // enabled
  }
  t[at] = 1;  // I/O APIC, ID 0, GSI base 0
  t[at + 1] = 12;
  base::PutLE<uint32_t>(&b[at + 4], kIOAPIC);
  at += 12;
  // The bus, source IRQ and flags bytes are not written, as 0 is the value wanted.
  t[at] = 2;  // ISA IRQ 0 -> GSI 2, conforming
  t[at + 1] = 10;
  base::PutLE<uint32_t>(&b[at + 4], 2);
  at += 10;
  t[at] = 4;  // NMI on LINT1 of every processor
  t[at + 1] = 6;
  // 0xFF addresses all processors, so a single entry is enough.
  t[at + 2] = 0xFF;
  t[at + 5] = 1;
  seal(t);
  return t;
}

std::vector<uint8_t> hpet() {
  std::vector<uint8_t> t = acpiTable("HPET", 1, "QZKVMHPT", 20);
  const std::span<uint8_t> b(t);
  base::PutLE<uint32_t>(&b[36], 0x80862201);  // revision 1, three comparators, 64-bit counter, vendor 0x8086
  t[40] = 0;   // system memory
  t[41] = 64;  // register width
  base::PutLE<uint64_t>(&b[44], kHPET);
  base::PutLE<uint16_t>(&b[53], 128);  // minimum clock tick
  seal(t);
  return t;
}

// Entries are 64-bit and follow the header directly, which puts them at offset 36, not aligned to
// 8.
std::vector<uint8_t> xsdt(std::span<const uint64_t> entries) {
  std::vector<uint8_t> t = acpiTable("XSDT", 1, "QZKVMXSD", 8 * entries.size());
  for (size_t i = 0; i < entries.size(); ++i) base::PutLE<uint64_t>(&t[36 + 8 * i], entries[i]);
  seal(t);
  return t;
}

std::vector<uint8_t> rsdp(uint64_t xsdtAddr) {
  std::vector<uint8_t> t(36, 0);
  const std::span<uint8_t> b(t);
  std::memcpy(t.data(), "RSD PTR ", 8);
  fixedString(b, 9, 6, "QZKVM");
  t[15] = 2;
  base::PutLE<uint32_t>(&b[20], 36);
  base::PutLE<uint64_t>(&b[24], xsdtAddr);
  // This checksum covers only the first 20 bytes. It must come before the one at byte 32, which
  // covers all 36 bytes and so includes this one; in the other order the full sum would no longer
  // be 0.
  t[8] = checksum(b.first(20));
  t[32] = checksum(t);
  return t;
}

// Tables appended one after another, each at a 16-byte boundary.
class acpiTableWriter {
 public:
  // base must itself be a multiple of 16 for the addresses handed out to be aligned.
  explicit acpiTableWriter(uint64_t base) : base_(base) {}
  // Returns the guest address the table will have once bytes() is written at base. After the
  // 64-byte FACS, a bare 36-byte DSDT ends at 100 and is padded to 112, so the next table starts
  // at base + 112.
  uint64_t append(const std::vector<uint8_t>& table) {
    const uint64_t addr = base_ + buf_.size();
    buf_.insert(buf_.end(), table.begin(), table.end());
    buf_.resize((buf_.size() + 15) & ~size_t{15}, 0);
    return addr;
  }
  const std::vector<uint8_t>& bytes() const { return buf_; }

 private:
  uint64_t base_;
  std::vector<uint8_t> buf_;
};

// An AML package: its length (which counts its own bytes) and the body. The
// length takes one byte up to 63, else a lead byte with its low four bits and
// one to three bytes more, eight bits each: at most 2^28 - 1.
base::Result<std::vector<uint8_t>> amlPackage(std::vector<uint8_t> body) {
  std::vector<uint8_t> out;
  // The length byte counts itself, so a body of 62 bytes is the longest that takes this short
  // form.
  if (body.size() + 1 <= 63) {
    out.push_back(static_cast<uint8_t>(body.size() + 1));
  } else {
    // The extra bytes count towards the length too, so the size is tested again for each number of
    // them. A body of 100 bytes needs one: n = 102 = 0x66, written as 0x46, 0x06.
    size_t extra = 1;
    while (extra <= 3 && body.size() + 1 + extra >= size_t{1} << (4 + 8 * extra)) ++extra;
    if (extra > 3) return base::Errorf("AML package of %d bytes is longer than its length can say", body.size());
    const size_t n = body.size() + 1 + extra;
    out.push_back(static_cast<uint8_t>((extra << 6) | (n & 0xF)));
    for (size_t k = 0; k < extra; ++k) out.push_back(static_cast<uint8_t>(n >> (4 + 8 * k)));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void appendLE32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + sizeof v);
  base::PutLE(&out[out.size() - sizeof v], v);
}

// Adds no terminator; a caller that needs one pushes the 0 itself, as after the _HID string.
void amlAppend(std::vector<uint8_t>& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Device (VRnn) { _HID "LNRO0005", _UID n, _CRS { Memory32Fixed, Interrupt
// (consumer, edge, active high, exclusive) } }: what the virtio-mmio driver
// binds to through ACPI.
base::Result<std::vector<uint8_t>> amlVirtioDevice(size_t i, const MMIODevice& d) {
  std::vector<uint8_t> res = {0x86, 0x09, 0x00, 0x01};
  // Base and size are cut to 32 bits, so the device window has to lie below 4 GiB.
  appendLE32(res, static_cast<uint32_t>(d.Base));
  appendLE32(res, static_cast<uint32_t>(d.Size));
  for (uint8_t b : {0x89, 0x06, 0x00, 0x03, 0x01}) res.push_back(b);
  appendLE32(res, d.IRQ);
  res.push_back(0x79);
  res.push_back(0x00);
  // The resources come to 12 + 9 + 2 = 23 bytes, so their size fits the single byte stored here.
  std::vector<uint8_t> buf = {0x0A, static_cast<uint8_t>(res.size())};
  buf.insert(buf.end(), res.begin(), res.end());

  std::vector<uint8_t> body;
  body.push_back(static_cast<uint8_t>('V'));
  body.push_back(static_cast<uint8_t>('R'));
  // Two decimal digits, so device 7 becomes VR07. Names would repeat from 100 on, which is why
  // dsdtTable encodes at most 100 devices.
  body.push_back(static_cast<uint8_t>('0' + (i / 10) % 10));
  body.push_back(static_cast<uint8_t>('0' + i % 10));
  body.push_back(0x08);
  amlAppend(body, "_HID");
  body.push_back(0x0D);
  amlAppend(body, "LNRO0005");
  body.push_back(0x00);
  body.push_back(0x08);
  amlAppend(body, "_UID");
  body.push_back(0x0A);
  body.push_back(static_cast<uint8_t>(i));
  body.push_back(0x08);
  amlAppend(body, "_CRS");
  body.push_back(0x11);
  // Packages are built from the inside out, because an outer length counts the encoded bytes of
  // the inner one.
  base::Result<std::vector<uint8_t>> b = amlPackage(std::move(buf));
  if (!b) return b.error();
  body.insert(body.end(), b->begin(), b->end());

  std::vector<uint8_t> out = {0x5B, 0x82};
  base::Result<std::vector<uint8_t>> p = amlPackage(std::move(body));
  if (!p) return p.error();
  out.insert(out.end(), p->begin(), p->end());
  return out;
}

base::Result<std::vector<uint8_t>> dsdtTable(std::span<const MMIODevice> virtioMMIO) {
  std::vector<uint8_t> t = acpiTable("DSDT", 2, "QZKVMDSD", 0);
  // With no devices, or more than 100, the table stays a bare header and no error is returned.
  if (!virtioMMIO.empty() && virtioMMIO.size() <= 100) {
    std::vector<uint8_t> scope;
    amlAppend(scope, "\\_SB_");
    for (size_t i = 0; i < virtioMMIO.size(); ++i) {
      base::Result<std::vector<uint8_t>> d = amlVirtioDevice(i, virtioMMIO[i]);
      if (!d) return d.error();
      scope.insert(scope.end(), d->begin(), d->end());
    }
    t.push_back(0x10);
    base::Result<std::vector<uint8_t>> p = amlPackage(std::move(scope));
    if (!p) return p.error();
    t.insert(t.end(), p->begin(), p->end());
    // acpiTable recorded the length of the header alone. The new length has to be in place before
    // seal, since the checksum covers it.
    base::PutLE<uint32_t>(&t[4], static_cast<uint32_t>(t.size()));
  }
  seal(t);
  return t;
}

}  // namespace

// Builds the tables in the order of their references: FACS and DSDT before the FADT that points to
// them, the listed tables before the XSDT, and the RSDP last. Guest memory is written only after
// all the tables are built, so a failed DSDT leaves it untouched. Returns the address of the RSDP.
base::Result<uint64_t> installBootACPI(std::span<uint8_t> memory, uint64_t memStart, int numCPUs,
                                       std::span<const MMIODevice> virtioMMIO) {
  acpiTableWriter w(kACPITablesGPA);
  const uint64_t facsAddr = w.append(facs());
  base::Result<std::vector<uint8_t>> dsdt = dsdtTable(virtioMMIO);
  if (!dsdt) return base::Errorf("build DSDT: %w", dsdt.error());
  const uint64_t dsdtAddr = w.append(*dsdt);
  // Initialisers in braces run from left to right, so the tables lie in memory in this order. FACS
  // and DSDT are not listed because they are reached through the FADT.
  const uint64_t listed[] = {w.append(fadt(facsAddr, dsdtAddr)), w.append(madt(clampCPUs(numCPUs))), w.append(hpet())};
  const uint64_t xsdtAddr = w.append(xsdt(listed));
  if (base::Error err = writeAt(memory, memStart, kACPITablesGPA, w.bytes())) {
    return base::Errorf("write ACPI tables: %w", err);
  }
  if (base::Error err = writeAt(memory, memStart, kRSDPGPA, rsdp(xsdtAddr))) {
    return base::Errorf("write ACPI RSDP: %w", err);
  }
  return kRSDPGPA;
}

base::Error writeMPTable(std::span<uint8_t> memory, uint64_t memStart, int numCPUs) {
  const int n = clampCPUs(numCPUs);
  // Processors take IDs 0 to n - 1, so n is the first one free.
  const uint8_t ioapicID = static_cast<uint8_t>(n);
  // 44 header bytes, 20 per processor, 8 each for the bus and the I/O APIC, 16 * 8 for interrupts
  // and 2 * 8 for local interrupts: 204 + 20n.
  std::vector<uint8_t> t(204 + 20 * size_t(n), 0);
  const std::span<uint8_t> b(t);
  std::memcpy(t.data(), "PCMP", 4);
  base::PutLE<uint16_t>(&b[4], static_cast<uint16_t>(t.size()));
  t[6] = 4;  // revision 1.4
  fixedString(b, 8, 8, "QZ");
  fixedString(b, 16, 12, "QZ SMP");
  // Number of entries: n processors, one bus, one I/O APIC, 16 interrupts and 2 local interrupts.
  base::PutLE<uint16_t>(&b[34], static_cast<uint16_t>(n + 20));
  base::PutLE<uint32_t>(&b[36], kLocalAPIC);
  size_t at = 44;
  for (int i = 0; i < n; ++i, at += 20) {
    t[at] = 0;
    t[at + 1] = static_cast<uint8_t>(i);
    t[at + 2] = 0x14;
    t[at + 3] = i == 0 ? 3 : 1;  // enabled; processor 0 boots
    base::PutLE<uint32_t>(&b[at + 4], 0x600);
    base::PutLE<uint32_t>(&b[at + 8], 0x10000201);
  }
  t[at] = 1;
  fixedString(b, at + 2, 6, "ISA");
  at += 8;
  t[at] = 2;
  t[at + 1] = ioapicID;
  t[at + 2] = 0x11;
  t[at + 3] = 1;
  base::PutLE<uint32_t>(&b[at + 4], kIOAPIC);
  at += 8;
  for (uint8_t irq = 0; irq < 16; ++irq, at += 8) {
    t[at] = 3;
    t[at + 5] = irq;
    t[at + 6] = ioapicID;
    t[at + 7] = irq;
  }
  for (uint8_t lint = 0; lint < 2; ++lint, at += 8) {
    t[at] = 4;
    t[at + 1] = lint;  // vectored, then NMI
    t[at + 6] = 0xFF;
    t[at + 7] = lint;
  }
  // Computed when the other fields are final and byte 7 is still 0.
  t[7] = checksum(t);
  if (base::Error err = writeAt(memory, memStart, kMPConfigGPA, t)) {
    return base::Errorf("write MP config table: %w", err);
  }

  // The floating pointer by which a kernel finds the configuration table; it is written only once
  // that table is in place.
  std::vector<uint8_t> fp(16, 0);
  std::memcpy(fp.data(), "_MP_", 4);
  base::PutLE<uint32_t>(&fp[4], static_cast<uint32_t>(kMPConfigGPA));
  // Its own length in units of 16 bytes.
  fp[8] = 1;
  fp[9] = 4;
  fp[10] = checksum(fp);
  if (base::Error err = writeAt(memory, memStart, kMPFloatingGPA, fp)) {
    return base::Errorf("write MP floating pointer: %w", err);
  }
  return base::Error();
}

}  // namespace amd64
