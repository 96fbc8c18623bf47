#include "internal/hv/runner/guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "internal/base/sha256.h"
#include "internal/hv/whp/fakewhp/fixture.h"
#include "internal/hv/whp/fakewhp/guest_test.h"
#include "internal/linux/boot/amd64/amd64.h"
#include "internal/linux/boot/amd64/fake_kernel_test_util.h"
#include "internal/vmruntime/contract.h"

namespace runner {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using whpfake::FakeGuest;
using namespace std::chrono_literals;
namespace vr = vmruntime;

constexpr uint64_t kMemMB = 64;

class GuestTest : public whpfake::FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    guest.handler = [this](FakeGuest& g, const vr::ManagedExecRequest& m) { shell(g, m); };
    guest.install(fake);
  }

  // A guest shell: "echo" prints its words, "exit N" ends with N, anything
  // else gives back its input; every command ends when its input is closed.
  void shell(FakeGuest& g, const vr::ManagedExecRequest& m) {
    const std::string& id = m.ID;
    if (m.Kind.empty() || m.Kind == vr::kKindExec) {
      if (haltOnExec) return g.halt();
      g.send(vr::BeginLine(vr::kBeginMarker, id));
      const auto& cmd = m.Command.value_or(vr::TextList{});
      if (cmd.size() == 2 && cmd[0] == "console") {
        g.print(cmd[1]);
        silent.insert(id);  // the guest has died
      }
      if (!cmd.empty() && cmd[0] == "echo") {
        std::string out;
        for (size_t i = 1; i < cmd.size(); ++i) out += (i > 1 ? " " : "") + cmd[i];
        g.send(chunk(id, out + "\n"));
      }
      if (cmd.size() == 2 && cmd[0] == "exit") codes[id] = std::stoi(cmd[1]);
      return;
    }
    if (m.Kind == vr::kKindStdin) g.send(chunk(id, std::string(m.Stdin.begin(), m.Stdin.end())));
    if (m.Kind == vr::kKindStdinClose && !silent.contains(id)) g.send(vr::ExitLine(vr::kExitMarkerPrefix, id, codes[id]));
  }

  static std::string chunk(const std::string& id, const std::string& text) {
    return vr::ChunkLine(vr::kOutputMarkerPrefix, id,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                  text.size()));
  }

  client::ExecRequest command(std::vector<std::string> words) {
    client::ExecRequest r;
    r.Command = vr::TextList(words.begin(), words.end());
    return r;
  }

  MachineConfig machine(uint64_t memoryMB = kMemMB, bool dmesg = false) {
    return {.Kernel = kernel, .Initrd = initrd, .MemoryMB = memoryMB, .Dmesg = dmesg, .Devices = {}, .Platform = platform, .Trace = nullptr};
  }

  // Everything the run made is gone: partition, memory and emulator.
  void expectReleased() {
    auto calls = fake.takeCalls();
    auto has = [&](const char* name) {
      return std::count_if(calls.begin(), calls.end(),
                           [&](const std::string& c) { return c.starts_with(name); });
    };
    EXPECT_EQ(has("WHvDeletePartition"), 1);
    EXPECT_EQ(has("VirtualFree"), 1);
  }

  std::vector<uint8_t> kernel = amd64::FakeKernel{}.bytes();
  std::vector<uint8_t> initrd = std::vector<uint8_t>(4096, 0x5A);
  FakeGuest guest;
  std::map<std::string, int> codes;
  std::set<std::string> silent;
  // Set while the guest runs, so not a change of handler.
  std::atomic<bool> haltOnExec{false};
};


// ---- assembly and the exit loop ----

TEST_F(GuestTest, AssemblyWritesCommandLineAndClosesOnFailure) {
  auto backend = virtio::NewSimpleVsockBackend();
  auto vsock = virtio::NewVsock(0xD0005000, 0x1000, 6, 3, backend);
  MachineConfig withVsock = machine();
  withVsock.Devices = {vsock.get()};
  auto m = prepareManagedVM(withVsock, nullptr);
  ASSERT_TRUE(m) << m.error().message();
  const char* cmdline = reinterpret_cast<const char*>(m->vm->Memory().data() + 0x91000);
  EXPECT_STREQ(cmdline,
               "console=ttyS0,115200n8 nokaslr panic=-1 rdinit=/init tsc=reliable "
               "tsc_early_khz=2500000 no_timer_check "
               "virtio_mmio.device=4k@0xd0005000:6 virtio_mmio.device=4k@0xd0006000:7");
  m->close();
  expectReleased();

  // A platform that cannot tell the counter's rate: the host's, measured.
  fake.reset();
  fake.fail("WHvGetCapability", whp::kErrUnknownCapability);
  auto measured = prepareManagedVM(machine(), nullptr);
  ASSERT_TRUE(measured) << measured.error().message();
  EXPECT_THAT(reinterpret_cast<const char*>(measured->vm->Memory().data() + 0x91000),
              HasSubstr(base::Sprintf(" tsc_early_khz=%d ", (whp::MeasuredCounterFrequency() + 500) / 1000)));
  measured->close();

  const struct {
    std::function<void()> arrange;
    uint64_t memMB;
    const char* want;
  } cases[] = {
      {[] {}, 8, "prepare boot: "},
      {[this] { fake.fail("WHvSetVirtualProcessorRegisters", whp::kErrFail); }, kMemMB,
       "set long mode: "},
      {[this] { fake.fail("WHvEmulatorCreateEmulator", whp::kErrFail); }, kMemMB,
       "enable emulation: HRESULT 0x80004005"},
  };
  for (const auto& c : cases) {
    fake.reset();
    c.arrange();
    auto failed = prepareManagedVM(machine(c.memMB), nullptr);
    ASSERT_FALSE(failed) << c.want;
    EXPECT_THAT(failed.error().message(), StartsWith(c.want));
    expectReleased();
  }
}

// The kernel's command line and the firmware tables (the device windows and
// lines in the DSDT) of whole machines, compared with what they were when each
// device still had its own attach path.
TEST_F(GuestTest, AssemblyKeepsEachDevicesArgumentAndWindow) {
  auto backend = virtio::NewSimpleVsockBackend();
  auto vsock = virtio::NewVsock(0xD0005000, 0x1000, 6, 3, backend);
  std::vector<std::unique_ptr<virtio::FS>> fs;
  fs.push_back(virtio::NewFS(0xD0004000, 0x1000, 5, "rootfs", nullptr));
  fs.push_back(nullptr);
  fs.push_back(virtio::NewFS(0xD0007000, 0x1000, 8, "share", nullptr));
  const struct {
    size_t fsCount;
    bool dmesg;
    const char* cmdline;
    const char* tables;  // SHA-256 of the RSDP and the tables after it
  } cases[] = {
      {1, true,
       "earlycon=uart8250,io,0x3f8,115200n8 loglevel=8 console=ttyS0,115200n8 "
       "nokaslr panic=-1 rdinit=/init tsc=reliable tsc_early_khz=2500000 "
       "no_timer_check virtio_mmio.device=4k@0xd0004000:5 virtio_mmio.device=4k@0xd0005000:6 "
       "virtio_mmio.device=4k@0xd0006000:7",
       "c3a9c581bb62a88dcf005d76d7b0529a16cccdb21cc642a5ed97b3e8dcdc4094"},
      {3, false,
       "console=ttyS0,115200n8 nokaslr panic=-1 rdinit=/init tsc=reliable "
       "tsc_early_khz=2500000 no_timer_check virtio_mmio.device=4k@0xd0004000:5 "
       "virtio_mmio.device=4k@0xd0007000:8 virtio_mmio.device=4k@0xd0005000:6 "
       "virtio_mmio.device=4k@0xd0006000:7",
       "bf3e64830b617cd6c64713219b8d22d40250da320ca875dc8f3c46f0a5ad7b55"},
  };
  for (const auto& c : cases) {
    fake.reset();
    MachineConfig mc = machine(kMemMB, c.dmesg);
    mc.Devices = AsDevices(FSList(fs.data(), c.fsCount));
    mc.Devices.push_back(vsock.get());
    auto m = prepareManagedVM(mc, nullptr);
    ASSERT_TRUE(m) << m.error().message();
    const uint8_t* mem = m->vm->Memory().data();
    EXPECT_STREQ(reinterpret_cast<const char*>(mem + 0x91000), c.cmdline);
    EXPECT_EQ(base::Sha256Hex(std::string_view(reinterpret_cast<const char*>(mem + amd64::kRSDPGPA),
                                               0x2000)),
              c.tables)
        << c.fsCount;
    m->close();
  }
}

TEST_F(GuestTest, ExitLoopEnds) {
  auto exitOf = [](uint32_t reason) {
    whp::runVPExitContext e{};
    e.ExitReason = reason;
    e.VpContext.Rip = 0x1234;
    return e;
  };
  whp::runVPExitContext mmio = exitOf(whp::kExitMemoryAccess);
  mmio.Payload.MemoryAccess.GPA = 0xD0009000;
  mmio.Payload.MemoryAccess.GVA = 0xFFFF0000;
  mmio.Payload.MemoryAccess.AccessInfo = 1;
  mmio.Payload.MemoryAccess.InstructionByteCount = 2;
  mmio.Payload.MemoryAccess.InstructionBytes[0] = 0x89;
  mmio.Payload.MemoryAccess.InstructionBytes[1] = 0x07;
  whp::runVPExitContext io = exitOf(whp::kExitX64IoPortAccess);
  io.Payload.IoPortAccess.Port = 0x3F8;
  const struct {
    std::vector<whp::runVPExitContext> exits;
    bool emulationFails;
    const char* want;
  } cases[] = {
      {{exitOf(whp::kExitX64ApicEoi), exitOf(whp::kExitX64Halt)}, false,
       "guest halted before exec completed\nserial:\n\nwhp platform irq_attempts="},
      {{exitOf(whp::kExitX64Cpuid)}, false, "unexpected exit X64Cpuid at rip=0x1234\nserial:\n"},
      {{io}, true, "emulate io at rip=0x1234 port=0x3f8: WHvEmulatorTryIoEmulation status="},
      {{mmio}, true,
       "emulate mmio at rip=0x1234 gpa=0xd0009000 gva=0xffff0000 access=1 insn_len=2 insn=89 07: "},
  };
  for (const auto& c : cases) {
    fake.reset();
    auto m = prepareManagedVM(machine(), nullptr);
    ASSERT_TRUE(m) << m.error().message();
    for (const auto& e : c.exits) fake.exits.push_back(e);
    if (c.emulationFails) {
      fake.emulate = [](void*, const whp::emulatorCallbacks&, const whp::runVPExitContext&) {
        return 2u;
      };
    }
    base::Error err = runManagedExecVM(base::Context::Background(), *m->vm, *m->board, *m->console);
    EXPECT_THAT(err.message(), StartsWith(c.want));
    m->close();
  }

  // A cancelled run ends with the token's error; a failed one names its step.
  fake.reset();
  auto m = prepareManagedVM(machine(), nullptr);
  ASSERT_TRUE(m);
  auto [token, cancel] = base::WithCancel(base::Context::Background());
  std::thread later([&, cancel = cancel] {
    fake.waitRunning(60s);
    cancel();
  });
  EXPECT_EQ(runManagedExecVM(token, *m->vm, *m->board, *m->console).message(), "context canceled");
  later.join();
  fake.exits.push_back(exitOf(whp::kExitCanceled));
  fake.fail("WHvRunVirtualProcessor", 0x80004005);
  fake.fail("WHvRunVirtualProcessor", 0x80004005);
  EXPECT_THAT(runManagedExecVM(base::Context::Background(), *m->vm, *m->board, *m->console).message(),
              StartsWith("run step 0: run virtual processor: HRESULT 0x80004005"));
  m->close();
}

// ---- boot to a console marker ----

TEST_F(GuestTest, BootToMarker) {
  const struct {
    std::string console;
    std::string marker;
    bool withFS;
    std::string wantText;
    std::string wantErr;
  } cases[] = {
      {"Linux booting\n__VELK_READY__\n", "__VELK_READY__", false,
       "Linux booting\n__VELK_READY__\n", ""},
      {"nothing here\n", "__VELK_READY__", true, "nothing here\n",
       "guest halted before serial output"},
      {"a   b\n", "   ", false, "a   b\n", ""},
      {"a   b\n", "   ", true, "", "boot marker is required"},
      {"", "", false, "", "boot marker is required"},
  };
  for (const auto& c : cases) {
    fake.reset();
    guest = FakeGuest{};
    guest.install(fake);
    guest.connect = false;
    guest.console = c.console;
    guest.halt();
    auto r = c.withFS ? BootInitramfsToMarkerWithFS(base::Context::Background(), machine(kMemMB, true), c.marker)
                      : BootInitramfsToMarker(base::Context::Background(), machine(kMemMB, true), c.marker);
    EXPECT_EQ(r.Err.message(), c.wantErr) << c.marker;
    EXPECT_EQ(r.Console, c.wantText);
  }

  // A token already ended: the console so far (none) and the board summary.
  fake.reset();
  auto [token, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = BootInitramfsToMarker(token, machine(), "x");
  EXPECT_THAT(r.Err.message(), StartsWith("context canceled (whp platform irq_attempts="));
  EXPECT_EQ(r.Console, "");
  expectReleased();
}

// ---- one-shot command run ----

TEST_F(GuestTest, OneShotRun) {
  const struct {
    std::vector<std::string> words;
    int64_t code;
    std::string output;
  } cases[] = {
      {{"echo", "hello"}, 0, "hello\n"},
      {{"exit", "3"}, 3, ""},
  };
  for (const auto& c : cases) {
    fake.reset();
    guest = FakeGuest{};
    guest.handler = [this](FakeGuest& g, const vr::ManagedExecRequest& m) { shell(g, m); };
    guest.install(fake);
    guest.console = "booting\n";
    auto r = RunManagedExecWithFS(base::Context::Background(), machine(), command(c.words));
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Response.ExitCode, c.code);
    EXPECT_EQ(r.Response.Output, c.output);
    EXPECT_EQ(r.Console, "booting\n");
    // Exec id "1", then its input closed, and nothing else.
    ASSERT_EQ(guest.received.size(), 2u);
    EXPECT_EQ(guest.received[0].ID, "1");
    EXPECT_EQ(guest.received[1].Kind, "stdin_close");
    expectReleased();
  }
}

TEST_F(GuestTest, OneShotConsoleFlagPutsConsoleFirst) {
  guest.console = "kernel says hi\n";
  auto r = RunManagedExecWithFS(base::Context::Background(), machine(kMemMB, true), command({"echo", "x"}));
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_THAT(r.Response.Output, StartsWith("kernel says hi\n\n[control]\n__VELK_BEGIN__:1"));
  EXPECT_THAT(r.Response.Output, HasSubstr("__VELK_EXIT__:1:0"));
}

TEST_F(GuestTest, OneShotFailures) {
  const struct {
    std::function<void(FakeGuest&)> arrange;
    base::Duration deadline;
    std::string want;
  } cases[] = {
      // Fatal text on the console ends the run well before the deadline.
      {[](FakeGuest& g) {
         g.connect = false;
         g.console = "velk-init-fatal: mount rootfs: no such device\n";
       },
       // The watcher may fire before the rest of the fatal line has come in.
       60s, "guest reported boot failure\nserial:\nvelk-init-fatal:"},
      // A fatal report with no line end after it, long enough to be told
      // from the guest init's echo, counts as soon as it has come in.
      {[](FakeGuest& g) {
         g.connect = false;
         g.console = "velk-init-fatal: mount rootfs: no such device, and nothing after it";
       },
       60s, "guest reported boot failure\nserial:\nvelk-init-fatal: mount rootfs"},
      // The kernel's own panic.
      {[](FakeGuest& g) {
         g.connect = false;
         g.console = "[    1.250000] Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100\r\n";
       },
       60s, "guest reported boot failure\nserial:\n[    1.250000] Kernel panic"},
      // Connected but never ready: the caller's deadline.
      {[](FakeGuest& g) { g.ready = false; }, 300ms, "context deadline exceeded\nserial:\n"},
      // Never connects at all.
      {[](FakeGuest& g) { g.connect = false; }, 300ms, "context deadline exceeded\nserial:\n"},
      // Fatal text on the control connection.
      {[](FakeGuest& g) {
         g.ready = false;
         g.handler = nullptr;
         g.send("velk-init-fatal: no root\n");
       },
       60s, "guest reported boot failure\nserial:\n"},
      // The guest stops before its command completes.
      {[](FakeGuest& g) {
         g.handler = [](FakeGuest& g, const vr::ManagedExecRequest&) { g.halt(); };
       },
       60s, "guest halted before exec completed\nserial:\n"},
  };
  for (const auto& c : cases) {
    fake.reset();
    guest = FakeGuest{};
    guest.install(fake);
    c.arrange(guest);
    auto [token, cancel] = base::WithTimeout(base::Context::Background(), c.deadline);
    const auto began = std::chrono::steady_clock::now();
    auto r = RunManagedExecWithFS(token, machine(), command({"true"}));
    cancel();
    EXPECT_THAT(r.Err.message(), StartsWith(c.want));
    EXPECT_THAT(r.Err.message(), HasSubstr("\ncontrol:\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(r.Response.ExitCode, 0);
    EXPECT_EQ(r.Response.Output, r.Console);
    expectReleased();
  }

  fake.reset();
  auto empty = RunManagedExecWithFS(base::Context::Background(), machine(), client::ExecRequest{});
  EXPECT_EQ(empty.Err.message(), "exec command is required");
  EXPECT_TRUE(fake.takeCalls().empty());

  // An assembly failure is returned as it is.
  auto small = RunManagedExecWithFS(base::Context::Background(), machine(8), command({"true"}));
  EXPECT_THAT(small.Err.message(), StartsWith("prepare boot: "));
  EXPECT_THAT(small.Err.message(), Not(HasSubstr("serial:")));
}

// The guest init echoes each command to the kernel log, which the kernel
// prints on the console: a command's words are not the kernel's.
TEST_F(GuestTest, OneShotCommandWordsHoldingFatalTexts) {
  for (std::string_view text : vr::kFatalBootTexts) {
    SCOPED_TRACE(text);
    const std::string echo = "[    0.900000] velk-init: exec sh -c echo \"" + std::string(text) + "\"\r\n" +
                             "[    0.900000] " + std::string(text) + " on a line of the same record\r\n";
    // Without a connection the run can only end at its deadline, unless the
    // echo is taken for a failed boot.
    fake.reset();
    guest = FakeGuest{};
    guest.install(fake);
    guest.connect = false;
    guest.console = "booting\r\n" + echo;
    auto [token, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    auto waited = RunManagedExecWithFS(token, machine(), command({"true"}));
    cancel();
    EXPECT_THAT(waited.Err.message(), StartsWith("context deadline exceeded\nserial:\n"));

    // Echoed as the command starts, the run succeeds with its output.
    fake.reset();
    guest = FakeGuest{};
    guest.handler = [this, echo](FakeGuest& g, const vr::ManagedExecRequest& m) {
      if (m.Kind.empty() || m.Kind == vr::kKindExec) g.print(echo);
      shell(g, m);
    };
    guest.install(fake);
    guest.console = echo;
    auto r = RunManagedExecWithFS(base::Context::Background(), machine(), command({"echo", std::string(text)}));
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Response.Output, std::string(text) + "\n");
    expectReleased();
  }
}

// The console watcher sees the whole run and holds none of it: a guest that
// floods its console is kept to the transcript's bound.
TEST_F(GuestTest, OneShotConsoleFloodIsBounded) {
  std::string flood;
  for (size_t i = 0; flood.size() < vr::kTranscriptKeep + (8 << 20); ++i) {
    flood += "[    2.000000] noise " + std::to_string(i) + " " + std::string(100, 'n') + "\r\n";
  }
  guest.console = flood;
  auto r = RunManagedExecWithFS(base::Context::Background(), machine(), command({"echo", "after"}));
  ASSERT_FALSE(r.Err) << r.Err.message().substr(0, 200);
  EXPECT_EQ(r.Response.Output, "after\n");
  EXPECT_LE(r.Console.size(), vr::kTranscriptKeep + 64);
  EXPECT_THAT(r.Console, StartsWith("[qzvm: "));
}

// ---- managed session ----

class SessionTest : public GuestTest {
 protected:
  std::unique_ptr<ManagedSession> start(vr::BootEventFunc events = nullptr) {
    auto s = StartManagedSession(base::Context::Background(), machine(), std::move(events));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
};

TEST_F(SessionTest, ExecsInTurnAndAtOnce) {
  guest.console = "boot line\n";
  std::string serial;
  auto s = start([&](const client::BootEvent& e) {
    serial += e.Data;
    return base::Error();
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(serial, "boot line\n");

  auto one = s->Exec(base::Context::Background(), command({"echo", "one"}));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->Output, "one\n");
  auto two = s->Exec(base::Context::Background(), command({"exit", "7"}));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->ExitCode, 7);

  // Concurrent commands each see only their own output.
  std::vector<std::thread> ts;
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      auto r = s->Exec(base::Context::Background(), command({"echo", std::to_string(i)}));
      if (r) outs[i] = r->Output;
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outs[i], std::to_string(i) + "\n");

  s->Close();
  EXPECT_EQ(s->Wait().message(), "context canceled");
  s.reset();
  EXPECT_EQ(guest.received[0].ID, "1");
  EXPECT_EQ(guest.received[2].ID, "2");
  expectReleased();
}

TEST_F(SessionTest, BootEventsCarryWholeLines) {
  // Fewer lines than the event queue holds chunks, but more bytes.
  std::string console;
  for (int i = 0; i < 100; ++i) console += "line " + std::to_string(i) + "\r\n";
  guest.console = console + "no line end";
  std::vector<std::string> events;
  auto s = start([&](const client::BootEvent& e) {
    events.push_back(e.Data);
    return base::Error();
  });
  ASSERT_TRUE(s);
  ASSERT_EQ(events.size(), 101u);
  EXPECT_EQ(events[0], "line 0\n");
  EXPECT_EQ(events[99], "line 99\n");
  EXPECT_EQ(events[100], "no line end");
  s->Close();
  EXPECT_FALSE(s->Wait().message().empty());
}

TEST(ConsoleLinesTest, LongLinesGoOnInPieces) {
  std::vector<std::string> got;
  vmruntime::BootEventWriter w([&](const client::BootEvent& e) {
    got.push_back(e.Data);
    return base::Error();
  });
  consoleLines lines(&w);
  const std::string text(consoleLines::kMaxLine + 10, 'x');
  ASSERT_FALSE(lines.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  lines.Flush();
  lines.Flush();  // nothing left: no empty event
  EXPECT_FALSE(w.Close());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), consoleLines::kMaxLine);
  EXPECT_EQ(got[1], std::string(10, 'x'));
}

TEST_F(SessionTest, StreamForwardsInputs) {
  auto s = start();
  ASSERT_TRUE(s);
  auto inputs = std::make_shared<vr::InputQueue>();
  client::ExecInput text{"stdin", "typed", {}, "", 0, 0};
  client::ExecInput bytes{"stdin", "ignored", {'b', 'y'}, "", 0, 0};
  client::ExecInput empty{"stdin", "", {}, "", 0, 0};
  client::ExecInput resize{"resize", "", {}, "", 80, 24};
  client::ExecInput signal{"signal", "", {}, "TERM", 0, 0};
  client::ExecInput other{"bogus", "", {}, "", 0, 0};
  for (const auto& in : {text, bytes, empty, resize, signal, other}) ASSERT_TRUE(inputs->Push({}, in));
  inputs->Close();
  std::string output;
  int exits = 0;
  base::Error err = s->ExecStream(base::Context::Background(), command({"cat"}), inputs,
                                  [&](const client::ExecEvent& e) {
                                    output += std::string(e.Data.begin(), e.Data.end());
                                    if (e.Kind == "exit") ++exits;
                                    return base::Error();
                                  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(output, "typedby");
  EXPECT_EQ(exits, 1);
  s->Close();
  EXPECT_FALSE(s->Wait().message().empty());
  s.reset();
  // exec, three stdin (the last without bytes), resize, signal, then the close.
  const auto& got = guest.received;
  ASSERT_EQ(got.size(), 7u);
  EXPECT_TRUE(got[3].Stdin.empty());
  EXPECT_EQ(got[3].Kind, "stdin");
  EXPECT_EQ(got[4].Cols, 80);
  EXPECT_EQ(got[4].Rows, 24);
  EXPECT_EQ(got[5].Signal, "TERM");
  EXPECT_EQ(got[6].Kind, "stdin_close");
}

TEST_F(SessionTest, StreamEnds) {
  auto s = start();
  ASSERT_TRUE(s);
  // The caller's token ends first: no input close is sent.
  auto inputs = std::make_shared<vr::InputQueue>();
  auto [token, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  EXPECT_EQ(s->ExecStream(token, command({"cat"}), inputs, nullptr).message(),
            "context deadline exceeded");
  cancel();
  // Without a queue the input is closed at once.
  EXPECT_FALSE(s->ExecStream(base::Context::Background(), command({"exit", "0"}), nullptr, nullptr));
  // A callback's error is returned as it is.
  EXPECT_EQ(s->ExecStream(base::Context::Background(), command({"echo", "a"}), nullptr,
                          [](const client::ExecEvent&) { return base::Error::New("stop"); })
                .message(),
            "stop");

  // The guest stops while a command streams.
  haltOnExec = true;
  base::Error err = s->ExecStream(base::Context::Background(), command({"x"}), nullptr, nullptr);
  // Whether the halt comes before the input close is sent or after, the
  // command says the VM stopped.
  EXPECT_THAT(err.message(), StartsWith("VM exited during exec: guest halted before exec completed"));
  EXPECT_THAT(s->Wait().message(), StartsWith("guest halted before exec completed"));
  // Later commands, streamed or not, say so at once, after Wait too.
  auto [t2, c2] = base::WithTimeout(base::Context::Background(), 60s);
  EXPECT_THAT(s->ExecStream(t2, command({"x"}), nullptr, nullptr).message(),
              StartsWith("VM exited during exec: guest halted before exec completed"));
  auto later = s->Exec(t2, command({"echo", "late"}));
  ASSERT_FALSE(later);
  EXPECT_THAT(later.error().message(), StartsWith("VM exited during exec: guest halted before exec completed"));
  c2();
  s.reset();
  int kinds = 0;
  for (const auto& m : guest.received) kinds += m.Kind == "stdin_close" && m.ID == "1";
  EXPECT_EQ(kinds, 0);
}

// A guest that stops, by halting or with a kernel panic on its console long
// after its boot, ends the commands it runs at once, whoever took the VM's
// error first (the manager waits on every instance). One session a test: the
// scripted guest connects once.
class StoppingGuestTest : public SessionTest {
 protected:
  void stopsAtOnce(bool halt, bool stream, const std::string& why) {
    auto s = start();
    ASSERT_TRUE(s);
    auto ok = s->Exec(base::Context::Background(), command({"echo", "up"}));
    ASSERT_TRUE(ok) << ok.error().message();
    std::thread waiter([&] { EXPECT_THAT(s->Wait().message(), StartsWith(why)); });
    haltOnExec = halt;
    // Only a hang detector: the command must not wait for it.
    auto [token, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    const client::ExecRequest req = command({"console", "[    9.5] Kernel panic - not syncing: test crash\n"});
    const base::Error err = stream ? s->ExecStream(token, req, nullptr, nullptr) : s->Exec(token, req).error();
    cancel();
    EXPECT_THAT(err.message(), StartsWith("VM exited during exec: " + why));
    waiter.join();
    EXPECT_TRUE(s->Stopped());
  }
  const std::string panicked = "guest reported failure: Kernel panic - not syncing: test crash";
  const std::string halted = "guest halted before exec completed";
};

TEST_F(StoppingGuestTest, Panic) { stopsAtOnce(false, false, panicked); }
TEST_F(StoppingGuestTest, PanicWhileStreaming) { stopsAtOnce(false, true, panicked); }
TEST_F(StoppingGuestTest, Halt) { stopsAtOnce(true, false, halted); }
TEST_F(StoppingGuestTest, HaltWhileStreaming) { stopsAtOnce(true, true, halted); }

// A line far longer than any marker line a guest writes: 48 MiB of output as
// one line of 64 MiB. It goes on in pieces, every byte of it.
TEST_F(SessionTest, StreamCutsALongLineIntoPieces) {
  std::string data(size_t{48} << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 20));
  guest.handler = [&](FakeGuest& g, const vr::ManagedExecRequest& m) {
    if (m.Kind == vr::kKindExec) {
      g.send(vr::BeginLine(vr::kBeginMarker, m.ID));
      g.send(vr::ChunkLine(vr::kErrorMarkerPrefix, m.ID,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
      g.send(chunk(m.ID, "tail\n"));
      g.send(vr::ExitLine(vr::kExitMarkerPrefix, m.ID, 0));
    }
  };
  auto s = start();
  ASSERT_TRUE(s);
  std::string got;
  size_t events = 0, largest = 0;
  bool exited = false;
  base::Error err = s->ExecStream(base::Context::Background(), command({"flood"}), nullptr,
                                  [&](const client::ExecEvent& e) {
                                    if (e.Kind == "exit") exited = true;
                                    if (e.Kind == "exit") return base::Error();
                                    ++events;
                                    largest = std::max(largest, e.Data.size());
                                    got.append(e.Data.begin(), e.Data.end());
                                    return base::Error();
                                  });
  ASSERT_FALSE(err) << err.message().substr(0, 300);
  EXPECT_TRUE(exited);
  EXPECT_TRUE(got == data + "tail\n") << "got " << got.size() << " bytes";
  EXPECT_GT(events, 2u);
  EXPECT_LE(largest, size_t{1} << 20);
  s->Close();
  EXPECT_FALSE(s->Wait().message().empty());
}

TEST_F(SessionTest, BootFailures) {
  // A guest that fails on its own is given long enough never to meet the
  // deadline first; only the silent one is ended by it.
  const struct {
    std::function<void(FakeGuest&)> arrange;
    std::string want;
    base::Duration deadline;
  } cases[] = {
      {[](FakeGuest& g) {
         g.ready = false;
         g.handler = nullptr;
         g.send("velk-init-fatal: bad\n");
       },
       "guest reported boot failure\nserial:\n", 60s},
      {[](FakeGuest& g) {
         g.connect = false;
         g.halt();
       },
       "guest halted before exec completed\nserial:\n", 60s},
      {[](FakeGuest& g) { g.ready = false; }, "context deadline exceeded\nserial:\n", 500ms},
  };
  for (const auto& c : cases) {
    fake.reset();
    guest = FakeGuest{};
    guest.install(fake);
    c.arrange(guest);
    auto [token, cancel] = base::WithTimeout(base::Context::Background(), c.deadline);
    auto s = StartManagedSession(token, machine(), nullptr);
    cancel();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith(c.want));
    EXPECT_THAT(s.error().message(), HasSubstr("\ncontrol:\n"));
    expectReleased();
  }
}

}  // namespace
}  // namespace runner
