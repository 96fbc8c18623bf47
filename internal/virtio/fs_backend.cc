/*
 * Refuses the optional backend operations by default and holds the helpers that backends share.
 * Host errors become negative Linux errnos in errnoFromError, which hostStatFS also uses to fill
 * its failure reply. The name and mode helpers keep no state, so they can be called in any order.
 */
#include "internal/virtio/fs_backend.h"

#include <filesystem>

#include "internal/fsmeta/fsmeta.h"

namespace virtio {

CreateReply FSBackend::Create(uint64_t, std::string_view, uint32_t, uint32_t) {
  return {.Code = -kLinuxENOSYS};
}
// Linux's FUSE client takes ENOSYS from a flush or fsync as success and stops sending that
// request.
int32_t FSBackend::Flush(uint64_t, uint64_t, uint64_t) { return -kLinuxENOSYS; }
int32_t FSBackend::Fsync(uint64_t, uint64_t, uint32_t) { return -kLinuxENOSYS; }
int32_t FSBackend::FsyncDir(uint64_t, uint64_t, uint32_t) { return -kLinuxENOSYS; }
LseekReply FSBackend::Lseek(uint64_t, uint64_t, uint64_t, uint32_t) {
  return {.Code = -kLinuxENOSYS};
}
EntryReply FSBackend::Mkdir(uint64_t, std::string_view, uint32_t) {
  return {.Code = -kLinuxENOSYS};
}
int32_t FSBackend::Rename(uint64_t, std::string_view, uint64_t, std::string_view, uint32_t) {
  return -kLinuxENOSYS;
}
int32_t FSBackend::RmDir(uint64_t, std::string_view) { return -kLinuxENOSYS; }
AttrReply FSBackend::SetAttr(uint64_t, uint32_t, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t,
                             Time, Time) {
  return {.Code = -kLinuxENOSYS};
}
EntryReply FSBackend::Symlink(uint64_t, std::string_view, std::string_view) {
  return {.Code = -kLinuxENOSYS};
}
int32_t FSBackend::Unlink(uint64_t, std::string_view) { return -kLinuxENOSYS; }
WriteReply FSBackend::Write(uint64_t, uint64_t, uint64_t, std::span<const uint8_t>, uint32_t) {
  return {.Code = -kLinuxENOSYS};
}
DataReply FSBackend::GetXattr(uint64_t, std::string_view) { return {.Code = -kLinuxENOSYS}; }
DataReply FSBackend::ListXattr(uint64_t) { return {.Code = -kLinuxENOSYS}; }
void FSBackend::SetWritebackCache(bool) {}
std::string FSBackend::DebugPath(uint64_t) { return ""; }

int32_t errnoFromError(const base::Error& err) {
  if (!err) return 0;
  // Host failures carry the host's own number, which says more than any class.
  if (int host = err.Errno()) return -hostfs::LinuxErrno(host);
  // Only errors without a host number get here. Wrapping does not hide a class: "mkdir: %w" around
  // ErrExist still gives EEXIST.
  if (base::Is(err, base::ErrNotExist)) return -kLinuxENOENT;
  if (base::Is(err, base::ErrPermission)) return -kLinuxEPERM;
  if (base::Is(err, base::ErrExist)) return -kLinuxEEXIST;
  if (base::Is(err, base::ErrDeadlineExceeded)) return -kLinuxETIMEDOUT;
  const std::string& msg = err.message();
  // Last resort for errors that are only text. "is not a directory" does not contain "is a
  // directory", so the two tests cannot be confused.
  if (msg.find("is a directory") != std::string::npos) return -kLinuxEISDIR;
  if (msg.find("not a directory") != std::string::npos) return -kLinuxENOTDIR;
  return -kLinuxEIO;
}

StatFSReply emptyStatFS() {
  StatFSReply r;
  r.BSize = 4096;
  r.FRSize = 4096;
  r.NameLen = kNameMax;
  return r;
}

StatFSReply statFSFromVolume(const hostfs::VolumeStats& v) {
  StatFSReply r = emptyStatFS();
  // Counts use the same 4096-byte unit as BSize and round down: 12287 free bytes give 2 blocks.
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
  // A new reply rather than emptyStatFS(), so a failure leaves the block sizes zero too.
  if (!v) return StatFSReply{.Code = errnoFromError(v.error())};
  return statFSFromVolume(*v);
}

bool nameTooLong(std::string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    // Measured in bytes without the slash: 255 passes, 256 does not.
    if (end - start > kNameMax) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> cleanChildName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A plain name is kept byte for byte, so a backslash stays part of it.
  if (name.find('/') == std::string_view::npos && name != "." && name != "..") {
    return std::string(name);
  }
  // Resolved as a path from the root: "../x" becomes "/x", and "a/.." becomes "/", which names no
  // child.
  std::string clean = fsmeta::Normalize(name);
  if (clean == "/") return std::nullopt;
  // Drops the leading slash only; "a/b" keeps its inner one.
  return clean.substr(1);
}

uint32_t dirTypeFromFileMode(uint32_t mode) {
  if (mode & fsmeta::ModeDir) return dirTypeDir;
  if (mode & fsmeta::ModeSymlink) return kDirTypeSymlink;
  // The character bit counts only together with ModeDevice.
  if (mode & fsmeta::ModeDevice) return (mode & fsmeta::ModeCharDevice) ? kDirTypeChar : kDirTypeBlock;
  if (mode & fsmeta::ModeNamedPipe) return kDirTypeFIFO;
  if (mode & fsmeta::ModeSocket) return kDirTypeSocket;
  return kDirTypeFile;
}

}  // namespace virtio
