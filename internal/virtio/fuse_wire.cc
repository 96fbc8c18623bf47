/*
 * Splits request bytes into header fields and names, and lays out the replies byte by byte. A
 * reply begins as a buffer from one of the reply builders, which fill in the total length, the
 * result code and the request's unique id; a record encoder then writes the body at a pointer the
 * caller supplies. The encoders do not check for room, and several skip padding and unused fields,
 * so they count on a zeroed buffer of the full record size. Directory listings go both ways, from
 * entries to records and back. Nothing here keeps state between calls.
 */
#include "internal/virtio/fuse_wire.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace virtio {
namespace {

using base::GetLE;
using base::PutLE;

// Whole seconds and the remaining nanoseconds of a validity time.
std::pair<uint64_t, uint32_t> splitTTL(base::Duration d) {
  // A negative time would turn into a huge unsigned number of seconds, so it is treated as zero.
  // 1.5 s gives {1, 500000000}.
  if (d.count() <= 0) return {0, 0};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<uint64_t>(secs.count()), static_cast<uint32_t>((d - secs).count())};
}

}  // namespace

// The payload is a view into bytes, which must outlive the request. A bare 40-byte header parses
// and leaves an empty payload.
std::optional<fuseRequest> fuseRequest::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFuseInHeaderSize) return std::nullopt;
  const auto h = readRecord<fuseInHeader>(bytes);
  return fuseRequest{h.opcode, h.unique, h.nodeID, bytes.subspan(kFuseInHeaderSize)};
}

std::string fuseCString(std::span<const uint8_t> b) {
  const auto* begin = reinterpret_cast<const char*>(b.data());
  const auto* end = begin + b.size();
  return std::string(begin, std::find(begin, end, '\0'));
}

std::vector<uint8_t> fuseReply(uint64_t unique, size_t body) {
  std::vector<uint8_t> out(kFuseOutHeaderSize + body, 0);
  // The length counts the header as well: a body of 8 gives 24. The code at 4 stays zero, meaning
  // success.
  PutLE(out.data(), static_cast<uint32_t>(out.size()));
  PutLE(out.data() + 8, unique);
  return out;
}

std::vector<uint8_t> fuseErrorReply(uint64_t unique, int32_t code) {
  std::vector<uint8_t> out = fuseReply(unique, 0);
  // The cast keeps the bits of a negative code: -2 goes out as 0xFFFFFFFE.
  PutLE(out.data() + 4, static_cast<uint32_t>(code));
  return out;
}

std::vector<uint8_t> fuseDataReply(uint64_t unique, std::span<const uint8_t> data) {
  // The body is copied in once, never zeroed first: reads make most replies.
  std::vector<uint8_t> out;
  out.reserve(kFuseOutHeaderSize + data.size());
  // Only the header is zeroed, which also sets its code to 0; the insert below then fits the
  // reserved space.
  out.resize(kFuseOutHeaderSize);
  PutLE(out.data(), static_cast<uint32_t>(kFuseOutHeaderSize + data.size()));
  PutLE(out.data() + 8, unique);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<uint8_t> fuseDataReply(uint64_t unique, std::vector<uint8_t>&& data) {
  // Room left in front of the body saves a second buffer and its copy.
  if (data.capacity() - data.size() < kFuseOutHeaderSize) return fuseDataReply(unique, std::span<const uint8_t>(data));
  std::vector<uint8_t> out = std::move(data);
  // Shifts the data up by 16 bytes inside its own buffer. 100 bytes with a capacity of 116 take
  // this path; with 115 they are copied by the other overload.
  out.insert(out.begin(), kFuseOutHeaderSize, 0);
  // Must follow the insert, since size() now includes the header.
  PutLE(out.data(), static_cast<uint32_t>(out.size()));
  PutLE(out.data() + 8, unique);
  return out;
}

// Six 8-byte fields and ten 4-byte ones fill all 88 bytes. PutLE takes its width from the
// argument's type, so a changed field type in FuseAttr would overwrite its neighbour or leave a
// gap.
void encodeFuseAttr(std::span<uint8_t, 88> dst, const FuseAttr& a) {
  uint8_t* p = dst.data();
  PutLE(p + 0, a.Ino);
  PutLE(p + 8, a.Size);
  PutLE(p + 16, a.Blocks);
  PutLE(p + 24, a.ATimeSec);
  PutLE(p + 32, a.MTimeSec);
  PutLE(p + 40, a.CTimeSec);
  PutLE(p + 48, a.ATimeNsec);
  PutLE(p + 52, a.MTimeNsec);
  PutLE(p + 56, a.CTimeNsec);
  PutLE(p + 60, a.Mode);
  PutLE(p + 64, a.NLink);
  PutLE(p + 68, a.UID);
  PutLE(p + 72, a.GID);
  PutLE(p + 76, a.RDev);
  PutLE(p + 80, a.BlkSize);
  PutLE(p + 84, a.Flags);
}

void encodeFuseStatx(std::span<uint8_t, 256> dst, const FuseAttr& a) {
  uint8_t* p = dst.data();
  // The fields below leave gaps, so the record is cleared here rather than relying on the caller.
  std::memset(p, 0, dst.size());
  PutLE(p + 0, statxBasicStats);
  PutLE(p + 4, a.BlkSize != 0 ? a.BlkSize : uint32_t{4096});
  PutLE(p + 16, a.NLink);
  PutLE(p + 20, a.UID);
  PutLE(p + 24, a.GID);
  // The mode is 16 bits wide in this record, against 32 in the plain attributes.
  PutLE(p + 28, static_cast<uint16_t>(a.Mode));
  PutLE(p + 32, a.Ino);
  PutLE(p + 40, a.Size);
  PutLE(p + 48, a.Blocks);
  PutLE(p + 64, a.ATimeSec);
  PutLE(p + 72, a.ATimeNsec);
  // Change time comes before modification time here, the reverse of encodeFuseAttr. The 16 bytes
  // at 80 stay zero.
  PutLE(p + 96, a.CTimeSec);
  PutLE(p + 104, a.CTimeNsec);
  PutLE(p + 112, a.MTimeSec);
  PutLE(p + 120, a.MTimeNsec);
}

void encodeAttrOut(uint8_t* p, const fuseValidity& v, const FuseAttr& a) {
  const auto [sec, nsec] = splitTTL(v.attr);
  PutLE(p, sec);
  // Bytes 12 to 15 are padding and are left as the caller zeroed them.
  PutLE(p + 8, nsec);
  encodeFuseAttr(std::span<uint8_t, 88>(p + 16, 88), a);
}

void encodeEntryOut(uint8_t* p, const fuseValidity& v, uint64_t node, const FuseAttr& a) {
  const auto [esec, ensec] = splitTTL(v.entry);
  const auto [asec, ansec] = splitTTL(v.attr);
  PutLE(p, node);
  PutLE(p + 8, uint64_t{1});  // generation
  // Both seconds come first, then both nanoseconds, so the two validity times are interleaved.
  PutLE(p + 16, esec);
  PutLE(p + 24, asec);
  PutLE(p + 32, ensec);
  PutLE(p + 36, ansec);
  encodeFuseAttr(std::span<uint8_t, 88>(p + 40, 88), a);
}

void encodeOpenOut(uint8_t* p, uint64_t handle, uint32_t openFlags) {
  PutLE(p, handle);
  PutLE(p + 8, openFlags);
}

void encodeStatfsOut(uint8_t* p, const StatFSReply& s) {
  PutLE(p, s.Blocks);
  PutLE(p + 8, s.BFree);
  PutLE(p + 16, s.BAvail);
  PutLE(p + 24, s.Files);
  PutLE(p + 32, s.FFree);
  PutLE(p + 40, static_cast<uint32_t>(s.BSize));
  PutLE(p + 44, static_cast<uint32_t>(s.NameLen));
  PutLE(p + 48, static_cast<uint32_t>(s.FRSize));
}

void encodeStatxOut(uint8_t* p, const fuseValidity& v, const FuseAttr& a) {
  const auto [sec, nsec] = splitTTL(v.attr);
  PutLE(p, sec);
  PutLE(p + 8, nsec);
  // The 20 bytes before this are not written; 32 + 256 gives the record's 288.
  encodeFuseStatx(std::span<uint8_t, 256>(p + 32, 256), a);
}

void encodeInitOut(uint8_t* p, const fuseInitOut& o) {
  PutLE(p, o.major);
  PutLE(p + 4, o.minor);
  PutLE(p + 8, o.maxReadahead);
  PutLE(p + 12, o.flags);
  PutLE(p + 16, o.maxBackground);
  PutLE(p + 18, o.congestionThreshold);
  PutLE(p + 20, o.maxWrite);
  PutLE(p + 24, o.timeGran);
  // A 2-byte field; the remaining 10 of the record's 40 bytes are not written.
  PutLE(p + 28, o.maxPages);
}

std::optional<std::pair<std::string, std::string>> readTwoCStringNames(
    std::span<const uint8_t> payload) {
  const uint8_t* begin = payload.data();
  const uint8_t* end = begin + payload.size();
  const uint8_t* z1 = std::find(begin, end, 0);
  // Both names need their zero byte, unlike in fuseCString: "a\0b\0" gives a and b, "a\0b" gives
  // none. Bytes after the second zero are ignored.
  if (z1 == end) return std::nullopt;
  const uint8_t* z2 = std::find(z1 + 1, end, 0);
  if (z2 == end) return std::nullopt;
  return std::make_pair(std::string(begin, z1), std::string(z1 + 1, z2));
}

namespace {

template <typename Entry>
std::vector<uint8_t> encodeEntries(std::span<const Entry> entries, uint64_t off, uint32_t maxBytes) {
  // The view borrows the entry's name without copying it, so the entries must stay unchanged
  // during the call.
  return encodeDirEntriesOf(
      entries.size(),
      [&](uint64_t i) {
        const Entry& e = entries[i];
        return dirEntryView{e.name, e.typ, e.ino};
      },
      off, maxBytes);
}

}  // namespace

std::vector<uint8_t> encodeDirEntries(const std::vector<dirEntry>& entries, uint64_t off,
                                      uint32_t maxBytes) {
  return encodeEntries(std::span<const dirEntry>(entries), off, maxBytes);
}

std::vector<uint8_t> encodeDirEntries(std::span<const dirEntryView> entries, uint64_t off,
                                      uint32_t maxBytes) {
  return encodeEntries(entries, off, maxBytes);
}

std::vector<dirEntry> decodeDirEntries(std::span<const uint8_t> data, uint64_t* lastOff) {
  std::vector<dirEntry> out;
  size_t at = 0;
  // at never passes the end, because a record is skipped only once it is known to fit, so the
  // subtraction cannot wrap.
  while (data.size() - at >= 24) {
    const uint8_t* p = data.data() + at;
    uint32_t nameLen = GetLE<uint32_t>(p + 16);
    // Includes the padding: a 3-byte name takes 32 bytes, a 9-byte name 40. A last record without
    // its padding is therefore dropped.
    size_t len = dirRecordLen(nameLen);
    if (data.size() - at < len) break;
    out.push_back({std::string(reinterpret_cast<const char*>(p + 24), nameLen),
                   GetLE<uint32_t>(p + 20), GetLE<uint64_t>(p)});
    // Stays untouched when there is no whole record, so callers should set it beforehand.
    if (lastOff) *lastOff = GetLE<uint64_t>(p + 8);
    at += len;
  }
  return out;
}

}  // namespace virtio
