// The FUSE 7.31 wire format as the guest kernel speaks it: opcodes, the
// request header and each operation's record, and every reply record the
// server sends. All numbers are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/le.h"
#include "internal/virtio/fs_backend.h"

namespace virtio {

inline constexpr size_t kFuseInHeaderSize = 40;
inline constexpr size_t kFuseOutHeaderSize = 16;

inline constexpr uint32_t kFuseKernelMinor = 31;
inline constexpr uint32_t kFuseMaxReadahead = 131072;

// INIT capability bits beside fuseCapPosixLocks.
inline constexpr uint32_t fuseCapBigWrites = 32;
inline constexpr uint32_t fuseCapWritebackCache = 65536;
inline constexpr uint32_t fuseCapMaxPages = 4194304;

// Flags of an open reply.
inline constexpr uint32_t fuseOpenKeepCache = 2;
inline constexpr uint32_t fuseOpenCacheDir = 8;
inline constexpr uint32_t fuseOpenNoFlush = 32;

inline constexpr uint32_t kFuseLockUnlocked = 2;

enum fuseOpcode : uint32_t {
  kFuseLookup = 1,
  kFuseForget = 2,
  kFuseGetattr = 3,
  kFuseSetattr = 4,
  kFuseReadlink = 5,
  kFuseSymlink = 6,
  kFuseMknod = 8,
  kFuseMkdir = 9,
  kFuseUnlink = 10,
  kFuseRmdir = 11,
  kFuseRename = 12,
  kFuseOpen = 14,
  kFuseRead = 15,
  kFuseWrite = 16,
  kFuseStatfs = 17,
  kFuseRelease = 18,
  kFuseFsync = 20,
  kFuseGetxattr = 22,
  kFuseListxattr = 23,
  kFuseFlush = 25,
  kFuseInit = 26,
  kFuseOpendir = 27,
  kFuseReaddir = 28,
  kFuseReleasedir = 29,
  kFuseFsyncdir = 30,
  kFuseGetlk = 31,
  kFuseSetlk = 32,
  kFuseSetlkw = 33,
  kFuseAccess = 34,
  kFuseCreate = 35,
  kFuseDestroy = 38,
  kFuseIoctl = 39,
  kFusePoll = 40,
  // Only a /dev/fuse kernel sends it, and it rejects any answer.
  kFuseBatchForget = 42,
  kFuseLseek = 46,
  kFuseSyncfs = 50,
  kFuseTmpfile = 51,
  kFuseStatx = 52,
};

// Whether the kernel takes no reply to the opcode.
inline bool fuseOpcodeHasNoReply(uint32_t opcode) {
  return opcode == kFuseForget || opcode == kFuseBatchForget;
}

// Records are copied to and from the wire as they lie in memory: the wire and
// every host this builds for are little-endian.
static_assert(std::endian::native == std::endian::little);

// A record whose bytes are all its fields' (no padding the compiler adds), so
// that a copy of the wire bytes sets every field.
template <class T>
concept fuseWireRecord =
    std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>;

// The record at the start of b; the caller has checked b holds it.
template <fuseWireRecord T>
T readRecord(std::span<const uint8_t> b) {
  T t;
  std::memcpy(&t, b.data(), sizeof t);
  return t;
}

// Writes t's bytes at dst, which has room for them.
template <fuseWireRecord T>
void writeRecord(uint8_t* dst, const T& t) {
  std::memcpy(dst, &t, sizeof t);
}

// ---- Request records ----
// The kernel's layouts, field for field; the size of each is the least a
// request of its opcodes holds after the header. READ's and INIT's stop
// before the kernel's later fields, which the server never reads.

struct fuseInHeader {
  uint32_t len;  // not compared with the real length
  uint32_t opcode;
  uint64_t unique;
  uint64_t nodeID;
  uint32_t uid;
  uint32_t gid;
  uint32_t pid;
  uint32_t padding;
};
static_assert(sizeof(fuseInHeader) == kFuseInHeaderSize);

struct fuseSetattrIn {
  uint32_t valid;
  uint32_t padding;
  uint64_t fh;
  uint64_t size;
  uint64_t lockOwner;
  uint64_t atime;
  uint64_t mtime;
  uint64_t ctime;
  uint32_t atimeNsec;
  uint32_t mtimeNsec;
  uint32_t ctimeNsec;
  uint32_t mode;
  uint32_t unused4;
  uint32_t uid;
  uint32_t gid;
  uint32_t unused5;
};

struct fuseMkdirIn {
  uint32_t mode;
  uint32_t umask;
};

struct fuseRenameIn {
  uint64_t newDir;
};

// OPEN and OPENDIR.
struct fuseOpenIn {
  uint32_t flags;
  uint32_t openFlags;
};

struct fuseCreateIn {
  uint32_t flags;
  uint32_t mode;
  uint32_t umask;
  uint32_t openFlags;
};

// READ and READDIR.
struct fuseReadIn {
  uint64_t fh;
  uint64_t offset;
  uint32_t size;
  uint32_t readFlags;
};

struct fuseWriteIn {
  uint64_t fh;
  uint64_t offset;
  uint32_t size;
  uint32_t writeFlags;
  uint64_t lockOwner;
  uint32_t flags;
  uint32_t padding;
};

// RELEASE and RELEASEDIR.
struct fuseReleaseIn {
  uint64_t fh;
  uint32_t flags;
  uint32_t releaseFlags;
  uint64_t lockOwner;
};

// FSYNC and FSYNCDIR.
struct fuseFsyncIn {
  uint64_t fh;
  uint32_t fsyncFlags;
  uint32_t padding;
};

struct fuseFlushIn {
  uint64_t fh;
  uint32_t unused;
  uint32_t padding;
  uint64_t lockOwner;
};

// GETXATTR and LISTXATTR.
struct fuseGetxattrIn {
  uint32_t size;
  uint32_t padding;
};

struct fuseInitIn {
  uint32_t major;
  uint32_t minor;
  uint32_t maxReadahead;
  uint32_t flags;
};

struct fuseFileLock {
  uint64_t start;
  uint64_t end;
  uint32_t type;
  uint32_t pid;
};

// GETLK, SETLK and SETLKW.
struct fuseLkIn {
  uint64_t fh;
  uint64_t owner;
  fuseFileLock lk;
  uint32_t lkFlags;
  uint32_t padding;
};

struct fuseLseekIn {
  uint64_t fh;
  uint64_t offset;
  uint32_t whence;
  uint32_t padding;
};

struct fuseStatxIn {
  uint32_t getattrFlags;
  uint32_t reserved;
  uint64_t fh;
  uint32_t sxFlags;
  uint32_t sxMask;
};

// The bytes up to the first zero byte, or all of them.
std::string fuseCString(std::span<const uint8_t> b);

// One request: its header's fields and the bytes after the header.
struct fuseRequest {
  uint32_t opcode = 0;
  uint64_t unique = 0;
  uint64_t node = 0;
  // What follows the header; once the operation's record is taken, what
  // follows that: names and data.
  std::span<const uint8_t> payload;

  // None when the bytes do not hold a header.
  static std::optional<fuseRequest> parse(std::span<const uint8_t> bytes);

  // Takes the operation's record off the payload; the caller has checked
  // the payload holds it.
  template <fuseWireRecord In>
  In take() {
    const In in = readRecord<In>(payload);
    payload = payload.subspan(sizeof in);
    return in;
  }
  // The name the payload begins with.
  std::string name() const { return fuseCString(payload); }
};

// A reply of the header and body bytes of zeros, error 0.
std::vector<uint8_t> fuseReply(uint64_t unique, size_t body);
// The bare header carrying a result code.
std::vector<uint8_t> fuseErrorReply(uint64_t unique, int32_t code);
// The header followed by data.
std::vector<uint8_t> fuseDataReply(uint64_t unique, std::span<const uint8_t> data);
// The same, taking over data's buffer when it has room for the header.
std::vector<uint8_t> fuseDataReply(uint64_t unique, std::vector<uint8_t>&& data);
// The body of a reply, after its header.
inline uint8_t* fuseBody(std::vector<uint8_t>& reply) { return reply.data() + kFuseOutHeaderSize; }

void encodeFuseAttr(std::span<uint8_t, 88> dst, const FuseAttr& a);
void encodeFuseStatx(std::span<uint8_t, 256> dst, const FuseAttr& a);

// The validity times every attribute and entry record carries.
struct fuseValidity {
  base::Duration entry{0};
  base::Duration attr{0};
};

inline constexpr size_t kFuseAttrOutSize = 104;
inline constexpr size_t kFuseEntryOutSize = 128;
inline constexpr size_t kFuseOpenOutSize = 16;
inline constexpr size_t kFuseCreateOutSize = kFuseEntryOutSize + kFuseOpenOutSize;
inline constexpr size_t kFuseStatfsOutSize = 80;
inline constexpr size_t kFuseStatxOutSize = 288;
inline constexpr size_t kFuseInitOutSize = 40;
inline constexpr size_t kFusePollOutSize = 8;
// GETLK's: the lock in the way of the one asked about.
struct fuseLkOut {
  fuseFileLock lk;
};
// The write, lseek and xattr-size records: one number and padding.
inline constexpr size_t kFuseCountOutSize = 8;

void encodeAttrOut(uint8_t* dst, const fuseValidity& v, const FuseAttr& a);
void encodeEntryOut(uint8_t* dst, const fuseValidity& v, uint64_t node, const FuseAttr& a);
void encodeOpenOut(uint8_t* dst, uint64_t handle, uint32_t openFlags);
void encodeStatfsOut(uint8_t* dst, const StatFSReply& s);
void encodeStatxOut(uint8_t* dst, const fuseValidity& v, const FuseAttr& a);

struct fuseInitOut {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t maxReadahead = 0;
  uint32_t flags = 0;
  uint16_t maxBackground = 0;
  uint16_t congestionThreshold = 0;
  uint32_t maxWrite = 0;
  uint32_t timeGran = 0;
  uint16_t maxPages = 0;
};
void encodeInitOut(uint8_t* dst, const fuseInitOut& o);

// The two zero-terminated names at the start of a payload, or none.
std::optional<std::pair<std::string, std::string>> readTwoCStringNames(
    std::span<const uint8_t> payload);

// Directory-entry records of the entries from index off while they fit in
// maxBytes.
std::vector<uint8_t> encodeDirEntries(const std::vector<dirEntry>& entries, uint64_t off,
                                      uint32_t maxBytes);
// A listing entry whose name lives elsewhere.
struct dirEntryView {
  std::string_view name;
  uint32_t typ = 0;
  uint64_t ino = 0;
};
std::vector<uint8_t> encodeDirEntries(std::span<const dirEntryView> entries, uint64_t off,
                                      uint32_t maxBytes);

// The length of a directory-entry record: its name padded to 8 bytes.
inline size_t dirRecordLen(size_t nameLen) { return (24 + nameLen + 7) & ~size_t{7}; }

// The same records, of a listing of count entries whose entry i at(i) gives
// as a dirEntryView, for listings that are not kept as entries. Sized once,
// with room for the reply header in front, so that neither the records nor
// the reply made from them grow the buffer again.
template <typename At>
std::vector<uint8_t> encodeDirEntriesOf(uint64_t count, const At& at, uint64_t off, uint32_t maxBytes) {
  size_t bytes = 0;
  uint64_t end = off;
  for (; end < count; ++end) {
    size_t len = dirRecordLen(at(end).name.size());
    if (bytes + len > maxBytes) break;
    bytes += len;
  }
  std::vector<uint8_t> out;
  out.reserve(kFuseOutHeaderSize + bytes);
  out.resize(bytes);  // zeros: the padding after each name
  uint8_t* p = out.data();
  for (uint64_t i = off; i < end; ++i) {
    const dirEntryView e = at(i);
    base::PutLE(p, e.ino);
    base::PutLE(p + 8, i + 1);
    base::PutLE(p + 16, static_cast<uint32_t>(e.name.size()));
    base::PutLE(p + 20, e.typ);
    std::memcpy(p + 24, e.name.data(), e.name.size());
    p += dirRecordLen(e.name.size());
  }
  return out;
}

// The entries of directory-entry records; a record cut short ends the list.
// lastOff, when given, receives the off field of the last record.
std::vector<dirEntry> decodeDirEntries(std::span<const uint8_t> data, uint64_t* lastOff = nullptr);

}  // namespace virtio
