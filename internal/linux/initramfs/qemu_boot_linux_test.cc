// A real kernel takes the disk: QEMU (software emulation) boots Debian's
// cloud kernel with the guest disk, plus a second archive holding a static
// busybox, and the disk's /init, a busybox script, reports what it finds on
// the console and powers off.
#include <gtest/gtest.h>

#include "internal/base/test_tempdir.h"
#include "internal/linux/initramfs/initramfs.h"
#include "internal/linux/test_util.h"

namespace initramfs {
namespace {

// In stat's format %f is the raw mode in hex and %t and %T are the device numbers in hex, so minor
// 11 of /dev/kmsg prints as b. The marker is echoed last, so finding it shows that the script got
// through the lines before it.
constexpr std::string_view kInit = R"sh(#!/bin/sh
/bin/busybox stat -c 'node %n %f %t %T' /dev/console /dev/null /dev/kmsg /tmp /velk/modules/fake.ko
echo "config $(/bin/busybox cat /etc/velk-init.json)"
echo "module $(/bin/busybox wc -c < /velk/modules/fake.ko)"
echo QZVM-INIT-DONE
/bin/busybox poweroff -f
)sh";

TEST(QemuBootTest, KernelUnpacksTheDiskAndRunsInit) {
  const std::string kernel = linuxtest::kernelImage("cloud");
  ASSERT_FALSE(kernel.empty());
  // It must be statically linked, as neither archive brings a shared library. readFile gives an
  // empty vector on failure, which the size check catches.
  const std::vector<uint8_t> busybox = linuxtest::readFile("/bin/busybox");
  ASSERT_GT(busybox.size(), 100000u);

  vmruntime::GuestInitConfig cfg = vmruntime::DefaultGuestInitConfig();
  cfg.Modules = {vmruntime::ModulePath("fake")};
  const std::vector<uint8_t> script(kInit.begin(), kInit.end());
  // 4097 is no multiple of four, so the module's data needs three bytes of padding.
  base::Result<std::vector<uint8_t>> disk = BuildInitramfs(script, {{"fake", std::vector<uint8_t>(4097, 0x7f)}}, cfg);
  ASSERT_TRUE(disk) << disk.error().message();

  // /bin precedes the files in it because the kernel makes no missing parent directories while
  // unpacking.
  std::vector<File> tools(3);
  tools[0].Path = "/bin";
  tools[0].Type = TypeDirectory;
  tools[0].Mode = 0755;
  tools[1].Path = "/bin/busybox";
  tools[1].Mode = 0755;
  tools[1].Data = busybox;
  tools[2].Path = "/bin/sh";  // the script's interpreter
  tools[2].Type = TypeSymlink;
  tools[2].Mode = 0777;
  tools[2].Linkname = "busybox";
  base::Result<std::vector<uint8_t>> extra = Build(tools);
  ASSERT_TRUE(extra) << extra.error().message();

  // The kernel unpacks concatenated archives one after another.
  std::vector<uint8_t> initrd = *disk;
  initrd.insert(initrd.end(), extra->begin(), extra->end());
  base::testing::TempDir tmp;
  linuxtest::writeFile(tmp.join("initrd"), initrd);

  const std::string console = tmp.join("console.log");
  // With panic=-1 a panic reboots at once, and -no-reboot turns that reboot into an exit of QEMU,
  // so a broken boot ends early instead of looping. A hang ends with timeout's nonzero status.
  linuxtest::Output q = linuxtest::run(
      "timeout 180 qemu-system-x86_64 -accel tcg -m 256 -smp 1 -display none -monitor none -no-reboot"
      " -serial file:'" + console + "' -kernel '" + kernel + "' -initrd '" + tmp.join("initrd") +
      "' -append 'console=ttyS0,115200n8 panic=-1 rdinit=/init quiet'");
  const std::vector<uint8_t> logBytes = linuxtest::readFile(console);
  const std::string log(logBytes.begin(), logBytes.end());
  ASSERT_EQ(q.status, 0) << q.text << log;
  ASSERT_NE(log.find("QZVM-INIT-DONE"), std::string::npos) << log;

  const std::string json = *base::json::Marshal(cfg);
  // The modes are hex: 2180 is octal 020600, a character device with mode 0600, 43ff is 041777, a
  // sticky directory, and 81a4 is 0100644, a regular file.
  for (const std::string& want : {
           std::string("node /dev/console 2180 5 1"),
           std::string("node /dev/null 21b6 1 3"),
           std::string("node /dev/kmsg 2180 1 b"),
           std::string("node /tmp 43ff 0 0"),
           std::string("node /velk/modules/fake.ko 81a4 0 0"),
           "config " + json,
           std::string("module 4097"),
       }) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_EQ(log.find("Initramfs unpacking failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("Kernel panic"), std::string::npos) << log;
}

}  // namespace
}  // namespace initramfs
