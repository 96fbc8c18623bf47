#include "internal/virtio/fs_backend.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "internal/fsmeta/fsmeta.h"

namespace virtio {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

size_t recordLen(size_t nameLen) { return (24 + nameLen + 7) & ~size_t{7}; }

}  // namespace

int32_t errnoFromError(const base::Error& err) {
  if (!err) return 0;
  // Host failures carry the host's own number, which says more than any class.
  if (int host = err.Errno()) return -hostfs::LinuxErrno(host);
  if (base::Is(err, base::ErrNotExist)) return -linuxENOENT;
  if (base::Is(err, base::ErrPermission)) return -linuxEPERM;
  if (base::Is(err, base::ErrExist)) return -linuxEEXIST;
  if (base::Is(err, base::ErrDeadlineExceeded)) return -linuxETIMEDOUT;
  const std::string& msg = err.message();
  if (msg.find("is a directory") != std::string::npos) return -linuxEISDIR;
  if (msg.find("not a directory") != std::string::npos) return -linuxENOTDIR;
  return -linuxEIO;
}

StatFSReply emptyStatFS() {
  StatFSReply r;
  r.BSize = 4096;
  r.FRSize = 4096;
  r.NameLen = 255;
  return r;
}

StatFSReply statFSFromVolume(const hostfs::VolumeStats& v) {
  StatFSReply r = emptyStatFS();
  r.Blocks = v.TotalBytes / 4096;
  r.BFree = v.FreeBytes / 4096;
  r.BAvail = v.AvailableBytes / 4096;
  return r;
}

StatFSReply hostStatFS(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  std::string p = ec ? std::string(path) : abs.string();
  auto v = hostfs::StatVolume(p);
  if (!v) return StatFSReply{.Code = errnoFromError(v.error())};
  return statFSFromVolume(*v);
}

std::optional<std::string> cleanChildName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') == std::string_view::npos && name != "." && name != "..") {
    return std::string(name);
  }
  std::string clean = fsmeta::Normalize(name);
  if (clean == "/") return std::nullopt;
  return clean.substr(1);
}

std::optional<std::pair<std::string, std::string>> readTwoCStringNames(
    std::span<const uint8_t> payload) {
  const uint8_t* begin = payload.data();
  const uint8_t* end = begin + payload.size();
  const uint8_t* z1 = std::find(begin, end, 0);
  if (z1 == end) return std::nullopt;
  const uint8_t* z2 = std::find(z1 + 1, end, 0);
  if (z2 == end) return std::nullopt;
  return std::make_pair(std::string(begin, z1), std::string(z1 + 1, z2));
}

void encodeFuseAttr(std::span<uint8_t, 88> dst, const FuseAttr& a) {
  uint8_t* p = dst.data();
  put64(p + 0, a.Ino);
  put64(p + 8, a.Size);
  put64(p + 16, a.Blocks);
  put64(p + 24, a.ATimeSec);
  put64(p + 32, a.MTimeSec);
  put64(p + 40, a.CTimeSec);
  put32(p + 48, a.ATimeNsec);
  put32(p + 52, a.MTimeNsec);
  put32(p + 56, a.CTimeNsec);
  put32(p + 60, a.Mode);
  put32(p + 64, a.NLink);
  put32(p + 68, a.UID);
  put32(p + 72, a.GID);
  put32(p + 76, a.RDev);
  put32(p + 80, a.BlkSize);
  put32(p + 84, a.Flags);
}

void encodeFuseStatx(std::span<uint8_t, 256> dst, const FuseAttr& a) {
  uint8_t* p = dst.data();
  std::memset(p, 0, dst.size());
  put32(p + 0, statxBasicStats);
  put32(p + 4, a.BlkSize != 0 ? a.BlkSize : 4096);
  put32(p + 16, a.NLink);
  put32(p + 20, a.UID);
  put32(p + 24, a.GID);
  put16(p + 28, static_cast<uint16_t>(a.Mode));
  put64(p + 32, a.Ino);
  put64(p + 40, a.Size);
  put64(p + 48, a.Blocks);
  put64(p + 64, a.ATimeSec);
  put32(p + 72, a.ATimeNsec);
  put64(p + 96, a.CTimeSec);
  put32(p + 104, a.CTimeNsec);
  put64(p + 112, a.MTimeSec);
  put32(p + 120, a.MTimeNsec);
}

std::vector<uint8_t> encodeDirEntries(const std::vector<dirEntry>& entries, uint64_t off,
                                      uint32_t maxBytes) {
  std::vector<uint8_t> out;
  for (uint64_t i = off; i < entries.size(); ++i) {
    const dirEntry& e = entries[i];
    size_t len = recordLen(e.name.size());
    if (out.size() + len > maxBytes) break;
    size_t at = out.size();
    out.resize(at + len, 0);
    uint8_t* p = out.data() + at;
    put64(p, e.ino);
    put64(p + 8, i + 1);
    put32(p + 16, static_cast<uint32_t>(e.name.size()));
    put32(p + 20, e.typ);
    std::memcpy(p + 24, e.name.data(), e.name.size());
  }
  return out;
}

std::vector<dirEntry> decodeDirEntries(std::span<const uint8_t> data, uint64_t* lastOff) {
  std::vector<dirEntry> out;
  size_t at = 0;
  while (data.size() - at >= 24) {
    const uint8_t* p = data.data() + at;
    uint32_t nameLen = get32(p + 16);
    size_t len = recordLen(nameLen);
    if (data.size() - at < len) break;
    out.push_back({std::string(reinterpret_cast<const char*>(p + 24), nameLen), get32(p + 20), get64(p)});
    if (lastOff) *lastOff = get64(p + 8);
    at += len;
  }
  return out;
}

uint32_t dirTypeFromFileMode(uint32_t mode) {
  if (mode & fsmeta::ModeDir) return dirTypeDir;
  if (mode & fsmeta::ModeSymlink) return dirTypeSymlink;
  if (mode & fsmeta::ModeDevice) return (mode & fsmeta::ModeCharDevice) ? dirTypeChar : dirTypeBlock;
  if (mode & fsmeta::ModeNamedPipe) return dirTypeFIFO;
  if (mode & fsmeta::ModeSocket) return dirTypeSocket;
  return dirTypeFile;
}

}  // namespace virtio
