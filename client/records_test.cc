/*
 * Pins the JSON form of the client records in both directions. The first test builds records by
 * hand, encodes them through enc and compares the text byte for byte, so a reordered key or a
 * changed omission rule shows up as a mismatch. The others cover encoding failure, the leniency
 * and limits of decoding, and a round trip through enc and dec. The two helpers report a failure
 * without stopping the test, and the cases share no state.
 */
#include "client/records.h"

#include <cmath>

#include <gtest/gtest.h>

namespace client {
namespace {

// A failed encode is reported here and then yields "", which matches none of the expected texts,
// so the comparison in the caller fails as well.
template <class T>
std::string enc(const T& v) {
  base::Result<std::string> out = json::Marshal(v);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

// Starts from a default record, so keys missing from the text leave their members at the defaults.
// A base::Error is true when it holds a failure, hence EXPECT_FALSE. After a failure the record is
// still returned, and later checks in the caller may fail too.
template <class T>
T dec(std::string_view text) {
  T v;
  base::Error err = json::Unmarshal(text, v);
  EXPECT_FALSE(err) << text << ": " << err.message();
  return v;
}

// Every record empty, then filled: the empty form shows which keys are always
// written, the filled form the key order.
TEST(RecordsTest, GoldenEncodings) {
  RunRequest run;
  run.ID = "a";
  run.Image = "alpine";
  // One writable share and one that is not: the second must come out without a "writable" key.
  run.Shares = {ShareMount{"/h", "/g", true}, ShareMount{"/r", "/o", false}};
  // The false AllowInternet and the empty guest address are there to be dropped from the middle of
  // their objects while the neighbouring keys stay.
  run.Network = NetworkConfig{true, false, "host", {PortForward{"tcp", "127.0.0.1", 8080, "", 80}}};
  run.Command = {"sh", "-c", "echo <hi> & bye"};
  run.Env = {"A=1"};
  run.RootDir = "/r";
  run.ReplaceEnv = true;
  run.WorkDir = "/w";
  run.User = "root";
  // Three bytes fill one base64 group exactly, so the expected "aGkK" has no padding.
  run.Stdin = {'h', 'i', '\n'};
  run.TTY = true;
  run.Cols = 80;
  run.Rows = 24;
  run.MemoryMB = 1024;
  run.CPUs = 1;
  run.Dmesg = true;
  run.TimeoutSeconds = 2.5;

  CapabilitiesResponse caps;
  caps.Host = "windows/amd64";
  caps.Backend = "whp";
  caps.VMSupported = true;
  // SupportsMultiImageExec stays false on purpose: it must still appear between the filled keys.
  caps.MaxInstances = 4;
  caps.NetworkModes = {"none"};
  caps.Notes = {"n"};

  ProgressEvent progress;
  progress.Status = "downloading";
  progress.Artifact = "linux-virt";
  progress.Progress = 0.5;
  progress.BytesDownloaded = 10;
  // A negative total checks that Omit tests for zero and not for "greater than zero".
  progress.BytesTotal = -1;
  // Large and small magnitudes fix the exponent style: this one is written 1e+21 with a plus sign,
  // and 1e-7 below has no zero padding in its exponent.
  progress.RateBytesPerSecond = 1e21;
  progress.ETASeconds = 1e-7;
  progress.Blob = "b";

  // The state is left untouched to show that a serial event still has a nested "state" object with
  // an empty status.
  BootEvent serial;
  serial.Kind = "serial";
  serial.Data = "abc";
  BootEvent ready;
  ready.Kind = "ready";
  // Filled by position, so the order of InstanceState's members matters here; the last two are the
  // IPv4 address and the error, both left empty to be dropped.
  ready.State = InstanceState{"default", "running", "alpine", 512, 1, "2026-12-15T08:00:00Z", "", ""};

  // Exit code 0 must vanish from the JSON while 124 stays, so the pair fixes how a reader has to
  // treat a missing key.
  ExecEvent exit0;
  exit0.Kind = "exit";
  ExecEvent exit124;
  exit124.Kind = "exit";
  exit124.ExitCode = 124;
  ExecEvent out;
  out.Kind = "stdout";
  out.Stream = "stdout";
  out.Output = "hi\n";
  out.Data = {'h', 'i', '\n'};

  ExecRequest noCommand;
  ExecRequest emptyCommand;
  // emplace() makes the optional present with an empty list, which must encode as [], whereas the
  // untouched noCommand gives null.
  emptyCommand.Command.emplace();
  ExecRequest fullExec;
  fullExec.ID = "x";
  fullExec.Command = TextList{"ls"};
  fullExec.SkipResolve = true;
  // A lone 0xff is not valid UTF-8, yet as bytes it must survive unchanged, as "/w==".
  fullExec.Stdin = {0xff};

  CVMFSListResponse noEntries;
  CVMFSListResponse entries;
  // Size 0 on the first entry and 7 on the second show the key being left out and written within
  // one list.
  entries.Entries = std::vector<CVMFSDirectoryEntry>{{"a", "/a", "directory", 0}, {"b", "/b", "file", 7}};

  CVMFSReadResponse read0;
  read0.Path = "/f";
  CVMFSReadResponse read1;
  read1.Path = "/f";
  read1.Offset = 3;
  read1.Data = {1, 2};
  read1.Eof = true;

  EmulatorState skipped;
  skipped.Status = "skipped";

  ServerHello hello;
  hello.Addr = "127.0.0.1:4000";
  ServerHello failed;
  failed.Kind = "error";
  failed.Error = "qzvm failed to start";
  // The quotes inside the text must come out escaped as \".
  failed.Detail = "listen on \"x\": bad";

  // The records are encoded while this table is being built, so an encoding failure is reported
  // before the first comparison runs.
  const struct {
    std::string name, got, want;
  } cases[] = {
      {"RunRequest empty", enc(RunRequest{}), R"({"image":""})"},
      {"RunRequest full", enc(run),
       R"({"id":"a","image":"alpine","shares":[{"source":"/h","mount":"/g","writable":true},)"
       R"({"source":"/r","mount":"/o"}],"network":{"enabled":true,"host_dns_name":"host",)"
       R"("port_forwards":[{"protocol":"tcp","host_addr":"127.0.0.1","host_port":8080,"guest_port":80}]},)"
       R"("command":["sh","-c","echo \u003chi\u003e \u0026 bye"],"env":["A=1"],"root_dir":"/r",)"
       R"("replace_env":true,"workdir":"/w","user":"root","stdin":"aGkK","tty":true,"cols":80,"rows":24,)"
       R"("memory_mb":1024,"cpus":1,"dmesg":true,"timeout_seconds":2.5})"},
      {"CreateInstanceRequest empty", enc(CreateInstanceRequest{}), R"({"image":""})"},
      {"StartInstanceRequest empty", enc(StartInstanceRequest{}), R"({})"},
      {"StartInstanceRequest", enc(StartInstanceRequest{"i", NetworkConfig{}, 256, 1, true, 30}),
       R"({"id":"i","network":{},"memory_mb":256,"cpus":1,"dmesg":true,"timeout_seconds":30})"},
      {"DownloadRequest", enc(DownloadRequest{}), R"({})"},
      {"CVMFSListRequest", enc(CVMFSListRequest{}), R"({"repo":""})"},
      {"CVMFSReadRequest", enc(CVMFSReadRequest{"m", "r", "/p", 1, 2, "c"}),
       R"({"mirror":"m","repo":"r","path":"/p","offset":1,"length":2,"cache_dir":"c"})"},
      {"CVMFSReadRequest empty", enc(CVMFSReadRequest{}), R"({"repo":"","path":""})"},
      {"ErrorResponse", enc(ErrorResponse{}), R"({"error":""})"},
      {"ExecResponse", enc(ExecResponse{}), R"({"exit_code":0})"},
      {"ExecResponse output", enc(ExecResponse{3, "x"}), R"({"exit_code":3,"output":"x"})"},
      {"VMSupportedResponse", enc(VMSupportedResponse{}), R"({"supported":false})"},
      {"CapabilitiesResponse empty", enc(CapabilitiesResponse{}),
       R"({"host":"","vm_supported":false,"supports_multi_image_exec":false,"requires_privileged_velk":false})"},
      {"CapabilitiesResponse", enc(caps),
       R"({"host":"windows/amd64","backend":"whp","vm_supported":true,"max_instances":4,)"
       R"("network_modes":["none"],"supports_multi_image_exec":false,"requires_privileged_velk":false,"notes":["n"]})"},
      {"KernelState", enc(KernelState{"downloaded", "", "6.6.1-r0", "alpine:6.6.1-r0"}),
       R"({"status":"downloaded","version":"6.6.1-r0","source":"alpine:6.6.1-r0"})"},
      {"ImageState", enc(ImageState{"n", "", "oci", "error", "boom"}),
       R"({"name":"n","source_kind":"oci","status":"error","error":"boom"})"},
      {"ImageMetadataState", enc(ImageMetadataState{"n", "prepared", "", "amd64", {"A=1"}, ""}),
       R"({"name":"n","status":"prepared","architecture":"amd64","env":["A=1"]})"},
      {"EmulatorState skipped", enc(skipped), R"({"status":"skipped","required":false})"},
      {"InstanceState empty", enc(InstanceState{}), R"({"status":""})"},
      {"CVMFSListResponse absent", enc(noEntries), R"({"entries":null})"},
      {"CVMFSListResponse", enc(entries),
       R"({"entries":[{"name":"a","path":"/a","kind":"directory"},{"name":"b","path":"/b","kind":"file","size":7}]})"},
      {"CVMFSReadResponse offset 0", enc(read0), R"({"path":"/f"})"},
      {"CVMFSReadResponse", enc(read1), R"({"path":"/f","offset":3,"data":"AQI=","eof":true})"},
      {"ProgressEvent empty", enc(ProgressEvent{}), R"({"status":""})"},
      {"ProgressEvent", enc(progress),
       R"({"status":"downloading","artifact":"linux-virt","progress":0.5,"bytes_downloaded":10,)"
       R"("bytes_total":-1,"rate_bytes_per_second":1e+21,"eta_seconds":1e-7,"blob":"b"})"},
      {"BootEvent serial", enc(serial), R"({"kind":"serial","data":"abc","state":{"status":""}})"},
      {"BootEvent ready", enc(ready),
       R"({"kind":"ready","state":{"id":"default","status":"running","image":"alpine","memory_mb":512,)"
       R"("cpus":1,"started_at":"2026-12-15T08:00:00Z"}})"},
      {"ExecEvent exit 0", enc(exit0), R"({"kind":"exit"})"},
      {"ExecEvent exit 124", enc(exit124), R"({"kind":"exit","exit_code":124})"},
      {"ExecEvent output", enc(out), R"({"kind":"stdout","stream":"stdout","output":"hi\n","data":"aGkK"})"},
      {"ExecRequest no command", enc(noCommand), R"({"command":null})"},
      {"ExecRequest empty command", enc(emptyCommand), R"({"command":[]})"},
      {"ExecRequest", enc(fullExec), R"({"id":"x","command":["ls"],"skip_resolve":true,"stdin":"/w=="})"},
      {"ExecInput", enc(ExecInput{"resize", "", {}, "", 100, 40}), R"({"kind":"resize","cols":100,"rows":40})"},
      {"ServerHello", enc(hello), R"({"addr":"127.0.0.1:4000"})"},
      {"ServerHello error", enc(failed),
       R"({"kind":"error","error":"qzvm failed to start","detail":"listen on \"x\": bad"})"},
      {"ImageSource", enc(ImageSource{}), R"({"type":""})"},
      {"invalid UTF-8", enc(ErrorResponse{"a\xffz"}), R"({"error":"a\ufffdz"})"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the name tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordsTest, NotANumberFailsTheRecord) {
  ProgressEvent p;
  p.Status = "downloading";
  // JSON has no notation for infinity, so one such member must fail the whole record rather than
  // be skipped or written as null.
  p.ETASeconds = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(json::Marshal(p));
}

TEST(RecordsTest, DecodingRules) {
  // Mixes several lenient rules in one text: keys match regardless of case, also inside nested
  // records, and an unknown key is skipped together with its nested value.
  RunRequest r = dec<RunRequest>(
      R"({"IMAGE":"x","Memory_MB":64,"stdin":"aGk=","unknown":[1,{"a":null}],"cpus":null,)"
      R"("shares":[{"SOURCE":"/s","mount":"/m","writable":true}],"timeout_seconds":1e1})");
  EXPECT_EQ(r.Image, "x");
  EXPECT_EQ(r.MemoryMB, 64u);
  EXPECT_EQ(r.Stdin, (Bytes{'h', 'i'}));
  // A null leaves the number at its default and is not an error.
  EXPECT_EQ(r.CPUs, 0);
  ASSERT_EQ(r.Shares.size(), 1u);
  EXPECT_EQ(r.Shares[0].Source, "/s");
  EXPECT_TRUE(r.Shares[0].Writable);
  // Exponent notation is fine for a double, while the same notation is refused for an integer in
  // the failing list below.
  EXPECT_EQ(r.TimeoutSeconds, 10);

  ExecRequest e = dec<ExecRequest>(R"({"command":[],"stdin":[104,105]})");
  ASSERT_TRUE(e.Command);
  // An empty list and null must stay distinct after decoding: the first gives a present optional,
  // the second an absent one.
  EXPECT_TRUE(e.Command->empty());
  EXPECT_EQ(e.Stdin, (Bytes{'h', 'i'}));
  EXPECT_FALSE(dec<ExecRequest>(R"({"command":null})").Command);

  // Each text breaks one rule, among them a negative unsigned value, a fraction or exponent in an
  // integer, missing base64 padding, a wrong JSON type, and 9223372036854775808, which is one past
  // the int64_t maximum.
  const char* failing[] = {
      R"({"memory_mb":-1})", R"({"cpus":1.5})", R"({"cpus":1e2})", R"({"stdin":"aGk"})",
      R"({"image":["x"]})", R"({"shares":{}})", R"({"tty":1})", R"({"cols":9223372036854775808})",
      R"({"network":"on"})",
  };
  for (const char* text : failing) {
    // A fresh record for each text keeps values decoded earlier from influencing the next case.
    RunRequest v;
    EXPECT_TRUE(json::Unmarshal(text, v)) << text;
  }
}

TEST(RecordsTest, RoundTrip) {
  // The data starts with a zero byte, which would cut the value short if it were handled as a C
  // string.
  ExecInput in{"stdin", "text", {0, 1, 2}, "", 0, 0};
  ExecInput back = dec<ExecInput>(enc(in));
  EXPECT_EQ(back.Kind, "stdin");
  EXPECT_EQ(back.Input, "text");
  EXPECT_EQ(back.Data, in.Data);

  BootEvent ready;
  ready.Kind = "ready";
  ready.State.Status = "running";
  // The largest uint64_t; a detour through double would round it, so this checks that integers
  // keep their full width in both directions.
  ready.State.MemoryMB = 18446744073709551615ull;
  // The records define no equality operator, so the comparison is made on their encoded text.
  EXPECT_EQ(enc(dec<BootEvent>(enc(ready))), enc(ready));
}

}  // namespace
}  // namespace client
