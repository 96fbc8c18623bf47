// The FUSE server behind the virtio-fs device: one request in, one reply out,
// answered from the device's backend. It keeps no state between requests.
#include <algorithm>
#include <cstring>

#include "internal/base/path.h"
#include "internal/virtio/fs.h"

namespace virtio {

namespace {

// Both sizes count from the first byte of a message, so the fixed offsets in the cases below
// include this request header: a payload begins at byte 40.
constexpr size_t fuseInHeaderSize = 40;
constexpr size_t fuseOutHeaderSize = 16;

// Capability bits for the INIT reply. initReply adds them to the backend's own flags according to
// the write size and the writeback setting.
constexpr uint32_t fuseCapBigWrites = 32;
constexpr uint32_t fuseCapWritebackCache = 65536;
constexpr uint32_t fuseCapMaxPages = 4194304;

// Bits for the open_flags word of the OPEN, OPENDIR and CREATE replies. They tell the guest kernel
// what it may keep cached and that closing a file needs no FLUSH.
constexpr uint32_t fuseOpenKeepCache = 2;
constexpr uint32_t fuseOpenCacheDir = 8;
constexpr uint32_t fuseOpenNoFlush = 32;

// The minor version offered when the guest's own minor can't be echoed; see initReply.
constexpr uint32_t fuseKernelMinor = 31;
constexpr uint32_t fuseMaxReadahead = 131072;
constexpr uint32_t fuseLockUnlocked = 2;

enum : uint32_t {
  opLookup = 1,
  opForget = 2,
  opGetattr = 3,
  opSetattr = 4,
  opReadlink = 5,
  opSymlink = 6,
  opMknod = 8,
  opMkdir = 9,
  opUnlink = 10,
  opRmdir = 11,
  opRename = 12,
  opOpen = 14,
  opRead = 15,
  opWrite = 16,
  opStatfs = 17,
  opRelease = 18,
  opFsync = 20,
  opGetxattr = 22,
  opListxattr = 23,
  opFlush = 25,
  opInit = 26,
  opOpendir = 27,
  opReaddir = 28,
  opReleasedir = 29,
  opFsyncdir = 30,
  opGetlk = 31,
  opSetlk = 32,
  opSetlkw = 33,
  opAccess = 34,
  opCreate = 35,
  opDestroy = 38,
  opIoctl = 39,
  opPoll = 40,
  // Only a /dev/fuse kernel sends it, and it rejects any answer.
  opBatchForget = 42,
  opLseek = 46,
  opSyncfs = 50,
  opTmpfile = 51,
  opStatx = 52,
};

// minLen is the shortest whole request, header included, that dispatchOpcode will decode. The
// handlers read fixed offsets without checking, so minLen must cover the highest one: WRITE reads
// four bytes at 60 and slices its data from 80, hence 80.
struct opInfo {
  uint32_t opcode;
  std::string_view name;
  size_t minLen;
};

// When a case starts reading a further field, raise its length here as well. An opcode without an
// entry, such as BATCH_FORGET, is named UNKNOWN and skips the length check, so its case must not
// touch the payload.
constexpr opInfo opTable[] = {
    {opLookup, "LOOKUP", 40},       {opForget, "FORGET", 40},     {opGetattr, "GETATTR", 40},
    {opSetattr, "SETATTR", 128},    {opReadlink, "READLINK", 40}, {opSymlink, "SYMLINK", 40},
    {opMknod, "MKNOD", 40},         {opMkdir, "MKDIR", 48},       {opUnlink, "UNLINK", 40},
    {opRmdir, "RMDIR", 40},         {opRename, "RENAME", 48},     {opOpen, "OPEN", 48},
    {opRead, "READ", 64},           {opWrite, "WRITE", 80},       {opStatfs, "STATFS", 40},
    {opRelease, "RELEASE", 64},     {opFsync, "FSYNC", 56},       {opGetxattr, "GETXATTR", 48},
    {opListxattr, "LISTXATTR", 48}, {opFlush, "FLUSH", 64},       {opInit, "INIT", 56},
    {opOpendir, "OPENDIR", 48},     {opReaddir, "READDIR", 64},   {opReleasedir, "RELEASEDIR", 64},
    {opFsyncdir, "FSYNCDIR", 56},   {opGetlk, "GETLK", 88},       {opSetlk, "SETLK", 88},
    {opSetlkw, "SETLKW", 88},       {opAccess, "ACCESS", 40},     {opCreate, "CREATE", 56},
    {opDestroy, "DESTROY", 40},     {opIoctl, "IOCTL", 40},       {opPoll, "POLL", 40},
    {opLseek, "LSEEK", 64},         {opSyncfs, "SYNCFS", 40},     {opTmpfile, "TMPFILE", 40},
    {opStatx, "STATX", 64},
};

// A linear scan is enough for a table this short. Null means the opcode isn't listed, which
// callers treat as an ordinary outcome.
const opInfo* findOp(uint32_t opcode) {
  for (const opInfo& o : opTable) {
    if (o.opcode == opcode) return &o;
  }
  return nullptr;
}

// Builds the value byte by byte, so neither host byte order nor the alignment of p matters: 28 00
// 00 00 in hex gives 40. The caller must guarantee sizeof(T) readable bytes.
template <class T>
T getLE(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <class T>
void putLE(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A reply of the header and body bytes of zeros, error 0.
std::vector<uint8_t> newReply(uint64_t unique, size_t body) {
  // The zero fill matters: encoders write just the fields they have and leave padding and the
  // error word alone. The length word covers the header too, so a 24-byte body gives 40.
  std::vector<uint8_t> out(fuseOutHeaderSize + body, 0);
  putLE<uint32_t>(out.data(), static_cast<uint32_t>(out.size()));
  putLE<uint64_t>(out.data() + 8, unique);
  return out;
}

// The code is a negated Linux errno, or 0 for a bare success. The cast keeps the two's complement
// bits, so -38 goes out as DA FF FF FF.
std::vector<uint8_t> errorReply(uint64_t unique, int32_t code) {
  std::vector<uint8_t> out = newReply(unique, 0);
  putLE<uint32_t>(out.data() + 4, static_cast<uint32_t>(code));
  return out;
}

std::vector<uint8_t> dataReply(uint64_t unique, std::span<const uint8_t> data) {
  std::vector<uint8_t> out = newReply(unique, data.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(out.data() + fuseOutHeaderSize, data.data(), data.size());
  return out;
}

// Whole seconds and the remaining nanoseconds of a validity time.
std::pair<uint64_t, uint32_t> splitTTL(base::Duration d) {
  // A negative duration cast to unsigned would become an enormous validity time. Zero instead
  // makes the guest ask again. For a positive value, 1.5 s splits into 1 and 500000000.
  if (d.count() <= 0) return {0, 0};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<uint64_t>(secs.count()), static_cast<uint32_t>((d - secs).count())};
}

// Fills 104 bytes at p: 16 for the validity time, of which the last four stay as the caller zeroed
// them, then 88 for the attributes.
void encodeAttrOut(uint8_t* p, base::Duration attrTTL, const FuseAttr& a) {
  const auto [sec, nsec] = splitTTL(attrTTL);
  putLE<uint64_t>(p, sec);
  putLE<uint32_t>(p + 8, nsec);
  encodeFuseAttr(std::span<uint8_t, 88>(p + 16, 88), a);
}

}  // namespace

// The view points at a string literal in opTable or at the fallback literal, so it stays valid for
// the life of the program.
std::string_view fuseOpcodeName(uint32_t opcode) {
  const opInfo* o = findOp(opcode);
  return o ? o->name : "UNKNOWN";
}

// Lowercases by ASCII range, not by locale, so metric names are the same on any host: GETATTR
// becomes getattr. Opcodes missing from the table share the name unknown.
std::string fuseOpcodeMetricName(uint32_t opcode) {
  std::string s(fuseOpcodeName(opcode));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A decoded header plus a view of the whole request. It borrows the bytes, so the request buffer
// must outlive it.
struct FS::fuseReq {
  std::span<const uint8_t> b;
  uint32_t opcode = 0;
  uint64_t unique = 0;
  uint64_t node = 0;

  // Unchecked reads: the offset must lie within what dispatchFUSE or the opTable minimum has
  // already established.
  uint32_t u32(size_t off) const { return getLE<uint32_t>(b.data() + off); }
  uint64_t u64(size_t off) const { return getLE<uint64_t>(b.data() + off); }
  // The bytes from off to the first zero byte, or to the end.
  std::string name(size_t off) const {
    // An offset at or past the end yields an empty name, so a request that stops right after its
    // fixed part doesn't form an invalid range.
    if (off >= b.size()) return std::string();
    const auto* begin = reinterpret_cast<const char*>(b.data() + off);
    const auto* end = reinterpret_cast<const char*>(b.data() + b.size());
    return std::string(begin, std::find(begin, end, '\0'));
  }
};

// The suffix is appended directly after the path or node number, so callers begin it with a space.
// The backend is asked for a path only when logging is on.
void FS::logPathf(std::string_view op, uint64_t node, std::string_view suffix) const {
  if (!Log) return;
  if (auto* dp = dynamic_cast<fsDebugPathBackend*>(backend_.get())) {
    logLine(base::Sprintf("%s node=%d path=%q%s", op, node, dp->DebugPath(node), suffix));
  } else {
    logLine(base::Sprintf("%s node=%d%s", op, node, suffix));
  }
}

void FS::recordFUSEDispatchTiming(uint32_t opcode, std::chrono::steady_clock::time_point start) {
  const base::Duration d = std::chrono::steady_clock::now() - start;
  // Counts requests that had a full header, including unknown opcodes and those whose handling
  // failed.
  fuseRequests_.fetch_add(1);
  // The opcode comes from the guest and indexes an array, so the bound is required. A larger one
  // still reaches the counter and the RecordTiming hook.
  if (opcode < fuseStatsSlots) fuseOpStats_[opcode].add(d);
  if (RecordTiming)
    RecordTiming("virtio.fs." + metricTag() + ".fuse." + fuseOpcodeMetricName(opcode), d);
}

// Entry point for one request: checks the header, decodes it, runs the handler and records the
// time taken. A request without a full header yields an error and no reply, since there may be no
// unique id to answer to.
FUSEResult FS::dispatchFUSE(std::span<const uint8_t> request) {
  if (request.size() < fuseInHeaderSize) {
    return {std::nullopt, base::Errorf("virtio-fs short request: %d", request.size())};
  }
  fuseReq r;
  r.b = request;
  // Opcode, unique id and node sit at bytes 4, 8 and 16. The span's size, not the length word at
  // byte 0, bounds later reads.
  r.opcode = r.u32(4);
  r.unique = r.u64(8);
  r.node = r.u64(16);
  const auto start = std::chrono::steady_clock::now();
  if (Log) logLine(base::Sprintf("opcode=%d unique=%d node=%d", r.opcode, r.unique, r.node));
  FUSEResult res = dispatchOpcode(r);
  recordFUSEDispatchTiming(r.opcode, start);
  return res;
}

// Ends in one of three ways: a reply, which may carry an errno for the guest; an error without
// reply bytes, for malformed requests or some missing backend features; or neither, for the forget
// messages. Keep these apart when adding a case.
FUSEResult FS::dispatchOpcode(const fuseReq& r) {
  const opInfo* info = findOp(r.opcode);
  // This check makes the fixed-offset reads below valid, so it must come before the switch.
  // Unlisted opcodes pass through and mostly end in the default case.
  if (info && r.b.size() < info->minLen) {
    return {std::nullopt, base::Errorf("virtio-fs %s too short", info->name)};
  }
  // Optional operations are discovered by dynamic_cast inside their cases. What a failed cast
  // leads to differs by opcode: an errno, a plain success or an error to the caller.
  FSBackend& be = *backend_;
  const uint64_t u = r.unique;
  const uint64_t node = r.node;
  auto reply = [](std::vector<uint8_t> b) { return FUSEResult{std::move(b), base::Error()}; };
  auto fail = [](base::Error err) { return FUSEResult{std::nullopt, std::move(err)}; };
  auto code = [&](int32_t c) { return reply(errorReply(u, c)); };
  // A successful entry body is 128 bytes, 40 of node and validity data plus 88 of attributes. On
  // failure the errno goes out with no body.
  auto entry = [&](const EntryReply& e) {
    if (e.Code != 0) return code(e.Code);
    std::vector<uint8_t> out = newReply(u, 128);
    encodeEntryOut(out.data() + fuseOutHeaderSize, e.NodeID, e.Attr);
    return reply(std::move(out));
  };
  auto attr = [&](const AttrReply& a) {
    if (a.Code != 0) return code(a.Code);
    std::vector<uint8_t> out = newReply(u, 104);
    encodeAttrOut(out.data() + fuseOutHeaderSize, attrTTL_, a.Attr);
    return reply(std::move(out));
  };
  // Follows the two-step xattr protocol: size 0 asks how large the value is, otherwise size is the
  // guest's buffer. For a 10-byte value, 0 returns the number 10, 4 returns ERANGE, and 10 or more
  // returns the bytes.
  auto xattr = [&](const DataReply& d, uint32_t size) {
    if (d.Code != 0) return code(d.Code);
    if (size == 0) {
      std::vector<uint8_t> out = newReply(u, 8);
      putLE<uint32_t>(out.data() + fuseOutHeaderSize, static_cast<uint32_t>(d.Data.size()));
      return reply(std::move(out));
    }
    if (size < d.Data.size()) return code(-linuxERANGE);
    return reply(dataReply(u, d.Data));
  };
  // Applied to directory entry names before they reach the backend. Symlink targets and xattr
  // names are passed on as sent.
  auto clean = [](const std::string& name) { return base::CleanSlash(name); };

  switch (r.opcode) {
    case opLookup: {
      const std::string name = r.name(40);
      logPathf("lookup-parent", node, base::Sprintf(" name=%q", name));
      EntryReply e = be.Lookup(node, clean(name));
      // The child's node id has meaning only after a successful lookup, so a failed one logs just
      // the parent line.
      if (e.Code == 0) logPathf("lookup-child", e.NodeID, "");
      return entry(e);
    }
    // The guest expects no response to a forget, so an empty result is returned; even a success
    // reply would be a protocol error.
    case opForget:
    case opBatchForget:
      return {};
    case opGetattr:
      logPathf("getattr", node, "");
      return attr(be.GetAttr(node));
    case opSetattr: {
      auto* sb = dynamic_cast<fsSetAttrBackend*>(&be);
      if (!sb) return code(-linuxENOSYS);
      // Carries surplus nanoseconds into the seconds, so the result's fraction stays below one
      // second: 10 s with 1500000000 ns becomes 11 s and 500000000 ns. The signed cast restores
      // times before 1970.
      auto point = [](uint64_t sec, uint32_t nsec) {
        return Time{static_cast<int64_t>(sec + nsec / 1000000000u), nsec % 1000000000u};
      };
      // The first word after the header is the mask of attributes being set. It goes to the
      // backend along with the values, because the message carries fields for attributes the guest
      // didn't ask to change.
      return attr(sb->SetAttr(node, r.u32(40), r.u64(48), r.u64(56), r.u32(108), r.u32(116),
                              r.u32(120), point(r.u64(72), r.u32(96)),
                              point(r.u64(80), r.u32(100))));
    }
    case opReadlink: {
      logPathf("readlink", node, "");
      ReadlinkReply l = be.Readlink(node);
      if (l.Code != 0) return code(l.Code);
      // The target goes out without a terminating zero; the length in the reply header marks its
      // end.
      return reply(
          dataReply(u, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(l.Target.data()),
                                                l.Target.size())));
    }
    case opSymlink: {
      auto names = readTwoCStringNames(r.b.subspan(40));
      if (!names) return fail(base::Error::New("virtio-fs SYMLINK malformed payload"));
      logPathf("symlink-parent", node,
               base::Sprintf(" name=%q target=%q", names->first, names->second));
      auto* sb = dynamic_cast<fsSymlinkBackend*>(&be);
      if (!sb) return code(-linuxENOSYS);
      // The target is data that a later READLINK hands back, not a name in this directory, so it
      // isn't cleaned.
      return entry(sb->Symlink(node, clean(names->first), names->second));
    }
    case opMkdir: {
      const uint32_t mode = r.u32(40);
      const std::string name = r.name(48);
      logPathf("mkdir-parent", node, base::Sprintf(" name=%q mode=%#o", name, mode));
      auto* mb = dynamic_cast<fsMkdirBackend*>(&be);
      // A missing mkdir or rmdir backend is reported to the caller as an error whatever Strict
      // says, unlike unlink or rename, where the guest gets ENOSYS.
      if (!mb) {
        return fail(
            base::Errorf("virtio-fs missing mkdir backend for parent=%d name=%q", node, name));
      }
      return entry(mb->Mkdir(node, clean(name), mode));
    }
    case opUnlink: {
      auto* ub = dynamic_cast<fsUnlinkBackend*>(&be);
      if (!ub) return code(-linuxENOSYS);
      return code(ub->Unlink(node, clean(r.name(40))));
    }
    case opRmdir: {
      const std::string name = r.name(40);
      logPathf("rmdir-parent", node, base::Sprintf(" name=%q", name));
      auto* rb = dynamic_cast<fsRmDirBackend*>(&be);
      if (!rb) {
        return fail(
            base::Errorf("virtio-fs missing rmdir backend for parent=%d name=%q", node, name));
      }
      return code(rb->RmDir(node, clean(name)));
    }
    case opRename: {
      auto* rb = dynamic_cast<fsRenameBackend*>(&be);
      if (!rb) return code(-linuxENOSYS);
      const auto payload = r.b.subspan(48);
      // The payload holds two names in a row, each ended by a zero. For old name "a" the new one
      // starts at 48 + 1 + 1 = 50. Without the first zero there is no telling where the second
      // name begins, so the request is refused.
      const auto z = std::find(payload.begin(), payload.end(), uint8_t{0});
      if (z == payload.end()) return fail(base::Error::New("virtio-fs RENAME missing old name"));
      const std::string oldName(payload.begin(), z);
      const std::string newName = r.name(48 + oldName.size() + 1);
      // The new parent directory is the word at byte 40, while the old parent is the request's
      // node. This message has no rename flags, hence the final 0.
      return code(rb->Rename(node, clean(oldName), r.u64(40), clean(newName), 0));
    }
    case opOpen: {
      const uint32_t flags = r.u32(40);
      logPathf("open", node, base::Sprintf(" flags=%#x", flags));
      OpenReply o = be.Open(node, flags);
      if (o.Code != 0) return code(o.Code);
      std::vector<uint8_t> out = newReply(u, 16);
      putLE<uint64_t>(out.data() + fuseOutHeaderSize, o.Handle);
      // The flags word follows the 8-byte handle. The same guest flags given to the backend decide
      // here whether cached pages may be kept.
      putLE<uint32_t>(out.data() + fuseOutHeaderSize + 8, fileOpenFlags(flags));
      return reply(std::move(out));
    }
    case opRead: {
      const uint64_t fh = r.u64(40), off = r.u64(48);
      const uint32_t size = r.u32(56);
      logPathf("read", node, base::Sprintf(" fh=%d off=%d size=%d", fh, off, size));
      DataReply d = be.Read(node, fh, off, size);
      if (d.Code != 0) return code(d.Code);
      return reply(dataReply(u, d.Data));
    }
    case opWrite: {
      auto* wb = dynamic_cast<fsWriteBackend*>(&be);
      if (!wb) return code(-linuxENOSYS);
      const uint32_t size = r.u32(56);
      // The table minimum of 80 keeps the subtraction from wrapping. Comparing this way also
      // avoids adding the guest's size to an offset.
      if (r.b.size() - 80 < size) return fail(base::Error::New("virtio-fs WRITE short payload"));
      // The backend gets a view into the request buffer, not a copy of the data.
      WriteReply w = wb->Write(node, r.u64(40), r.u64(48), r.b.subspan(80, size), r.u32(60));
      if (w.Code != 0) return code(w.Code);
      std::vector<uint8_t> out = newReply(u, 8);
      putLE<uint32_t>(out.data() + fuseOutHeaderSize, w.Written);
      return reply(std::move(out));
    }
    case opStatfs: {
      StatFSReply s = be.StatFS(node);
      if (s.Code != 0) return code(s.Code);
      std::vector<uint8_t> out = newReply(u, 80);
      // Five 64-bit counts come first, then three 32-bit sizes ending at byte 52. The remaining 28
      // bytes are padding and stay zero.
      uint8_t* p = out.data() + fuseOutHeaderSize;
      putLE<uint64_t>(p, s.Blocks);
      putLE<uint64_t>(p + 8, s.BFree);
      putLE<uint64_t>(p + 16, s.BAvail);
      putLE<uint64_t>(p + 24, s.Files);
      putLE<uint64_t>(p + 32, s.FFree);
      putLE<uint32_t>(p + 40, static_cast<uint32_t>(s.BSize));
      putLE<uint32_t>(p + 44, static_cast<uint32_t>(s.NameLen));
      putLE<uint32_t>(p + 48, static_cast<uint32_t>(s.FRSize));
      return reply(std::move(out));
    }
    case opRelease: {
      const uint64_t fh = r.u64(40);
      logPathf("release", node, base::Sprintf(" fh=%d", fh));
      // The backend returns no status that is used here, so the guest is told the release
      // succeeded.
      be.Release(node, fh);
      return code(0);
    }
    // The two messages share one layout and differ in the backend interface they need. Without it,
    // Strict turns the gap into an error, while otherwise the guest sees a successful sync.
    case opFsync:
    case opFsyncdir: {
      const bool dir = r.opcode == opFsyncdir;
      const uint64_t fh = r.u64(40);
      const uint32_t flags = r.u32(48);
      logPathf(dir ? "fsyncdir" : "fsync", node, base::Sprintf(" fh=%d flags=%#x", fh, flags));
      if (dir) {
        if (auto* fb = dynamic_cast<fsFsyncDirBackend*>(&be))
          return code(fb->FsyncDir(node, fh, flags));
      } else {
        if (auto* fb = dynamic_cast<fsFsyncBackend*>(&be)) return code(fb->Fsync(node, fh, flags));
      }
      if (Strict) {
        return fail(
            base::Errorf(dir ? "virtio-fs missing fsyncdir backend for FSYNCDIR node=%d fh=%d"
                             : "virtio-fs missing fsync backend for FSYNC node=%d fh=%d",
                         node, fh));
      }
      return code(0);
    }
    case opGetxattr: {
      const uint32_t size = r.u32(40);
      const std::string name = r.name(48);
      logPathf("getxattr", node, base::Sprintf(" name=%q size=%d", name, size));
      auto* xb = dynamic_cast<fsXattrBackend*>(&be);
      if (!xb) {
        if (Strict) {
          return fail(base::Errorf("virtio-fs missing xattr backend for GETXATTR node=%d", node));
        }
        // ENODATA tells the guest that the attribute isn't set, so programs probing for attributes
        // carry on as on a file that has none.
        return code(-linuxENODATA);
      }
      return xattr(xb->GetXattr(node, name), size);
    }
    case opListxattr: {
      const uint32_t size = r.u32(40);
      logPathf("listxattr", node, "");
      auto* xb = dynamic_cast<fsXattrBackend*>(&be);
      if (!xb) {
        if (Strict) {
          return fail(base::Errorf("virtio-fs missing xattr backend for LISTXATTR node=%d", node));
        }
        return code(0);
      }
      return xattr(xb->ListXattr(node), size);
    }
    case opFlush: {
      const uint64_t fh = r.u64(40), owner = r.u64(56);
      logPathf("flush", node, base::Sprintf(" fh=%d lockOwner=%d", fh, owner));
      if (auto* fb = dynamic_cast<fsFlushBackend*>(&be)) return code(fb->Flush(node, fh, owner));
      if (Strict) {
        return fail(
            base::Errorf("virtio-fs missing flush backend for FLUSH node=%d fh=%d", node, fh));
      }
      return code(0);
    }
    case opInit:
      return reply(initReply(u, r.u32(40), r.u32(44)));
    case opOpendir: {
      const uint32_t flags = r.u32(40);
      logPathf("opendir", node, base::Sprintf(" flags=%#x", flags));
      OpenReply o = be.OpenDir(node, flags);
      if (o.Code != 0) return code(o.Code);
      std::vector<uint8_t> out = newReply(u, 16);
      putLE<uint64_t>(out.data() + fuseOutHeaderSize, o.Handle);
      // Directory listings may be cached by the guest unless the cache mode is strict.
      putLE<uint32_t>(out.data() + fuseOutHeaderSize + 8, cacheMode_ == "strict"
                                                              ? fuseOpenNoFlush
                                                              : fuseOpenNoFlush | fuseOpenCacheDir);
      return reply(std::move(out));
    }
    case opReaddir: {
      const uint64_t fh = r.u64(40), off = r.u64(48);
      const uint32_t size = r.u32(56);
      logPathf("readdir", node, base::Sprintf(" fh=%d off=%d size=%d", fh, off, size));
      DataReply d = be.ReadDir(node, fh, off, size);
      if (d.Code != 0) return code(d.Code);
      return reply(dataReply(u, d.Data));
    }
    case opReleasedir: {
      const uint64_t fh = r.u64(40);
      logPathf("releasedir", node, base::Sprintf(" fh=%d", fh));
      be.ReleaseDir(node, fh);
      return code(0);
    }
    // The lock type at body offset 16 says unlocked, meaning no conflicting lock was found. No
    // lock is looked up; initReply clears the POSIX lock capability so that the guest handles
    // those locks itself.
    case opGetlk: {
      logPathf("getlk", node, base::Sprintf(" fh=%d", r.u64(40)));
      std::vector<uint8_t> out = newReply(u, 24);
      putLE<uint32_t>(out.data() + fuseOutHeaderSize + 16, fuseLockUnlocked);
      return reply(std::move(out));
    }
    case opSetlk:
    case opSetlkw:
      logPathf(r.opcode == opSetlk ? "setlk" : "setlkw", node,
               base::Sprintf(" fh=%d type=%d", r.u64(40), r.u32(72)));
      return code(0);
    case opAccess:
      if (Strict)
        return fail(base::Errorf("virtio-fs unsupported opcode %s node=%d", "ACCESS", node));
      // A Linux guest takes ENOSYS here as a sign to stop sending ACCESS and to let such checks
      // pass.
      return code(-linuxENOSYS);
    case opCreate: {
      auto* cb = dynamic_cast<fsCreateBackend*>(&be);
      if (!cb) return code(-linuxENOSYS);
      const uint32_t flags = r.u32(40);
      CreateReply c = cb->Create(node, clean(r.name(56)), flags, r.u32(44));
      if (c.Code != 0) return code(c.Code);
      // The body joins an entry reply of 128 bytes and an open reply of 16, since CREATE both
      // makes the file and opens it. The handle therefore lands at 128 and the open flags at 136.
      std::vector<uint8_t> out = newReply(u, 144);
      uint8_t* p = out.data() + fuseOutHeaderSize;
      encodeEntryOut(p, c.NodeID, c.Attr);
      putLE<uint64_t>(p + 128, c.Handle);
      putLE<uint32_t>(p + 136, fileOpenFlags(flags));
      return reply(std::move(out));
    }
    case opDestroy:
    case opSyncfs:
      return code(0);
    case opIoctl:
      logPathf("ioctl", node, "");
      // ENOTTY is the usual answer for a file that supports no such ioctl.
      return code(-linuxENOTTY);
    case opPoll:
      // The zeroed body reports no ready events.
      return reply(newReply(u, 8));
    case opLseek: {
      auto* lb = dynamic_cast<fsLseekBackend*>(&be);
      if (!lb) {
        if (Strict)
          return fail(base::Errorf("virtio-fs missing lseek backend for LSEEK node=%d", node));
        return code(-linuxENOSYS);
      }
      const uint64_t fh = r.u64(40), off = r.u64(48);
      const uint32_t whence = r.u32(56);
      logPathf("lseek", node, base::Sprintf(" fh=%d off=%d whence=%d", fh, off, whence));
      LseekReply l = lb->Lseek(node, fh, off, whence);
      if (l.Code != 0) return code(l.Code);
      std::vector<uint8_t> out = newReply(u, 8);
      putLE<uint64_t>(out.data() + fuseOutHeaderSize, l.Offset);
      return reply(std::move(out));
    }
    case opTmpfile:
      logPathf("tmpfile", node, "");
      return code(-linuxENOSYS);
    case opStatx: {
      logPathf("statx", node, base::Sprintf(" mask=%#x", r.u32(60)));
      // Uses the same backend call as GETATTR; the requested mask is logged but doesn't narrow the
      // result.
      AttrReply a = be.GetAttr(node);
      if (a.Code != 0) return code(a.Code);
      std::vector<uint8_t> out = newReply(u, 288);
      uint8_t* p = out.data() + fuseOutHeaderSize;
      const auto [sec, nsec] = splitTTL(attrTTL_);
      putLE<uint64_t>(p, sec);
      putLE<uint32_t>(p + 8, nsec);
      // The 32 bytes before the statx block hold the validity time, flags and spare words. Those
      // past byte 12 stay zero, and 32 + 256 gives the 288-byte body.
      encodeFuseStatx(std::span<uint8_t, 256>(p + 32, 256), a.Attr);
      return reply(std::move(out));
    }
    // Also reached by MKNOD, which has a table entry for its name and length but no case.
    default:
      return code(-linuxENOSYS);
  }
}

// Writes 128 bytes at p, which the caller must have reserved. Both whole-second fields precede
// both nanosecond fields, so the entry and attribute times are interleaved.
void FS::encodeEntryOut(uint8_t* p, uint64_t node, const FuseAttr& a) const {
  const auto [esec, ensec] = splitTTL(entryTTL_);
  const auto [asec, ansec] = splitTTL(attrTTL_);
  putLE<uint64_t>(p, node);
  // The generation is constant, so the guest tells nodes apart by number alone.
  putLE<uint64_t>(p + 8, 1);
  putLE<uint64_t>(p + 16, esec);
  putLE<uint64_t>(p + 24, asec);
  putLE<uint32_t>(p + 32, ensec);
  putLE<uint32_t>(p + 36, ansec);
  encodeFuseAttr(std::span<uint8_t, 88>(p + 40, 88), a);
}

// Lets the guest keep a file's cached pages across opens only for a read-only open outside strict
// mode. An access mode of 0 is read-only; write-only (1) and read-write (2) lose the keep-cache
// bit.
uint32_t FS::fileOpenFlags(uint32_t openFlags) const {
  if (cacheMode_ == "strict" || (openFlags & linuxOAccMode) != 0) return fuseOpenNoFlush;
  return fuseOpenNoFlush | fuseOpenKeepCache;
}

std::vector<uint8_t> FS::initReply(uint64_t unique, uint32_t guestMajor, uint32_t guestMinor) {
  const InitReply bi = backend_->Init();
  // A backend that reports 0 has no preference and gets the default. The page count and capability
  // bits below derive from this value, so it is settled first.
  const uint32_t maxWrite = bi.MaxWrite == 0 ? backendMaxWrite : bi.MaxWrite;
  // Majors 1 to 6 are echoed and others become 7. A minor is echoed only if the major was and it
  // lies in 1 to 30. So 7.27 stays 7.27, 7.38 becomes 7.31, and 8.5 also becomes 7.31.
  const uint32_t major = guestMajor >= 1 && guestMajor <= 6 ? guestMajor : 7;
  const uint32_t minor =
      major == guestMajor && guestMinor >= 1 && guestMinor <= 30 ? guestMinor : fuseKernelMinor;
  // POSIX locks are left to the guest kernel: this server keeps no lock table,
  // so answering lock requests itself would let every lock succeed.
  uint32_t flags = bi.Flags & ~fuseCapPosixLocks;
  // One 4096-byte page per write is the baseline; larger writes have to be announced, along with
  // the page limit set below.
  if (maxWrite > 4096) flags |= fuseCapBigWrites | fuseCapMaxPages;
  if (writebackCache_) flags |= fuseCapWritebackCache;
  // Rounds up to whole pages: 4096 bytes need 1, 4097 need 2, and 1 MiB needs 256. The upper clamp
  // keeps the count within its 16-bit field, where a larger value would be cut to its low bits.
  uint32_t maxPages = static_cast<uint32_t>(maxWrite + 4095) / 4096;
  if (maxPages == 0) maxPages = 1;
  if (maxPages > 65535) maxPages = 65535;
  if (Log) {
    logLine(base::Sprintf("init-reply major=%d minor=%d max_write=%d", major, minor, maxWrite));
  }
  std::vector<uint8_t> out = newReply(unique, 40);
  uint8_t* p = out.data() + fuseOutHeaderSize;
  putLE<uint32_t>(p, major);
  putLE<uint32_t>(p + 4, minor);
  putLE<uint32_t>(p + 8, fuseMaxReadahead);
  putLE<uint32_t>(p + 12, flags);
  putLE<uint16_t>(p + 16, static_cast<uint16_t>(writebackCache_ ? 256 : 16));
  putLE<uint16_t>(p + 18, static_cast<uint16_t>(writebackCache_ ? 192 : 32));
  putLE<uint32_t>(p + 20, maxWrite);
  // The time granularity in nanoseconds: 1 tells the guest that timestamps keep full precision.
  putLE<uint32_t>(p + 24, 1);
  putLE<uint16_t>(p + 28, static_cast<uint16_t>(maxPages));
  return out;
}

}  // namespace virtio
