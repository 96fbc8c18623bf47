// What a filesystem backend answers for the FUSE server of the virtio-fs
// device. Node 1 is the backend's root; node ids count up from 2 and handles
// (files and directories alike) from 1, and neither is ever reused. Every
// result carries a code: 0 for success, else a negative Linux errno, whatever
// the host's own numbering; on failure the other results are zero.
//
// Writing and changing are optional: a backend names the ones it answers in
// Offers(), and the rest keep their default answers (ENOSYS, or nothing).
// Every backend is safe for concurrent calls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/hostfs/hostfs.h"

namespace virtio {

// Linux errno values.
inline constexpr int32_t kLinuxEPERM = 1;
inline constexpr int32_t kLinuxENOENT = 2;
inline constexpr int32_t kLinuxEIO = 5;
inline constexpr int32_t kLinuxENXIO = 6;
inline constexpr int32_t kLinuxEBADF = 9;
inline constexpr int32_t kLinuxENOMEM = 12;
inline constexpr int32_t kLinuxEBUSY = 16;
inline constexpr int32_t kLinuxEEXIST = 17;
inline constexpr int32_t kLinuxEXDEV = 18;
inline constexpr int32_t kLinuxENOTDIR = 20;
inline constexpr int32_t kLinuxEISDIR = 21;
inline constexpr int32_t kLinuxEINVAL = 22;
inline constexpr int32_t kLinuxENOTTY = 25;
inline constexpr int32_t kLinuxEFBIG = 27;
inline constexpr int32_t kLinuxENOSPC = 28;
inline constexpr int32_t kLinuxEROFS = 30;
inline constexpr int32_t kLinuxEPIPE = 32;
inline constexpr int32_t kLinuxERANGE = 34;
inline constexpr int32_t kLinuxENAMETOOLONG = 36;
inline constexpr int32_t kLinuxENOSYS = 38;
inline constexpr int32_t kLinuxENOTEMPTY = 39;
inline constexpr int32_t kLinuxELOOP = 40;
inline constexpr int32_t kLinuxENODATA = 61;
inline constexpr int32_t kLinuxETIMEDOUT = 110;

// Linux open flags.
inline constexpr uint32_t kLinuxOAccMode = 3;
inline constexpr uint32_t kLinuxOWronly = 1;
inline constexpr uint32_t kLinuxORdwr = 2;
inline constexpr uint32_t kLinuxOCREAT = 0100;
inline constexpr uint32_t kLinuxOEXCL = 0200;
inline constexpr uint32_t linuxOTRUNC = 01000;
inline constexpr uint32_t kLinuxOAPPEND = 02000;

// SetAttr's valid bits that backends act on.
inline constexpr uint32_t kFattrMode = 1;
inline constexpr uint32_t kFattrUID = 2;
inline constexpr uint32_t kFattrGID = 4;
inline constexpr uint32_t kFattrSize = 8;
inline constexpr uint32_t kFattrATime = 16;
inline constexpr uint32_t kFattrMTime = 32;
inline constexpr uint32_t fattrFH = 64;

// Directory-entry types.
inline constexpr uint32_t kDirTypeUnknown = 0;
inline constexpr uint32_t kDirTypeFIFO = 1;
inline constexpr uint32_t kDirTypeChar = 2;
inline constexpr uint32_t dirTypeDir = 4;
inline constexpr uint32_t kDirTypeBlock = 6;
inline constexpr uint32_t kDirTypeFile = 8;
inline constexpr uint32_t kDirTypeSymlink = 10;
inline constexpr uint32_t kDirTypeSocket = 12;

inline constexpr uint32_t fuseCapPosixLocks = 2;
inline constexpr uint32_t statxBasicStats = 0x7FF;
// The largest write every backend takes.
inline constexpr uint32_t kBackendMaxWrite = 131072;
// Reads beyond this size are refused (ENOMEM) rather than buffered: the
// kernel's client never asks for more than 1 MiB at once.
inline constexpr uint32_t kMaxReadSize = 16u << 20;

using Time = hostfs::Time;

// File attributes in the order and widths of the FUSE attribute record.
struct FuseAttr {
  uint64_t Ino = 0;
  uint64_t Size = 0;
  uint64_t Blocks = 0;
  uint64_t ATimeSec = 0;
  uint64_t MTimeSec = 0;
  uint64_t CTimeSec = 0;
  uint32_t ATimeNsec = 0;
  uint32_t MTimeNsec = 0;
  uint32_t CTimeNsec = 0;
  uint32_t Mode = 0;
  uint32_t NLink = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t RDev = 0;
  uint32_t BlkSize = 0;
  uint32_t Flags = 0;
  friend bool operator==(const FuseAttr&, const FuseAttr&) = default;
};

struct AttrReply {
  FuseAttr Attr = {};
  int32_t Code = 0;
};

struct EntryReply {
  uint64_t NodeID = 0;
  FuseAttr Attr = {};
  int32_t Code = 0;
};

struct CreateReply {
  uint64_t NodeID = 0;
  uint64_t Handle = 0;
  FuseAttr Attr = {};
  int32_t Code = 0;
};

struct OpenReply {
  uint64_t Handle = 0;
  int32_t Code = 0;
};

struct DataReply {
  std::vector<uint8_t> Data = {};
  int32_t Code = 0;
};

struct ReadlinkReply {
  std::string Target = {};
  int32_t Code = 0;
};

struct WriteReply {
  uint32_t Written = 0;
  int32_t Code = 0;
};

struct LseekReply {
  uint64_t Offset = 0;
  int32_t Code = 0;
};

struct InitReply {
  // 0 means 128 KiB.
  uint32_t MaxWrite = 0;
  uint32_t Flags = 0;
};

struct StatFSReply {
  uint64_t Blocks = 0;
  uint64_t BFree = 0;
  uint64_t BAvail = 0;
  uint64_t Files = 0;
  uint64_t FFree = 0;
  uint64_t BSize = 0;
  uint64_t FRSize = 0;
  uint64_t NameLen = 0;
  int32_t Code = 0;
  friend bool operator==(const StatFSReply&, const StatFSReply&) = default;
};

// The optional operations of a backend.
enum class FSOp : uint32_t {
  Create,
  Flush,
  Fsync,
  FsyncDir,
  Lseek,
  Mkdir,
  Rename,
  RmDir,
  SetAttr,
  Symlink,
  Unlink,
  Write,
  // GetXattr and ListXattr.
  Xattr,
  SetWritebackCache,
  DebugPath,
};

// A set of optional operations.
class FSOps {
 public:
  constexpr FSOps() = default;
  constexpr FSOps(std::initializer_list<FSOp> ops) {
    for (FSOp o : ops) bits_ |= bit(o);
  }
  static constexpr FSOps All() {
    FSOps s;
    s.bits_ = bit(FSOp::DebugPath) * 2 - 1;
    return s;
  }
  constexpr bool has(FSOp o) const { return (bits_ & bit(o)) != 0; }
  constexpr FSOps without(FSOp o) const {
    FSOps s = *this;
    s.bits_ &= ~bit(o);
    return s;
  }
  friend constexpr bool operator==(FSOps, FSOps) = default;

 private:
  static constexpr uint32_t bit(FSOp o) { return uint32_t{1} << static_cast<uint32_t>(o); }
  uint32_t bits_ = 0;
};

class FSBackend {
 public:
  virtual ~FSBackend() = default;

  // The optional operations below that this backend answers itself. The
  // server's strict mode and the namespace's forwarding go by it.
  virtual FSOps Offers() const = 0;

  virtual AttrReply GetAttr(uint64_t node) = 0;
  virtual InitReply Init() = 0;
  virtual EntryReply Lookup(uint64_t parent, std::string_view name) = 0;
  // flags are the guest's Linux open flags; a directory answers EISDIR.
  virtual OpenReply Open(uint64_t node, uint32_t flags) = 0;
  virtual OpenReply OpenDir(uint64_t node, uint32_t flags) = 0;
  virtual DataReply Read(uint64_t node, uint64_t fh, uint64_t off, uint32_t size) = 0;
  // Directory-entry records from list index off, at most maxBytes long.
  virtual DataReply ReadDir(uint64_t node, uint64_t fh, uint64_t off, uint32_t maxBytes) = 0;
  virtual ReadlinkReply Readlink(uint64_t node) = 0;
  virtual void Release(uint64_t node, uint64_t fh) = 0;
  virtual void ReleaseDir(uint64_t node, uint64_t fh) = 0;
  virtual StatFSReply StatFS(uint64_t node) = 0;

  // ---- Optional ----
  virtual CreateReply Create(uint64_t parent, std::string_view name, uint32_t flags,
                             uint32_t mode);
  virtual int32_t Flush(uint64_t node, uint64_t fh, uint64_t lockOwner);
  virtual int32_t Fsync(uint64_t node, uint64_t fh, uint32_t flags);
  virtual int32_t FsyncDir(uint64_t node, uint64_t fh, uint32_t flags);
  virtual LseekReply Lseek(uint64_t node, uint64_t fh, uint64_t offset, uint32_t whence);
  virtual EntryReply Mkdir(uint64_t parent, std::string_view name, uint32_t mode);
  virtual int32_t Rename(uint64_t oldParent, std::string_view oldName, uint64_t newParent,
                         std::string_view newName, uint32_t flags);
  virtual int32_t RmDir(uint64_t parent, std::string_view name);
  virtual AttrReply SetAttr(uint64_t node, uint32_t valid, uint64_t fh, uint64_t size,
                            uint32_t mode, uint32_t uid, uint32_t gid, Time atime, Time mtime);
  virtual EntryReply Symlink(uint64_t parent, std::string_view name, std::string_view target);
  virtual int32_t Unlink(uint64_t parent, std::string_view name);
  virtual WriteReply Write(uint64_t node, uint64_t fh, uint64_t offset,
                           std::span<const uint8_t> data, uint32_t flags);
  virtual DataReply GetXattr(uint64_t node, std::string_view name);
  virtual DataReply ListXattr(uint64_t node);
  virtual void SetWritebackCache(bool enabled);
  // A printable path of a node, for trace lines only.
  virtual std::string DebugPath(uint64_t node);
};

// One backend mounted at a guest path of a root namespace.
struct ShareMount {
  std::string GuestPath;
  std::shared_ptr<FSBackend> Backend;
  // Whether changes under the mount reach the backend.
  bool Writable = false;
};

// Mounts backends into a running guest's root namespace.
class ShareMounter {
 public:
  virtual ~ShareMounter() = default;
  virtual base::Error AddShare(ShareMount share) = 0;
};

// ---- Shared routines ----

// One element of a directory listing as backends build it.
struct dirEntry {
  std::string name;
  uint32_t typ = 0;
  uint64_t ino = 0;
  friend bool operator==(const dirEntry&, const dirEntry&) = default;
};

// The negative Linux errno of a host failure.
int32_t errnoFromError(const base::Error& err);

// Volume statistics of the host volume that holds the folder at path.
StatFSReply hostStatFS(std::string_view path);
StatFSReply statFSFromVolume(const hostfs::VolumeStats& v);
// Zero counts with the block sizes and name length of a real answer.
StatFSReply emptyStatFS();

// The longest name element, as STATFS reports it.
inline constexpr size_t kNameMax = 255;
// Whether a "/"-separated name holds an element longer than kNameMax bytes.
bool nameTooLong(std::string_view name);

// A child name as the passthrough and the namespace accept it, or none.
std::optional<std::string> cleanChildName(std::string_view name);

// The directory-entry type of a host-form or node-form file mode.
uint32_t dirTypeFromFileMode(uint32_t mode);

}  // namespace virtio
