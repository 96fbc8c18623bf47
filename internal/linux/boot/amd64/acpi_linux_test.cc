// acpica-tools' iasl disassembles every table, checks its checksum and, for
// the data tables, compiles the disassembly back into the same bytes.
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <sstream>

#include "internal/base/le.h"
#include "internal/base/test_tempdir.h"
#include "internal/linux/boot/amd64/amd64.h"
#include "internal/linux/test_util.h"

namespace amd64 {
namespace {

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(IaslTest, TablesDisassembleAndCompileBack) {
  std::vector<uint8_t> mem(0x100000);
  base::Result<uint64_t> rsdp = installBootACPI(mem, 0, 1);
  ASSERT_TRUE(rsdp) << rsdp.error().message();

  // Found the way the kernel finds them: from the RSDP through the XSDT and the FADT.
  const uint64_t xsdt = base::GetLE<uint64_t>(mem, *rsdp + 24);
  const uint64_t fadt = base::GetLE<uint64_t>(mem, xsdt + 36);
  std::map<std::string, std::pair<uint64_t, size_t>> tables;
  auto add = [&](uint64_t gpa) {
    tables[std::string(mem.begin() + gpa, mem.begin() + gpa + 4)] = {gpa, base::GetLE<uint32_t>(mem, gpa + 4)};
  };
  add(xsdt);
  for (uint64_t i = 0; i < (base::GetLE<uint32_t>(mem, xsdt + 4) - 36) / 8; ++i) add(base::GetLE<uint64_t>(mem, xsdt + 36 + 8 * i));
  add(base::GetLE<uint64_t>(mem, fadt + 140));  // DSDT
  add(base::GetLE<uint64_t>(mem, fadt + 132));  // FACS
  ASSERT_EQ(tables.size(), 6u);

  base::testing::TempDir tmp;
  std::string files;
  for (const auto& [sig, where] : tables) {
    const std::vector<uint8_t> bytes(mem.begin() + where.first, mem.begin() + where.first + where.second);
    linuxtest::writeFile(tmp.join(sig + ".dat"), bytes);
    files += " " + sig + ".dat";
  }
  linuxtest::Output dis = linuxtest::run("cd '" + tmp.path() + "' && iasl -d" + files);
  ASSERT_EQ(dis.status, 0) << dis.text;
  EXPECT_EQ(countOf(dis.text, "Incorrect checksum"), 0u) << dis.text;
  EXPECT_EQ(countOf(dis.text, "Warning"), 0u) << dis.text;
  EXPECT_EQ(countOf(dis.text, "Acpi Data Table ["), 5u) << dis.text;
  EXPECT_EQ(countOf(dis.text, "Disassembly completed"), 1u) << dis.text;  // the DSDT, with no AML in it

  auto dsl = [&](const std::string& sig) {
    const std::vector<uint8_t> b = linuxtest::readFile(tmp.join(sig + ".dsl"));
    return std::string(b.begin(), b.end());
  };
  struct Want {
    const char* sig;
    const char* line;
    size_t count;
  } want[] = {
      {"APIC", "[Processor Local APIC]", 1},
      {"APIC", "Local Apic Address : FEE00000", 1},
      {"APIC", "PC-AT Compatibility : 1", 1},
      {"APIC", "[I/O APIC]", 1},
      {"APIC", "Address : FEC00000", 1},
      {"APIC", "[Interrupt Source Override]", 1},
      {"APIC", "Source : 00", 1},
      {"APIC", "Interrupt : 00000002", 1},
      {"APIC", "[Local APIC NMI]", 1},
      {"HPET", "Hardware Block ID : 80862201", 1},
      {"HPET", "Address : 00000000FED00000", 1},
      {"HPET", "Minimum Clock Ticks : 0080", 1},
      {"FACP", "FACS Address : 000E1000", 1},
      {"FACP", "DSDT Address : 000E1040", 1},
      {"FACP", "SCI Interrupt : 0009", 1},
      {"FACP", "PM1A Event Block Address : 00000400", 1},
      {"FACP", "PM1A Control Block Address : 00000404", 1},
      {"XSDT", "ACPI Table Address   0 : 00000000000E1070", 1},
      {"XSDT", "ACPI Table Address   1 : 00000000000E1190", 1},
      {"XSDT", "ACPI Table Address   2 : 00000000000E11E0", 1},
      {"FACS", "Hardware Signature : 00000001", 1},
      {"DSDT", R"(DefinitionBlock ("", "DSDT", 2, "QZKVM ", "QZKVMDSD", 0x00000001))", 1},
  };
  for (const Want& w : want) {
    // iasl pads its field names to a column; compare with blanks folded.
    std::string text = dsl(w.sig), folded;
    for (char c : text) {
      if (c != ' ' || folded.empty() || folded.back() != ' ') folded += c;
    }
    std::string line;
    for (char c : std::string(w.line)) {
      if (c != ' ' || line.empty() || line.back() != ' ') line += c;
    }
    EXPECT_EQ(countOf(folded, line), w.count) << w.sig << ": " << w.line;
  }

  // The compiler writes its own creator fields (and so checksum); all else must match.
  for (const char* sig : {"APIC", "FACP", "HPET", "XSDT", "FACS"}) {
    SCOPED_TRACE(sig);
    linuxtest::Output comp =
        linuxtest::run("cd '" + tmp.path() + "' && iasl -p re_" + std::string(sig) + " " + sig + ".dsl");
    ASSERT_EQ(comp.status, 0) << comp.text;
    const std::vector<uint8_t> orig = linuxtest::readFile(tmp.join(std::string(sig) + ".dat"));
    std::vector<uint8_t> back = linuxtest::readFile(tmp.join("re_" + std::string(sig) + ".aml"));
    ASSERT_EQ(back.size(), orig.size());
    if (std::string(sig) != "FACS") {
      std::copy(orig.begin() + 28, orig.begin() + 36, back.begin() + 28);
      back[9] = orig[9];
    }
    EXPECT_EQ(back, orig);
  }
}

// The DSDT made for devs, written to dir as DSDT.dat and disassembled by iasl
// into DSDT.dsl, whose text is returned in dsl.
void disassembleDSDT(std::span<const MMIODevice> devs, const std::string& dir, std::string& dsl) {
  std::vector<uint8_t> mem(0x100000);
  base::Result<uint64_t> rsdp = installBootACPI(mem, 0, 1, devs);
  ASSERT_TRUE(rsdp) << rsdp.error().message();
  const uint64_t fadt = base::GetLE<uint64_t>(mem, base::GetLE<uint64_t>(mem, *rsdp + 24) + 36);
  const uint64_t dsdt = base::GetLE<uint64_t>(mem, fadt + 140);
  ASSERT_EQ(std::string(mem.begin() + dsdt, mem.begin() + dsdt + 4), "DSDT");
  const std::vector<uint8_t> bytes(mem.begin() + dsdt, mem.begin() + dsdt + base::GetLE<uint32_t>(mem, dsdt + 4));
  linuxtest::writeFile(dir + "/DSDT.dat", bytes);
  linuxtest::Output dis = linuxtest::run("cd '" + dir + "' && iasl -d DSDT.dat");
  ASSERT_EQ(dis.status, 0) << dis.text;
  EXPECT_EQ(countOf(dis.text, "Incorrect checksum"), 0u) << dis.text;
  const std::vector<uint8_t> dslBytes = linuxtest::readFile(dir + "/DSDT.dsl");
  dsl.assign(dslBytes.begin(), dslBytes.end());
  // iasl writes small constants shorter, so the compiled reading only has to build.
  linuxtest::Output comp = linuxtest::run("cd '" + dir + "' && iasl -p re DSDT.dsl");
  EXPECT_EQ(comp.status, 0) << comp.text;
}

// The virtio-mmio windows as iasl reads them back.
TEST(IaslTest, DSDTDescribesVirtioWindows) {
  const MMIODevice devs[] = {{0xD0004000, 0x1000, 5}, {0xD0005000, 0x1000, 6}, {0xD0006000, 0x1000, 7}};
  base::testing::TempDir tmp;
  std::string dsl;
  ASSERT_NO_FATAL_FAILURE(disassembleDSDT(devs, tmp.path(), dsl));
  EXPECT_EQ(countOf(dsl, R"(Name (_HID, "LNRO0005"))"), 3u) << dsl;
  for (const char* want : {"Memory32Fixed (ReadWrite,\n                    0xD0004000,",
                           "Interrupt (ResourceConsumer, Edge, ActiveHigh, Exclusive, ,, )\n                {\n                    0x00000006,"}) {
    EXPECT_EQ(countOf(dsl, want), 1u) << want << "\n" << dsl;
  }
}

// As many devices as the table takes: their scope is longer than a two-byte
// package length can say. iasl's disassembler reads a scope to the table's
// end whatever its length says; acpiexec's namespace places each device by it.
TEST(IaslTest, DSDTWithOneHundredDevices) {
  std::vector<MMIODevice> devs;
  for (uint32_t i = 0; i < 100; ++i) devs.push_back({0xD0004000 + 0x1000 * uint64_t{i}, 0x1000, 5 + i % 16});
  base::testing::TempDir tmp;
  std::string dsl;
  ASSERT_NO_FATAL_FAILURE(disassembleDSDT(devs, tmp.path(), dsl));
  EXPECT_EQ(countOf(dsl, R"(Name (_HID, "LNRO0005"))"), 100u) << dsl;

  // Namespace lines read "<depth> <name> <type> ...": every device one level
  // down, in \_SB_.
  linuxtest::Output ns = linuxtest::run("cd '" + tmp.path() + "' && acpiexec -b namespace DSDT.dat");
  ASSERT_EQ(ns.status, 0) << ns.text;
  size_t inScope = 0, devices = 0;
  std::istringstream lines(ns.text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string depth, name, type;
    fields >> depth >> name >> type;
    if (type != "Device" || !name.starts_with("VR")) continue;
    ++devices;
    inScope += depth == "1";
  }
  EXPECT_EQ(devices, 100u) << ns.text;
  EXPECT_EQ(inScope, 100u) << ns.text;
}

}  // namespace
}  // namespace amd64
