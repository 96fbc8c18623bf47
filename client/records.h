// The daemon's public API records with their JSON keys and omission rules.
// Encode and decode them with base::json::Marshal and base::json::Unmarshal;
// PullImageRequest has a codec of its own (source.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace client {

namespace json = base::json;
using json::Always;
using json::Omit;
using Bytes = json::Bytes;
using TextList = std::vector<std::string>;

// ---- Requests ----

struct ImageSource {
  std::string Type;
  std::string Format;
  std::string Mirror;
  std::string Repo;
  std::string Path;
  // Hands v the key, member and omission rule for one field at a time, and the call order is the
  // key order of the encoded object. S is deduced, so the same list works on a const record while
  // encoding and on a mutable one while decoding.
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // Written even when empty, so a default ImageSource encodes as {"type":""}.
    v("type", s.Type, Always);
    v("format", s.Format, Omit);
    v("mirror", s.Mirror, Omit);
    v("repo", s.Repo, Omit);
    v("path", s.Path, Omit);
  }
};

// The JSON key "source" may hold a plain string or an object, and two members share it: Source
// takes the string, SourceRef the object. Decoding fills at most one of them. There is no Fields
// list here because such a list ties a key to a single member.
struct PullImageRequest {
  std::string Source;
  // When present, EncodeJSON writes this object under "source" in place of the string.
  std::optional<ImageSource> SourceRef;
  std::string CacheDir;
  bool Prefetch = false;
  // Encoded when above zero; zero and negative counts leave the key out.
  int64_t PrefetchWorkers = 0;

  base::Result<std::string> MarshalJSON() const;
  // On failure the record stays as it was.
  base::Error UnmarshalJSON(std::string_view data);
  // The one source string the image store parses.
  base::Result<std::string> SourceString() const;

  // The JSON layer reaches the record through this pair instead of a Fields list, so a new member
  // has to be added to both by hand. DecodeJSON also copies each value from a temporary shape into
  // the result, which is a third place to extend.
  void EncodeJSON(json::Writer& w) const;
  base::Error DecodeJSON(const json::Value& v);
};

struct DownloadRequest {
  std::string Source;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // With its one key omitted when empty, a default request encodes as {}.
    v("source", s.Source, Omit);
  }
};

struct CVMFSListRequest {
  std::string Mirror;
  std::string Repo;
  std::string Path;
  std::string CacheDir;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("mirror", s.Mirror, Omit);
    // Stays in the output when empty, so a request without a repository still shows "repo":""
    // rather than losing the key.
    v("repo", s.Repo, Always);
    v("path", s.Path, Omit);
    v("cache_dir", s.CacheDir, Omit);
  }
};

struct CVMFSReadRequest {
  std::string Mirror;
  std::string Repo;
  std::string Path;
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string CacheDir;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("mirror", s.Mirror, Omit);
    v("repo", s.Repo, Always);
    v("path", s.Path, Always);
    // An offset of 0 is dropped, and a decoder that finds no key leaves the member at its default
    // of 0, so the value survives the round trip. The same holds for length.
    v("offset", s.Offset, Omit);
    v("length", s.Length, Omit);
    v("cache_dir", s.CacheDir, Omit);
  }
};

struct ShareMount {
  std::string Source;
  std::string Mount;
  // Callers fill this struct by position, as in ShareMount{"/h", "/g", true}. A member inserted
  // above this one would shift those values, so new members belong at the end.
  bool Writable = false;
  // Lets the source be the host's root folder or the daemon's cache.
  bool AllowSensitiveSource = false;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source, Always);
    v("mount", s.Mount, Always);
    v("writable", s.Writable, Omit);
    v("allow_sensitive_source", s.AllowSensitiveSource, Omit);
  }
};

struct PortForward {
  std::string Protocol;
  std::string HostAddr;
  int64_t HostPort = 0;
  std::string GuestAddr;
  int64_t GuestPort = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("protocol", s.Protocol, Omit);
    v("host_addr", s.HostAddr, Omit);
    v("host_port", s.HostPort, Omit);
    // Addresses and ports drop out one by one: a forward with host port 8080, guest port 80 and no
    // guest address has "host_port" and "guest_port" but no "guest_addr".
    v("guest_addr", s.GuestAddr, Omit);
    v("guest_port", s.GuestPort, Omit);
  }
};

struct NetworkConfig {
  bool Enabled = false;
  bool AllowInternet = false;
  std::string HostDNSName;
  std::vector<PortForward> PortForwards;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // With Omit on all four keys, a default config encodes as {}. Disabled and not mentioned
    // therefore look the same inside the object.
    v("enabled", s.Enabled, Omit);
    v("allow_internet", s.AllowInternet, Omit);
    v("host_dns_name", s.HostDNSName, Omit);
    v("port_forwards", s.PortForwards, Omit);
  }
};

struct CreateInstanceRequest {
  std::string ID;
  std::string Image;
  std::vector<ShareMount> Shares;
  // Absent drops the key, while a present but default config is written as "network":{}. Omit
  // looks at whether the optional holds a value, not at what is inside it.
  std::optional<NetworkConfig> Network;
  // Unsigned, so a negative number such as -1 fails to decode instead of wrapping round to a huge
  // size.
  uint64_t MemoryMB = 0;
  // Takes whole numbers in plain notation: both 1.5 and 1e2 are decoding errors, although the
  // latter has an integral value.
  int64_t CPUs = 0;
  bool Dmesg = false;
  // Fractions and exponents are accepted here, so 1e1 reads as 10. An infinite value has no JSON
  // form and makes encoding of the whole record fail.
  double TimeoutSeconds = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID, Omit);
    // The one key a default request still writes, giving {"image":""}.
    v("image", s.Image, Always);
    v("shares", s.Shares, Omit);
    v("network", s.Network, Omit);
    v("memory_mb", s.MemoryMB, Omit);
    v("cpus", s.CPUs, Omit);
    v("dmesg", s.Dmesg, Omit);
    v("timeout_seconds", s.TimeoutSeconds, Omit);
  }
};

struct StartInstanceRequest {
  std::string ID;
  std::optional<NetworkConfig> Network;
  uint64_t MemoryMB = 0;
  int64_t CPUs = 0;
  bool Dmesg = false;
  double TimeoutSeconds = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // Unlike in the create and run requests, no key is mandatory here, so a default request
    // encodes as {}.
    v("id", s.ID, Omit);
    v("network", s.Network, Omit);
    v("memory_mb", s.MemoryMB, Omit);
    v("cpus", s.CPUs, Omit);
    v("dmesg", s.Dmesg, Omit);
    v("timeout_seconds", s.TimeoutSeconds, Omit);
  }
};

struct RunRequest {
  std::string ID;
  std::string Image;
  std::vector<ShareMount> Shares;
  std::optional<NetworkConfig> Network;
  // A plain list cannot tell missing from empty: both encode without the key. ExecRequest wraps
  // its command in an optional where that difference has to be kept.
  TextList Command;
  TextList Env;
  std::string RootDir;
  bool ReplaceEnv = false;
  std::string WorkDir;
  std::string User;
  // Travels as padded base64, so the bytes of "hi\n" become "aGkK". Decoding also accepts an array
  // of numbers such as [104,105], but rejects base64 with its padding missing, such as "aGk".
  Bytes Stdin;
  bool TTY = false;
  // Signed 64-bit, so 9223372036854775808, one above the largest value, is a decoding error rather
  // than an overflow.
  int64_t Cols = 0;
  int64_t Rows = 0;
  uint64_t MemoryMB = 0;
  int64_t CPUs = 0;
  bool Dmesg = false;
  double TimeoutSeconds = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID, Omit);
    v("image", s.Image, Always);
    v("shares", s.Shares, Omit);
    v("network", s.Network, Omit);
    v("command", s.Command, Omit);
    v("env", s.Env, Omit);
    v("root_dir", s.RootDir, Omit);
    v("replace_env", s.ReplaceEnv, Omit);
    v("workdir", s.WorkDir, Omit);
    v("user", s.User, Omit);
    v("stdin", s.Stdin, Omit);
    v("tty", s.TTY, Omit);
    v("cols", s.Cols, Omit);
    v("rows", s.Rows, Omit);
    v("memory_mb", s.MemoryMB, Omit);
    v("cpus", s.CPUs, Omit);
    v("dmesg", s.Dmesg, Omit);
    v("timeout_seconds", s.TimeoutSeconds, Omit);
  }
};

// ---- Replies ----

struct ErrorResponse {
  std::string Error;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("error", s.Error, Always);
  }
};

struct ExecResponse {
  int64_t ExitCode = 0;
  std::string Output;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // Success is spelled out as "exit_code":0 here, whereas ExecEvent drops the key for 0.
    v("exit_code", s.ExitCode, Always);
    v("output", s.Output, Omit);
  }
};

struct VMSupportedResponse {
  bool Supported = false;
  std::string Error;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // False is written out, so a client reads an explicit answer instead of inferring it from a
    // missing key.
    v("supported", s.Supported, Always);
    v("error", s.Error, Omit);
  }
};

struct CapabilitiesResponse {
  std::string Host;
  std::string Backend;
  bool VMSupported = false;
  std::string VMError;
  int64_t MaxInstances = 0;
  TextList SnapshotClasses;
  TextList NetworkModes;
  TextList ShareConsistency;
  TextList ResourceLimits;
  bool SupportsMultiImageExec = false;
  bool RequiresPrivilegedVELK = false;
  TextList Notes;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("host", s.Host, Always);
    v("backend", s.Backend, Omit);
    v("vm_supported", s.VMSupported, Always);
    v("vm_error", s.VMError, Omit);
    // Zero leaves the key out, so a reader of the JSON cannot tell a limit of 0 from one that was
    // not filled in.
    v("max_instances", s.MaxInstances, Omit);
    v("snapshot_classes", s.SnapshotClasses, Omit);
    v("network_modes", s.NetworkModes, Omit);
    v("share_consistency", s.ShareConsistency, Omit);
    v("resource_limits", s.ResourceLimits, Omit);
    // This flag and the next are written when false too, so they are present in the empty reply
    // between the optional lists.
    v("supports_multi_image_exec", s.SupportsMultiImageExec, Always);
    v("requires_privileged_velk", s.RequiresPrivilegedVELK, Always);
    v("notes", s.Notes, Omit);
  }
};

struct KernelState {
  std::string Status;
  std::string Error;
  std::string Version;
  std::string Source;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("status", s.Status, Always);
    v("error", s.Error, Omit);
    v("version", s.Version, Omit);
    v("source", s.Source, Omit);
  }
};

struct ImageState {
  std::string Name;
  std::string Source;
  std::string SourceKind;
  std::string Status;
  std::string Error;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name, Always);
    v("source", s.Source, Omit);
    v("source_kind", s.SourceKind, Omit);
    // Comes after the omittable source keys in the output, but is itself kept when empty, as the
    // name is.
    v("status", s.Status, Always);
    v("error", s.Error, Omit);
  }
};

struct ImageMetadataState {
  std::string Name;
  std::string Status;
  std::string SourceKind;
  std::string Architecture;
  TextList Env;
  std::string Error;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name, Always);
    v("status", s.Status, Always);
    v("source_kind", s.SourceKind, Omit);
    v("architecture", s.Architecture, Omit);
    v("env", s.Env, Omit);
    v("error", s.Error, Omit);
  }
};

struct EmulatorState {
  std::string Status;
  std::string Path;
  bool Required = false;
  std::string Error;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("status", s.Status, Always);
    v("path", s.Path, Omit);
    // Written when false, so a skipped emulator encodes as {"status":"skipped","required":false}.
    v("required", s.Required, Always);
    v("error", s.Error, Omit);
  }
};

// Used both as a record of its own and nested by value in BootEvent, so a key added here also
// appears in boot events.
struct InstanceState {
  std::string ID;
  std::string Status;
  std::string Image;
  uint64_t MemoryMB = 0;
  int64_t CPUs = 0;
  // Plain text as far as this record goes: encoding and decoding do not check that it is a valid
  // time.
  std::string StartedAt;
  std::string NetworkIPv4;
  std::string Error;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID, Omit);
    // The one key left in a default state, which encodes as {"status":""}.
    v("status", s.Status, Always);
    v("image", s.Image, Omit);
    v("memory_mb", s.MemoryMB, Omit);
    v("cpus", s.CPUs, Omit);
    v("started_at", s.StartedAt, Omit);
    v("network_ipv4", s.NetworkIPv4, Omit);
    v("error", s.Error, Omit);
  }
};

struct CVMFSDirectoryEntry {
  std::string Name;
  std::string Path;
  std::string Kind;
  int64_t Size = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name, Always);
    v("path", s.Path, Always);
    v("kind", s.Kind, Always);
    // A size of 0 is dropped, so an empty file and a directory both lack the key; the kind has to
    // tell them apart.
    v("size", s.Size, Omit);
  }
};

struct CVMFSListResponse {
  // Absent is written as null, an empty list as [].
  std::optional<std::vector<CVMFSDirectoryEntry>> Entries;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // Always on an optional keeps the key and writes null when there is no list. With Omit, an
    // absent list would lose its key.
    v("entries", s.Entries, Always);
  }
};

struct CVMFSReadResponse {
  std::string Path;
  int64_t Offset = 0;
  Bytes Data;
  bool Eof = false;  // EOF is taken by a C macro
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path, Always);
    // A read from the start of the file has no "offset" key; readers must take the missing key as
    // 0.
    v("offset", s.Offset, Omit);
    v("data", s.Data, Omit);
    v("eof", s.Eof, Omit);
  }
};

// ---- Stream events ----

struct ProgressEvent {
  std::string Status;
  std::string Artifact;
  double Progress = 0;
  int64_t BytesDownloaded = 0;
  // Signed, and Omit drops just zero: a total of -1 is still written as "bytes_total":-1.
  int64_t BytesTotal = 0;
  double RateBytesPerSecond = 0;
  double ETASeconds = 0;
  std::string Blob;
  std::string Error;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("status", s.Status, Always);
    v("artifact", s.Artifact, Omit);
    // Zero progress leaves the key out, so the first events of a transfer may have a status and
    // nothing else.
    v("progress", s.Progress, Omit);
    v("bytes_downloaded", s.BytesDownloaded, Omit);
    v("bytes_total", s.BytesTotal, Omit);
    v("rate_bytes_per_second", s.RateBytesPerSecond, Omit);
    v("eta_seconds", s.ETASeconds, Omit);
    v("blob", s.Blob, Omit);
    v("error", s.Error, Omit);
  }
};

struct BootEvent {
  std::string Kind;
  std::string Message;
  std::string Data;
  std::string Error;
  // Held by value and written with Always, so events with no state to report still contain
  // "state":{"status":""}.
  InstanceState State;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("kind", s.Kind, Always);
    v("message", s.Message, Omit);
    v("data", s.Data, Omit);
    v("error", s.Error, Omit);
    v("state", s.State, Always);
  }
};

struct ExecEvent {
  std::string Kind;
  std::string Stream;
  std::string Output;
  // Output is a JSON string, in which invalid UTF-8 gets replaced; base64 keeps the exact bytes.
  // The two can be sent side by side, as "hi\n" and "aGkK".
  Bytes Data;
  std::string Error;
  int64_t ExitCode = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("kind", s.Kind, Always);
    v("stream", s.Stream, Omit);
    v("output", s.Output, Omit);
    v("data", s.Data, Omit);
    v("error", s.Error, Omit);
    // An exit code of 0 is dropped, so a successful run ends with just {"kind":"exit"}. A reader
    // must treat the missing key on such an event as 0.
    v("exit_code", s.ExitCode, Omit);
  }
};

// ---- WebSocket messages ----

struct ExecRequest {
  std::string ID;
  // Absent is written as null, an empty list as [].
  std::optional<TextList> Command;
  TextList Env;
  std::string RootDir;
  bool ReplaceEnv = false;
  bool SkipResolve = false;
  std::string WorkDir;
  std::string User;
  Bytes Stdin;
  bool TTY = false;
  int64_t Cols = 0;
  int64_t Rows = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID, Omit);
    // The sole mandatory key; a default request encodes as {"command":null}.
    v("command", s.Command, Always);
    v("env", s.Env, Omit);
    v("root_dir", s.RootDir, Omit);
    v("replace_env", s.ReplaceEnv, Omit);
    v("skip_resolve", s.SkipResolve, Omit);
    v("workdir", s.WorkDir, Omit);
    v("user", s.User, Omit);
    v("stdin", s.Stdin, Omit);
    v("tty", s.TTY, Omit);
    v("cols", s.Cols, Omit);
    v("rows", s.Rows, Omit);
  }
};

// One flat shape serves different kinds of message, and Omit hides the members a kind does not
// use: a resize becomes {"kind":"resize","cols":100,"rows":40}.
struct ExecInput {
  std::string Kind;
  std::string Input;
  Bytes Data;
  std::string Signal;
  int64_t Cols = 0;
  int64_t Rows = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("kind", s.Kind, Always);
    v("input", s.Input, Omit);
    v("data", s.Data, Omit);
    v("signal", s.Signal, Omit);
    v("cols", s.Cols, Omit);
    v("rows", s.Rows, Omit);
  }
};

// ---- Start-up banner ----

struct ServerHello {
  std::string Addr;
  std::string Kind;
  std::string Error;
  std::string Detail;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // With all keys omittable, a successful start can announce just its address, and a failed one
    // its kind, error and detail without an empty "addr".
    v("addr", s.Addr, Omit);
    v("kind", s.Kind, Omit);
    v("error", s.Error, Omit);
    v("detail", s.Detail, Omit);
  }
};

}  // namespace client
