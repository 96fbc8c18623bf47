// What a filesystem backend answers for the FUSE server of the virtio-fs
// device. Node 1 is the backend's root; node ids count up from 2 and handles
// (files and directories alike) from 1, and neither is ever reused. Every
// result carries a code: 0 for success, else a negative Linux errno, whatever
// the host's own numbering; on failure the other results are zero.
//
// Writing and changing are optional one-operation extensions (fsCreateBackend,
// ...), found by dynamic_cast. Every backend is safe for concurrent calls.
#pragma once

#include <cstdint>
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
inline constexpr int32_t linuxEPERM = 1;
inline constexpr int32_t linuxENOENT = 2;
inline constexpr int32_t linuxEIO = 5;
inline constexpr int32_t linuxENXIO = 6;
inline constexpr int32_t linuxEBADF = 9;
inline constexpr int32_t linuxENOMEM = 12;
inline constexpr int32_t linuxEBUSY = 16;
inline constexpr int32_t linuxEEXIST = 17;
inline constexpr int32_t linuxEXDEV = 18;
inline constexpr int32_t linuxENOTDIR = 20;
inline constexpr int32_t linuxEISDIR = 21;
inline constexpr int32_t linuxEINVAL = 22;
inline constexpr int32_t linuxENOTTY = 25;
inline constexpr int32_t linuxEFBIG = 27;
inline constexpr int32_t linuxENOSPC = 28;
inline constexpr int32_t linuxEROFS = 30;
inline constexpr int32_t linuxEPIPE = 32;
inline constexpr int32_t linuxERANGE = 34;
inline constexpr int32_t linuxENOSYS = 38;
inline constexpr int32_t linuxENOTEMPTY = 39;
inline constexpr int32_t linuxELOOP = 40;
inline constexpr int32_t linuxENODATA = 61;
inline constexpr int32_t linuxETIMEDOUT = 110;

// Linux open flags.
inline constexpr uint32_t linuxOAccMode = 3;
inline constexpr uint32_t linuxOWronly = 1;
inline constexpr uint32_t linuxORdwr = 2;
inline constexpr uint32_t linuxOCREAT = 0100;
inline constexpr uint32_t linuxOEXCL = 0200;
inline constexpr uint32_t linuxOTRUNC = 01000;
inline constexpr uint32_t linuxOAPPEND = 02000;

// SetAttr's valid bits that backends act on.
inline constexpr uint32_t fattrMode = 1;
inline constexpr uint32_t fattrUID = 2;
inline constexpr uint32_t fattrGID = 4;
inline constexpr uint32_t fattrSize = 8;
inline constexpr uint32_t fattrATime = 16;
inline constexpr uint32_t fattrMTime = 32;
inline constexpr uint32_t fattrFH = 64;

// Directory-entry types.
inline constexpr uint32_t dirTypeUnknown = 0;
inline constexpr uint32_t dirTypeFIFO = 1;
inline constexpr uint32_t dirTypeChar = 2;
inline constexpr uint32_t dirTypeDir = 4;
inline constexpr uint32_t dirTypeBlock = 6;
inline constexpr uint32_t dirTypeFile = 8;
inline constexpr uint32_t dirTypeSymlink = 10;
inline constexpr uint32_t dirTypeSocket = 12;

inline constexpr uint32_t fuseCapPosixLocks = 2;
inline constexpr uint32_t statxBasicStats = 0x7FF;
// The largest write every backend takes.
inline constexpr uint32_t backendMaxWrite = 131072;
// Reads beyond this size are refused (ENOMEM) rather than buffered: the
// kernel's client never asks for more than 1 MiB at once.
inline constexpr uint32_t maxReadSize = 16u << 20;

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

class FSBackend {
 public:
  virtual ~FSBackend() = default;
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
};

class fsCreateBackend {
 public:
  virtual ~fsCreateBackend() = default;
  virtual CreateReply Create(uint64_t parent, std::string_view name, uint32_t flags,
                             uint32_t mode) = 0;
};

class fsFlushBackend {
 public:
  virtual ~fsFlushBackend() = default;
  virtual int32_t Flush(uint64_t node, uint64_t fh, uint64_t lockOwner) = 0;
};

class fsFsyncBackend {
 public:
  virtual ~fsFsyncBackend() = default;
  virtual int32_t Fsync(uint64_t node, uint64_t fh, uint32_t flags) = 0;
};

class fsFsyncDirBackend {
 public:
  virtual ~fsFsyncDirBackend() = default;
  virtual int32_t FsyncDir(uint64_t node, uint64_t fh, uint32_t flags) = 0;
};

class fsLseekBackend {
 public:
  virtual ~fsLseekBackend() = default;
  virtual LseekReply Lseek(uint64_t node, uint64_t fh, uint64_t offset, uint32_t whence) = 0;
};

class fsMkdirBackend {
 public:
  virtual ~fsMkdirBackend() = default;
  virtual EntryReply Mkdir(uint64_t parent, std::string_view name, uint32_t mode) = 0;
};

class fsRenameBackend {
 public:
  virtual ~fsRenameBackend() = default;
  virtual int32_t Rename(uint64_t oldParent, std::string_view oldName, uint64_t newParent,
                         std::string_view newName, uint32_t flags) = 0;
};

class fsRmDirBackend {
 public:
  virtual ~fsRmDirBackend() = default;
  virtual int32_t RmDir(uint64_t parent, std::string_view name) = 0;
};

class fsSetAttrBackend {
 public:
  virtual ~fsSetAttrBackend() = default;
  virtual AttrReply SetAttr(uint64_t node, uint32_t valid, uint64_t fh, uint64_t size,
                            uint32_t mode, uint32_t uid, uint32_t gid, Time atime,
                            Time mtime) = 0;
};

class fsSymlinkBackend {
 public:
  virtual ~fsSymlinkBackend() = default;
  virtual EntryReply Symlink(uint64_t parent, std::string_view name, std::string_view target) = 0;
};

class fsUnlinkBackend {
 public:
  virtual ~fsUnlinkBackend() = default;
  virtual int32_t Unlink(uint64_t parent, std::string_view name) = 0;
};

class fsWriteBackend {
 public:
  virtual ~fsWriteBackend() = default;
  virtual WriteReply Write(uint64_t node, uint64_t fh, uint64_t offset,
                           std::span<const uint8_t> data, uint32_t flags) = 0;
};

class fsXattrBackend {
 public:
  virtual ~fsXattrBackend() = default;
  virtual DataReply GetXattr(uint64_t node, std::string_view name) = 0;
  virtual DataReply ListXattr(uint64_t node) = 0;
};

class fsWritebackCacheBackend {
 public:
  virtual ~fsWritebackCacheBackend() = default;
  virtual void SetWritebackCache(bool enabled) = 0;
};

// A printable path of a node, for trace lines only.
class fsDebugPathBackend {
 public:
  virtual ~fsDebugPathBackend() = default;
  virtual std::string DebugPath(uint64_t node) = 0;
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

// A child name as the passthrough and the namespace accept it, or none.
std::optional<std::string> cleanChildName(std::string_view name);

// The directory-entry type of a host-form or node-form file mode.
uint32_t dirTypeFromFileMode(uint32_t mode);

}  // namespace virtio
