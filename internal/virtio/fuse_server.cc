/*
 * Turns one FUSE request from the guest into a reply by way of a backend. Dispatch parses the
 * header, finds the opcode's row in kOpTable, checks the length the row asks for and runs its
 * handler, which calls the backend and encodes the answer. A result is either reply bytes, an
 * error for the caller of Dispatch, or neither where the guest expects no reply. The operations a
 * backend offers are read once, at construction; a handler whose row needs one checks offered()
 * before calling the backend and otherwise returns missing(). Both look up the row again without a
 * null check, so they may run only for opcodes that have one.
 */
#include "internal/virtio/fuse_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <type_traits>
#include <utility>

#include "internal/base/path.h"

namespace virtio {
namespace {

// An answer for the guest, which may itself carry an errno.
FUSEResult reply(std::vector<uint8_t> b) { return FUSEResult{std::move(b), base::Error()}; }
// No bytes for the guest: the error goes to the caller of Dispatch instead.
FUSEResult fail(base::Error err) { return FUSEResult{std::nullopt, std::move(err)}; }
// A header-only reply: c is 0 for success or a negative Linux errno.
FUSEResult code(const fuseRequest& r, int32_t c) { return reply(fuseErrorReply(r.unique, c)); }

// Applied to directory entry names on their way to the backend. Symlink targets and xattr names
// are passed on as the guest sent them.
std::string clean(const std::string& name) { return base::CleanSlash(name); }

// The record a handler takes.
template <class>
struct handlerRecord;
// Picks the record type out of a two-argument handler's signature, so that a table row names only
// the handler. The primary template has no definition, so a handler of another shape fails to
// compile.
template <class In>
struct handlerRecord<FUSEResult (FUSEServer::*)(const fuseRequest&, const In&)> {
  using type = In;
};

}  // namespace

// Ignores case and surrounding white space, so " Strict\n" counts as "strict". Text that matches
// neither name gives the default policy without an error.
FSCachePolicy resolveFSCachePolicy(std::string_view text) {
  std::string s;
  for (char c : text) {
    // Drops white space only while s is still empty, which keeps inner spaces. The cast matters
    // because isspace is undefined for negative char values.
    if (!std::isspace(static_cast<unsigned char>(c)) || !s.empty()) s += c;
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Zero lifetimes make the guest ask again instead of relying on entries and attributes it has
  // seen.
  if (s == "strict") return {"strict", base::Duration(0), base::Duration(0)};
  if (s == "aggressive") return {"aggressive", std::chrono::seconds(60), std::chrono::seconds(60)};
  return FSCachePolicy{};
}

// Builds a table row from a handler. H is a template argument, so the lambdas need no captures,
// and the minimum length follows from the handler's own signature.
template <auto H>
constexpr FUSEServer::opEntry FUSEServer::row(uint32_t opcode, std::string_view name,
                                              std::optional<FSOp> needs, missingAnswer without) {
  // A handler that takes just the request needs no more than the header; it reads any names from
  // the payload itself.
  if constexpr (std::is_invocable_v<decltype(H), FUSEServer&, const fuseRequest&>) {
    return {opcode, name, kFuseInHeaderSize, [](FUSEServer& s, fuseRequest r) { return (s.*H)(r); },
            needs, without};
  } else {
    using In = typename handlerRecord<decltype(H)>::type;
    // Dispatch compares the request with this length before it calls the lambda, so the whole
    // record is there when take() reads it.
    return {opcode, name, kFuseInHeaderSize + sizeof(In),
            [](FUSEServer& s, fuseRequest r) {
              // Takes the record off r, so the handler finds r.payload and r.name() starting
              // behind it.
              const In in = r.take<In>();
              return (s.*H)(r, in);
            },
            needs, without};
  }
}

// For opcodes that are answered whatever the backend offers.
template <auto H>
constexpr FUSEServer::opEntry FUSEServer::row(uint32_t opcode, std::string_view name) {
  return row<H>(opcode, name, std::nullopt, {});
}

// The last column is the answer without the operation the row needs.
const FUSEServer::opEntry FUSEServer::kOpTable[] = {
    row<&FUSEServer::lookup>(kFuseLookup, "LOOKUP"),
    row<&FUSEServer::forget>(kFuseForget, "FORGET"),
    row<&FUSEServer::getattr>(kFuseGetattr, "GETATTR"),
    row<&FUSEServer::setattr>(kFuseSetattr, "SETATTR", FSOp::SetAttr, {.code = -kLinuxENOSYS}),
    row<&FUSEServer::readlink>(kFuseReadlink, "READLINK"),
    row<&FUSEServer::symlink>(kFuseSymlink, "SYMLINK", FSOp::Symlink, {.code = -kLinuxENOSYS}),
    row<&FUSEServer::unsupported>(kFuseMknod, "MKNOD", std::nullopt, {.code = -kLinuxENOSYS}),
    row<&FUSEServer::mkdir>(kFuseMkdir, "MKDIR", FSOp::Mkdir,
                            {.error = "virtio-fs missing mkdir backend for parent=%d name=%q",
                             .always = true}),
    row<&FUSEServer::unlink>(kFuseUnlink, "UNLINK", FSOp::Unlink, {.code = -kLinuxENOSYS}),
    row<&FUSEServer::rmdir>(kFuseRmdir, "RMDIR", FSOp::RmDir,
                            {.error = "virtio-fs missing rmdir backend for parent=%d name=%q",
                             .always = true}),
    row<&FUSEServer::rename>(kFuseRename, "RENAME", FSOp::Rename, {.code = -kLinuxENOSYS}),
    row<&FUSEServer::open>(kFuseOpen, "OPEN"),
    row<&FUSEServer::read>(kFuseRead, "READ"),
    row<&FUSEServer::write>(kFuseWrite, "WRITE", FSOp::Write, {.code = -kLinuxENOSYS}),
    row<&FUSEServer::statfs>(kFuseStatfs, "STATFS"),
    row<&FUSEServer::release>(kFuseRelease, "RELEASE"),
    row<&FUSEServer::fsync>(kFuseFsync, "FSYNC", FSOp::Fsync,
                            {.error = "virtio-fs missing fsync backend for FSYNC node=%d fh=%d"}),
    row<&FUSEServer::getxattr>(kFuseGetxattr, "GETXATTR", FSOp::Xattr,
                               {.code = -kLinuxENODATA,
                                .error = "virtio-fs missing xattr backend for GETXATTR node=%d"}),
    row<&FUSEServer::listxattr>(kFuseListxattr, "LISTXATTR", FSOp::Xattr,
                                {.error = "virtio-fs missing xattr backend for LISTXATTR node=%d"}),
    row<&FUSEServer::flush>(kFuseFlush, "FLUSH", FSOp::Flush,
                            {.error = "virtio-fs missing flush backend for FLUSH node=%d fh=%d"}),
    row<&FUSEServer::init>(kFuseInit, "INIT"),
    row<&FUSEServer::opendir>(kFuseOpendir, "OPENDIR"),
    row<&FUSEServer::readdir>(kFuseReaddir, "READDIR"),
    row<&FUSEServer::releasedir>(kFuseReleasedir, "RELEASEDIR"),
    row<&FUSEServer::fsyncdir>(
        kFuseFsyncdir, "FSYNCDIR", FSOp::FsyncDir,
        {.error = "virtio-fs missing fsyncdir backend for FSYNCDIR node=%d fh=%d"}),
    row<&FUSEServer::getlk>(kFuseGetlk, "GETLK"),
    row<&FUSEServer::setlk>(kFuseSetlk, "SETLK"),
    row<&FUSEServer::setlk>(kFuseSetlkw, "SETLKW"),
    row<&FUSEServer::unsupported>(
        kFuseAccess, "ACCESS", std::nullopt,
        {.code = -kLinuxENOSYS, .error = "virtio-fs unsupported opcode ACCESS node=%d"}),
    row<&FUSEServer::create>(kFuseCreate, "CREATE", FSOp::Create, {.code = -kLinuxENOSYS}),
    row<&FUSEServer::answerZero>(kFuseDestroy, "DESTROY"),
    row<&FUSEServer::ioctl>(kFuseIoctl, "IOCTL", std::nullopt, {.code = -kLinuxENOTTY}),
    row<&FUSEServer::poll>(kFusePoll, "POLL"),
    row<&FUSEServer::lseek>(kFuseLseek, "LSEEK", FSOp::Lseek,
                            {.code = -kLinuxENOSYS,
                             .error = "virtio-fs missing lseek backend for LSEEK node=%d"}),
    row<&FUSEServer::answerZero>(kFuseSyncfs, "SYNCFS"),
    row<&FUSEServer::tmpfile>(kFuseTmpfile, "TMPFILE", std::nullopt, {.code = -kLinuxENOSYS}),
    row<&FUSEServer::statx>(kFuseStatx, "STATX"),
};

// Returns null for a number without a row, whether it is a gap below 64 or a larger number.
const FUSEServer::opEntry* FUSEServer::findOp(uint32_t opcode) {
  // Opcodes are small numbers (all below 64): an index by number saves a
  // search per request.
  static const auto byOpcode = [] {
    // Built on the first call and only read afterwards; C++ makes that first initialization happen
    // once even with several threads.
    std::array<const opEntry*, 64> index{};
    for (const opEntry& o : kOpTable) {
      if (o.opcode < index.size()) index[o.opcode] = &o;  // a larger one fails its tests as unknown
    }
    return index;
  }();
  // The opcode comes straight from the guest, so it is checked against the bound before it is used
  // as an index.
  return opcode < byOpcode.size() ? byOpcode[opcode] : nullptr;
}

// Anything without a table row is "UNKNOWN", BATCH_FORGET included.
std::string_view fuseOpcodeName(uint32_t opcode) {
  const FUSEServer::opEntry* o = FUSEServer::findOp(opcode);
  return o ? o->name : "UNKNOWN";
}

// The table's name in lower case: LOOKUP gives "lookup", an opcode without a row "unknown".
std::string fuseOpcodeMetricName(uint32_t opcode) {
  std::string s(fuseOpcodeName(opcode));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// backend must not be null, since it is asked for its operations right here. ops_ reads backend_
// and validity_ reads opts_, so the class has to declare each source before the member that reads
// it: members are initialized in declaration order, not in the order of this list.
FUSEServer::FUSEServer(std::shared_ptr<FSBackend> backend, FUSEServerOptions opts)
    : backend_(std::move(backend)),
      opts_(std::move(opts)),
      ops_(backend_->Offers()),
      validity_{opts_.Cache.EntryTTL, opts_.Cache.AttrTTL} {
  if (ops_.has(FSOp::SetWritebackCache)) {
    backend_->SetWritebackCache(opts_.WritebackCache);
  }
}

// Errors stand for requests that can't be handled as sent, or for missing operations whose row
// asks for an error; a backend's refusal comes back as a normal reply with an errno.
FUSEResult FUSEServer::Dispatch(std::span<const uint8_t> request) {
  std::optional<fuseRequest> r = fuseRequest::parse(request);
  if (!r) return fail(base::Errorf("virtio-fs short request: %d", request.size()));
  // The clock is read only for a caller that wants the time.
  std::chrono::steady_clock::time_point start;
  if (opts_.OnDispatch) start = std::chrono::steady_clock::now();
  // Checked here as well as in logLine, to save formatting the text when nobody logs.
  if (Log) logLine(base::Sprintf("opcode=%d unique=%d node=%d", r->opcode, r->unique, r->node));
  FUSEResult res;
  const opEntry* op = findOp(r->opcode);
  // An unknown opcode gets ENOSYS, unless the guest waits for no reply, in which case the result
  // stays empty.
  if (!op) {
    // BATCH_FORGET has no table row: it shares FORGET's lack of a reply.
    res = fuseOpcodeHasNoReply(r->opcode) ? FUSEResult{} : code(*r, -kLinuxENOSYS);
  } else if (request.size() < op->minLen) {
    // Too short for its fixed record: the handler isn't run and the guest gets no reply bytes.
    res = fail(base::Errorf("virtio-fs %s too short", op->name));
  } else {
    res = op->handle(*this, *r);
  }
  // Also reached for unknown, short and failed requests; only one whose header can't be parsed
  // goes unreported.
  if (opts_.OnDispatch) opts_.OnDispatch(r->opcode, std::chrono::steady_clock::now() - start);
  return res;
}

void FUSEServer::logLine(std::string_view line) const {
  if (!Log) return;
  std::string out(line);
  out += '\n';
  Log(out);
}

// The suffix is appended directly, so it has to bring its own leading space. The path appears only
// if the backend offers DebugPath.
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
  // On failure the guest gets the bare errno and no entry record; the other reply helpers do the
  // same.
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

// Answers both xattr requests by the buffer size the guest names. For a 10-byte value, size 0
// returns the number 10, size 8 gives ERANGE, and size 10 or more returns the value itself.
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

// The guest may keep cached pages only for a read-only open outside strict mode. O_RDONLY is 0, so
// any access bit means writing: O_RDWR is 2, and the open gets no keep-cache flag.
uint32_t FUSEServer::fileOpenFlags(uint32_t openFlags) const {
  if (opts_.Cache.Mode == "strict" || (openFlags & kLinuxOAccMode) != 0) return fuseOpenNoFlush;
  return fuseOpenNoFlush | fuseOpenKeepCache;
}

// A row that names no needed operation counts as offered.
bool FUSEServer::offered(const fuseRequest& r) const {
  const opEntry* op = findOp(r.opcode);
  return !op->needs || ops_.has(*op->needs);
}

// Answers a request whose operation isn't available, as its row says. The details follow the node
// in the row's error text, so their number and types must match its placeholders: MKDIR's text has
// %d and %q, and its handler passes the name.
template <typename... A>
FUSEResult FUSEServer::missing(const fuseRequest& r, const A&... details) const {
  const missingAnswer& m = findOp(r.opcode)->without;
  // GETXATTR, for example, fails with an error under Strict and answers ENODATA otherwise, while
  // MKDIR, marked always, fails either way. A row without error text answers with its code even
  // under Strict.
  if (!m.error.empty() && (m.always || Strict)) return fail(base::Errorf(m.error, r.node, details...));
  return code(r, m.code);
}

// ---- One handler per opcode ----

FUSEResult FUSEServer::lookup(const fuseRequest& r) {
  const std::string name = r.name();
  tracef("lookup-parent", r.node, " name=%q", name);
  EntryReply e = backend_->Lookup(r.node, clean(name));
  // Only a successful lookup has a child node to log.
  if (e.Code == 0) logPathf("lookup-child", e.NodeID, "");
  return entry(r, e);
}

// An empty result, neither reply nor error, because the guest expects no answer to FORGET. The
// backend isn't told.
FUSEResult FUSEServer::forget(const fuseRequest&) { return {}; }

FUSEResult FUSEServer::getattr(const fuseRequest& r) {
  logPathf("getattr", r.node, "");
  return attr(r, backend_->GetAttr(r.node));
}

FUSEResult FUSEServer::setattr(const fuseRequest& r, const fuseSetattrIn& in) {
  if (!offered(r)) return missing(r);
  // Nanoseconds of a second or more carry into the seconds.
  auto point = [](uint64_t sec, uint32_t nsec) {
    // 5 s with 1500000000 ns becomes 6 s with 500000000 ns.
    return Time{static_cast<int64_t>(sec + nsec / 1000000000u), nsec % 1000000000u};
  };
  // Every field is passed on; in.valid tells the backend which of them the guest set.
  return attr(r, backend_->SetAttr(r.node, in.valid, in.fh, in.size, in.mode, in.uid, in.gid,
                                   point(in.atime, in.atimeNsec), point(in.mtime, in.mtimeNsec)));
}

FUSEResult FUSEServer::readlink(const fuseRequest& r) {
  logPathf("readlink", r.node, "");
  ReadlinkReply l = backend_->Readlink(r.node);
  if (l.Code != 0) return code(r, l.Code);
  const auto* target = reinterpret_cast<const uint8_t*>(l.Target.data());
  // The length comes from the reply size, so no terminating zero byte is sent.
  return reply(fuseDataReply(r.unique, std::span<const uint8_t>(target, l.Target.size())));
}

FUSEResult FUSEServer::symlink(const fuseRequest& r) {
  // Parsed before the offered check, so a malformed payload is an error even when the backend has
  // no symlinks.
  auto names = readTwoCStringNames(r.payload);
  if (!names) return fail(base::Error::New("virtio-fs SYMLINK malformed payload"));
  tracef("symlink-parent", r.node, " name=%q target=%q", names->first, names->second);
  if (!offered(r)) return missing(r);
  // The target is text for the guest to resolve, so it goes through unchanged.
  return entry(r, backend_->Symlink(r.node, clean(names->first), names->second));
}

FUSEResult FUSEServer::mkdir(const fuseRequest& r, const fuseMkdirIn& in) {
  // The log and the error text show the name as the guest sent it; only the backend gets the
  // result of clean().
  const std::string name = r.name();
  tracef("mkdir-parent", r.node, " name=%q mode=%#o", name, in.mode);
  if (!offered(r)) return missing(r, name);
  return entry(r, backend_->Mkdir(r.node, clean(name), in.mode));
}

FUSEResult FUSEServer::unlink(const fuseRequest& r) {
  if (!offered(r)) return missing(r);
  return code(r, backend_->Unlink(r.node, clean(r.name())));
}

FUSEResult FUSEServer::rmdir(const fuseRequest& r) {
  const std::string name = r.name();
  tracef("rmdir-parent", r.node, " name=%q", name);
  if (!offered(r)) return missing(r, name);
  return code(r, backend_->RmDir(r.node, clean(name)));
}

FUSEResult FUSEServer::rename(const fuseRequest& r, const fuseRenameIn& in) {
  if (!offered(r)) return missing(r);
  // The payload holds both names, each ended by a zero byte: "a\0b\0" renames a to b.
  const auto z = std::find(r.payload.begin(), r.payload.end(), uint8_t{0});
  if (z == r.payload.end()) return fail(base::Error::New("virtio-fs RENAME missing old name"));
  const std::string oldName(r.payload.begin(), z);
  // The + 1 skips the zero byte found above, so the subspan stays in bounds even when nothing
  // follows it.
  const std::string newName = fuseCString(r.payload.subspan(oldName.size() + 1));
  // This request carries no flags, hence the final 0.
  return code(r, backend_->Rename(r.node, clean(oldName), in.newDir, clean(newName), 0));
}

FUSEResult FUSEServer::open(const fuseRequest& r, const fuseOpenIn& in) {
  tracef("open", r.node, " flags=%#x", in.flags);
  OpenReply o = backend_->Open(r.node, in.flags);
  if (o.Code != 0) return code(r, o.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseOpenOutSize);
  // The cache flags follow from the guest's open flags and the policy; the backend supplies just
  // the handle.
  encodeOpenOut(fuseBody(out), o.Handle, fileOpenFlags(in.flags));
  return reply(std::move(out));
}

FUSEResult FUSEServer::read(const fuseRequest& r, const fuseReadIn& in) {
  tracef("read", r.node, " fh=%d off=%d size=%d", in.fh, in.offset, in.size);
  return data(r, backend_->Read(r.node, in.fh, in.offset, in.size));
}

FUSEResult FUSEServer::write(const fuseRequest& r, const fuseWriteIn& in) {
  if (!offered(r)) return missing(r);
  // Must come before first(), which is undefined for a count beyond the payload. Bytes after
  // in.size are not written.
  if (r.payload.size() < in.size) return fail(base::Error::New("virtio-fs WRITE short payload"));
  WriteReply w =
      backend_->Write(r.node, in.fh, in.offset, r.payload.first(in.size), in.writeFlags);
  if (w.Code != 0) return code(r, w.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseCountOutSize);
  // Reports the backend's count, not the size asked for.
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

FUSEResult FUSEServer::release(const fuseRequest& r, const fuseReleaseIn& in) {
  tracef("release", r.node, " fh=%d", in.fh);
  backend_->Release(r.node, in.fh);
  // Answers success whatever the backend did with the handle.
  return code(r, 0);
}

FUSEResult FUSEServer::fsync(const fuseRequest& r, const fuseFsyncIn& in) {
  tracef("fsync", r.node, " fh=%d flags=%#x", in.fh, in.fsyncFlags);
  // The handle fills the second placeholder of the row's error text; fsyncdir and flush do the
  // same.
  if (!offered(r)) return missing(r, in.fh);
  return code(r, backend_->Fsync(r.node, in.fh, in.fsyncFlags));
}

FUSEResult FUSEServer::fsyncdir(const fuseRequest& r, const fuseFsyncIn& in) {
  tracef("fsyncdir", r.node, " fh=%d flags=%#x", in.fh, in.fsyncFlags);
  if (!offered(r)) return missing(r, in.fh);
  return code(r, backend_->FsyncDir(r.node, in.fh, in.fsyncFlags));
}

FUSEResult FUSEServer::getxattr(const fuseRequest& r, const fuseGetxattrIn& in) {
  const std::string name = r.name();
  tracef("getxattr", r.node, " name=%q size=%d", name, in.size);
  if (!offered(r)) return missing(r);
  // An in.size of 0 asks only for the length, which xattr() handles.
  return xattr(r, backend_->GetXattr(r.node, name), in.size);
}

FUSEResult FUSEServer::listxattr(const fuseRequest& r, const fuseGetxattrIn& in) {
  logPathf("listxattr", r.node, "");
  if (!offered(r)) return missing(r);
  return xattr(r, backend_->ListXattr(r.node), in.size);
}

FUSEResult FUSEServer::flush(const fuseRequest& r, const fuseFlushIn& in) {
  tracef("flush", r.node, " fh=%d lockOwner=%d", in.fh, in.lockOwner);
  if (!offered(r)) return missing(r, in.fh);
  return code(r, backend_->Flush(r.node, in.fh, in.lockOwner));
}

FUSEResult FUSEServer::init(const fuseRequest& r, const fuseInitIn& in) {
  const InitReply bi = backend_->Init();
  fuseInitOut o;
  // A backend that reports 0 leaves the limit to the default.
  o.maxWrite = bi.MaxWrite == 0 ? kBackendMaxWrite : bi.MaxWrite;
  // An older major version from 1 to 6 is echoed; 0, 7 and anything newer are answered with 7.
  o.major = in.major >= 1 && in.major <= 6 ? in.major : 7;
  // The guest's minor is kept only if its major was accepted and the minor is 1 to 30. So 7.12
  // gives 12, while 7.31 and 8.5 both give kFuseKernelMinor.
  o.minor = o.major == in.major && in.minor >= 1 && in.minor <= 30 ? in.minor : kFuseKernelMinor;
  // POSIX locks are left to the guest kernel: this server keeps no lock table,
  // so answering lock requests itself would let every lock succeed.
  o.flags = bi.Flags & ~fuseCapPosixLocks;
  if (o.maxWrite > 4096) o.flags |= fuseCapBigWrites | fuseCapMaxPages;
  const bool wb = opts_.WritebackCache;
  if (wb) o.flags |= fuseCapWritebackCache;
  o.maxReadahead = kFuseMaxReadahead;
  o.maxBackground = wb ? 256 : 16;
  o.congestionThreshold = wb ? 192 : 32;
  // Time stamps are exact to one nanosecond.
  o.timeGran = 1;
  // Pages of 4096 bytes, rounded up: a limit of 5000 bytes takes 2 pages. The clamp keeps the
  // result within 16 bits.
  o.maxPages = static_cast<uint16_t>(std::clamp<uint32_t>((o.maxWrite + 4095) / 4096, 1, 65535));
  if (Log) {
    logLine(
        base::Sprintf("init-reply major=%d minor=%d max_write=%d", o.major, o.minor, o.maxWrite));
  }
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseInitOutSize);
  encodeInitOut(fuseBody(out), o);
  return reply(std::move(out));
}

FUSEResult FUSEServer::opendir(const fuseRequest& r, const fuseOpenIn& in) {
  tracef("opendir", r.node, " flags=%#x", in.flags);
  OpenReply o = backend_->OpenDir(r.node, in.flags);
  if (o.Code != 0) return code(r, o.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseOpenOutSize);
  // Outside strict mode the guest may cache the listing.
  const uint32_t openFlags =
      opts_.Cache.Mode == "strict" ? fuseOpenNoFlush : fuseOpenNoFlush | fuseOpenCacheDir;
  encodeOpenOut(fuseBody(out), o.Handle, openFlags);
  return reply(std::move(out));
}

FUSEResult FUSEServer::readdir(const fuseRequest& r, const fuseReadIn& in) {
  tracef("readdir", r.node, " fh=%d off=%d size=%d", in.fh, in.offset, in.size);
  return data(r, backend_->ReadDir(r.node, in.fh, in.offset, in.size));
}

FUSEResult FUSEServer::releasedir(const fuseRequest& r, const fuseReleaseIn& in) {
  tracef("releasedir", r.node, " fh=%d", in.fh);
  // Like release(), it answers success regardless of what the backend does.
  backend_->ReleaseDir(r.node, in.fh);
  return code(r, 0);
}

// Reports any range as unlocked without asking the backend. This fits init(), which removes the
// POSIX lock capability so that the guest kernel settles those locks itself.
FUSEResult FUSEServer::getlk(const fuseRequest& r, const fuseLkIn& in) {
  tracef("getlk", r.node, " fh=%d", in.fh);
  std::vector<uint8_t> out = fuseReply(r.unique, sizeof(fuseLkOut));
  fuseLkOut unlocked{};
  unlocked.lk.type = kFuseLockUnlocked;
  writeRecord(fuseBody(out), unlocked);
  return reply(std::move(out));
}

// Serves SETLK and SETLKW, which differ only in the log line: nothing is recorded, so the waiting
// form has nothing to wait for.
FUSEResult FUSEServer::setlk(const fuseRequest& r, const fuseLkIn& in) {
  tracef(r.opcode == kFuseSetlk ? "setlk" : "setlkw", r.node, " fh=%d type=%d", in.fh, in.lk.type);
  return code(r, 0);
}

FUSEResult FUSEServer::create(const fuseRequest& r, const fuseCreateIn& in) {
  if (!offered(r)) return missing(r);
  CreateReply c = backend_->Create(r.node, clean(r.name()), in.flags, in.mode);
  if (c.Code != 0) return code(r, c.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseCreateOutSize);
  encodeEntryOut(fuseBody(out), validity_, c.NodeID, c.Attr);
  // The open record follows the entry directly, as if LOOKUP and OPEN had been answered in one
  // reply.
  encodeOpenOut(fuseBody(out) + kFuseEntryOutSize, c.Handle, fileOpenFlags(in.flags));
  return reply(std::move(out));
}

FUSEResult FUSEServer::ioctl(const fuseRequest& r) {
  logPathf("ioctl", r.node, "");
  // The row has a code but no error text, so the guest gets ENOTTY even under Strict.
  return missing(r);
}

// Neither asks the backend nor fills in anything behind the header.
FUSEResult FUSEServer::poll(const fuseRequest& r) {
  return reply(fuseReply(r.unique, kFusePollOutSize));
}

FUSEResult FUSEServer::lseek(const fuseRequest& r, const fuseLseekIn& in) {
  if (!offered(r)) return missing(r);
  tracef("lseek", r.node, " fh=%d off=%d whence=%d", in.fh, in.offset, in.whence);
  LseekReply l = backend_->Lseek(r.node, in.fh, in.offset, in.whence);
  if (l.Code != 0) return code(r, l.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseCountOutSize);
  // The reply has the same size as the one for WRITE, but carries the resulting offset.
  base::PutLE(fuseBody(out), l.Offset);
  return reply(std::move(out));
}

FUSEResult FUSEServer::tmpfile(const fuseRequest& r) {
  logPathf("tmpfile", r.node, "");
  return missing(r);
}

// Built from the same GetAttr call as getattr(), in the statx layout. The mask the guest asks for
// is only logged and doesn't narrow the answer.
FUSEResult FUSEServer::statx(const fuseRequest& r, const fuseStatxIn& in) {
  tracef("statx", r.node, " mask=%#x", in.sxMask);
  AttrReply a = backend_->GetAttr(r.node);
  if (a.Code != 0) return code(r, a.Code);
  std::vector<uint8_t> out = fuseReply(r.unique, kFuseStatxOutSize);
  encodeStatxOut(fuseBody(out), validity_, a.Attr);
  return reply(std::move(out));
}

// For DESTROY and SYNCFS: success without a call to the backend.
FUSEResult FUSEServer::answerZero(const fuseRequest& r) { return code(r, 0); }

// The row decides the answer: MKNOD gets ENOSYS, and so does ACCESS unless Strict turns it into an
// error.
FUSEResult FUSEServer::unsupported(const fuseRequest& r) { return missing(r); }

}  // namespace virtio
