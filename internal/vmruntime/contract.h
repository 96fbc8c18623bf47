// What passes between the host and the guest init program: the configuration
// file in the initial RAM disk, the control messages the host sends over
// vsock, the marker lines the guest answers with, exit codes and the console
// texts that mean a failed boot. Both sides build on these definitions, so
// they agree byte for byte.
//
// Records encode and decode with base::json::Marshal and base::json::Unmarshal
// (compact JSON, keys in the order listed).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace vmruntime {

using TextList = std::vector<std::string>;

inline constexpr uint32_t kGuestCID = 3;
inline constexpr uint32_t kHostCID = 2;
inline constexpr uint32_t kControlPort = 10777;

inline constexpr std::string_view kGuestInitConfigPath = "/etc/velk-init.json";
inline constexpr std::string_view kModuleDir = "/velk/modules/";
inline constexpr std::string_view kRootFSTag = "rootfs";

inline constexpr std::string_view kReadyMarker = "__VELK_READY__";
inline constexpr std::string_view kBeginMarker = "__VELK_BEGIN__:";
inline constexpr std::string_view kOutputMarkerPrefix = "__VELK_OUT__:";
inline constexpr std::string_view kErrorMarkerPrefix = "__VELK_ERR__:";
inline constexpr std::string_view kExitMarkerPrefix = "__VELK_EXIT__:";
// Guest constants; the configuration cannot change them.
inline constexpr std::string_view kInitMSPrefix = "__VELK_INIT_MS__:";
inline constexpr std::string_view kTimingPrefix = "__VELK_TIMING__:";

// Largest chunk of a command's output carried by one marker line, before
// Base64.
inline constexpr size_t kMaxOutputChunk = 256;

// Exit codes beside the command's own status.
inline constexpr int kExitSignaled = -1;
// The daemon's own time-out; never sent by the guest.
inline constexpr int kExitTimedOut = 124;
// Written by the guest to its kernel log, without an exec id, for a control
// line it cannot use.
inline constexpr int kExitBadControl = 125;
inline constexpr int kExitStartFailed = 126;

// Any of these anywhere in a console or control transcript means the boot failed.
inline constexpr std::array<std::string_view, 6> kFatalBootTexts = {
    "velk-init-fatal:", "Kernel panic", "kernel panic", "panic: ", "not syncing", "reboot: System halted",
};
inline constexpr std::string_view kGuestBootFailure = "guest reported boot failure";

bool HasFatalBootText(std::string_view text);

// ---- Guest configuration (/etc/velk-init.json) ----

struct GuestInitShare {
  std::string Tag;
  std::string Mount;
  bool Writable = false;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("tag", s.Tag, base::json::Always);
    v("mount", s.Mount, base::json::Always);
    v("writable", s.Writable, base::json::Omit);
  }
};

struct GuestNetworkConfig {
  std::string Interface;
  std::string Address;
  std::string Gateway;
  std::string DNS;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("interface", s.Interface, base::json::Omit);
    v("address", s.Address, base::json::Omit);
    v("gateway", s.Gateway, base::json::Omit);
    v("dns", s.DNS, base::json::Omit);
  }
};

struct GuestInitConfig {
  // Absent lists are written as null, empty ones as [].
  std::optional<TextList> Command;
  std::optional<TextList> Env;
  std::string WorkDir;
  std::string User;
  std::string Hostname;
  TextList Modules;
  std::string EmulatorTag;
  std::string RootFSTag;
  std::vector<GuestInitShare> Shares;
  // 0: no control connection; the guest reports readiness on its kernel log.
  uint32_t VsockPort = 0;
  std::string ReadyMarker;
  std::string BeginMarker;
  std::string OutputMarkerPrefix;
  std::string ErrorMarkerPrefix;
  std::string ExitMarkerPrefix;
  bool PrecopyAMD64Root = false;
  std::optional<GuestNetworkConfig> Network;
  // The host's UTC time when the configuration was made, in nanoseconds since
  // 1970 (see HostClockNS); 0: not sent.
  int64_t HostTimeNS = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::json::Always;
    using base::json::Omit;
    v("command", s.Command, Always);
    v("env", s.Env, Always);
    v("workdir", s.WorkDir, Always);
    v("user", s.User, Omit);
    v("hostname", s.Hostname, Omit);
    v("modules", s.Modules, Omit);
    v("emulator_tag", s.EmulatorTag, Omit);
    v("rootfs_tag", s.RootFSTag, Omit);
    v("shares", s.Shares, Omit);
    v("vsock_port", s.VsockPort, Omit);
    v("ready_marker", s.ReadyMarker, Omit);
    v("begin_marker", s.BeginMarker, Always);
    v("output_marker_prefix", s.OutputMarkerPrefix, Omit);
    v("error_marker_prefix", s.ErrorMarkerPrefix, Omit);
    v("exit_marker_prefix", s.ExitMarkerPrefix, Always);
    v("precopy_amd64_root", s.PrecopyAMD64Root, Omit);
    v("network", s.Network, Omit);
    v("host_time_ns", s.HostTimeNS, Omit);
  }
};

// The template every configuration starts from: the five markers set, the rest empty.
GuestInitConfig DefaultGuestInitConfig();

// Guest path of a kernel module's file in the initial RAM disk.
std::string ModulePath(std::string_view name);

// ---- Control messages (host to guest, one JSON line each) ----

inline constexpr std::string_view kKindExec = "exec";
inline constexpr std::string_view kKindStdin = "stdin";
inline constexpr std::string_view kKindStdinClose = "stdin_close";
inline constexpr std::string_view kKindResize = "resize";
inline constexpr std::string_view kKindSignal = "signal";

struct ManagedExecRequest {
  std::string ID;
  // Null in every message that carries no command.
  std::optional<TextList> Command;
  TextList Env;
  std::string RootDir;
  std::string WorkDir;
  std::string User;
  base::json::Bytes Stdin;
  bool TTY = false;
  std::string Kind;
  std::string Signal;
  int64_t Cols = 0;
  int64_t Rows = 0;
  // The host's UTC time when it made an "exec" message; 0: not sent.
  int64_t HostTimeNS = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::json::Always;
    using base::json::Omit;
    v("id", s.ID, Always);
    v("command", s.Command, Always);
    v("env", s.Env, Omit);
    v("root_dir", s.RootDir, Omit);
    v("workdir", s.WorkDir, Omit);
    v("user", s.User, Omit);
    v("stdin", s.Stdin, Omit);
    v("tty", s.TTY, Omit);
    v("kind", s.Kind, Omit);
    v("signal", s.Signal, Omit);
    v("cols", s.Cols, Omit);
    v("rows", s.Rows, Omit);
    v("host_time_ns", s.HostTimeNS, Omit);
  }
};

// The host's clock: UTC nanoseconds since 1970. A guest has no clock of its
// own that knows the time of day: it sets its own from this one.
int64_t HostClockNS();

// The "exec" message of a command: the request's command, environment, root,
// working directory, initial input, terminal flag and size, and the host's
// time. The request's own id is not used, and the user never travels
// (commands run as root).
ManagedExecRequest ExecMessage(std::string id, const client::ExecRequest& req);
ManagedExecRequest StdinCloseMessage(std::string id);

// One message as it goes on the control connection: compact JSON and "\n".
base::Result<std::string> EncodeControlLine(const ManagedExecRequest& msg);
// One line received by the guest; surrounding blanks and the "\n" may remain.
base::Result<ManagedExecRequest> DecodeControlLine(std::string_view line);

// ---- Marker lines (guest to host), each ending in one "\n" ----
// The guest passes the markers of its configuration; the host reads with the
// constants above.

std::string ReadyLine(std::string_view readyMarker);
std::string InitMSLine(int64_t ms);
std::string BeginLine(std::string_view beginMarker, std::string_view id);
// prefix is the output or the error-output marker prefix.
std::string ChunkLine(std::string_view prefix, std::string_view id, std::span<const uint8_t> chunk);
std::string TimingLine(std::string_view id, std::string_view phase, int64_t ms);
std::string ExitLine(std::string_view exitPrefix, std::string_view id, int64_t code);
// The kernel-log line for a control message the guest cannot use.
std::string BadControlLine(std::string_view exitPrefix);

}  // namespace vmruntime
