#include "internal/virtio/fs_backend.h"

#include <filesystem>

#include "internal/fsmeta/fsmeta.h"

namespace virtio {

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

uint32_t dirTypeFromFileMode(uint32_t mode) {
  if (mode & fsmeta::ModeDir) return dirTypeDir;
  if (mode & fsmeta::ModeSymlink) return dirTypeSymlink;
  if (mode & fsmeta::ModeDevice) return (mode & fsmeta::ModeCharDevice) ? dirTypeChar : dirTypeBlock;
  if (mode & fsmeta::ModeNamedPipe) return dirTypeFIFO;
  if (mode & fsmeta::ModeSocket) return dirTypeSocket;
  return dirTypeFile;
}

}  // namespace virtio
