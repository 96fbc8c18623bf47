/*
 * Sends hand-built FUSE requests through the virtio-fs device and checks the reply bytes, the
 * error messages and what reaches the backend. Two fake backends serve the device: a bare one with
 * fixed answers, and one derived from it that offers more operations and keeps their arguments in
 * vectors. Each test gets a fresh recording backend and a device on top of it, and builds further
 * devices through the same factory when it needs other options or the bare backend. Reply offsets
 * count from the start of the 16-byte reply header, so a body field at 8 is read at 24. A failed
 * dispatch has a message in Err and no bytes to read, while a Linux error code travels inside an
 * ordinary reply.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/settings/test_env.h"
#include "internal/virtio/fs.h"
#include "internal/virtio/fuse_request_test.h"

namespace virtio {
namespace {

using testing::fuseBody;
using testing::fuseRequest;
using testing::getLE;
using testing::replyError;

// Only the mandatory operations, with fixed answers.
class basicFS : public FSBackend {
 public:
  FSOps Offers() const override { return {}; }
  // Tests may replace this before they send INIT. The lock bit is set so that a reply without it
  // proves the device filters the backend's flags.
  InitReply init{kBackendMaxWrite, fuseCapPosixLocks};
  std::vector<std::string> lookups;

  // Any node exists, and its number comes back as the inode, so a test can tell from the reply
  // which node was asked about.
  AttrReply GetAttr(uint64_t node) override {
    AttrReply r;
    r.Attr.Ino = node;
    r.Attr.Size = 5;
    r.Attr.Mode = 0100644;
    r.Attr.NLink = 1;
    return r;
  }
  InitReply Init() override { return init; }
  // The name is recorded before the check, so failed lookups show up in lookups too. Every name
  // but "missing" resolves to node 42.
  EntryReply Lookup(uint64_t, std::string_view name) override {
    lookups.emplace_back(name);
    if (name == "missing") return EntryReply{.Code = -kLinuxENOENT};
    EntryReply r;
    r.NodeID = 42;
    r.Attr = GetAttr(42).Attr;
    return r;
  }
  OpenReply Open(uint64_t, uint32_t) override { return {5, 0}; }
  OpenReply OpenDir(uint64_t, uint32_t) override { return {6, 0}; }
  // Offset and size are ignored; the same five bytes come back for any read.
  DataReply Read(uint64_t, uint64_t, uint64_t, uint32_t) override {
    return {{'h', 'e', 'l', 'l', 'o'}, 0};
  }
  DataReply ReadDir(uint64_t, uint64_t, uint64_t, uint32_t) override { return {}; }
  ReadlinkReply Readlink(uint64_t) override { return {"target", 0}; }
  void Release(uint64_t, uint64_t) override {}
  void ReleaseDir(uint64_t, uint64_t) override {}
  StatFSReply StatFS(uint64_t) override { return emptyStatFS(); }
};

// Every optional operation, recording what it was asked.
class fullFS final : public basicFS {
 public:
  // The set must match the overrides below. GetXattr and ListXattr share the single Xattr entry.
  FSOps Offers() const override {
    return {FSOp::SetAttr, FSOp::Rename, FSOp::Write,       FSOp::Mkdir,
            FSOp::Xattr,   FSOp::SetWritebackCache, FSOp::DebugPath};
  }
  // Fields are grouped by width, not in the order of SetAttr's parameters. The braces in SetAttr
  // follow this order, and a swap of two uint32_t values there would still compile.
  struct setattrCall {
    uint32_t valid, mode, uid, gid;
    uint64_t fh, size;
    Time atime, mtime;
  };
  std::vector<setattrCall> setattrs;
  std::vector<std::vector<std::string>> renames;
  std::vector<std::string> writes;
  std::vector<std::string> mkdirs;
  std::vector<std::string> xattrNames;
  // One element per call, so a test can check how often the backend was told as well as what.
  std::vector<bool> writeback;

  // The answer is GetAttr's fixed one: the requested size or mode shows up in setattrs, never in
  // the reply.
  AttrReply SetAttr(uint64_t node, uint32_t valid, uint64_t fh, uint64_t size, uint32_t mode,
                    uint32_t uid, uint32_t gid, Time atime, Time mtime) override {
    setattrs.push_back({valid, mode, uid, gid, fh, size, atime, mtime});
    return GetAttr(node);
  }
  // Keeps the old name, the new parent as decimal text and the new name. The old parent and the
  // flags are dropped.
  int32_t Rename(uint64_t, std::string_view oldName, uint64_t newParent, std::string_view newName,
                 uint32_t) override {
    renames.push_back({std::string(oldName), std::to_string(newParent), std::string(newName)});
    return 0;
  }
  // The bytes are copied because a span does not own them. The full length is reported as written.
  WriteReply Write(uint64_t, uint64_t, uint64_t, std::span<const uint8_t> data, uint32_t) override {
    writes.emplace_back(data.begin(), data.end());
    return {static_cast<uint32_t>(data.size()), 0};
  }
  // Answers through Lookup, so the name also lands in lookups, and a directory called "missing"
  // would fail with ENOENT.
  EntryReply Mkdir(uint64_t parent, std::string_view name, uint32_t) override {
    mkdirs.emplace_back(name);
    return Lookup(parent, name);
  }
  // The value is 10 bytes whatever the name; the size test asks for 9, 10 and 0 around that
  // length.
  DataReply GetXattr(uint64_t, std::string_view name) override {
    xattrNames.emplace_back(name);
    return {std::vector<uint8_t>(10, 'v'), 0};
  }
  // Four bytes: one name of three characters and its zero byte.
  DataReply ListXattr(uint64_t) override { return {{'u', '.', 'a', 0}, 0}; }
  void SetWritebackCache(bool on) override { writeback.push_back(on); }
  std::string DebugPath(uint64_t node) override { return node == 1 ? "/" : "/x"; }
};

// Tests vary only the backend, the tag and the options; the first three arguments to NewFS are the
// same for each device here.
std::unique_ptr<FS> device(std::shared_ptr<FSBackend> be, std::string tag = "rootfs",
                           FSOptions opts = {}) {
  return NewFS(0xD0000000, 4096, 5, std::move(tag), std::move(be), std::move(opts));
}

class FUSEServerTest : public ::testing::Test {
 protected:
  FUSEResult call(const std::vector<uint8_t>& req) { return dev->dispatchFUSE(req); }
  // The reply of a request that must have one.
  std::vector<uint8_t> reply(const std::vector<uint8_t>& req) {
    // The checks are EXPECT because ASSERT needs a function returning void. On failure the caller
    // therefore goes on with an empty vector, and should assert the size before it relies on
    // fields.
    FUSEResult r = call(req);
    EXPECT_FALSE(r.Err) << r.Err.message();
    EXPECT_TRUE(r.Reply.has_value());
    return r.Reply.value_or(std::vector<uint8_t>{});
  }

  // Declared before dev, whose initializer passes it on: members are initialized in declaration
  // order.
  std::shared_ptr<fullFS> be = std::make_shared<fullFS>();
  std::unique_ptr<FS> dev = device(be);
};

TEST_F(FUSEServerTest, ShortRequestsFailAndForgetHasNoReply) {
  // GETATTR without a body is exactly the 40-byte header, so dropping one byte leaves 39, the
  // number in the message. Such a request is refused before it is counted.
  std::vector<uint8_t> short39 = fuseRequest(3, 1);
  short39.pop_back();
  FUSEResult r = call(short39);
  EXPECT_EQ(r.Err.message(), "virtio-fs short request: 39");
  EXPECT_EQ(dev->Stats().FUSERequests, 0u);

  // FORGET and BATCH_FORGET: neither an error nor a reply is how the dispatcher says that nothing
  // goes back to the guest. Both still count as requests.
  for (uint32_t op : {2u, 42u}) {
    r = call(fuseRequest(op, 9));
    EXPECT_FALSE(r.Err);
    EXPECT_FALSE(r.Reply.has_value()) << op;
  }
  EXPECT_EQ(dev->Stats().FUSERequests, 2u);
}

TEST_F(FUSEServerTest, RequestsBelowTheirRecordFail) {
  // min is the whole request: the 40-byte header plus the operation's record. SETATTR has an
  // 88-byte record, hence 128; WRITE has 40, hence 80.
  const struct {
    uint32_t op;
    const char* name;
    size_t min;
  } cases[] = {
      {4, "SETATTR", 128},  {9, "MKDIR", 48},      {12, "RENAME", 48},     {14, "OPEN", 48},
      {15, "READ", 64},     {16, "WRITE", 80},     {18, "RELEASE", 64},    {20, "FSYNC", 56},
      {22, "GETXATTR", 48}, {23, "LISTXATTR", 48}, {25, "FLUSH", 64},      {26, "INIT", 56},
      {27, "OPENDIR", 48},  {28, "READDIR", 64},   {29, "RELEASEDIR", 64}, {30, "FSYNCDIR", 56},
      {31, "GETLK", 88},    {32, "SETLK", 88},     {33, "SETLKW", 88},     {35, "CREATE", 56},
      {46, "LSEEK", 64},    {52, "STATX", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a request of exactly min bytes, takes one off to fall below the limit, then puts it
    // back.
    std::vector<uint8_t> req = fuseRequest(c.op, 1, fuseBody().zeros(c.min - 40));
    req.pop_back();
    const std::string tooShort = std::string("virtio-fs ") + c.name + " too short";
    EXPECT_EQ(call(req).Err.message(), tooShort);
    req.push_back(0);
    // Only this one message is ruled out, because a request of the least length can still fail
    // otherwise: RENAME at 48 bytes holds no old name.
    EXPECT_NE(call(req).Err.message(), tooShort);
  }
}

TEST_F(FUSEServerTest, InitNegotiatesTheVersion) {
  // A minor above 31 is answered with 31 and a lower one is kept, except that 0 also gives 31. A
  // major above 7, or of 0, gives 7.31 whatever the minor, so {9, 5} does not echo the 5. {3, 40}
  // keeps its major and has only the minor capped.
  const struct {
    uint32_t major, minor, wantMajor, wantMinor;
  } cases[] = {
      {7, 31, 7, 31}, {7, 45, 7, 31}, {7, 36, 7, 31}, {7, 26, 7, 26}, {7, 20, 7, 20},
      {7, 0, 7, 31},  {9, 5, 7, 31},  {3, 40, 3, 31}, {0, 5, 7, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    // The eight zero bytes are the guest's readahead and flags, so the readahead of 131072
    // expected below is the server's own number.
    auto out = reply(fuseRequest(26, 0, fuseBody().u32(c.major).u32(c.minor).zeros(8)));
    // The 16-byte header and the 40-byte INIT record.
    ASSERT_EQ(out.size(), 56u);
    EXPECT_EQ(replyError(out), 0);
    EXPECT_EQ(getLE<uint32_t>(out, 16), c.wantMajor);
    EXPECT_EQ(getLE<uint32_t>(out, 20), c.wantMinor);
    EXPECT_EQ(getLE<uint32_t>(out, 24), 131072u);  // max readahead
    // Big writes and max pages; the backend's POSIX-lock bit is not passed on.
    EXPECT_EQ(getLE<uint32_t>(out, 28), 0x400020u);
    EXPECT_EQ(getLE<uint16_t>(out, 32), 16u);
    EXPECT_EQ(getLE<uint16_t>(out, 34), 32u);
    EXPECT_EQ(getLE<uint32_t>(out, 36), 131072u);
    EXPECT_EQ(getLE<uint32_t>(out, 40), 1u);
    // 32 pages of 4096 bytes make up the max write of 131072.
    EXPECT_EQ(getLE<uint16_t>(out, 44), 32u);
  }
}

TEST_F(FUSEServerTest, InitFollowsTheBackendsMaxWrite) {
  // A max write of 0 selects the default of 131072. Pages are rounded up, so 4097 needs 2, and 1
  // << 30 would need 262144, which is cut to the 65535 a 16-bit field can hold. A max write of a
  // single page clears both the big-writes and the max-pages flag.
  const struct {
    uint32_t backend, maxWrite, flags, pages;
  } cases[] = {
      {0, 131072, 0x400020, 32},
      {4096, 4096, 0, 1},
      {4097, 4097, 0x400020, 2},
      {1u << 30, 1u << 30, 0x400020, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    // The device already exists at this point, so the expected values hold only if the backend's
    // Init is asked when the INIT request arrives.
    be->init = {c.backend, fuseCapPosixLocks};
    auto out = reply(fuseRequest(26, 0, fuseBody().u32(7).u32(31).zeros(8)));
    EXPECT_EQ(getLE<uint32_t>(out, 36), c.maxWrite);
    EXPECT_EQ(getLE<uint32_t>(out, 28), c.flags);
    EXPECT_EQ(getLE<uint16_t>(out, 44), c.pages);
  }
}

TEST_F(FUSEServerTest, WritebackCacheReachesTheBackendAndInit) {
  // The fixture's device has told its backend once already, on construction, even though the
  // option is off.
  EXPECT_EQ(be->writeback, std::vector<bool>{false});
  auto wb = std::make_shared<fullFS>();
  auto d = device(wb, "rootfs", FSOptions{.Cache = "", .Async = false, .WritebackCache = true});
  EXPECT_EQ(wb->writeback, std::vector<bool>{true});
  FUSEResult r = d->dispatchFUSE(fuseRequest(26, 0, fuseBody().u32(7).u32(31).zeros(8)));
  ASSERT_TRUE(r.Reply);
  // The usual 0x400020 plus 0x10000, the writeback-cache bit.
  EXPECT_EQ(getLE<uint32_t>(*r.Reply, 28), 0x410020u);
  EXPECT_EQ(getLE<uint16_t>(*r.Reply, 32), 256u);
  EXPECT_EQ(getLE<uint16_t>(*r.Reply, 34), 192u);
}

TEST_F(FUSEServerTest, CachePolicyShapesValiditiesAndOpenFlags) {
  // The mode text is trimmed and matched without regard to case; empty or unknown text means
  // normal. ttl is in seconds. The open flags are sums: 34 is no-flush (32) plus keep-cache (2),
  // and 40 is no-flush plus cache-dir (8). Strict leaves only the 32, and so does opening a file
  // for writing in any mode.
  const struct {
    const char* env;
    const char* mode;
    uint64_t ttl;
    uint32_t openRead, openWrite, openDir;
  } cases[] = {
      {"", "normal", 1, 34, 32, 40},
      {"whatever", "normal", 1, 34, 32, 40},
      {" Aggressive\t", "aggressive", 60, 34, 32, 40},
      {"STRICT", "strict", 0, 32, 32, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    auto d = device(be, "rootfs", FSOptions{.Cache = c.env});
    EXPECT_EQ(d->cacheMode(), c.mode);
    auto get = [&](const std::vector<uint8_t>& req) {
      FUSEResult r = d->dispatchFUSE(req);
      EXPECT_TRUE(r.Reply);
      // When a reply is missing, 64 zero bytes stand in, enough for the flags field that the open
      // helper reads at 24 without asserting the size first.
      return r.Reply.value_or(std::vector<uint8_t>(64));
    };
    auto entry = get(fuseRequest(1, 1, fuseBody().cstr("f")));
    // 16 bytes of header and 128 of entry record.
    ASSERT_EQ(entry.size(), 144u);
    EXPECT_EQ(getLE<uint64_t>(entry, 16), 42u);
    EXPECT_EQ(getLE<uint64_t>(entry, 24), 1u);  // generation
    // The entry's validity comes first, then that of its attributes; one policy sets both.
    EXPECT_EQ(getLE<uint64_t>(entry, 32), c.ttl);
    EXPECT_EQ(getLE<uint64_t>(entry, 40), c.ttl);
    // The attributes start 40 bytes into the entry record, so at 56 in the reply, and the mode
    // lies 60 bytes into them.
    EXPECT_EQ(getLE<uint32_t>(entry, 56 + 60), 0100644u);
    auto attr = get(fuseRequest(3, 42));
    ASSERT_EQ(attr.size(), 120u);
    EXPECT_EQ(getLE<uint64_t>(attr, 16), c.ttl);
    // The attribute record has 16 bytes of validity before the attributes, whose first field is
    // the inode: 16 + 16 = 32.
    EXPECT_EQ(getLE<uint64_t>(attr, 32), 42u);

    // The open record is 16 bytes: the handle in the first 8, then the flags, which puts them at
    // 24.
    auto open = [&](uint32_t op, uint32_t flags) {
      auto out = get(fuseRequest(op, 42, fuseBody().u32(flags).u32(0)));
      EXPECT_EQ(out.size(), 32u);
      return getLE<uint32_t>(out, 24);
    };
    EXPECT_EQ(open(14, 0), c.openRead);
    EXPECT_EQ(open(14, 2), c.openWrite);
    EXPECT_EQ(open(27, 0), c.openDir);
  }
}

TEST_F(FUSEServerTest, EnvironmentSwitchesTakeAnyText) {
  // A switch is on when its text holds anything besides white space, so "0" and "false" turn it
  // on.
  const struct {
    const char* text;
    bool on;
  } cases[] = {{"", false}, {" \t", false}, {"0", true}, {"false", true}};
  settings::testing::ScopedEnv env;
  env.Set("VELK_VIRTIOFS_CACHE", " Strict");
  for (const auto& c : cases) {
    env.Set("VELK_VIRTIOFS_ASYNC", c.text);
    env.Set("VELK_VIRTIOFS_WRITEBACK", c.text);
    FSOptions o = FSOptionsFromEnv();
    EXPECT_EQ(o.Async, c.on) << "'" << c.text << "'";
    EXPECT_EQ(o.WritebackCache, c.on) << "'" << c.text << "'";
    // The cache text comes back untouched, leading space included. Trimming and case folding
    // happen later, when a device derives its mode from it.
    EXPECT_EQ(o.Cache, " Strict");
  }
  EXPECT_FALSE(device(be)->Async);
  EXPECT_TRUE(device(be, "rootfs", FSOptions{.Cache = "", .Async = true})->Async);
}

TEST_F(FUSEServerTest, ExtendedAttributeSizes) {
  // The guest's size is its buffer: 0 asks only for the length, a value that fits comes back
  // whole, and a smaller buffer gets ERANGE rather than a truncated value.
  auto get = [&](uint32_t size) {
    return reply(fuseRequest(22, 1, fuseBody().u32(size).u32(0).cstr("user.a")));
  };
  auto probe = get(0);
  // The header and an 8-byte count record, without the value itself.
  ASSERT_EQ(probe.size(), 24u);
  EXPECT_EQ(getLE<uint32_t>(probe, 16), 10u);
  auto value = get(10);
  ASSERT_EQ(value.size(), 26u);
  EXPECT_EQ(std::string(value.begin() + 16, value.end()), "vvvvvvvvvv");
  EXPECT_EQ(replyError(get(9)), -kLinuxERANGE);
  EXPECT_EQ(get(9).size(), 16u);

  // The list is 4 bytes long, so a buffer of 4 is just enough and one of 3 is refused.
  auto list = reply(fuseRequest(23, 1, fuseBody().u32(4).u32(0)));
  EXPECT_EQ(list.size(), 20u);
  EXPECT_EQ(replyError(reply(fuseRequest(23, 1, fuseBody().u32(3).u32(0)))), -kLinuxERANGE);
}

TEST_F(FUSEServerTest, MissingOperations) {
  auto basic = std::make_shared<basicFS>();
  // Every request goes to node 4, and those with a handle in their message use 3. The write row
  // announces 100 bytes but sends none, so ENOSYS there shows that the missing operation is
  // noticed before the payload is measured. The syncing operations and LISTXATTR report success
  // without Strict, IOCTL answers ENOTTY, and GETXATTR answers that there is no data.
  const struct {
    const char* name;
    uint32_t op;
    fuseBody body;
    const char* strictErr;  // null: the answer does not depend on Strict
    int32_t code;           // answer without Strict
    size_t len;
  } cases[] = {
      {"fsync", 20, fuseBody().u64(3).u32(1).u32(0),
       "virtio-fs missing fsync backend for FSYNC node=4 fh=3", 0, 16},
      {"fsyncdir", 30, fuseBody().u64(3).u32(1).u32(0),
       "virtio-fs missing fsyncdir backend for FSYNCDIR node=4 fh=3", 0, 16},
      {"flush", 25, fuseBody().u64(3).zeros(8).u64(9),
       "virtio-fs missing flush backend for FLUSH node=4 fh=3", 0, 16},
      {"lseek", 46, fuseBody().u64(3).u64(0).u32(3).u32(0),
       "virtio-fs missing lseek backend for LSEEK node=4", -kLinuxENOSYS, 16},
      {"getxattr", 22, fuseBody().u32(0).u32(0).cstr("user.a"),
       "virtio-fs missing xattr backend for GETXATTR node=4", -kLinuxENODATA, 16},
      {"listxattr", 23, fuseBody().u32(0).u32(0),
       "virtio-fs missing xattr backend for LISTXATTR node=4", 0, 16},
      {"access", 34, fuseBody().u32(4).u32(0), "virtio-fs unsupported opcode ACCESS node=4",
       -kLinuxENOSYS, 16},
      {"setattr", 4, fuseBody().zeros(88), nullptr, -kLinuxENOSYS, 16},
      {"symlink", 6, fuseBody().cstr("l").cstr("t"), nullptr, -kLinuxENOSYS, 16},
      {"unlink", 10, fuseBody().cstr("f"), nullptr, -kLinuxENOSYS, 16},
      {"rename", 12, fuseBody().u64(1).cstr("a").cstr("b"), nullptr, -kLinuxENOSYS, 16},
      {"write", 16, fuseBody().u64(3).u64(0).u32(100).zeros(20), nullptr, -kLinuxENOSYS, 16},
      {"create", 35, fuseBody().u32(0).u32(0644).zeros(8).cstr("f"), nullptr, -kLinuxENOSYS, 16},
      {"mknod", 8, fuseBody().zeros(16), nullptr, -kLinuxENOSYS, 16},
      {"tmpfile", 51, fuseBody().zeros(16), nullptr, -kLinuxENOSYS, 16},
      {"ioctl", 39, fuseBody().zeros(32), nullptr, -kLinuxENOTTY, 16},
  };
  for (bool strict : {false, true}) {
    auto d = device(basic);
    // Strict is set on the finished device, not through the options, so each round needs its own
    // device or its own assignment.
    d->Strict = strict;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (strict ? " strict" : ""));
      FUSEResult r = d->dispatchFUSE(fuseRequest(c.op, 4, c.body));
      if (strict && c.strictErr) {
        EXPECT_EQ(r.Err.message(), c.strictErr);
        EXPECT_FALSE(r.Reply);
        // A strict failure carries no reply, so there is nothing further to check in this row.
        continue;
      }
      ASSERT_FALSE(r.Err) << r.Err.message();
      ASSERT_TRUE(r.Reply);
      EXPECT_EQ(r.Reply->size(), c.len);
      EXPECT_EQ(replyError(*r.Reply), c.code);
    }
    // Without these the device fails whatever Strict says.
    EXPECT_EQ(
        d->dispatchFUSE(fuseRequest(9, 4, fuseBody().u32(0755).u32(0).cstr("d/"))).Err.message(),
        "virtio-fs missing mkdir backend for parent=4 name=\"d/\"");
    EXPECT_EQ(d->dispatchFUSE(fuseRequest(11, 4, fuseBody().cstr("d"))).Err.message(),
              "virtio-fs missing rmdir backend for parent=4 name=\"d\"");
  }
}

TEST_F(FUSEServerTest, SetattrPassesItsFields) {
  fuseBody b;
  // The mask names five fields, but the handle and size below are filled in as well and must
  // arrive although their bits are clear. The second word is padding.
  b.u32(kFattrMode | kFattrUID | kFattrGID | kFattrATime | kFattrMTime).u32(0);
  b.u64(77).u64(4096).u64(0);         // fh, size, lock owner
  b.u64(1000).u64(2000).u64(0);       // atime, mtime, ctime
  b.u32(1500000000).u32(999).u32(0);  // atime nsec carries into the seconds
  // Mode, an unused word, uid, gid and another unused word, which completes the 88-byte record. A
  // value in the wrong slot would show up as a wrong uid or gid.
  b.u32(0640).u32(0).u32(1001).u32(1002).u32(0);
  auto out = reply(fuseRequest(4, 42, b));
  EXPECT_EQ(out.size(), 120u);
  ASSERT_EQ(be->setattrs.size(), 1u);
  const auto& s = be->setattrs[0];
  EXPECT_EQ(s.valid, kFattrMode | kFattrUID | kFattrGID | kFattrATime | kFattrMTime);
  EXPECT_EQ(s.fh, 77u);
  EXPECT_EQ(s.size, 4096u);
  EXPECT_EQ(s.mode, 0640u);
  EXPECT_EQ(s.uid, 1001u);
  EXPECT_EQ(s.gid, 1002u);
  // 1000 s and 1500000000 ns become 1001 s and 500000000 ns.
  EXPECT_EQ(s.atime, (Time{1001, 500000000}));
  EXPECT_EQ(s.mtime, (Time{2000, 999}));
}

TEST_F(FUSEServerTest, NamesAreCleanedForTheBackend) {
  // Cleaning works on the text alone: doubled slashes, "." parts and a trailing slash go, and
  // "a/.." cancels out. A leading ".." has nothing to cancel and stays, and an empty name becomes
  // ".".
  const struct {
    std::string raw, clean;
  } cases[] = {
      {"", "."}, {"a", "a"}, {"a//b/./", "a/b"}, {"a/../b", "b"}, {"../x", "../x"}, {".", "."},
  };
  for (const auto& c : cases) {
    // All rows share one backend, so each must start with an empty list for the comparison to
    // hold.
    be->lookups.clear();
    reply(fuseRequest(1, 1, fuseBody().cstr(c.raw)));
    EXPECT_EQ(be->lookups, std::vector<std::string>{c.clean}) << c.raw;
  }
  // A name without its zero byte runs to the end of the request.
  be->lookups.clear();
  reply(fuseRequest(1, 1, fuseBody().str("tail")));
  EXPECT_EQ(be->lookups, std::vector<std::string>{"tail"});

  // Mkdir in the fake also goes through Lookup, so the check looks at mkdirs rather than at
  // lookups.
  reply(fuseRequest(9, 1, fuseBody().u32(0755).u32(0).cstr("d//")));
  EXPECT_EQ(be->mkdirs, std::vector<std::string>{"d"});
  // Attribute names are the guest's own.
  reply(fuseRequest(22, 1, fuseBody().u32(0).u32(0).cstr("user.a//")));
  EXPECT_EQ(be->xattrNames, std::vector<std::string>{"user.a//"});

  // The backend's negative code reaches the guest's header unchanged.
  EXPECT_EQ(replyError(reply(fuseRequest(1, 1, fuseBody().cstr("missing")))), -kLinuxENOENT);
}

TEST_F(FUSEServerTest, RenamePayloads) {
  // str writes no zero byte, unlike cstr, so the old name never ends and no new name can follow
  // it.
  EXPECT_EQ(call(fuseRequest(12, 1, fuseBody().u64(5).str("old"))).Err.message(),
            "virtio-fs RENAME missing old name");
  // Here the new name lacks its zero byte, which is accepted: it runs to the end of the request.
  // Both names are cleaned.
  reply(fuseRequest(12, 1, fuseBody().u64(5).cstr("a/./old").str("new/")));
  // Whatever follows the second zero byte is ignored.
  reply(fuseRequest(12, 1, fuseBody().u64(6).cstr("x").cstr("y").str("junk")));
  EXPECT_EQ(be->renames,
            (std::vector<std::vector<std::string>>{{"a/old", "5", "new"}, {"x", "6", "y"}}));
}

TEST_F(FUSEServerTest, WritePayloadMustHoldItsSize) {
  // The record always announces 100 bytes; the argument sets how many really follow.
  auto req = [](size_t data) {
    return fuseRequest(
        16, 42, fuseBody().u64(3).u64(0).u32(100).u32(0).zeros(16).str(std::string(data, 'w')));
  };
  // 40 bytes of header, 40 of record and 99 of data.
  ASSERT_EQ(req(99).size(), 179u);
  EXPECT_EQ(call(req(99)).Err.message(), "virtio-fs WRITE short payload");
  auto out = reply(req(100));
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(getLE<uint32_t>(out, 16), 100u);
  // Bytes beyond the size are not written.
  reply(req(120));
  // Two writes only: the request with 99 bytes failed before reaching the backend.
  EXPECT_EQ(be->writes, (std::vector<std::string>{std::string(100, 'w'), std::string(100, 'w')}));
}

TEST_F(FUSEServerTest, FixedAnswers) {
  // These answers come from the device itself, whatever the backend offers. POLL adds an 8-byte
  // record to the header, and GETLK a 24-byte lock.
  const struct {
    const char* name;
    uint32_t op;
    fuseBody body;
    int32_t code;
    size_t len;
  } cases[] = {
      {"RENAME2", 45, fuseBody().zeros(16), -kLinuxENOSYS, 16},
      {"opcode 53", 53, {}, -kLinuxENOSYS, 16},
      {"opcode 0", 0, {}, -kLinuxENOSYS, 16},
      {"READDIRPLUS", 44, fuseBody().zeros(24), -kLinuxENOSYS, 16},
      {"DESTROY", 38, {}, 0, 16},
      {"SYNCFS", 50, fuseBody().u64(0), 0, 16},
      {"POLL", 40, fuseBody().zeros(24), 0, 24},
      {"SETLK", 32, fuseBody().u64(3).zeros(40), 0, 16},
      {"GETLK", 31, fuseBody().u64(3).zeros(40), 0, 40},
      {"RELEASE", 18, fuseBody().u64(3).zeros(16), 0, 16},
  };
  for (const auto& c : cases) {
    auto out = reply(fuseRequest(c.op, 1, c.body));
    EXPECT_EQ(replyError(out), c.code) << c.name;
    EXPECT_EQ(out.size(), c.len) << c.name;
    // The header's length field covers the header too, so it equals the size of the whole reply.
    EXPECT_EQ(getLE<uint32_t>(out, 0), out.size()) << c.name;
    // No id is passed above, so 7 is the one the request helper fills in by default; replies must
    // echo it for the guest to match them.
    EXPECT_EQ(getLE<uint64_t>(out, 8), 7u) << c.name;
  }
  // Opcode 45 gets a code like any unlisted opcode, and like 53 it has no name of its own.
  EXPECT_EQ(fuseOpcodeName(45), "UNKNOWN");
  EXPECT_EQ(fuseOpcodeName(53), "UNKNOWN");
  EXPECT_EQ(fuseOpcodeName(26), "INIT");
  EXPECT_EQ(fuseOpcodeMetricName(28), "readdir");
  // A lock request answered here is always unlocked: the guest kernel keeps
  // the locks (INIT offers no POSIX locks).
  auto lk = reply(fuseRequest(31, 1, fuseBody().u64(3).zeros(40)));
  // The lock's type follows its 8-byte start and end, so it lies at 16 + 16 = 32; 2 means
  // unlocked.
  EXPECT_EQ(getLE<uint32_t>(lk, 32), 2u);
}

TEST_F(FUSEServerTest, CountsAndTimesEveryDispatch) {
  std::vector<std::string> names;
  // An empty tag turns up as "unknown" in the timing names, which is distinct from the "unknown"
  // that ends the name of an unlisted opcode.
  auto d = device(be, "");
  d->RecordTiming = [&](std::string_view name, base::Duration dur) {
    names.emplace_back(name);
    EXPECT_GE(dur.count(), 0);
  };
  d->dispatchFUSE(fuseRequest(1, 1, fuseBody().cstr("f")));
  d->dispatchFUSE(fuseRequest(2, 1));
  d->dispatchFUSE(fuseRequest(16, 1, fuseBody().zeros(8)));  // too short: counted too
  d->dispatchFUSE(fuseRequest(99, 1));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "virtio.fs.unknown.fuse.lookup", "virtio.fs.unknown.fuse.forget",
                       "virtio.fs.unknown.fuse.write", "virtio.fs.unknown.fuse.unknown"}));
  FSStats st = d->Stats();
  // All four count, including the short WRITE: unlike a request without a full header, its opcode
  // could be read.
  EXPECT_EQ(st.FUSERequests, 4u);
  ASSERT_EQ(st.FUSEOps.size(), 3u);  // 99 has no slot
  EXPECT_EQ(st.FUSEOps[0].Opcode, 1u);
  EXPECT_EQ(st.FUSEOps[0].Name, "LOOKUP");
  EXPECT_EQ(st.FUSEOps[0].Count, 1u);
}

TEST_F(FUSEServerTest, TraceLines) {
  std::string log;
  // The log is attached after construction, so nothing the device did while being built can appear
  // in it.
  dev->Log = [&](std::string_view s) { log += s; };
  reply(fuseRequest(1, 1, fuseBody().cstr("a//b"), 11));
  reply(fuseRequest(26, 0, fuseBody().u32(7).u32(45).zeros(8), 12));
  // This backend does not offer DebugPath, so its open line has no path field.
  auto d = device(std::make_shared<basicFS>());
  std::string plainLog;
  d->Log = [&](std::string_view s) { plainLog += s; };
  d->dispatchFUSE(fuseRequest(14, 3, fuseBody().u32(0x8002).u32(0), 13));
  // The lookup trace quotes the guest's raw "a//b", not the cleaned name the backend sees. The
  // INIT line shows the answer, minor 31, and not the 45 that was asked for.
  EXPECT_EQ(log,
            "opcode=1 unique=11 node=1\n"
            "lookup-parent node=1 path=\"/\" name=\"a//b\"\n"
            "lookup-child node=42 path=\"/x\"\n"
            "opcode=26 unique=12 node=0\n"
            "init-reply major=7 minor=31 max_write=131072\n");
  EXPECT_EQ(plainLog, "opcode=14 unique=13 node=3\nopen node=3 flags=0x8002\n");
}

}  // namespace
}  // namespace virtio
