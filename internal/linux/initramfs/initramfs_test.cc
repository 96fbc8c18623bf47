/*
 * Tests the archive writer without outside tools, on the bytes it returns. One test compares a
 * whole archive with a literal; the others read the output back with parseNewc and check fields,
 * padding and order, or check the messages of refused input. Small helpers make the File values,
 * which only view their data, so each test keeps its buffers in named variables.
 */
#include "internal/linux/initramfs/initramfs.h"

#include <gtest/gtest.h>

#include "internal/linux/initramfs/newc_test_util.h"

namespace initramfs {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Uses EXPECT because an ASSERT cannot return from a function with a result. On failure the caller
// goes on with an empty archive, and its own checks have to notice.
std::vector<uint8_t> mustBuild(const std::vector<File>& files) {
  base::Result<std::vector<uint8_t>> a = Build(files);
  EXPECT_TRUE(a) << a.error().message();
  return a ? *a : std::vector<uint8_t>{};
}

File dev(std::string path, uint32_t mode, uint32_t major, uint32_t minor) {
  File f;
  f.Path = std::move(path);
  f.Mode = mode;
  f.Type = TypeCharDevice;
  f.DevMajor = major;
  f.DevMinor = minor;
  return f;
}

// Stores a view of data, so the bytes must outlive the call to Build; a temporary vector is good
// only within the full expression that makes it.
File regular(std::string path, uint32_t mode, std::span<const uint8_t> data) {
  File f;
  f.Path = std::move(path);
  f.Mode = mode;
  f.Data = data;
  return f;
}

TEST(BuildTest, GoldenBytes) {
  const std::vector<uint8_t> got = mustBuild({dev("/dev/kmsg", 0600, 1, 11)});
  // The mode 020600 is 2180 in hex, and the name size 9 counts the NUL. 110 + 9 = 119 takes one
  // byte of padding to reach 120, and the trailer's 110 + 11 = 121 takes three to reach 124. The
  // explicit lengths keep the trailing NULs in the strings.
  const std::string want = std::string("070701" "00000001" "00002180" "00000000" "00000000" "00000001" "00000000"
                                       "00000000" "00000000" "00000000" "00000001" "0000000b" "00000009" "00000000"
                                       "dev/kmsg\0\0", 120) +
                           std::string("070701" "00000000" "00008000" "00000000" "00000000" "00000001" "00000000"
                                       "00000000" "00000000" "00000000" "00000000" "00000000" "0000000b" "00000000"
                                       "TRAILER!!!\0\0\0\0", 124);
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
}

TEST(BuildTest, PaddingOfNamesAndData) {
  // The name's padding counts from the header: 110 + name + NUL.
  struct Case {
    std::string path;
    size_t dataLen;
    size_t entryLen;  // header to the next header
  } cases[] = {
      {"/a", 0, 112},       // 110 + 2: aligned, no padding at all
      {"/ab", 0, 116},      // 113 -> 116
      {"/abcde", 0, 116},   // 116: aligned
      {"/a", 4, 116},       // data a multiple of 4: no data padding
      {"/a", 5, 120},
      {"/a", 3, 116},
      {"/abc", 1, 120},     // 114 -> 116, + 1 -> 120
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.dataLen));
    const std::vector<uint8_t> data(c.dataLen, 0xAB);
    // The second file is there only to mark where the first one ends: its header's offset is the
    // full padded length of the first entry. For "/a" with 5 bytes that is 112 + 5 = 117, rounded
    // up to 120.
    const std::vector<uint8_t> a = mustBuild({regular(c.path, 0644, data), regular("/next", 0644, {})});
    const std::vector<Entry> es = parseNewc(a);
    // Two files and the trailer, which parseNewc returns as an entry too.
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[1].offset, c.entryLen);
    EXPECT_EQ(es[0].data, data);
  }
}

TEST(BuildTest, EntryFields) {
  const std::vector<uint8_t> payload = bytes("#!/bin/sh\n");
  File link;
  link.Path = "/bin/sh";
  link.Type = TypeSymlink;
  link.Mode = 0777;
  link.Linkname = "busybox";
  link.Data = payload;  // ignored for links
  File dir;
  dir.Path = "relative/dir";
  dir.Type = TypeDirectory;
  dir.Mode = 0170755;  // type bits the caller set are not taken
  const std::vector<Entry> es = parseNewc(mustBuild({link, dir, regular("/sbin/su", 04755, payload)}));
  ASSERT_EQ(es.size(), 4u);

  // Inodes count the position in the list from 1. The link's size is 7, the length of "busybox",
  // and not the 10 bytes of the payload it was also given.
  struct Want {
    uint32_t inode, mode, size;
    const char* name;
  } want[] = {
      {1, 0120777, 7, "bin/sh"},
      {2, 040755, 0, "relative/dir"},
      {3, 0104755, 10, "sbin/su"},
      {0, 0100000, 0, "TRAILER!!!"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(es[i].inode, want[i].inode);
    EXPECT_EQ(es[i].mode, want[i].mode);
    EXPECT_EQ(es[i].size, want[i].size);
    EXPECT_EQ(es[i].name, want[i].name);
    EXPECT_EQ(es[i].nlink, 1u);
    // The writer prints zeros for these fields whatever the input, so a single sum covers them.
    EXPECT_EQ(es[i].uid + es[i].gid + es[i].mtime + es[i].devMajor + es[i].devMinor + es[i].check, 0u);
  }
  EXPECT_EQ(std::string(es[0].data.begin(), es[0].data.end()), "busybox");
}

TEST(BuildTest, Errors) {
  File bad = regular("/x", 0644, {});
  // The enum has a fixed underlying type, so it can hold 7, a value beyond the last enumerator.
  bad.Type = static_cast<Type>(7);
  // Indexes in the messages count from 0, so a good first file makes the second one "file 1". A
  // lone "/" is reported as empty because its only character is dropped first.
  struct Case {
    const char* name;
    std::vector<File> files;
    const char* want;
  } cases[] = {
      {"empty path", {regular("/ok", 0644, {}), regular("", 0644, {})}, "file 1 has empty path"},
      {"root alone", {regular("/", 0755, {})}, "file 0 has empty path"},
      {"unknown type", {regular("/ok", 0644, {}), bad}, "file 1 (/x): unsupported file type 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<uint8_t>> a = Build(c.files);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.want);
  }
}

struct Fixed {
  const char* name;
  uint32_t mode, rdevMajor, rdevMinor;
};
// Kept in the order in which BuildInitramfs lists them: eight directories, three devices, the
// configuration at index 11 and the program at index 12. The test below uses those two indexes and
// the count of 13 as literals, so a change here has to be carried over there.
constexpr Fixed kFixed[] = {
    {"dev", 040755, 0, 0},          {"proc", 040755, 0, 0},          {"sys", 040755, 0, 0},
    {"run", 040755, 0, 0},          {"tmp", 041777, 0, 0},           {"etc", 040755, 0, 0},
    {"velk", 040755, 0, 0},         {"velk/modules", 040755, 0, 0},  {"dev/console", 020600, 5, 1},
    {"dev/null", 020666, 1, 3},     {"dev/kmsg", 020600, 1, 11},     {"etc/velk-init.json", 0100600, 0, 0},
    {"init", 0100755, 0, 0},
};

TEST(BuildInitramfsTest, FixedEntriesThenModules) {
  // The literal is split because the E would otherwise be read as another digit of the hex escape.
  const std::vector<uint8_t> init = bytes("\x7f" "ELF init");
  vmruntime::GuestInitConfig cfg = vmruntime::DefaultGuestInitConfig();
  cfg.Modules = {vmruntime::ModulePath("dup"), vmruntime::ModulePath("dup")};
  cfg.VsockPort = vmruntime::kControlPort;
  // The contents differ in bytes and in length, so the two modules can be told apart although they
  // share a name.
  const std::vector<alpine::Module> modules = {{"dup", bytes("one")}, {"dup", bytes("second")}};

  struct Case {
    const char* name;
    std::vector<alpine::Module> modules;
  } cases[] = {{"no modules", {}}, {"same name twice", modules}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<uint8_t>> a = BuildInitramfs(init, c.modules, cfg);
    ASSERT_TRUE(a) << a.error().message();
    const std::vector<Entry> es = parseNewc(*a);
    // 13 fixed entries, the modules and the trailer: 14 without modules, 16 with two.
    ASSERT_EQ(es.size(), 13 + c.modules.size() + 1);
    for (size_t i = 0; i < 13; ++i) {
      SCOPED_TRACE(kFixed[i].name);
      EXPECT_EQ(es[i].inode, i + 1);
      EXPECT_EQ(es[i].name, kFixed[i].name);
      EXPECT_EQ(es[i].mode, kFixed[i].mode);
      EXPECT_EQ(es[i].rdevMajor, kFixed[i].rdevMajor);
      EXPECT_EQ(es[i].rdevMinor, kFixed[i].rdevMinor);
    }
    // The stored configuration must match a fresh marshalling of cfg byte for byte. cfg names two
    // modules even in the case that passes none, as the list is not checked against the modules
    // supplied.
    EXPECT_EQ(std::string(es[11].data.begin(), es[11].data.end()), *base::json::Marshal(cfg));
    EXPECT_EQ(es[12].data, init);
    for (size_t m = 0; m < c.modules.size(); ++m) {
      const Entry& e = es[13 + m];
      // The fixed entries use inodes 1 to 13, so the first module gets 14. Both modules called
      // "dup" stay in the archive under the same path, each with its own inode and data.
      EXPECT_EQ(e.inode, 14 + m);
      EXPECT_EQ(e.name, "velk/modules/dup.ko");
      EXPECT_EQ(e.mode, 0100644u);
      EXPECT_EQ(e.data, c.modules[m].Data);
    }
    EXPECT_EQ(es.back().name, "TRAILER!!!");
  }
}

}  // namespace
}  // namespace initramfs
