// Unit tests of the guest program's parts that need no PID 1; they also run
// on the arm64 copy under qemu-user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/test_tempdir.h"
#include "internal/cmd/init/config.h"
#include "internal/cmd/init/control.h"
#include "internal/cmd/init/emulator.h"
#include "internal/cmd/init/exec.h"
#include "internal/cmd/init/exec_root.h"
#include "internal/cmd/init/fake_system_test.h"
#include "internal/cmd/init/output.h"
#include "internal/cmd/init/process.h"
#include "internal/cmd/init/startup.h"

namespace init {
namespace {

// Blanks around the name are cut and its letters may be in either case, but the SIG prefix is
// recognised in capitals only: "SIGterm" gives 15 while "sigterm" is refused. Numbers are refused
// too, even "15", which is the value of a supported name.
TEST(Signals, Names) {
  struct Case {
    const char* name;
    int want;  // 0: refused
  } cases[] = {
      {"TERM", 15}, {"SIGTERM", 15}, {"term", 15}, {"SIGterm", 15}, {"  TERM\t", 15}, {" SIGTERM ", 15},
      {"HUP", 1},   {"INT", 2},      {"QUIT", 3},  {"KILL", 9},     {"USR1", 10},     {"USR2", 12},
      {"WINCH", 28}, {"sigterm", 0}, {"15", 0},    {"", 0},         {"STOP", 0},
  };
  for (const Case& c : cases) {
    base::Result<int> got = parseSignal(c.name);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), base::Sprintf("unsupported signal %q", c.name));
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// A user without a colon gets a gid equal to the uid, so "1000" gives 1000 and 1000. Digits are
// read as decimal despite leading zeros: "007:0100" is 7 and 100. The text splits at the first
// colon, which is why "1:2:3" complains about the gid "2:3". The largest uid is 4294967295, and
// one more is an error.
TEST(Credentials, UserTexts) {
  struct Case {
    const char* user;
    bool some;
    uint32_t uid, gid;
    const char* err;
  } cases[] = {
      {" root ", true, 0, 0, nullptr},
      {"0", true, 0, 0, nullptr},
      {"0:0", true, 0, 0, nullptr},
      {"1000", true, 1000, 1000, nullptr},
      {"1000:100", true, 1000, 100, nullptr},
      {"007:0100", true, 7, 100, nullptr},
      {"4294967295", true, 4294967295u, 4294967295u, nullptr},
      {"", false, 0, 0, nullptr},
      {"  ", false, 0, 0, nullptr},
      {":100", false, 0, 0, "invalid user \":100\""},
      {"1000:", false, 0, 0, "invalid gid in user \"1000:\""},
      {"4294967296", false, 0, 0, "invalid uid \"4294967296\""},
      {"nobody", false, 0, 0, "invalid uid \"nobody\""},
      {"1000:staff", false, 0, 0, "invalid gid \"staff\""},
      {"1:2:3", false, 0, 0, "invalid gid \"2:3\""},
  };
  for (const Case& c : cases) {
    base::Result<std::optional<Credential>> got = credentialForUser(c.user);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.user;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.user << ": " << got.error().message();
    // A blank user is no error but yields an empty optional, so success and the presence of a
    // credential are checked apart.
    ASSERT_EQ(got->has_value(), c.some) << c.user;
    if (c.some) {
      // The parentheses around the braces keep the macro from taking the comma as an argument
      // separator.
      EXPECT_EQ(**got, (Credential{c.uid, c.gid})) << c.user;
    }
  }
  // The causes are told apart here because credentialForUser reports both as an invalid uid or
  // gid.
  EXPECT_EQ(parseUint32("12a").error().message(), "not numeric");
  EXPECT_EQ(parseUint32("99999999999999999999").error().message(), "out of range");
}

TEST(Config, DefaultsAndUnknownKeys) {
  Config cfg;
  // decodeConfig returns an error, so ASSERT_FALSE means it succeeded. The second literal needs
  // the delimiter j because its text holds a closing parenthesis followed by a quote, after
  // "none", which would end a plain raw string.
  ASSERT_FALSE(decodeConfig(R"({"command":null,"env":null,"workdir":"","begin_marker":"B","exit_marker_prefix":"E",)"
                            R"j("vsock_port":10777,"hostname":"(none)","future_key":[1,2],"network":{}})j",
                            cfg));
  // The key was present but empty, so the default applies to blank values as well as to missing
  // ones.
  EXPECT_EQ(cfg.WorkDir, "/");
  EXPECT_EQ(cfg.Hostname, "velk");
  EXPECT_EQ(cfg.VsockPort, 10777u);
  EXPECT_FALSE(cfg.Command.has_value());
  // An empty network object still counts as present; the "{}" config below, without the key,
  // leaves the optional unset.
  EXPECT_TRUE(cfg.Network.has_value());
  Config none;
  ASSERT_FALSE(decodeConfig("{}", none));
  EXPECT_FALSE(none.Network.has_value());
  // A negative port and broken JSON both have to come back as errors, here from an object that was
  // already decoded once.
  EXPECT_TRUE(decodeConfig("{\"vsock_port\":-1}", none));
  EXPECT_TRUE(decodeConfig("[", none));
  for (const char* blank : {"", "  ", "(none)", " (none) "}) EXPECT_EQ(hostnameOrDefault(blank), "velk") << blank;
  EXPECT_EQ(hostnameOrDefault(" box "), "box");
}

// Reads what was written to the far end of a pipe.
class Pipe {
 public:
  // Close-on-exec keeps both ends out of programs the tests start. Nothing reads until drain, so a
  // test must write less than the pipe's capacity or its writer blocks.
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // The write end has to be closed first: while this process holds it open, read would wait for
  // more data and never report end of file. Call it once, after the last write.
  std::string drain() {
    ::close(w);
    // Marks the end as closed so that the destructor does not close a descriptor number that may
    // have been reused.
    w = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int r = -1, w = -1;
};

// Trailing newlines are reduced to a single one, so "__VELK_READY__\n\n" makes one line and not a
// blank second one. Empty error text and an empty exec id write nothing, which is why four of the
// six calls leave a line.
TEST(Output, LineFormats) {
  Pipe conn;
  writeProtocolLineTo(conn.w, "__VELK_READY__\n\n");
  writeProtocolLineTo(conn.w, "a");
  Config cfg;
  cfg.ErrorMarkerPrefix = "__VELK_ERR__:";
  writeExecStderr(cfg, conn.w, "12", "velk-init: oops\n");
  writeExecStderr(cfg, conn.w, "12", "");
  writeExecTiming(conn.w, "", "recv", Clock::now());
  writeExecTiming(conn.w, "3", "recv", Clock::now());
  std::string got = conn.drain();
  // The error text travels as Base64, its own newline included, so it cannot split the protocol
  // line.
  std::string want = "__VELK_READY__\na\n__VELK_ERR__:12:" + base::Base64Encode("velk-init: oops\n") + "\n";
  // Only the start is compared exactly, because the timing line that follows ends in a value that
  // changes from run to run.
  ASSERT_EQ(got.substr(0, want.size()), want);
  EXPECT_TRUE(got.substr(want.size()).starts_with("__VELK_TIMING__:3:recv:")) << got;
}

TEST(Output, KernelLogFallsBackToConsole) {
  Pipe kmsg, console;
  // Both descriptors are globals shared with other tests. They are put back before the pipes are
  // drained, so nothing later writes to a closed or reused descriptor.
  int savedConsole = consoleFD, savedKmsg = kmsgFD;
  consoleFD = console.w;
  kmsgFD = kmsg.w;
  // The kernel log gets the "<6>" prefix and one newline; the console gets the text without the
  // prefix. The next call has only a newline and must leave no line at all.
  writeKernel("velk-init: one\n\n");
  writeKernel("\n");
  kmsgFD = -1;
  writeKernel("velk-init: two");
  // The start time is taken in the call itself, so the expected elapsed time is +0ms.
  writeStage(Clock::now(), "modules loaded");
  consoleFD = savedConsole;
  kmsgFD = savedKmsg;
  EXPECT_EQ(kmsg.drain(), "<6>velk-init: one\n");
  // Without the kernel log, a stage line is on the console twice.
  EXPECT_EQ(console.drain(), "velk-init: two\nvelk-init: +0ms modules loaded\nvelk-init: +0ms modules loaded\n");
}

// The escapes stay as text, four characters per byte, because the kernel decodes them on
// registration. The length adds up as 16 for the head, 71 for the magic, 80 for the mask, 25 for
// the interpreter and flags, and 2 colons between them: 194.
TEST(Binfmt, RegistrationText) {
  std::string text = binfmtRegistration();
  EXPECT_EQ(text.size(), 194u);
  EXPECT_EQ(text,
            ":qemu-x86_64:M::\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x3e\\x00:"
            "\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:"
            "/run/velk/qemu-x86_64:OCF");
}

TEST(Binfmt, RegistersOnceWhenTheEmulatorIsThere) {
  FakeSystem none;
  // Without the emulator file there is nothing to register, so the result is success with no call
  // recorded.
  ASSERT_FALSE(configureBinfmt(none));
  EXPECT_TRUE(none.calls.empty());

  FakeSystem sys;
  sys.modes["/run/velk/qemu-x86_64"] = 0100755;
  // EBUSY means that binfmt_misc is already mounted, so configuration goes on to the registration.
  sys.failures["mount binfmt_misc /proc/sys/fs/binfmt_misc binfmt_misc"] = EBUSY;
  // The fake registers nothing, so verification fails after the write.
  base::Error err = configureBinfmt(sys);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "verify qemu-x86_64 registration: stat /proc/sys/fs/binfmt_misc/qemu-x86_64: no such file or directory");
  EXPECT_EQ(sys.files["/proc/sys/fs/binfmt_misc/register"], binfmtRegistration());

  // Once the entry exists, a second run must succeed without writing the register file. The
  // recorded files are cleared first so that an earlier write cannot hide a new one.
  sys.modes["/proc/sys/fs/binfmt_misc/qemu-x86_64"] = 0100644;
  sys.files.clear();
  ASSERT_FALSE(configureBinfmt(sys));
  EXPECT_TRUE(sys.files.empty()) << "registered twice";

  // Other mount errors do end the call. The entry from the step above is still there, so this also
  // shows that the mount comes before the check for it.
  sys.failures["mount binfmt_misc /proc/sys/fs/binfmt_misc binfmt_misc"] = ENODEV;
  EXPECT_EQ(configureBinfmt(sys).message(), "mount binfmt_misc: no such device");
}

TEST(Network, ArgumentListsAndDefaults) {
  struct Case {
    NetworkSettings in;
    NetworkSettings want;
  } cases[] = {
      {{" ", "", "\t", ""}, {"eth0", "10.42.0.2/24", "10.42.0.1", "10.42.0.1"}},
      {{"", "", " 192.168.1.1 ", ""}, {"eth0", "10.42.0.2/24", "192.168.1.1", "192.168.1.1"}},
      {{"ens3", "10.0.0.5/8", "10.0.0.1", "1.1.1.1"}, {"ens3", "10.0.0.5/8", "10.0.0.1", "1.1.1.1"}},
  };
  for (const Case& c : cases) {
    NetworkSettings got = networkDefaults(c.in);
    EXPECT_EQ(got.Interface, c.want.Interface);
    EXPECT_EQ(got.Address, c.want.Address);
    EXPECT_EQ(got.Gateway, c.want.Gateway);
    EXPECT_EQ(got.DNS, c.want.DNS);
  }

  FakeSystem sys;
  // The fake starts with no files, so the search for the ip program finds nothing until the next
  // line adds one.
  EXPECT_EQ(configureNetwork(sys, {}).message(), "ip command not found");
  sys.modes["/usr/sbin/ip"] = 0100755;
  std::vector<std::string> ran;
  // Builds a command runner that records each command line and fails the calls whose 1-based
  // numbers are listed. The count is the size of ran, so clearing ran restarts it. The list is
  // captured as a view of a temporary array, so the runner must be used within the expression that
  // creates it.
  auto failing = [&](std::initializer_list<size_t> fail) {
    return [&ran, fail](const std::string& path, const std::vector<std::string>& args) {
      std::string line = path;
      for (const std::string& a : args) line += " " + a;
      ran.push_back(line);
      for (size_t i : fail) {
        if (ran.size() == i) return base::Errorf("%s: boom", line);
      }
      return base::Error();
    };
  };
  // Commands 1, 2, 3 and 5 may fail without harm: bringing links up, flushing addresses and
  // deleting a default route that may not exist. Adding the address (4) and adding the route (6)
  // are the two whose failure is returned.
  ASSERT_FALSE(configureNetwork(sys, {}, failing({1, 2, 3, 5})));
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "/usr/sbin/ip link set lo up",
                     "/usr/sbin/ip link set eth0 up",
                     "/usr/sbin/ip addr flush dev eth0",
                     "/usr/sbin/ip addr add 10.42.0.2/24 dev eth0",
                     "/usr/sbin/ip route del default",
                     "/usr/sbin/ip route add default via 10.42.0.1 dev eth0",
                 }));
  EXPECT_EQ(sys.files["/etc/resolv.conf"], "nameserver 10.42.0.1\n");
  ran.clear();
  EXPECT_EQ(configureNetwork(sys, {}, failing({4})).message(), "/usr/sbin/ip addr add 10.42.0.2/24 dev eth0: boom");
  // Four recorded commands show that the failed address ends the sequence before the routes are
  // touched.
  EXPECT_EQ(ran.size(), 4u);
  ran.clear();
  EXPECT_TRUE(configureNetwork(sys, {}, failing({6})));
  // With every command succeeding, the write of the resolver file is the last step that can fail,
  // and its error is returned as well.
  sys.failures["write /etc/resolv.conf"] = EROFS;
  EXPECT_EQ(configureNetwork(sys, {}, failing({})).message(),
            "write /etc/resolv.conf: open /etc/resolv.conf: read-only file system");
}

// The cause is the trimmed standard error if there is any, otherwise the exit status. A program
// that cannot be started is reported as a fork/exec failure, and output on standard output alone
// is no error.
TEST(Network, RunCommandReportsStandardError) {
  base::Error err = runCommand("/bin/sh", {"-c", "echo '  addr in use ' >&2; exit 2"});
  EXPECT_EQ(err.message(), "/bin/sh -c echo '  addr in use ' >&2; exit 2: addr in use");
  EXPECT_EQ(runCommand("/bin/sh", {"-c", "exit 3"}).message(), "/bin/sh -c exit 3: exit status 3");
  EXPECT_FALSE(runCommand("/bin/sh", {"-c", "echo fine"}));
  EXPECT_EQ(runCommand("/nonexistent/ip", {"link"}).message(),
            "/nonexistent/ip link: fork/exec /nonexistent/ip: no such file or directory");
}

TEST(ExecRoot, BindsBelowTheTrimmedRoot) {
  FakeSystem sys;
  base::Result<ExecRoot> got = prepareExecRoot(sys, "  /images/a  ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->root, "/images/a");
  EXPECT_EQ(got->binds, (std::vector<std::string>{"/images/a/proc", "/images/a/sys", "/images/a/dev",
                                                  "/images/a/run", "/images/a/tmp"}));
  // The directory is made before the bind because a mount needs an existing target.
  EXPECT_EQ(sys.calls[0], "mkdir /images/a/proc");
  EXPECT_EQ(sys.calls[1], "bind /proc /images/a/proc");
  sys.calls.clear();
  // Teardown walks the list backwards, so the newest bind goes first and proc goes last.
  teardownExecRoot(sys, got->binds);
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"umount /images/a/tmp", "umount /images/a/run", "umount /images/a/dev",
                                                 "umount /images/a/sys", "umount /images/a/proc"}));

  // A blank root means that the command runs without one, which is success with an empty root. A
  // relative path is refused.
  base::Result<ExecRoot> none = prepareExecRoot(sys, " ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->root.empty());
  EXPECT_EQ(prepareExecRoot(sys, "images/a").error().message(), "root_dir must be absolute");
}

TEST(ExecRoot, FailureUndoesTheBindsNewestFirst) {
  FakeSystem sys;
  // The fourth bind fails, so the three before it are undone in reverse and /r/run, which was
  // never mounted, is not unmounted.
  sys.failures["bind /run /r/run"] = EACCES;
  base::Result<ExecRoot> got = prepareExecRoot(sys, "/r");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "bind mount /run -> /r/run: permission denied");
  // Only the last three calls matter here; the mkdir and bind calls come before them.
  std::vector<std::string> tail(sys.calls.end() - 3, sys.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"umount /r/dev", "umount /r/sys", "umount /r/proc"}));

  FakeSystem mk;
  // A failed mkdir has to undo earlier binds just as a failed bind does. At /r/sys only /r/proc is
  // mounted, so that is the last call.
  mk.failures["mkdir /r/sys"] = ENOTDIR;
  got = prepareExecRoot(mk, "/r");
  EXPECT_EQ(got.error().message(), "mkdir /r/sys: mkdir /r/sys: not a directory");
  EXPECT_EQ(mk.calls.back(), "umount /r/proc");
}

// Lookups that fail become lines of the report instead of ending it, so one missing file does not
// hide the rest. Without a root there is no root_dir line and no argv0@root line.
TEST(Diagnostics, StartFailureText) {
  FakeSystem sys;
  // Only the permission bits are printed after "mode=", so 040755 shows as 0755 and the directory
  // type goes into "dir=true".
  sys.modes["/"] = 040755;
  sys.files["/proc/sys/fs/binfmt_misc/status"] = "enabled";
  std::string got = collectExecDiagnostics(sys, "", {"/bin/nope"}, "/");
  EXPECT_EQ(got,
            "argv0: /bin/nope: stat /bin/nope: no such file or directory\n"
            "workdir: / mode=0755 dir=true\n"
            "/run/velk/qemu-x86_64: stat /run/velk/qemu-x86_64: no such file or directory\n"
            "/proc/sys/fs/binfmt_misc/status:\nenabled\n"
            "/proc/sys/fs/binfmt_misc/qemu-x86_64: open /proc/sys/fs/binfmt_misc/qemu-x86_64: no such file or directory\n");

  FakeSystem rooted;
  rooted.modes["/r"] = 040700;
  // The program exists only below the root, so it is missing under its plain path and found as
  // argv0@root. With no permission bits its mode prints as a single 0.
  rooted.modes["/r/bin/sh"] = 0100000;
  rooted.modes["/run/velk/qemu-x86_64"] = 0100755;
  // File texts end in exactly one newline in the report: an empty file leaves a blank line, and
  // text that already ends in a newline gets no second one.
  rooted.files["/proc/sys/fs/binfmt_misc/status"] = "";
  rooted.files["/proc/sys/fs/binfmt_misc/qemu-x86_64"] = "enabled\ninterpreter /run/velk/qemu-x86_64\n";
  got = collectExecDiagnostics(rooted, "/r", {"/bin/sh", "-c"}, "work");
  EXPECT_EQ(got,
            "root_dir: /r mode=0700 dir=true\n"
            "argv0: /bin/sh: stat /bin/sh: no such file or directory\n"
            "argv0@root: /r/bin/sh mode=0\n"
            "workdir: work: stat work: no such file or directory\n"
            "/run/velk/qemu-x86_64 mode: 0755\n"
            "/proc/sys/fs/binfmt_misc/status:\n\n"
            "/proc/sys/fs/binfmt_misc/qemu-x86_64:\nenabled\ninterpreter /run/velk/qemu-x86_64\n");
}

TEST(Startup, Modules) {
  FakeSystem sys;
  sys.files["/velk/modules/a.ko"] = "A";
  sys.files["/velk/modules/b.ko"] = "B";
  sys.files["/velk/modules/empty.ko"] = "";
  // The fake finds a module's error number by the content of its image, so this makes b.ko fail.
  sys.moduleErrno["B"] = 17;
  ASSERT_FALSE(loadModules(sys, {"/velk/modules/a.ko"}));
  // Loading stops at the first failure. c.ko does not exist, yet the error is that of b.ko, and
  // the calls below show no load after it.
  EXPECT_EQ(loadModules(sys, {"/velk/modules/a.ko", "/velk/modules/b.ko", "/velk/modules/c.ko"}).message(),
            "load module /velk/modules/b.ko: errno=17");
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"load A", "load A", "load B"}));
  // An empty image is reported by its path, with no error number from the kernel.
  EXPECT_EQ(loadModules(sys, {"/velk/modules/empty.ko"}).message(), "module /velk/modules/empty.ko is empty");
  EXPECT_EQ(loadModules(sys, {"/velk/modules/c.ko"}).message(),
            "read module /velk/modules/c.ko: open /velk/modules/c.ko: no such file or directory");
}

TEST(Startup, ModulesGetTheirCommandLineParameters) {
  FakeSystem sys;
  // The name before the dot must match as a whole, so virtio_mmio_x.y is not for virtio_mmio. A
  // parameter without a value, like flag, is passed on; "vsock." has no parameter name and adds
  // nothing, and ".x=1" names no module. In "a=b.c" the dot belongs to the value.
  sys.files["/proc/cmdline"] =
      "console=ttyS0 virtio_mmio.device=4k@0xd0004000:5 virtio-mmio.device=4k@0xd0005000:6 "
      "virtio_mmio_x.y=1 virtio_rng.flag a=b.c vsock. .x=1\n";
  sys.files["/velk/modules/virtio_mmio.ko"] = "M";
  sys.files["/velk/modules/virtio-rng.ko"] = "R";
  sys.files["/velk/modules/vsock.ko"] = "V";
  // Module names come from the file names without directory and ".ko", with "-" and "_" alike, so
  // virtio-rng.ko receives virtio_rng.flag.
  ASSERT_FALSE(loadModules(sys, {"/velk/modules/virtio_mmio.ko", "/velk/modules/virtio-rng.ko", "/velk/modules/vsock.ko"}));
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"load M device=4k@0xd0004000:5 device=4k@0xd0005000:6",
                                                 "load R flag", "load V"}));
}

TEST(Startup, RootFileSystemSteps) {
  FakeSystem sys;
  ASSERT_FALSE(mountRootFS(sys, "rootfs", "emu"));
  // The order matters. After the chroot, paths such as /proc lie in the new root. The overcommit
  // file exists only once proc is mounted, and /dev/pts, /dev/shm and /run/velk must be made after
  // the mounts on /dev and /run, which would otherwise cover them.
  EXPECT_EQ(sys.calls, (std::vector<std::string>{
                           "mkdir /mnt", "mount rootfs /mnt virtiofs", "chroot /mnt", "chdir /",
                           "mkdir /proc", "mkdir /sys", "mkdir /dev", "mkdir /tmp", "mkdir /run",
                           "mount proc /proc proc", "mount sysfs /sys sysfs", "write /proc/sys/vm/overcommit_memory",
                           "mount devtmpfs /dev devtmpfs", "mount tmpfs /tmp tmpfs mode=1777",
                           "mount tmpfs /run tmpfs mode=755", "mkdir /dev/pts", "mkdir /dev/shm",
                           "mount devpts /dev/pts devpts", "mount tmpfs /dev/shm tmpfs mode=1777",
                           "mkdir /run/velk", "mount emu /run/velk virtiofs", "symlink /proc/self/fd /dev/fd",
                       }));

  struct Case {
    const char* fail;
    int errnum;
    const char* want;
  } cases[] = {
      {"mount rootfs /mnt virtiofs", ENODEV, "mount virtiofs rootfs: no such device"},
      {"chroot /mnt", ENOENT, "chroot /mnt: no such file or directory"},
      {"mkdir /tmp", ENOTDIR, "mkdir /tmp: mkdir /tmp: not a directory"},
      {"mount emu /run/velk virtiofs", ENOENT, "mount emulator virtiofs emu: no such file or directory"},
  };
  for (const Case& c : cases) {
    FakeSystem f;
    f.failures[c.fail] = c.errnum;
    // Only the emulator case gets as far as this mount; its expected error shows that start-up
    // went on past it.
    f.failures["mount devtmpfs /dev devtmpfs"] = EBUSY;  // ignored
    f.failures["symlink /proc/self/fd /dev/fd"] = EEXIST;
    EXPECT_EQ(mountRootFS(f, "rootfs", "emu").message(), c.want);
  }
}

TEST(Startup, Hostname) {
  // Each form of "no name" falls back to velk, and the fallback must reach the kernel and both
  // files alike.
  for (const char* name : {"(none)", "  ", ""}) {
    FakeSystem sys;
    ASSERT_FALSE(configureHostname(sys, name));
    EXPECT_EQ(sys.calls[0], "hostname velk");
    EXPECT_EQ(sys.files["/etc/hostname"], "velk\n");
    EXPECT_EQ(sys.files["/etc/hosts"], "127.0.0.1\tlocalhost velk\n::1\tlocalhost ip6-localhost ip6-loopback velk\n");
  }
  FakeSystem sys;
  // The name in the error is the trimmed one, the same text that was passed to the call.
  sys.failures["hostname box"] = EPERM;
  EXPECT_EQ(configureHostname(sys, " box ").message(), "set hostname \"box\": operation not permitted");
}

// The last PATH wins when there are several. dedupEnv likewise keeps the last entry for a key, in
// that entry's place, so A=3 follows B=2; an entry without "=" is kept.
TEST(Process, PathIsTheCommandsOwn) {
  EXPECT_EQ(searchPathFor(std::nullopt), kDefaultPath);
  EXPECT_EQ(searchPathFor(std::vector<std::string>{"HOME=/"}), kDefaultPath);
  EXPECT_EQ(searchPathFor(std::vector<std::string>{"PATH=/a", "PATH=/b:/c"}), "/b:/c");
  EXPECT_EQ(dedupEnv({"A=1", "B=2", "A=3", "C"}), (std::vector<std::string>{"B=2", "A=3", "C"}));
}

TEST(Process, ResolvesAlongTheGivenPath) {
  Pipe out;
  Spawn spec;
  spec.argv = {"sh", "-c", "echo $0"};
  // The first directory does not exist, so the search has to go on to /bin, using the path given
  // for the command.
  spec.env = std::vector<std::string>{"PATH=/nonexistent:/bin"};
  spec.stdoutFD = out.w;
  base::Result<pid_t> pid = startProcess(spec);
  ASSERT_TRUE(pid) << pid.error().message();
  base::Result<ExitStatus> st = waitProcess(*pid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  // The shell prints its own argv[0], which is still "sh": the resolved file is used for the start
  // but does not replace the argument.
  EXPECT_EQ(out.drain(), "sh\n");

  // drain closed the write end, so the old descriptor number must not be handed to another
  // process.
  spec.stdoutFD = -1;
  spec.env = std::vector<std::string>{"PATH=/nonexistent"};
  EXPECT_EQ(startProcess(spec).error().message(), "exec: \"sh\": executable file not found in $PATH");
  // Dropping the useless PATH lets the program be found, which leaves the missing directory as the
  // error to report.
  spec.env.reset();
  spec.dir = "/nonexistent";
  EXPECT_EQ(startProcess(spec).error().message(), "chdir /nonexistent: no such file or directory");
}

TEST(Emulator, CopyPathKeepsLinksAndModes) {
  base::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  {
    // The umask may clear bits of the mode given to open, so the chmod that follows sets 0750
    // exactly for the later comparison.
    int fd = ::open((dir + "/src").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0750);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    ::chmod((dir + "/src").c_str(), 0750);
  }
  ASSERT_EQ(::symlink("src", (dir + "/link").c_str()), 0);
  // Neither out nor out/deep exists yet, so the copy has to create the parent directories itself.
  ASSERT_FALSE(copyPath(dir + "/src", dir + "/out/deep/src"));
  // The link is copied as a link with its text unchanged. In the new place "src" leads nowhere,
  // since the file was copied to out/deep/src, so a copy that followed the link's new position
  // would fail.
  ASSERT_FALSE(copyPath(dir + "/link", dir + "/out/link"));
  ASSERT_FALSE(copyPath(dir + "/link", dir + "/out/link"));  // again over the old copy
  struct stat st;
  ASSERT_EQ(::stat((dir + "/out/deep/src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(st.st_size, 4);
  char target[64] = {};
  // readlink adds no terminating zero; the zeroed array, with one byte held back, makes the result
  // a C string.
  ASSERT_EQ(::readlink((dir + "/out/link").c_str(), target, sizeof target - 1), 3);
  EXPECT_STREQ(target, "src");
  // The inner lstat shows that the source is examined without following links.
  base::Error err = copyPath(dir + "/missing", dir + "/out/missing");
  EXPECT_EQ(err.message(), "stat " + dir + "/missing: lstat " + dir + "/missing: no such file or directory");
}

// readlink fills its buffer and stops: a target as long as the buffer or
// longer must still come back whole.
TEST(Emulator, LinkTargetsComeBackWhole) {
  base::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  // The lengths 15, 16 and 17 lie just below, at and above a buffer of 16. A buffer of 1 has to
  // grow repeatedly, and 4095 is the longest target Linux accepts.
  const struct {
    size_t length, buffer;
  } cases[] = {{1, 16}, {15, 16}, {16, 16}, {17, 16}, {100, 1}, {4095, 4096}, {4095, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%d bytes, buffer %d", c.length, c.buffer));
    // The slash counts towards the length, so 16 means one slash and 15 letters.
    const std::string target = "/" + std::string(c.length - 1, 'x');
    const std::string link = dir + "/link";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    base::Result<std::string> got = readLinkTarget(link, c.buffer);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, target);
  }
  // The longest target a link can have, through the copy.
  ASSERT_FALSE(copyPath(dir + "/link", dir + "/out/link"));
  // The link left over from the loop is the one from the last case, so that case must keep the
  // length 4095: one slash and 4094 letters.
  EXPECT_EQ(readLinkTarget(dir + "/out/link").value(), "/" + std::string(4094, 'x'));
  // The error is the bare cause without operation or path, so callers have to add these.
  EXPECT_EQ(readLinkTarget(dir + "/missing").error().message(), "no such file or directory");
}

}  // namespace
}  // namespace init
