// Debian's cpio lists and unpacks what the writer produced; every entry is
// compared with what was asked for.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/test_tempdir.h"
#include "internal/linux/initramfs/initramfs.h"
#include "internal/linux/test_util.h"

namespace initramfs {
namespace {

// What one entry should look like after the round trip. The name is the one stored in the archive,
// without a leading slash, and the device numbers are compared only for character devices.
struct Expected {
  std::string name;
  uint32_t mode;  // with type bits
  std::vector<uint8_t> data;  // contents, or a link's target
  uint32_t rdevMajor = 0, rdevMinor = 0;
};

// Builds the mode column of a verbose listing, so 0106755 becomes "-rwsr-sr-x" and 041777 becomes
// "drwxrwxrwt". A type outside the four cases keeps its '?' and so will not match.
std::string modeString(uint32_t mode) {
  std::string s = "?rwxrwxrwx";
  switch (mode & S_IFMT) {
    case S_IFDIR: s[0] = 'd'; break;
    case S_IFCHR: s[0] = 'c'; break;
    case S_IFLNK: s[0] = 'l'; break;
    case S_IFREG: s[0] = '-'; break;
  }
  for (int i = 0; i < 9; ++i) {
    // The mask moves from 0400, the owner's read bit, at i = 0 down to 0001 at i = 8.
    if ((mode & (0400u >> i)) == 0) s[1 + i] = '-';
  }
  // Setuid, setgid and sticky share the three execute columns. This has to run after the loop
  // above, since a '-' left there selects the capital letter that means "set, but not executable".
  auto special = [&](uint32_t bit, int pos, char set, char setNoExec) {
    if (mode & bit) s[pos] = s[pos] == '-' ? setNoExec : set;
  };
  special(S_ISUID, 3, 's', 'S');
  special(S_ISGID, 6, 's', 'S');
  special(S_ISVTX, 9, 't', 'T');
  return s;
}

// Lists the archive with `cpio -itv` and unpacks it with `cpio -idv`, then
// checks each entry against want, in order.
void checkWithCpio(const std::vector<uint8_t>& archive, const std::vector<Expected>& want) {
  base::testing::TempDir tmp;
  const std::string file = tmp.join("disk.cpio");
  linuxtest::writeFile(file, archive);

  // Numeric owners make the uid and gid columns read "0" whatever the host calls that user.
  linuxtest::Output list = linuxtest::run("cpio -itv --numeric-uid-gid < '" + file + "'");
  ASSERT_EQ(list.status, 0) << list.text;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(list.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" block") != std::string::npos) continue;  // "N blocks" summary
    std::istringstream words(line);
    std::vector<std::string> row;
    // Splitting on white space means that names and link targets in want must not contain any, or
    // the columns shift.
    for (std::string w; words >> w;) row.push_back(w);
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), want.size()) << list.text;
  for (size_t i = 0; i < want.size(); ++i) {
    const Expected& w = want[i];
    const std::vector<std::string>& r = rows[i];
    SCOPED_TRACE(w.name);
    ASSERT_GE(r.size(), 9u);
    EXPECT_EQ(r[0], modeString(w.mode));
    EXPECT_EQ(r[1], "1");
    EXPECT_EQ(r[2], "0");
    EXPECT_EQ(r[3], "0");
    // From here on, at is the index of the month column. A size fills one column, but a device's
    // "5, 1" fills two, so the date starts at 5 or at 6; year and name follow at at + 2 and at +
    // 3.
    size_t at = 4;
    if ((w.mode & S_IFMT) == S_IFCHR) {
      EXPECT_EQ(r[4], std::to_string(w.rdevMajor) + ",");
      EXPECT_EQ(r[5], std::to_string(w.rdevMinor));
      at = 6;
    } else {
      EXPECT_EQ(r[4], std::to_string(w.data.size()));
      at = 5;
    }
    EXPECT_EQ(r[at + 2], "1970");  // modification time 0
    EXPECT_EQ(r[at + 3], w.name);
    if ((w.mode & S_IFMT) == S_IFLNK) {
      // Links add "->" and the target after the name, which makes 5 + 6 = 11 columns.
      ASSERT_EQ(r.size(), at + 6);
      EXPECT_EQ(r[at + 5], std::string(w.data.begin(), w.data.end()));
    }
  }

  const std::string root = tmp.join("root");
  // With umask 0 the modes reach the disk unchanged; a usual umask could strip the write bits from
  // dev/null. Creating device nodes takes privilege on Linux, so this step needs it whenever want
  // holds one.
  linuxtest::Output unpack =
      linuxtest::run("mkdir '" + root + "' && cd '" + root + "' && umask 0 && cpio -idv < '" + file + "'");
  ASSERT_EQ(unpack.status, 0) << unpack.text;
  for (const Expected& w : want) {
    SCOPED_TRACE(w.name);
    const std::string path = root + "/" + w.name;
    struct stat st {};
    // lstat looks at the link itself, where stat would follow bin/sh and report on busybox.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, w.mode);
    // Directories have no case of their own, as the mode comparison already covers their type and
    // permissions.
    switch (w.mode & S_IFMT) {
      case S_IFCHR:
        EXPECT_EQ(major(st.st_rdev), w.rdevMajor);
        EXPECT_EQ(minor(st.st_rdev), w.rdevMinor);
        break;
      case S_IFREG:
        EXPECT_EQ(linuxtest::readFile(path), w.data);
        break;
      case S_IFLNK: {
        char target[256];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        // readlink adds no NUL and returns -1 on failure, so the length comes from n, and a
        // failure reads as an empty target.
        EXPECT_EQ(std::string(target, n > 0 ? n : 0), std::string(w.data.begin(), w.data.end()));
        break;
      }
    }
  }
}

// A linear congruential generator that wraps modulo 2^32, so a given size and seed yield the same
// bytes on each run. Bits 16 to 23 are used because the lowest bits of such a generator repeat
// after a short cycle. Different seeds make swapped contents visible.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    out[i] = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

TEST(CpioTest, GuestDiskReadsBack) {
  // 300001 leaves a remainder of 1 modulo 4, so three bytes of padding follow the program as well.
  const std::vector<uint8_t> init = pattern(300001, 1);
  // Sizes that need 0 to 3 bytes of padding.
  const std::vector<alpine::Module> modules = {
      {"virtio_ring", pattern(4096, 2)}, {"virtio", pattern(4097, 3)}, {"fuse", pattern(4098, 4)},
      {"virtiofs", pattern(4099, 5)},    {"empty", {}},
  };
  vmruntime::GuestInitConfig cfg = vmruntime::DefaultGuestInitConfig();
  for (const alpine::Module& m : modules) cfg.Modules.push_back(vmruntime::ModulePath(m.Name));
  cfg.RootFSTag = vmruntime::kRootFSTag;
  cfg.VsockPort = vmruntime::kControlPort;
  base::Result<std::vector<uint8_t>> disk = BuildInitramfs(init, modules, cfg);
  ASSERT_TRUE(disk) << disk.error().message();

  // BuildInitramfs marshals the same cfg itself, so its success above means that this call has a
  // value to dereference.
  const std::string json = *base::json::Marshal(cfg);
  std::vector<Expected> want = {
      {"dev", 040755, {}},
      {"proc", 040755, {}},
      {"sys", 040755, {}},
      {"run", 040755, {}},
      {"tmp", 041777, {}},
      {"etc", 040755, {}},
      {"velk", 040755, {}},
      {"velk/modules", 040755, {}},
      {"dev/console", 020600, {}, 5, 1},
      {"dev/null", 020666, {}, 1, 3},
      {"dev/kmsg", 020600, {}, 1, 11},
      {"etc/velk-init.json", 0100600, {json.begin(), json.end()}},
      {"init", 0100755, init},
  };
  // Modules must come after the fixed entries and in their given order, since the listing is
  // compared row by row.
  for (const alpine::Module& m : modules) want.push_back({"velk/modules/" + m.Name + ".ko", 0100644, m.Data});
  checkWithCpio(*disk, want);
}

TEST(CpioTest, LinksAndSpecialBits) {
  const std::vector<uint8_t> data = pattern(10, 9);
  // Parents stand before their children, so that each directory exists when cpio reaches its
  // contents. The entry for busybox sets no type and relies on the regular-file default.
  std::vector<File> files(5);
  files[0].Path = "/bin";
  files[0].Type = TypeDirectory;
  files[0].Mode = 0755;
  files[1].Path = "/bin/busybox";
  files[1].Mode = 06755;
  files[1].Data = data;
  files[2].Path = "/bin/sh";
  files[2].Type = TypeSymlink;
  files[2].Mode = 0777;
  files[2].Linkname = "busybox";
  files[3].Path = "scratch";  // no leading slash: kept as it is
  files[3].Type = TypeDirectory;
  files[3].Mode = 01777;
  files[4].Path = "/scratch/tty0";
  files[4].Type = TypeCharDevice;
  files[4].Mode = 0620;
  files[4].DevMajor = 4;
  // Major and minor have separate eight-digit hex fields in the archive, so 300 is stored as
  // 0000012c.
  files[4].DevMinor = 300;  // above 255: the kernel's wide minor numbers
  base::Result<std::vector<uint8_t>> a = Build(files);
  ASSERT_TRUE(a) << a.error().message();
  checkWithCpio(*a, {
                        {"bin", 040755, {}},
                        {"bin/busybox", 0106755, data},
                        {"bin/sh", 0120777, {'b', 'u', 's', 'y', 'b', 'o', 'x'}},
                        {"scratch", 041777, {}},
                        {"scratch/tty0", 020620, {}, 4, 300},
                    });
}

}  // namespace
}  // namespace initramfs
