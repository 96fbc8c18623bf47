#include "internal/virtio/fuse_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "internal/base/path.h"

namespace virtio {
namespace {

FUSEResult reply(std::vector<uint8_t> b) { return FUSEResult{std::move(b), base::Error()}; }
FUSEResult fail(base::Error err) { return FUSEResult{std::nullopt, std::move(err)}; }
FUSEResult code(const fuseRequest& r, int32_t c) { return reply(fuseErrorReply(r.unique, c)); }

std::string clean(const std::string& name) { return base::CleanSlash(name); }

}  // namespace

FSCachePolicy resolveFSCachePolicy(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c)) || !s.empty()) s += c;
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "strict") return {"strict", base::Duration(0), base::Duration(0)};
  if (s == "aggressive") return {"aggressive", std::chrono::seconds(60), std::chrono::seconds(60)};
  return FSCachePolicy{};
}

const FUSEServer::opEntry FUSEServer::kOpTable[] = {
    {kFuseLookup, "LOOKUP", 40, &FUSEServer::lookup},
    {kFuseForget, "FORGET", 40, &FUSEServer::forget},
    {kFuseGetattr, "GETATTR", 40, &FUSEServer::getattr},
    {kFuseSetattr, "SETATTR", 128, &FUSEServer::setattr},
    {kFuseReadlink, "READLINK", 40, &FUSEServer::readlink},
    {kFuseSymlink, "SYMLINK", 40, &FUSEServer::symlink},
    {kFuseMknod, "MKNOD", 40, &FUSEServer::answerENOSYS},
    {kFuseMkdir, "MKDIR", 48, &FUSEServer::mkdir},
    {kFuseUnlink, "UNLINK", 40, &FUSEServer::unlink},
    {kFuseRmdir, "RMDIR", 40, &FUSEServer::rmdir},
    {kFuseRename, "RENAME", 48, &FUSEServer::rename},
    {kFuseOpen, "OPEN", 48, &FUSEServer::open},
    {kFuseRead, "READ", 64, &FUSEServer::read},
    {kFuseWrite, "WRITE", 80, &FUSEServer::write},
    {kFuseStatfs, "STATFS", 40, &FUSEServer::statfs},
    {kFuseRelease, "RELEASE", 64, &FUSEServer::release},
    {kFuseFsync, "FSYNC", 56, &FUSEServer::fsync},
    {kFuseGetxattr, "GETXATTR", 48, &FUSEServer::getxattr},
    {kFuseListxattr, "LISTXATTR", 48, &FUSEServer::listxattr},
    {kFuseFlush, "FLUSH", 64, &FUSEServer::flush},
    {kFuseInit, "INIT", 56, &FUSEServer::init},
    {kFuseOpendir, "OPENDIR", 48, &FUSEServer::opendir},
    {kFuseReaddir, "READDIR", 64, &FUSEServer::readdir},
    {kFuseReleasedir, "RELEASEDIR", 64, &FUSEServer::releasedir},
    {kFuseFsyncdir, "FSYNCDIR", 56, &FUSEServer::fsyncdir},
    {kFuseGetlk, "GETLK", 88, &FUSEServer::getlk},
    {kFuseSetlk, "SETLK", 88, &FUSEServer::setlk},
    {kFuseSetlkw, "SETLKW", 88, &FUSEServer::setlk},
    {kFuseAccess, "ACCESS", 40, &FUSEServer::access},
    {kFuseCreate, "CREATE", 56, &FUSEServer::create},
    {kFuseDestroy, "DESTROY", 40, &FUSEServer::answerZero},
    {kFuseIoctl, "IOCTL", 40, &FUSEServer::ioctl},
    {kFusePoll, "POLL", 40, &FUSEServer::poll},
    {kFuseLseek, "LSEEK", 64, &FUSEServer::lseek},
    {kFuseSyncfs, "SYNCFS", 40, &FUSEServer::answerZero},
    {kFuseTmpfile, "TMPFILE", 40, &FUSEServer::tmpfile},
    {kFuseStatx, "STATX", 64, &FUSEServer::statx},
};

const FUSEServer::opEntry* FUSEServer::findOp(uint32_t opcode) {
  for (const opEntry& o : kOpTable) {
    if (o.opcode == opcode) return &o;
  }
  return nullptr;
}

std::string_view fuseOpcodeName(uint32_t opcode) {
  const FUSEServer::opEntry* o = FUSEServer::findOp(opcode);
  return o ? o->name : "UNKNOWN";
}

std::string fuseOpcodeMetricName(uint32_t opcode) {
  std::string s(fuseOpcodeName(opcode));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

FUSEServer::FUSEServer(std::shared_ptr<FSBackend> backend, FUSEServerOptions opts)
    : backend_(std::move(backend)),
      opts_(std::move(opts)),
      ops_(backend_->Offers()),
      validity_{opts_.Cache.EntryTTL, opts_.Cache.AttrTTL} {
  if (ops_.has(FSOp::SetWritebackCache)) {
    backend_->SetWritebackCache(opts_.WritebackCache);
  }
}

FUSEResult FUSEServer::Dispatch(std::span<const uint8_t> request) {
  std::optional<fuseRequest> r = fuseRequest::parse(request);
  if (!r) return fail(base::Errorf("virtio-fs short request: %d", request.size()));
  // The clock is read only for a caller that wants the time.
  std::chrono::steady_clock::time_point start;
  if (opts_.OnDispatch) start = std::chrono::steady_clock::now();
  if (Log) logLine(base::Sprintf("opcode=%d unique=%d node=%d", r->opcode, r->unique, r->node));
  FUSEResult res;
  const opEntry* op = findOp(r->opcode);
  if (!op) {
    // BATCH_FORGET has no table row: it shares FORGET's lack of a reply.
    res = fuseOpcodeHasNoReply(r->opcode) ? FUSEResult{} : code(*r, -kLinuxENOSYS);
  } else if (request.size() < op->minLen) {
    res = fail(base::Errorf("virtio-fs %s too short", op->name));
  } else {
    res = (this->*op->handle)(*r);
  }
  if (opts_.OnDispatch) opts_.OnDispatch(r->opcode, std::chrono::steady_clock::now() - start);
  return res;
}

void FUSEServer::logLine(std::string_view line) const {
  if (!Log) return;
  std::string out(line);
  out += '\n';
  Log(out);
}

void FUSEServer::logPathf(std::string_view op, uint64_t node, std::string_view suffix) const {
  if (!Log) return;
  if (ops_.has(FSOp::DebugPath)) {
    logLine(base::Sprintf("%s node=%d path=%q%s", op, node, backend_->DebugPath(node), suffix));
  } else {
    logLine(base::Sprintf("%s node=%d%s", op, node, suffix));
  }
}

// ---- Reply shapes shared by several opcodes ----

FUSEResult FUSEServer::entry(const fuseRequest& r, const EntryReply& e) const {
  if (e.Code != 0) return code(r, e.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseEntryOutSize);
  encodeEntryOut(fuseBody(out), validity_, e.NodeID, e.Attr);
  return reply(std::move(out));
}

FUSEResult FUSEServer::attr(const fuseRequest& r, const AttrReply& a) const {
  if (a.Code != 0) return code(r, a.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseAttrOutSize);
  encodeAttrOut(fuseBody(out), validity_, a.Attr);
  return reply(std::move(out));
}

FUSEResult FUSEServer::data(const fuseRequest& r, DataReply d) const {
  if (d.Code != 0) return code(r, d.Code);
  return reply(fuseDataReply(r.unique, std::move(d.Data)));
}

FUSEResult FUSEServer::xattr(const fuseRequest& r, DataReply d, uint32_t size) const {
  if (d.Code != 0) return code(r, d.Code);
  if (size == 0) {
    std::vector<uint8_t> out = fuseReply(r.unique, kFuseCountOutSize);
    base::PutLE(fuseBody(out), static_cast<uint32_t>(d.Data.size()));
    return reply(std::move(out));
  }
  if (size < d.Data.size()) return code(r, -kLinuxERANGE);
  return data(r, std::move(d));
}

uint32_t FUSEServer::fileOpenFlags(uint32_t openFlags) const {
  if (opts_.Cache.Mode == "strict" || (openFlags & kLinuxOAccMode) != 0) return fuseOpenNoFlush;
  return fuseOpenNoFlush | fuseOpenKeepCache;
}

// ---- One handler per opcode ----

FUSEResult FUSEServer::lookup(const fuseRequest& r) {
  const std::string name = r.name(40);
  tracef("lookup-parent", r.node, " name=%q", name);
  EntryReply e = backend_->Lookup(r.node, clean(name));
  if (e.Code == 0) logPathf("lookup-child", e.NodeID, "");
  return entry(r, e);
}

FUSEResult FUSEServer::forget(const fuseRequest&) { return {}; }

FUSEResult FUSEServer::getattr(const fuseRequest& r) {
  logPathf("getattr", r.node, "");
  return attr(r, backend_->GetAttr(r.node));
}

FUSEResult FUSEServer::setattr(const fuseRequest& r) {
  if (!ops_.has(FSOp::SetAttr)) return code(r, -kLinuxENOSYS);
  // Nanoseconds of a second or more carry into the seconds.
  auto point = [](uint64_t sec, uint32_t nsec) {
    return Time{static_cast<int64_t>(sec + nsec / 1000000000u), nsec % 1000000000u};
  };
  return attr(
      r, backend_->SetAttr(r.node, r.u32(40), r.u64(48), r.u64(56), r.u32(108), r.u32(116),
                           r.u32(120), point(r.u64(72), r.u32(96)), point(r.u64(80), r.u32(100))));
}

FUSEResult FUSEServer::readlink(const fuseRequest& r) {
  logPathf("readlink", r.node, "");
  ReadlinkReply l = backend_->Readlink(r.node);
  if (l.Code != 0) return code(r, l.Code);
  const auto* target = reinterpret_cast<const uint8_t*>(l.Target.data());
  return reply(fuseDataReply(r.unique, std::span<const uint8_t>(target, l.Target.size())));
}

FUSEResult FUSEServer::symlink(const fuseRequest& r) {
  auto names = readTwoCStringNames(r.b.subspan(40));
  if (!names) return fail(base::Error::New("virtio-fs SYMLINK malformed payload"));
  tracef("symlink-parent", r.node, " name=%q target=%q", names->first, names->second);
  if (!ops_.has(FSOp::Symlink)) return code(r, -kLinuxENOSYS);
  return entry(r, backend_->Symlink(r.node, clean(names->first), names->second));
}

FUSEResult FUSEServer::mkdir(const fuseRequest& r) {
  const uint32_t mode = r.u32(40);
  const std::string name = r.name(48);
  tracef("mkdir-parent", r.node, " name=%q mode=%#o", name, mode);
  if (!ops_.has(FSOp::Mkdir)) {
    return fail(
        base::Errorf("virtio-fs missing mkdir backend for parent=%d name=%q", r.node, name));
  }
  return entry(r, backend_->Mkdir(r.node, clean(name), mode));
}

FUSEResult FUSEServer::unlink(const fuseRequest& r) {
  if (!ops_.has(FSOp::Unlink)) return code(r, -kLinuxENOSYS);
  return code(r, backend_->Unlink(r.node, clean(r.name(40))));
}

FUSEResult FUSEServer::rmdir(const fuseRequest& r) {
  const std::string name = r.name(40);
  tracef("rmdir-parent", r.node, " name=%q", name);
  if (!ops_.has(FSOp::RmDir)) {
    return fail(
        base::Errorf("virtio-fs missing rmdir backend for parent=%d name=%q", r.node, name));
  }
  return code(r, backend_->RmDir(r.node, clean(name)));
}

FUSEResult FUSEServer::rename(const fuseRequest& r) {
  if (!ops_.has(FSOp::Rename)) return code(r, -kLinuxENOSYS);
  const auto payload = r.b.subspan(48);
  const auto z = std::find(payload.begin(), payload.end(), uint8_t{0});
  if (z == payload.end()) return fail(base::Error::New("virtio-fs RENAME missing old name"));
  const std::string oldName(payload.begin(), z);
  const std::string newName = r.name(48 + oldName.size() + 1);
  return code(r, backend_->Rename(r.node, clean(oldName), r.u64(40), clean(newName), 0));
}

FUSEResult FUSEServer::open(const fuseRequest& r) {
  const uint32_t flags = r.u32(40);
  tracef("open", r.node, " flags=%#x", flags);
  OpenReply o = backend_->Open(r.node, flags);
  if (o.Code != 0) return code(r, o.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseOpenOutSize);
  encodeOpenOut(fuseBody(out), o.Handle, fileOpenFlags(flags));
  return reply(std::move(out));
}

FUSEResult FUSEServer::read(const fuseRequest& r) {
  const uint64_t fh = r.u64(40), off = r.u64(48);
  const uint32_t size = r.u32(56);
  tracef("read", r.node, " fh=%d off=%d size=%d", fh, off, size);
  return data(r, backend_->Read(r.node, fh, off, size));
}

FUSEResult FUSEServer::write(const fuseRequest& r) {
  if (!ops_.has(FSOp::Write)) return code(r, -kLinuxENOSYS);
  const uint32_t size = r.u32(56);
  if (r.b.size() - 80 < size) return fail(base::Error::New("virtio-fs WRITE short payload"));
  WriteReply w = backend_->Write(r.node, r.u64(40), r.u64(48), r.b.subspan(80, size), r.u32(60));
  if (w.Code != 0) return code(r, w.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseCountOutSize);
  base::PutLE(fuseBody(out), w.Written);
  return reply(std::move(out));
}

FUSEResult FUSEServer::statfs(const fuseRequest& r) {
  StatFSReply s = backend_->StatFS(r.node);
  if (s.Code != 0) return code(r, s.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseStatfsOutSize);
  encodeStatfsOut(fuseBody(out), s);
  return reply(std::move(out));
}

FUSEResult FUSEServer::release(const fuseRequest& r) {
  const uint64_t fh = r.u64(40);
  tracef("release", r.node, " fh=%d", fh);
  backend_->Release(r.node, fh);
  return code(r, 0);
}

FUSEResult FUSEServer::fsync(const fuseRequest& r) {
  const uint64_t fh = r.u64(40);
  const uint32_t flags = r.u32(48);
  tracef("fsync", r.node, " fh=%d flags=%#x", fh, flags);
  if (ops_.has(FSOp::Fsync)) return code(r, backend_->Fsync(r.node, fh, flags));
  if (Strict) {
    return fail(
        base::Errorf("virtio-fs missing fsync backend for FSYNC node=%d fh=%d", r.node, fh));
  }
  return code(r, 0);
}

FUSEResult FUSEServer::fsyncdir(const fuseRequest& r) {
  const uint64_t fh = r.u64(40);
  const uint32_t flags = r.u32(48);
  tracef("fsyncdir", r.node, " fh=%d flags=%#x", fh, flags);
  if (ops_.has(FSOp::FsyncDir)) {
    return code(r, backend_->FsyncDir(r.node, fh, flags));
  }
  if (Strict) {
    return fail(
        base::Errorf("virtio-fs missing fsyncdir backend for FSYNCDIR node=%d fh=%d", r.node, fh));
  }
  return code(r, 0);
}

FUSEResult FUSEServer::getxattr(const fuseRequest& r) {
  const uint32_t size = r.u32(40);
  const std::string name = r.name(48);
  tracef("getxattr", r.node, " name=%q size=%d", name, size);
  if (!ops_.has(FSOp::Xattr)) {
    if (Strict) {
      return fail(base::Errorf("virtio-fs missing xattr backend for GETXATTR node=%d", r.node));
    }
    return code(r, -kLinuxENODATA);
  }
  return xattr(r, backend_->GetXattr(r.node, name), size);
}

FUSEResult FUSEServer::listxattr(const fuseRequest& r) {
  const uint32_t size = r.u32(40);
  logPathf("listxattr", r.node, "");
  if (!ops_.has(FSOp::Xattr)) {
    if (Strict) {
      return fail(base::Errorf("virtio-fs missing xattr backend for LISTXATTR node=%d", r.node));
    }
    return code(r, 0);
  }
  return xattr(r, backend_->ListXattr(r.node), size);
}

FUSEResult FUSEServer::flush(const fuseRequest& r) {
  const uint64_t fh = r.u64(40), owner = r.u64(56);
  tracef("flush", r.node, " fh=%d lockOwner=%d", fh, owner);
  if (ops_.has(FSOp::Flush)) return code(r, backend_->Flush(r.node, fh, owner));
  if (Strict) {
    return fail(
        base::Errorf("virtio-fs missing flush backend for FLUSH node=%d fh=%d", r.node, fh));
  }
  return code(r, 0);
}

FUSEResult FUSEServer::init(const fuseRequest& r) {
  const uint32_t guestMajor = r.u32(40), guestMinor = r.u32(44);
  const InitReply bi = backend_->Init();
  fuseInitOut o;
  o.maxWrite = bi.MaxWrite == 0 ? kBackendMaxWrite : bi.MaxWrite;
  o.major = guestMajor >= 1 && guestMajor <= 6 ? guestMajor : 7;
  o.minor =
      o.major == guestMajor && guestMinor >= 1 && guestMinor <= 30 ? guestMinor : kFuseKernelMinor;
  // POSIX locks are left to the guest kernel: this server keeps no lock table,
  // so answering lock requests itself would let every lock succeed.
  o.flags = bi.Flags & ~fuseCapPosixLocks;
  if (o.maxWrite > 4096) o.flags |= fuseCapBigWrites | fuseCapMaxPages;
  const bool wb = opts_.WritebackCache;
  if (wb) o.flags |= fuseCapWritebackCache;
  o.maxReadahead = kFuseMaxReadahead;
  o.maxBackground = wb ? 256 : 16;
  o.congestionThreshold = wb ? 192 : 32;
  o.timeGran = 1;
  o.maxPages = static_cast<uint16_t>(std::clamp<uint32_t>((o.maxWrite + 4095) / 4096, 1, 65535));
  if (Log) {
    logLine(
        base::Sprintf("init-reply major=%d minor=%d max_write=%d", o.major, o.minor, o.maxWrite));
  }
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseInitOutSize);
  encodeInitOut(fuseBody(out), o);
  return reply(std::move(out));
}

FUSEResult FUSEServer::opendir(const fuseRequest& r) {
  const uint32_t flags = r.u32(40);
  tracef("opendir", r.node, " flags=%#x", flags);
  OpenReply o = backend_->OpenDir(r.node, flags);
  if (o.Code != 0) return code(r, o.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseOpenOutSize);
  const uint32_t openFlags =
      opts_.Cache.Mode == "strict" ? fuseOpenNoFlush : fuseOpenNoFlush | fuseOpenCacheDir;
  encodeOpenOut(fuseBody(out), o.Handle, openFlags);
  return reply(std::move(out));
}

FUSEResult FUSEServer::readdir(const fuseRequest& r) {
  const uint64_t fh = r.u64(40), off = r.u64(48);
  const uint32_t size = r.u32(56);
  tracef("readdir", r.node, " fh=%d off=%d size=%d", fh, off, size);
  return data(r, backend_->ReadDir(r.node, fh, off, size));
}

FUSEResult FUSEServer::releasedir(const fuseRequest& r) {
  const uint64_t fh = r.u64(40);
  tracef("releasedir", r.node, " fh=%d", fh);
  backend_->ReleaseDir(r.node, fh);
  return code(r, 0);
}

FUSEResult FUSEServer::getlk(const fuseRequest& r) {
  tracef("getlk", r.node, " fh=%d", r.u64(40));
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseLkOutSize);
  base::PutLE(fuseBody(out) + 16, kFuseLockUnlocked);
  return reply(std::move(out));
}

FUSEResult FUSEServer::setlk(const fuseRequest& r) {
  tracef(r.opcode == kFuseSetlk ? "setlk" : "setlkw", r.node, " fh=%d type=%d", r.u64(40), r.u32(72));
  return code(r, 0);
}

FUSEResult FUSEServer::access(const fuseRequest& r) {
  if (Strict) {
    return fail(base::Errorf("virtio-fs unsupported opcode %s node=%d", "ACCESS", r.node));
  }
  return code(r, -kLinuxENOSYS);
}

FUSEResult FUSEServer::create(const fuseRequest& r) {
  if (!ops_.has(FSOp::Create)) return code(r, -kLinuxENOSYS);
  const uint32_t flags = r.u32(40);
  CreateReply c = backend_->Create(r.node, clean(r.name(56)), flags, r.u32(44));
  if (c.Code != 0) return code(r, c.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseCreateOutSize);
  encodeEntryOut(fuseBody(out), validity_, c.NodeID, c.Attr);
  encodeOpenOut(fuseBody(out) + kFuseEntryOutSize, c.Handle, fileOpenFlags(flags));
  return reply(std::move(out));
}

FUSEResult FUSEServer::ioctl(const fuseRequest& r) {
  logPathf("ioctl", r.node, "");
  return code(r, -kLinuxENOTTY);
}

FUSEResult FUSEServer::poll(const fuseRequest& r) {
  return reply(fuseReply(r.unique, kFusePollOutSize));
}

FUSEResult FUSEServer::lseek(const fuseRequest& r) {
  if (!ops_.has(FSOp::Lseek)) {
    if (Strict) {
      return fail(base::Errorf("virtio-fs missing lseek backend for LSEEK node=%d", r.node));
    }
    return code(r, -kLinuxENOSYS);
  }
  const uint64_t fh = r.u64(40), off = r.u64(48);
  const uint32_t whence = r.u32(56);
  tracef("lseek", r.node, " fh=%d off=%d whence=%d", fh, off, whence);
  LseekReply l = backend_->Lseek(r.node, fh, off, whence);
  if (l.Code != 0) return code(r, l.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseCountOutSize);
  base::PutLE(fuseBody(out), l.Offset);
  return reply(std::move(out));
}

FUSEResult FUSEServer::tmpfile(const fuseRequest& r) {
  logPathf("tmpfile", r.node, "");
  return code(r, -kLinuxENOSYS);
}

FUSEResult FUSEServer::statx(const fuseRequest& r) {
  tracef("statx", r.node, " mask=%#x", r.u32(60));
  AttrReply a = backend_->GetAttr(r.node);
  if (a.Code != 0) return code(r, a.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseStatxOutSize);
  encodeStatxOut(fuseBody(out), validity_, a.Attr);
  return reply(std::move(out));
}

FUSEResult FUSEServer::answerZero(const fuseRequest& r) { return code(r, 0); }

FUSEResult FUSEServer::answerENOSYS(const fuseRequest& r) { return code(r, -kLinuxENOSYS); }

}  // namespace virtio
