/*
 * Pins the exact bytes of the configuration, the control lines and the marker lines, and checks
 * what the readers accept and refuse. The golden tests run a table of values against literal text;
 * for JSON they also decode that text and encode it again, so a field lost on either side shows
 * up. Changing a key's name, its order or its omission rule therefore means changing these
 * literals too.
 */
#include "internal/vmruntime/contract.h"

#include <gtest/gtest.h>

namespace vmruntime {
namespace {

// Gives "" after a failed encoding, so the caller's comparison fails with a message and an error
// result is never dereferenced.
template <class T>
std::string enc(const T& v) {
  base::Result<std::string> out = base::json::Marshal(v);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The rows go from an empty record to one with every field set, which shows which keys are written
// even when empty and which are left out.
TEST(GuestInitConfigTest, GoldenEncodings) {
  GuestInitConfig session = DefaultGuestInitConfig();
  session.Env = TextList{"PATH=/bin", "HOME=/root"};
  session.WorkDir = "/";
  session.Modules = {ModulePath("virtio_ring"), ModulePath("virtiofs")};
  session.RootFSTag = kRootFSTag;
  session.VsockPort = kControlPort;

  // Copied once session is complete, so the two rows differ only by what is set below.
  GuestInitConfig full = session;
  full.Command = TextList{"sh", "-c", "a < b && c > d"};
  full.User = "nobody";
  full.Hostname = "box";
  full.EmulatorTag = "emu";
  // One writable share and one that is not: "writable" is written for s0 and left out for s1.
  full.Shares = {{"s0", "/data", true}, {"s1", "/ro", false}};
  full.PrecopyAMD64Root = true;
  full.Network = GuestNetworkConfig{"eth0", "10.0.2.15/24", "10.0.2.2", "10.0.2.3"};
  full.HostTimeNS = 1767312000123456789;

  // For an optional field, being present is what counts: an empty list gives "command":[] instead
  // of null, and a network record with no values still gives "network":{}.
  GuestInitConfig emptyNetwork = DefaultGuestInitConfig();
  emptyNetwork.Command = TextList{};
  emptyNetwork.Network = GuestNetworkConfig{};

  struct Case {
    const char* name;
    GuestInitConfig config;
    const char* want;
  } cases[] = {
      {"zero value", GuestInitConfig{},
       R"({"command":null,"env":null,"workdir":"","begin_marker":"","exit_marker_prefix":""})"},
      {"template", DefaultGuestInitConfig(),
       R"({"command":null,"env":null,"workdir":"","ready_marker":"__VELK_READY__",)"
       R"("begin_marker":"__VELK_BEGIN__:","output_marker_prefix":"__VELK_OUT__:",)"
       R"("error_marker_prefix":"__VELK_ERR__:","exit_marker_prefix":"__VELK_EXIT__:"})"},
      {"managed session", session,
       R"({"command":null,"env":["PATH=/bin","HOME=/root"],"workdir":"/",)"
       R"("modules":["/velk/modules/virtio_ring.ko","/velk/modules/virtiofs.ko"],"rootfs_tag":"rootfs",)"
       R"("vsock_port":10777,"ready_marker":"__VELK_READY__","begin_marker":"__VELK_BEGIN__:",)"
       R"("output_marker_prefix":"__VELK_OUT__:","error_marker_prefix":"__VELK_ERR__:",)"
       R"("exit_marker_prefix":"__VELK_EXIT__:"})"},
      {"every field", full,
       R"({"command":["sh","-c","a \u003c b \u0026\u0026 c \u003e d"],"env":["PATH=/bin","HOME=/root"],)"
       R"("workdir":"/","user":"nobody","hostname":"box",)"
       R"("modules":["/velk/modules/virtio_ring.ko","/velk/modules/virtiofs.ko"],"emulator_tag":"emu",)"
       R"("rootfs_tag":"rootfs","shares":[{"tag":"s0","mount":"/data","writable":true},)"
       R"({"tag":"s1","mount":"/ro"}],"vsock_port":10777,"ready_marker":"__VELK_READY__",)"
       R"("begin_marker":"__VELK_BEGIN__:","output_marker_prefix":"__VELK_OUT__:",)"
       R"("error_marker_prefix":"__VELK_ERR__:","exit_marker_prefix":"__VELK_EXIT__:",)"
       R"("precopy_amd64_root":true,"network":{"interface":"eth0","address":"10.0.2.15/24",)"
       R"("gateway":"10.0.2.2","dns":"10.0.2.3"},"host_time_ns":1767312000123456789})"},
      {"empty lists and records present", emptyNetwork,
       R"({"command":[],"env":null,"workdir":"","ready_marker":"__VELK_READY__",)"
       R"("begin_marker":"__VELK_BEGIN__:","output_marker_prefix":"__VELK_OUT__:",)"
       R"("error_marker_prefix":"__VELK_ERR__:","exit_marker_prefix":"__VELK_EXIT__:","network":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = enc(c.config);
    EXPECT_EQ(got, c.want);
    // The guest reads back exactly what the host wrote.
    GuestInitConfig back;
    // Unmarshal returns an error that tests true on failure, so false means the text was read.
    ASSERT_FALSE(base::json::Unmarshal(got, back));
    // Comparing encodings stands in for comparing the records field by field.
    EXPECT_EQ(enc(back), got);
  }
}

TEST(GuestInitConfigTest, GuestReadsLooseForms) {
  // Hand-written files: keys in any case and order, unknown keys, blanks.
  GuestInitConfig c;
  // "VSOCK_PORT" and "Modules" must match their lower-case keys, "extra" must be skipped with its
  // nested object, and a null network must stay unset.
  ASSERT_FALSE(base::json::Unmarshal(
      " {\"VSOCK_PORT\": 10777, \"Modules\": [\"/velk/modules/a.ko\"], \"extra\": {\"x\": 1},\n"
      "  \"command\": [\"/bin/sh\"], \"network\": null, \"shares\": [{\"tag\": \"t\", \"mount\": \"/m\"}]}\n",
      c));
  EXPECT_EQ(c.VsockPort, kControlPort);
  EXPECT_EQ(c.Modules, TextList{"/velk/modules/a.ko"});
  ASSERT_TRUE(c.Command.has_value());
  EXPECT_EQ(*c.Command, TextList{"/bin/sh"});
  // A key missing from the text leaves the optional list unset, the same as null.
  EXPECT_FALSE(c.Env.has_value());
  EXPECT_FALSE(c.Network.has_value());
  ASSERT_EQ(c.Shares.size(), 1u);
  EXPECT_FALSE(c.Shares[0].Writable);

  // The first two rows lie just outside the range of the unsigned 32-bit port: -1 and 4294967296,
  // which is 2^32. Then come a string where a list belongs, a number where a string belongs, a
  // cut-off object and empty text.
  struct Bad {
    const char* text;
  } bad[] = {{R"({"vsock_port":-1})"}, {R"({"vsock_port":4294967296})"}, {R"({"modules":"a"})"},
             {R"({"workdir":1})"}, {"{"}, {""}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    // Starts from the filled template, so a reader that cleared the record before failing would
    // leave ReadyMarker empty and be caught.
    GuestInitConfig keep = DefaultGuestInitConfig();
    EXPECT_TRUE(base::json::Unmarshal(b.text, keep));
    EXPECT_EQ(keep.ReadyMarker, kReadyMarker);  // a failed read leaves the record alone
  }
}

// Covers all five message kinds. The exec messages come from ExecMessage with a full request and
// an empty one; stdin, resize and signal are filled in by hand.
TEST(ControlMessageTest, GoldenLines) {
  client::ExecRequest req;
  // This id, the user, ReplaceEnv and SkipResolve are set so that the expected line can show that
  // none of them travels.
  req.ID = "ignored";
  req.Command = TextList{"sh", "-c", "echo <a> & b"};
  req.Env = {"A=1"};
  req.RootDir = "/.velk/images/x";
  req.WorkDir = "/w";
  req.User = "nobody";
  req.ReplaceEnv = true;
  req.SkipResolve = true;
  req.Stdin = bytes("hi");
  req.TTY = true;
  req.Cols = 80;
  req.Rows = 24;

  ManagedExecRequest stdinMsg;
  stdinMsg.ID = "2";
  stdinMsg.Kind = kKindStdin;
  // Bytes that are not valid text, to show that input travels as Base64: 00 ff becomes "AP8=".
  stdinMsg.Stdin = {0x00, 0xff};
  ManagedExecRequest resize;
  resize.ID = "2";
  resize.Kind = kKindResize;
  resize.Cols = 132;
  resize.Rows = 43;
  ManagedExecRequest signal;
  signal.ID = "12";
  signal.Kind = kKindSignal;
  signal.Signal = "SIGINT";
  client::ExecRequest empty;
  // An empty list, not an unset one: the line must say "command":[] and not null.
  empty.Command = TextList{};
  // Each exec carries the host's clock as it was made; fixed below for the lines.
  const int64_t before = HostClockNS();
  ManagedExecRequest exec = ExecMessage("1", req);
  ManagedExecRequest emptyCommand = ExecMessage("3", empty);
  const int64_t after = HostClockNS();
  // The bounds are inclusive because two clock readings in a row may be equal.
  for (ManagedExecRequest* m : {&exec, &emptyCommand}) {
    EXPECT_GE(m->HostTimeNS, before);
    EXPECT_LE(m->HostTimeNS, after);
  }
  // 2026-01-02, well past 2^53 ns: the number travels whole, not as a double.
  exec.HostTimeNS = 1767312000123456789;
  // Zero counts as not sent, so "host_time_ns" is missing from this row's line.
  emptyCommand.HostTimeNS = 0;

  struct Case {
    const char* name;
    ManagedExecRequest msg;
    const char* want;
  } cases[] = {
      {"exec", exec,
       R"({"id":"1","command":["sh","-c","echo \u003ca\u003e \u0026 b"],"env":["A=1"],)"
       R"("root_dir":"/.velk/images/x","workdir":"/w","stdin":"aGk=","tty":true,"kind":"exec",)"
       R"("cols":80,"rows":24,"host_time_ns":1767312000123456789})"
       "\n"},
      {"stdin_close", StdinCloseMessage("1"), R"({"id":"1","command":null,"kind":"stdin_close"})" "\n"},
      {"stdin", stdinMsg, R"({"id":"2","command":null,"stdin":"AP8=","kind":"stdin"})" "\n"},
      {"resize", resize, R"({"id":"2","command":null,"kind":"resize","cols":132,"rows":43})" "\n"},
      {"signal", signal, R"({"id":"12","command":null,"kind":"signal","signal":"SIGINT"})" "\n"},
      {"exec of an empty command", emptyCommand, R"({"id":"3","command":[],"kind":"exec"})" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> line = EncodeControlLine(c.msg);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, c.want);
    // The line is decoded with its "\n" still on, as DecodeControlLine allows.
    base::Result<ManagedExecRequest> back = DecodeControlLine(*line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*EncodeControlLine(*back), *line);
  }
}

// A missing command and a null one both read as unset, while [] reads as a command that is present
// but empty. The guest can tell the two apart only through has_value().
TEST(ControlMessageTest, DecodeTellsMissingCommandFromEmpty) {
  struct Case {
    const char* line;
    bool hasCommand;
  } cases[] = {
      {R"({"id":"1","kind":"exec"})", false},
      {R"({"id":"1","command":null,"kind":"exec"})", false},
      {R"({"id":"1","command":[],"kind":"exec"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<ManagedExecRequest> m = DecodeControlLine(c.line);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Command.has_value(), c.hasCommand);
  }
  // In turn: text that is not JSON, a number as id, input that is not Base64, a string as a
  // number, and an empty line.
  for (const char* bad : {"not json", R"({"id":1})", R"({"stdin":"***"})", R"({"cols":"80"})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeControlLine(bad));
  }
}

// Checks each line builder against its full text, including the final "\n". The output row encodes
// "hello\n" with its own line break inside the Base64; the row with no bytes ends right after the
// ":" that follows the id.
TEST(MarkerLineTest, GoldenLines) {
  const std::vector<uint8_t> out = bytes("hello\n");
  const std::vector<uint8_t> none;
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {ReadyLine(kReadyMarker), "__VELK_READY__\n"},
      {InitMSLine(412), "__VELK_INIT_MS__:412\n"},
      {BeginLine(kBeginMarker, "7"), "__VELK_BEGIN__:7\n"},
      {ChunkLine(kOutputMarkerPrefix, "7", out), "__VELK_OUT__:7:aGVsbG8K\n"},
      {ChunkLine(kErrorMarkerPrefix, "12", none), "__VELK_ERR__:12:\n"},
      {TimingLine("7", "start", 3), "__VELK_TIMING__:7:start:3\n"},
      {ExitLine(kExitMarkerPrefix, "7", 0), "__VELK_EXIT__:7:0\n"},
      {ExitLine(kExitMarkerPrefix, "7", kExitSignaled), "__VELK_EXIT__:7:-1\n"},
      {ExitLine(kExitMarkerPrefix, "7", kExitStartFailed), "__VELK_EXIT__:7:126\n"},
      {BadControlLine(kExitMarkerPrefix), "__VELK_EXIT__:125\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Each listed text has a row where it appears, mostly in the middle of other text. The rows that
// must not match pin the exact spelling: "KERNEL PANIC" differs in case, "panic:x" lacks the blank
// after the colon, and "Power down" is an ordinary shutdown.
TEST(FatalBootTextTest, AnyOfTheSixAnywhere) {
  struct Case {
    const char* text;
    bool fatal;
  } cases[] = {
      {"[ 1.0] velk-init-fatal: mount rootfs: no such device\n", true},
      {"Kernel panic - not syncing: VFS", true},
      {"x kernel panic y", true},
      {"goroutine panic: boom", true},
      {"...not syncing", true},
      {"reboot: System halted", true},
      {"velk-init: +12ms ready\n__VELK_READY__\n", false},
      {"KERNEL PANIC", false},
      {"panic:x", false},
      {"reboot: Power down", false},
      {"", false},
  };
  // The rows have no names, so the text itself is printed on failure.
  for (const Case& c : cases) EXPECT_EQ(HasFatalBootText(c.text), c.fatal) << c.text;
}

}  // namespace
}  // namespace vmruntime
