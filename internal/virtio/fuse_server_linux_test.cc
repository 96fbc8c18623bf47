// The FUSE server against the kernel's own record layouts: requests are built
// and replies read through <linux/fuse.h>, so a layout mistake the server and
// its other tests share still shows here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal/virtio/fuse_server.h"

namespace virtio {
namespace {

// Builds raw requests, hands them to a server running over a recording backend, and checks both
// directions of the traffic. The first test decodes replies through kernel structs; the second
// compares what was logged and what the backend received with an ordered list; the third covers
// the size rule of extended attributes. Requests come from make and request, pass through the
// fixture's call, and come back to header and body for decoding. Backend calls and trace lines
// share one vector, so their relative order is checked too, and it has to be cleared between
// cases.
constexpr uint64_t kUnique = 77;
// A node whose backend gives no block size.
constexpr uint64_t kNoBlockSize = 8;

// The server's request records are the kernel's: the same size, or for READ
// and INIT the kernel's record up to the fields the server never reads. The
// fields themselves are checked where the server passes them on, below.
static_assert(sizeof(fuseInHeader) == sizeof(fuse_in_header));
// The table derives a row's minimum length from these records, so one that is too large would make
// the server refuse real kernel requests, and one that is too small would shift the names or data
// that follow it.
static_assert(sizeof(fuseSetattrIn) == sizeof(fuse_setattr_in));
static_assert(sizeof(fuseMkdirIn) == sizeof(fuse_mkdir_in));
static_assert(sizeof(fuseRenameIn) == sizeof(fuse_rename_in));
static_assert(sizeof(fuseOpenIn) == sizeof(fuse_open_in));
static_assert(sizeof(fuseCreateIn) == sizeof(fuse_create_in));
// The kernel's record goes on after these 24 bytes with the lock owner, flags and padding. READ
// carries no name or data, so nothing has to be located behind the part left unread.
static_assert(sizeof(fuseReadIn) == offsetof(fuse_read_in, lock_owner));
static_assert(sizeof(fuseWriteIn) == sizeof(fuse_write_in));
static_assert(sizeof(fuseReleaseIn) == sizeof(fuse_release_in));
static_assert(sizeof(fuseFsyncIn) == sizeof(fuse_fsync_in));
static_assert(sizeof(fuseFlushIn) == sizeof(fuse_flush_in));
static_assert(sizeof(fuseGetxattrIn) == sizeof(fuse_getxattr_in));
// This is the 16-byte form made of major, minor, max_readahead and flags. A guest that sends the
// longer record with flags2 still meets the minimum length.
static_assert(sizeof(fuseInitIn) == offsetof(fuse_init_in, flags2));
static_assert(sizeof(fuseLkIn) == sizeof(fuse_lk_in));
static_assert(sizeof(fuseLseekIn) == sizeof(fuse_lseek_in));

// Every optional operation, recording what the server passed on.
class recordingFS final : public FSBackend {
 public:
  std::vector<std::string> calls;

  // With DebugPath left out, the trace lines expected below identify a file by node number alone.
  FSOps Offers() const override { return FSOps::All().without(FSOp::DebugPath); }
  AttrReply GetAttr(uint64_t node) override { return {attrOf(node), 0}; }
  // The INIT case sends no capability flags of its own and expects a reply without POSIX locks,
  // although they are named here.
  InitReply Init() override { return {kBackendMaxWrite, fuseCapPosixLocks}; }
  // The parent is ignored: "missing" is the one name that fails, and other names resolve to node
  // 42. No generation is given here, so the 1 expected in the entry reply comes from the server.
  EntryReply Lookup(uint64_t, std::string_view name) override {
    if (name == "missing") return {.Code = -kLinuxENOENT};
    return {42, attrOf(42), 0};
  }
  OpenReply Open(uint64_t, uint32_t flags) override {
    // Flags are recorded in octal while the trace line prints them in hex, so one OPEN shows up as
    // 0x401 and then as 02001.
    calls.push_back(base::Sprintf("open %#o", flags));
    return {5, 0};
  }
  OpenReply OpenDir(uint64_t, uint32_t flags) override {
    calls.push_back(base::Sprintf("opendir %#o", flags));
    return {6, 0};
  }
  // The answer is two bytes whatever size is asked for, since the tests look at the arguments and
  // not at the data.
  DataReply Read(uint64_t, uint64_t fh, uint64_t off, uint32_t size) override {
    calls.push_back(base::Sprintf("read fh=%d off=%d size=%d", fh, off, size));
    return {{'h', 'i'}, 0};
  }
  DataReply ReadDir(uint64_t node, uint64_t fh, uint64_t off, uint32_t max) override {
    calls.push_back(base::Sprintf("readdir fh=%d off=%d size=%d", fh, off, max));
    // The offset counts entries already delivered: 0 starts at ".", 1 at "..", and 2 leaves just
    // file.txt.
    return {encodeDirEntries(
                {{".", dirTypeDir, node}, {"..", dirTypeDir, 1}, {"file.txt", kDirTypeFile, 9}}, off,
                max),
            0};
  }
  ReadlinkReply Readlink(uint64_t) override { return {"t", 0}; }
  // Nothing is returned, so this record is the sole evidence that the handle reached the backend.
  void Release(uint64_t, uint64_t fh) override { calls.push_back(base::Sprintf("release %d", fh)); }
  void ReleaseDir(uint64_t, uint64_t fh) override {
    calls.push_back(base::Sprintf("releasedir %d", fh));
  }
  int32_t Fsync(uint64_t, uint64_t fh, uint32_t flags) override {
    calls.push_back(base::Sprintf("fsync %d %d", fh, flags));
    return 0;
  }
  int32_t FsyncDir(uint64_t, uint64_t fh, uint32_t flags) override {
    calls.push_back(base::Sprintf("fsyncdir %d %d", fh, flags));
    return 0;
  }
  // The owner is recorded because FLUSH hands the request's lock owner on to the backend, unlike
  // RELEASE, whose arguments have no place for it.
  int32_t Flush(uint64_t, uint64_t fh, uint64_t owner) override {
    calls.push_back(base::Sprintf("flush %d %d", fh, owner));
    return 0;
  }
  LseekReply Lseek(uint64_t, uint64_t fh, uint64_t off, uint32_t whence) override {
    calls.push_back(base::Sprintf("lseek %d %d %d", fh, off, whence));
    return {off, 0};
  }
  DataReply GetXattr(uint64_t, std::string_view name) override {
    calls.push_back(base::Sprintf("getxattr %s", name));
    return {{'v'}, 0};
  }
  // One NUL-terminated name, 4 bytes in all, which is the size the last test probes around.
  DataReply ListXattr(uint64_t) override { return {{'u', '.', 'k', 0}, 0}; }
  // Three different counts make a swap of blocks, free and available visible. The block size and
  // name length that the STATFS case expects are not set here.
  StatFSReply StatFS(uint64_t) override {
    StatFSReply s = emptyStatFS();
    s.Blocks = 1000;
    s.BFree = 500;
    s.BAvail = 400;
    return s;
  }
  // Node 43 and handle 8 differ from what Lookup and Open return, so a reply filled from the wrong
  // call would fail.
  CreateReply Create(uint64_t, std::string_view name, uint32_t flags, uint32_t mode) override {
    calls.push_back(base::Sprintf("create %s %#o %#o", name, flags, mode));
    return {43, 8, attrOf(43), 0};
  }
  EntryReply Mkdir(uint64_t, std::string_view name, uint32_t mode) override {
    calls.push_back(base::Sprintf("mkdir %s %#o", name, mode));
    return {44, attrOf(44), 0};
  }
  // The rename flags are left unnamed and unrecorded, so these tests say nothing about them.
  int32_t Rename(uint64_t oldParent, std::string_view oldName, uint64_t newParent,
                 std::string_view newName, uint32_t) override {
    calls.push_back(base::Sprintf("rename %d %s %d %s", oldParent, oldName, newParent, newName));
    return 0;
  }
  // There is no change time among the arguments, so a ctime sent by the guest cannot appear in the
  // record. Nanoseconds are printed without padding: "200.7" means 200 seconds and 7 nanoseconds.
  AttrReply SetAttr(uint64_t node, uint32_t valid, uint64_t fh, uint64_t size, uint32_t mode,
                    uint32_t uid, uint32_t gid, Time atime, Time mtime) override {
    calls.push_back(base::Sprintf("setattr %#x fh=%d size=%d mode=%#o %d:%d a=%d.%d m=%d.%d", valid,
                                  fh, size, mode, uid, gid, atime.Sec, atime.Nsec, mtime.Sec,
                                  mtime.Nsec));
    return {attrOf(node), 0};
  }
  WriteReply Write(uint64_t, uint64_t fh, uint64_t off, std::span<const uint8_t> data,
                   uint32_t flags) override {
    calls.push_back(base::Sprintf("write fh=%d off=%d flags=%#x %s", fh, off, flags,
                                  std::string(data.begin(), data.end())));
    // The count is the length of the span received, so the size in the WRITE reply also shows how
    // much of the payload the server passed on.
    return {static_cast<uint32_t>(data.size()), 0};
  }

  // Every field its own value.
  static FuseAttr attrOf(uint64_t node) {
    // Neighbouring fields get different values so that a swapped or shifted field fails in
    // expectAttr or expectStatx. Both helpers repeat these numbers and must be changed together
    // with them.
    FuseAttr a;
    a.Ino = node;
    a.Size = 1234;
    a.Blocks = 3;
    a.ATimeSec = 1600000000;
    a.MTimeSec = 1700000000;
    a.CTimeSec = 1800000000;
    a.ATimeNsec = 4;
    a.MTimeNsec = 5;
    a.CTimeNsec = 6;
    a.Mode = 0x1100000 | 0100640;  // bits above statx's 16-bit mode
    a.NLink = 2;
    a.UID = 1001;
    a.GID = 1002;
    a.RDev = 0x0801;
    // Zero stands for an unknown block size; the STATX reply for this node is expected to carry
    // 4096 instead.
    a.BlkSize = node == kNoBlockSize ? 0 : 512;
    a.Flags = 9;
    return a;
  }
};

// A kernel record with the fields f sets, the rest zero.
template <class T, class F>
T make(F f) {
  // Value-initialisation zeroes the fields f leaves alone, so a case lists just the values it is
  // about.
  T t{};
  f(t);
  return t;
}

// A request: the kernel's header, then in, then tail.
template <class In>
std::vector<uint8_t> request(uint32_t opcode, uint64_t node, const In& in,
                             std::string_view tail = {}) {
  fuse_in_header h{};
  // The length covers header, record and tail together. The sender's uid, gid and pid stay zero.
  h.len = static_cast<uint32_t>(sizeof h + sizeof in + tail.size());
  h.opcode = opcode;
  h.unique = kUnique;
  h.nodeid = node;
  std::vector<uint8_t> out(h.len);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, &in, sizeof in);
  // A default string_view has a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!tail.empty()) std::memcpy(out.data() + sizeof h + sizeof in, tail.data(), tail.size());
  return out;
}

// For requests with no record, just a header and perhaps names. A string_view as third argument
// selects this overload, because a plain function wins over an equally good template.
std::vector<uint8_t> request(uint32_t opcode, uint64_t node, std::string_view tail = {}) {
  // The template gets a one-byte dummy record, which is then cut out and the length corrected.
  // LOOKUP of "f" is built as 40 + 1 + 2 = 43 bytes and sent as 42. The uint8_t cannot become a
  // string_view, so this call does not recurse.
  std::vector<uint8_t> r = request(opcode, node, uint8_t{0}, tail);
  r.erase(r.begin() + sizeof(fuse_in_header));
  reinterpret_cast<fuse_in_header*>(r.data())->len = static_cast<uint32_t>(r.size());
  return r;
}

// Checks what holds for any reply: the length field matches the real size and the request's unique
// number comes back. The error code is left to the caller.
fuse_out_header header(const std::vector<uint8_t>& reply) {
  fuse_out_header h{};
  EXPECT_GE(reply.size(), sizeof h);
  // EXPECT_GE does not stop the test, so the copy is bounded for a reply shorter than a header.
  std::memcpy(&h, reply.data(), std::min(reply.size(), sizeof h));
  EXPECT_EQ(h.len, reply.size());
  EXPECT_EQ(h.unique, kUnique);
  return h;
}

// The record after the header; exactly its size unless a shorter reply is
// one the kernel takes (INIT).
template <class Out>
Out body(const std::vector<uint8_t>& reply, bool exact = true) {
  Out o{};
  // Needs a reply that holds at least a header, otherwise the subtraction wraps around. An error
  // reply leaves n at 0, so an exact read fails and returns a zeroed record.
  const size_t n = reply.size() - sizeof(fuse_out_header);
  if (exact) {
    EXPECT_EQ(n, sizeof o);
  }
  std::memcpy(&o, reply.data() + sizeof(fuse_out_header), std::min(n, sizeof o));
  return o;
}

// Expects the attributes attrOf gives for a node with a block size; kNoBlockSize would fail on
// blksize.
void expectAttr(const fuse_attr& a, uint64_t node) {
  EXPECT_EQ(a.ino, node);
  EXPECT_EQ(a.size, 1234u);
  EXPECT_EQ(a.blocks, 3u);
  EXPECT_EQ(a.atime, 1600000000u);
  EXPECT_EQ(a.mtime, 1700000000u);
  EXPECT_EQ(a.ctime, 1800000000u);
  EXPECT_EQ(a.atimensec, 4u);
  EXPECT_EQ(a.mtimensec, 5u);
  EXPECT_EQ(a.ctimensec, 6u);
  // The FUSE record has a 32-bit mode, so the high bits come through here, while expectStatx
  // requires them gone.
  EXPECT_EQ(a.mode, 0x1100000u | 0100640);
  EXPECT_EQ(a.nlink, 2u);
  EXPECT_EQ(a.uid, 1001u);
  EXPECT_EQ(a.gid, 1002u);
  EXPECT_EQ(a.rdev, 0x0801u);
  EXPECT_EQ(a.blksize, 512u);
  EXPECT_EQ(a.flags, 9u);
}

// STATX's request and reply. This kernel's header predates both; the reply's
// statx record is laid out as struct statx.
struct statxIn {
  // The fields add up to 24 bytes with no padding between them.
  uint32_t getattrFlags = 0, reserved = 0;
  uint64_t fh = 0;
  uint32_t sxFlags = 0, sxMask = 0;
};
struct statxOut {
  // With the 256-byte struct statx the record is 288 bytes, and body checks that size exactly.
  uint64_t attrValid;
  uint32_t attrValidNsec, flags;
  uint64_t spare[2];
  struct statx stat;
};

void expectStatx(const struct statx& s, uint64_t node, uint32_t blockSize) {
  // The mask does not follow the request: the case without a block size asks for mask 0 and still
  // expects the basic set.
  EXPECT_EQ(s.stx_mask, uint32_t{STATX_BASIC_STATS});
  EXPECT_EQ(s.stx_blksize, blockSize);
  EXPECT_EQ(s.stx_attributes, 0u);
  EXPECT_EQ(s.stx_nlink, 2u);
  EXPECT_EQ(s.stx_uid, 1001u);
  EXPECT_EQ(s.stx_gid, 1002u);
  EXPECT_EQ(s.stx_mode, 0100640u);
  // Looks at the two spare bytes behind the 16-bit mode. Storing the mode as 32 bits would spill
  // the upper half, 0x0110, into them.
  const auto* afterMode = reinterpret_cast<const uint8_t*>(&s.stx_mode + 1);
  EXPECT_EQ(afterMode[0] | afterMode[1], 0);
  EXPECT_EQ(s.stx_ino, node);
  EXPECT_EQ(s.stx_size, 1234u);
  EXPECT_EQ(s.stx_blocks, 3u);
  EXPECT_EQ(s.stx_attributes_mask, 0u);
  EXPECT_EQ(s.stx_atime.tv_sec, 1600000000);
  EXPECT_EQ(s.stx_atime.tv_nsec, 4u);
  // Birth time is not among the attributes attrOf fills in nor part of the basic mask, so it is
  // expected to be zero.
  EXPECT_EQ(s.stx_btime.tv_sec, 0);
  EXPECT_EQ(s.stx_btime.tv_nsec, 0u);
  EXPECT_EQ(s.stx_ctime.tv_sec, 1800000000);
  EXPECT_EQ(s.stx_ctime.tv_nsec, 6u);
  EXPECT_EQ(s.stx_mtime.tv_sec, 1700000000);
  EXPECT_EQ(s.stx_mtime.tv_nsec, 5u);
  EXPECT_EQ(s.stx_rdev_major, 0u);
  EXPECT_EQ(s.stx_rdev_minor, 0u);
  // Checks the remainder of the record byte by byte, from the device number to the end, by
  // comparing the number of zero bytes with the length. This also covers spare fields that have no
  // usable name.
  const auto* rest = reinterpret_cast<const uint8_t*>(&s.stx_dev_major);
  EXPECT_EQ(std::count(rest, reinterpret_cast<const uint8_t*>(&s + 1), 0),
            reinterpret_cast<const uint8_t*>(&s + 1) - rest);
}

// Trace lines join the backend's calls.
class FUSEKernelLayoutTest : public ::testing::Test {
 protected:
  FUSEKernelLayoutTest() {
    server.Log = [this](std::string_view line) {
      // The per-request "opcode=" line is dropped, or it would have to appear in each expected
      // list.
      if (line.starts_with("opcode=")) return;
      // Cuts off the newline that ends a trace line.
      be->calls.emplace_back(line.substr(0, line.size() - 1));
    };
  }

  std::vector<uint8_t> call(const std::vector<uint8_t>& req) {
    // A device error and a missing reply both fail here, so this helper does not suit FORGET or
    // malformed requests.
    FUSEResult r = server.Dispatch(req);
    EXPECT_FALSE(r.Err) << r.Err.message();
    EXPECT_TRUE(r.Reply.has_value());
    // The fallback is a zeroed header, which keeps header and body within bounds after the failure
    // has been reported.
    return r.Reply.value_or(std::vector<uint8_t>(sizeof(fuse_out_header)));
  }

  // Declared before the server because the server's initializer uses it. The test keeps its own
  // pointer to read and clear the calls.
  std::shared_ptr<recordingFS> be = std::make_shared<recordingFS>();
  FUSEServer server{be, FUSEServerOptions{}};
};

TEST_F(FUSEKernelLayoutTest, Replies) {
  const struct {
    const char* name;
    std::vector<uint8_t> req;
    std::function<void(const std::vector<uint8_t>&)> check;
  } cases[] = {
      {"INIT", request(FUSE_INIT, 0, make<fuse_init_in>([](auto& o) {
                         o.major = 7;
                         o.minor = 38;
                       })),
       [](const auto& r) {
         // The reply may be shorter than this header's record; fields beyond its end then read as
         // zero.
         auto o = body<fuse_init_out>(r, false);
         EXPECT_EQ(o.major, 7u);
         // The guest offers minor 38 and gets 31 back, so the number is the server's own and not
         // an echo.
         EXPECT_EQ(o.minor, 31u);
         EXPECT_EQ(o.max_readahead, 131072u);
         EXPECT_EQ(o.flags, uint32_t{FUSE_BIG_WRITES | FUSE_MAX_PAGES});
         EXPECT_EQ(o.max_background, 16u);
         EXPECT_EQ(o.congestion_threshold, 32u);
         EXPECT_EQ(o.max_write, 131072u);
         EXPECT_EQ(o.time_gran, 1u);
         // 131072 bytes of max_write make 32 pages of 4096. The kernel reads this field because
         // FUSE_MAX_PAGES is set in the flags.
         EXPECT_EQ(o.max_pages, 32u);
       }},
      {"LOOKUP", request(FUSE_LOOKUP, 1, std::string_view("f\0", 2)),
       [](const auto& r) {
         auto o = body<fuse_entry_out>(r);
         EXPECT_EQ(o.nodeid, 42u);
         EXPECT_EQ(o.generation, 1u);
         // Both lifetimes are the one second of the default cache policy, as the fixture passes
         // default options.
         EXPECT_EQ(o.entry_valid, 1u);
         EXPECT_EQ(o.attr_valid, 1u);
         expectAttr(o.attr, 42);
       }},
      {"LOOKUP missing", request(FUSE_LOOKUP, 1, std::string_view("missing\0", 8)),
       [](const auto& r) {
         EXPECT_EQ(header(r).error, -ENOENT);
         // An error reply is the 16-byte header alone, with no entry record behind it.
         EXPECT_EQ(r.size(), sizeof(fuse_out_header));
       }},
      {"GETATTR", request(FUSE_GETATTR, 7, fuse_getattr_in{}),
       [](const auto& r) {
         auto o = body<fuse_attr_out>(r);
         EXPECT_EQ(o.attr_valid, 1u);
         expectAttr(o.attr, 7);
       }},
      {"OPEN read-only",
       request(FUSE_OPEN, 7, make<fuse_open_in>([](auto& o) { o.flags = O_RDONLY; })),
       [](const auto& r) {
         auto o = body<fuse_open_out>(r);
         EXPECT_EQ(o.fh, 5u);
         // A read-only open may keep cached pages; the write-only CREATE below gets FOPEN_NOFLUSH
         // alone.
         EXPECT_EQ(o.open_flags, uint32_t{FOPEN_KEEP_CACHE | FOPEN_NOFLUSH});
       }},
      {"OPENDIR", request(FUSE_OPENDIR, 1, fuse_open_in{}),
       [](const auto& r) {
         auto o = body<fuse_open_out>(r);
         EXPECT_EQ(o.fh, 6u);
         EXPECT_EQ(o.open_flags, uint32_t{FOPEN_CACHE_DIR | FOPEN_NOFLUSH});
       }},
      {"STATFS", request(FUSE_STATFS, 1),
       [](const auto& r) {
         auto o = body<fuse_statfs_out>(r);
         EXPECT_EQ(o.st.blocks, 1000u);
         EXPECT_EQ(o.st.bfree, 500u);
         EXPECT_EQ(o.st.bavail, 400u);
         EXPECT_EQ(o.st.bsize, 4096u);
         EXPECT_EQ(o.st.frsize, 4096u);
         EXPECT_EQ(o.st.namelen, 255u);
       }},
      {"WRITE",
       request(FUSE_WRITE, 7, make<fuse_write_in>([](auto& o) {
                 o.fh = 5;
                 o.offset = 10;
                 o.size = 3;
               }),
               "abc"),
       [](const auto& r) { EXPECT_EQ(body<fuse_write_out>(r).size, 3u); }},
      {"GETLK", request(FUSE_GETLK, 7, make<fuse_lk_in>([](auto& o) { o.fh = 5; })),
       [](const auto& r) { EXPECT_EQ(body<fuse_lk_out>(r).lk.type, uint32_t{F_UNLCK}); }},
      {"CREATE",
       request(FUSE_CREATE, 1, make<fuse_create_in>([](auto& o) {
                 o.flags = O_WRONLY | O_CREAT;
                 o.mode = 0100644;
               }),
               std::string_view("new\0", 4)),
       [](const auto& r) {
         // CREATE answers with an entry record directly followed by an open record, 128 + 16
         // bytes.
         struct createOut {
           fuse_entry_out entry;
           fuse_open_out open;
         };
         auto o = body<createOut>(r);
         EXPECT_EQ(o.entry.nodeid, 43u);
         expectAttr(o.entry.attr, 43);
         EXPECT_EQ(o.open.fh, 8u);
         EXPECT_EQ(o.open.open_flags, uint32_t{FOPEN_NOFLUSH});
       }},
      {"STATX", request(52, 7, statxIn{.sxMask = STATX_BASIC_STATS}),
       [](const auto& r) {
         auto o = body<statxOut>(r);
         EXPECT_EQ(o.attrValid, 1u);
         EXPECT_EQ(o.flags, 0u);
         EXPECT_EQ(o.spare[0] | o.spare[1], 0u);
         expectStatx(o.stat, 7, 512);
       }},
      {"STATX without a block size", request(52, kNoBlockSize, statxIn{}),
       [](const auto& r) { expectStatx(body<statxOut>(r).stat, kNoBlockSize, 4096); }},
      {"READDIR", request(FUSE_READDIR, 3, make<fuse_read_in>([](auto& o) {
                            o.fh = 6;
                            // Starting at 1 skips ".", so ".." comes first, and its own off of 2
                            // is where the next read would resume.
                            o.offset = 1;
                            o.size = 4096;
                          })),
       [](const auto& r) {
         const uint8_t* p = r.data() + sizeof(fuse_out_header);
         const auto* d1 = reinterpret_cast<const fuse_dirent*>(p);
         EXPECT_EQ(std::string(d1->name, d1->namelen), "..");
         EXPECT_EQ(d1->off, 2u);
         EXPECT_EQ(d1->type, 4u);
         // Entries are padded to 8 bytes: 24 + 2 becomes 32 for "..", and 24 + 8 is already 32 for
         // file.txt. The whole reply is therefore 16 + 64 = 80 bytes.
         const auto* d2 = reinterpret_cast<const fuse_dirent*>(p + FUSE_DIRENT_SIZE(d1));
         EXPECT_EQ(std::string(d2->name, d2->namelen), "file.txt");
         EXPECT_EQ(d2->ino, 9u);
         EXPECT_EQ(d2->type, 8u);
         EXPECT_EQ(r.size(), sizeof(fuse_out_header) + FUSE_DIRENT_SIZE(d1) + FUSE_DIRENT_SIZE(d2));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.req);
    // The name is wrapped in std::string because comparing two char pointers would compare
    // addresses.
    EXPECT_EQ(header(r).error, c.name == std::string("LOOKUP missing") ? -ENOENT : 0);
    c.check(r);
  }
}

// Each case lists the trace line, if the operation writes one, and then the backend call. Fields
// set in a request but absent from its list are ones the server does not pass on.
TEST_F(FUSEKernelLayoutTest, RequestFieldsReachTheBackend) {
  const struct {
    const char* name;
    std::vector<uint8_t> req;
    std::vector<std::string> calls;
  } cases[] = {
      {"SETATTR", request(FUSE_SETATTR, 7, make<fuse_setattr_in>([](auto& o) {
                            // These seven bits add up to the 0x7f recorded below.
                            o.valid = FATTR_MODE | FATTR_UID | FATTR_GID | FATTR_SIZE | FATTR_FH |
                                      FATTR_ATIME | FATTR_MTIME;
                            o.fh = 5;
                            o.size = 4096;
                            o.lock_owner = 99;
                            o.atime = 100;
                            // 1500000000 ns is one full second and 500000000 ns, so 100 seconds
                            // becomes 101.500000000.
                            o.atimensec = 1500000000;  // carries into the seconds
                            o.mtime = 200;
                            o.mtimensec = 7;
                            o.ctime = 300;
                            o.ctimensec = 8;
                            o.mode = 0100600;
                            o.uid = 11;
                            o.gid = 12;
                          })),
       {"setattr 0x7f fh=5 size=4096 mode=0100600 11:12 a=101.500000000 m=200.7"}},
      {"MKDIR",
       request(FUSE_MKDIR, 1, make<fuse_mkdir_in>([](auto& o) {
                 // The trace keeps the name as sent, "d//", while the backend receives it without
                 // the trailing slashes. The umask shows up in neither.
                 o.mode = 0755;
                 o.umask = 022;
               }),
               std::string_view("d//\0", 4)),
       {"mkdir-parent node=1 name=\"d//\" mode=0755", "mkdir d 0755"}},
      {"CREATE",
       request(FUSE_CREATE, 1, make<fuse_create_in>([](auto& o) {
                 // 02 + 0100 + 0200 gives the recorded 0302. The leading "./" is gone from the
                 // name by the time the backend sees it.
                 o.flags = O_RDWR | O_CREAT | O_EXCL;
                 o.mode = 0100644;
                 o.umask = 022;
               }),
               std::string_view("./f\0", 4)),
       {"create f 0302 0100644"}},
      {"RENAME", request(FUSE_RENAME, 1, make<fuse_rename_in>([](auto& o) { o.newdir = 9; }),
                         std::string_view("a\0b\0", 4)),
       {"rename 1 a 9 b"}},
      {"WRITE",
       request(FUSE_WRITE, 7, make<fuse_write_in>([](auto& o) {
                 o.fh = 5;
                 o.offset = 3;
                 // The size is smaller than the three bytes sent, so the backend must receive
                 // "xy": the record's size decides, not the payload's length.
                 o.size = 2;
                 o.write_flags = FUSE_WRITE_LOCKOWNER;
                 o.lock_owner = 99;
               }),
               "xyz"),
       {"write fh=5 off=3 flags=0x2 xy"}},
      {"OPEN", request(FUSE_OPEN, 7, make<fuse_open_in>([](auto& o) { o.flags = O_WRONLY | O_APPEND; })),
       {"open node=7 flags=0x401", "open 02001"}},
      {"OPENDIR",
       request(FUSE_OPENDIR, 1, make<fuse_open_in>([](auto& o) { o.flags = O_RDONLY | O_NONBLOCK; })),
       {"opendir node=1 flags=0x800", "opendir 04000"}},
      {"READ", request(FUSE_READ, 7, make<fuse_read_in>([](auto& o) {
                         o.fh = 5;
                         o.offset = 100;
                         o.size = 10;
                         // Lies beyond the part of the record the server reads and must not affect
                         // the result.
                         o.lock_owner = 99;
                       })),
       {"read node=7 fh=5 off=100 size=10", "read fh=5 off=100 size=10"}},
      {"READDIR", request(FUSE_READDIR, 1, make<fuse_read_in>([](auto& o) {
                            o.fh = 6;
                            o.offset = 2;
                            o.size = 4096;
                          })),
       {"readdir node=1 fh=6 off=2 size=4096", "readdir fh=6 off=2 size=4096"}},
      {"RELEASE", request(FUSE_RELEASE, 7, make<fuse_release_in>([](auto& o) {
                            o.fh = 5;
                            o.lock_owner = 99;
                          })),
       {"release node=7 fh=5", "release 5"}},
      {"RELEASEDIR", request(FUSE_RELEASEDIR, 1, make<fuse_release_in>([](auto& o) { o.fh = 6; })),
       {"releasedir node=1 fh=6", "releasedir 6"}},
      {"FSYNC", request(FUSE_FSYNC, 7, make<fuse_fsync_in>([](auto& o) {
                          o.fh = 5;
                          o.fsync_flags = 1;
                        })),
       {"fsync node=7 fh=5 flags=0x1", "fsync 5 1"}},
      {"FSYNCDIR", request(FUSE_FSYNCDIR, 1, make<fuse_fsync_in>([](auto& o) {
                             o.fh = 6;
                             o.fsync_flags = 1;
                           })),
       {"fsyncdir node=1 fh=6 flags=0x1", "fsyncdir 6 1"}},
      {"FLUSH", request(FUSE_FLUSH, 7, make<fuse_flush_in>([](auto& o) {
                          o.fh = 5;
                          o.lock_owner = 99;
                        })),
       {"flush node=7 fh=5 lockOwner=99", "flush 5 99"}},
      {"GETXATTR",
       request(FUSE_GETXATTR, 7, make<fuse_getxattr_in>([](auto& o) { o.size = 64; }),
               std::string_view("user.k\0", 7)),
       {"getxattr node=7 name=\"user.k\" size=64", "getxattr user.k"}},
      {"GETLK", request(FUSE_GETLK, 7, make<fuse_lk_in>([](auto& o) {
                          o.fh = 5;
                          o.owner = 99;
                          o.lk.type = F_RDLCK;
                        })),
       {"getlk node=7 fh=5"}},
      {"SETLK", request(FUSE_SETLK, 7, make<fuse_lk_in>([](auto& o) {
                          o.fh = 5;
                          o.owner = 99;
                          o.lk.type = F_WRLCK;
                          // Neither the pid nor the owner is traced. Locks have no backend call in
                          // these lists, so the trace line is all there is to compare.
                          o.lk.pid = 42;
                        })),
       {"setlk node=7 fh=5 type=1"}},
      {"SETLKW", request(FUSE_SETLKW, 7, make<fuse_lk_in>([](auto& o) {
                           o.fh = 5;
                           o.lk.type = F_UNLCK;
                         })),
       {"setlkw node=7 fh=5 type=2"}},
      {"LSEEK", request(FUSE_LSEEK, 7, make<fuse_lseek_in>([](auto& o) {
                          o.fh = 5;
                          o.offset = 10;
                          o.whence = SEEK_DATA;
                        })),
       {"lseek node=7 fh=5 off=10 whence=3", "lseek 5 10 3"}},
      {"STATX", request(52, 7, statxIn{.getattrFlags = 1, .fh = 5, .sxFlags = 2, .sxMask = 0x7ff}),
       {"statx node=7 mask=0x7ff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One backend serves the whole table, so calls left from the previous case would fail this
    // one.
    be->calls.clear();
    EXPECT_EQ(header(call(c.req)).error, 0);
    // The lists must match in full, so an extra, missing or reordered call fails as well.
    EXPECT_EQ(be->calls, c.calls);
  }
}

TEST_F(FUSEKernelLayoutTest, ExtendedAttributeSizeComesFromTheRecord) {
  auto list = [&](uint32_t size) {
    return call(request(FUSE_LISTXATTR, 7, make<fuse_getxattr_in>([&](auto& o) { o.size = size; })));
  };
  // Size 0 asks how much room is needed and gets a small record holding 4, not the names
  // themselves.
  EXPECT_EQ(body<fuse_getxattr_out>(list(0)).size, 4u);
  const std::vector<uint8_t> names = list(4);
  EXPECT_EQ(std::string(names.begin() + sizeof(fuse_out_header), names.end()),
            std::string("u.k\0", 4));
  // One byte short of the 4 needed gives an error and not a truncated list.
  EXPECT_EQ(header(list(3)).error, -ERANGE);
}

}  // namespace
}  // namespace virtio
