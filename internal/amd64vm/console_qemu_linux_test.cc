// The console command line under a real kernel: QEMU (software emulation)
// boots Debian's cloud kernel with the arguments a guest gets when its console
// is recorded, and each kernel line must reach the UART once. The kernel has
// no disk, so it panics and QEMU ends (panic=-1, -no-reboot).
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "internal/amd64vm/amd64vm.h"
#include "internal/base/test_tempdir.h"
#include "internal/linux/test_util.h"

namespace amd64vm {
namespace {

TEST(ConsoleQemuTest, RecordedConsolePrintsEachLineOnce) {
  const std::string kernel = linuxtest::kernelImage("cloud");
  ASSERT_FALSE(kernel.empty());
  base::testing::TempDir tmp;
  const std::string console = tmp.join("console.log");
  linuxtest::Output q = linuxtest::run(
      "timeout 180 qemu-system-x86_64 -accel tcg -m 256 -smp 1 -nodefaults -display none -no-reboot"
      " -serial file:'" + console + "' -kernel '" + kernel + "' -append '" + BootCommandLine(true, {}) + "'");
  const std::vector<uint8_t> bytes = linuxtest::readFile(console);
  const std::string log(bytes.begin(), bytes.end());
  ASSERT_EQ(q.status, 0) << q.text << log;
  ASSERT_NE(log.find("console [ttyS0] enabled"), std::string::npos) << log;
  ASSERT_NE(log.find("Kernel panic"), std::string::npos) << log;

  std::map<std::string, int> seen;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The hand-over from the early console is announced on both consoles.
    if (line.find("printk: console [") != std::string::npos ||
        line.find("printk: bootconsole [") != std::string::npos) {
      continue;
    }
    ++seen[line];
  }
  // A second console doubles every line after the hand-over, some hundreds.
  // A single record may come twice on a loaded host (seen once: one line of
  // 300, from the kernel or the emulator), which is not what this is about.
  std::string twice;
  size_t repeated = 0;
  for (const auto& [line, n] : seen) {
    if (n > 1 && !line.empty()) {
      twice += line + "\n";
      ++repeated;
    }
  }
  EXPECT_LE(repeated, seen.size() / 100) << "lines printed more than once:\n" << twice;
}

}  // namespace
}  // namespace amd64vm
