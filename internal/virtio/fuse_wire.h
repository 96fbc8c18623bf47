// The FUSE 7.31 wire format as the guest kernel speaks it: opcodes, the
// request header and fields, and every reply record the server sends. All
// numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// One request: its header and the bytes after it. Field readers take offsets
// from the start of the request; the caller has checked the length.
struct fuseRequest {
  std::span<const uint8_t> b;
  uint32_t opcode = 0;
  uint64_t unique = 0;
  uint64_t node = 0;

  // None when the bytes do not hold a header.
  static std::optional<fuseRequest> parse(std::span<const uint8_t> bytes);

  uint32_t u32(size_t off) const { return base::GetLE<uint32_t>(b, off); }
  uint64_t u64(size_t off) const { return base::GetLE<uint64_t>(b, off); }
  // The bytes from off to the first zero byte, or to the end.
  std::string name(size_t off) const;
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
inline constexpr size_t kFuseLkOutSize = 24;
inline constexpr size_t kFusePollOutSize = 8;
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
