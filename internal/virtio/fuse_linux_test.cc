// The FUSE server over a host folder: each request as the guest kernel sends
// it, checked against what the host folder then holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/test_tempdir.h"
#include "internal/virtio/fs.h"
#include "internal/virtio/fuse_request_test.h"
#include "internal/virtio/passthrough.h"

namespace virtio {
namespace {

using base::testing::ReadFile;
namespace fs = std::filesystem;
using testing::fuseBody;
using testing::fuseRequest;
using testing::getLE;
using testing::replyError;

// Drops the 16-byte reply header, so a header-only reply gives an empty string. The reply must
// hold at least those 16 bytes.
std::string body(const std::vector<uint8_t>& reply) {
  return std::string(reply.begin() + 16, reply.end());
}

// Each test gets its own folder holding "file" (5 bytes), "dir" and "dir/inner", served by a fresh
// device. Requests are spelled out with raw opcodes and offsets, so a wrong constant in the server
// can't hide behind the same constant here.
class FUSEPassthroughTest : public ::testing::Test {
 protected:
  // First, so that it goes last, after everything that holds files in it.
  base::testing::TempDir tmp_;

  void SetUp() override {
    root_ = tmp_.path();
    // The stream is a temporary: it is flushed and closed at the end of the statement, before the
    // device looks at the folder.
    std::ofstream(root_ / "file", std::ios::binary) << "hello";
    fs::create_directory(root_ / "dir");
    std::ofstream(root_ / "dir" / "inner", std::ios::binary) << "x";
    dev_ = NewFS(0xD0000000, 4096, 5, "share", NewPassthroughFS(root_.string(), nullptr));
    dev_->Strict = true;
    // INIT for protocol 7.31 with readahead and flags zero, so this guest offers no optional
    // capability.
    ASSERT_EQ(replyError(call(26, 0, fuseBody().u32(7).u32(31).zeros(8))), 0);
  }

  // Returns the whole reply, header included, so offsets in the tests count from the header. A
  // missing reply fails the test but becomes 16 zero bytes, which keeps body() within bounds.
  std::vector<uint8_t> call(uint32_t op, uint64_t node, const fuseBody& b = {}) {
    FUSEResult r = dev_->dispatchFUSE(fuseRequest(op, node, b));
    EXPECT_FALSE(r.Err) << r.Err.message();
    EXPECT_TRUE(r.Reply);
    auto out = r.Reply.value_or(std::vector<uint8_t>(16));
    // The header's first field is the length of the whole reply.
    EXPECT_EQ(getLE<uint32_t>(out, 0), out.size());
    return out;
  }
  // The node id of an entry reply, after checking it succeeded.
  uint64_t entryNode(const std::vector<uint8_t>& out) {
    EXPECT_EQ(replyError(out), 0);
    // 16 header bytes plus a 128-byte entry record, which starts with the node id.
    EXPECT_EQ(out.size(), 144u);
    return getLE<uint64_t>(out, 16);
  }
  uint64_t lookup(uint64_t parent, std::string_view name) {
    return entryNode(call(1, parent, fuseBody().cstr(name)));
  }
  // Serves OPEN (14) and OPENDIR (27): both take the same record and answer with the handle first.
  uint64_t open(uint32_t op, uint64_t node, uint32_t flags) {
    auto out = call(op, node, fuseBody().u32(flags).u32(0));
    EXPECT_EQ(replyError(out), 0);
    return getLE<uint64_t>(out, 16);
  }
  // READ (15), READDIR (28) and READDIRPLUS (44) share this record too.
  std::vector<uint8_t> read(uint32_t op, uint64_t node, uint64_t fh, uint64_t off, uint32_t size) {
    return call(op, node, fuseBody().u64(fh).u64(off).u32(size).u32(0).zeros(8));
  }

  fs::path root_;
  std::unique_ptr<FS> dev_;
};

TEST_F(FUSEPassthroughTest, LookupAttributesAndReads) {
  const uint64_t file = lookup(1, "file");
  // Looked up again because lookup() keeps only the node id. The attributes start at 56: 16 header
  // bytes plus 40 bytes of ids and validity times.
  auto entry = call(1, 1, fuseBody().cstr("file"));
  EXPECT_EQ(getLE<uint64_t>(entry, 56 + 8), 5u);                   // size
  EXPECT_EQ(getLE<uint32_t>(entry, 56 + 60) & 0170000, 0100000u);  // regular file

  // GETATTR has a shorter lead-in than an entry, 16 bytes after the header, so the inode is at 32
  // and the size at 40.
  auto attr = call(3, file, fuseBody().zeros(16));
  ASSERT_EQ(attr.size(), 120u);
  EXPECT_EQ(getLE<uint64_t>(attr, 32), getLE<uint64_t>(entry, 56));  // same inode
  EXPECT_EQ(getLE<uint64_t>(attr, 40), 5u);

  // The statx record starts at 48, behind the header and 32 bytes of validity data: 48 + 256 =
  // 304.
  auto statx = call(52, file, fuseBody().u32(0).u32(0).u64(0).u32(0).u32(0x7ff));
  ASSERT_EQ(statx.size(), 304u);
  EXPECT_EQ(getLE<uint32_t>(statx, 48), 0x7ffu);                   // mask
  EXPECT_EQ(getLE<uint16_t>(statx, 48 + 28) & 0170000, 0100000u);  // mode
  EXPECT_EQ(getLE<uint64_t>(statx, 48 + 40), 5u);                  // size

  const uint64_t fh = open(14, file, O_RDONLY);
  // Reading past the end is cut short: from offset 1 of "hello" only 4 bytes are left, and at
  // offset 5 the answer is empty, not an error.
  EXPECT_EQ(body(read(15, file, fh, 1, 100)), "ello");
  EXPECT_EQ(body(read(15, file, fh, 5, 100)), "");
  EXPECT_EQ(replyError(call(18, file, fuseBody().u64(fh).zeros(16))), 0);

  auto st = call(17, 1);
  ASSERT_EQ(st.size(), 96u);
  EXPECT_EQ(getLE<uint32_t>(st, 16 + 40), 4096u);  // block size
  EXPECT_EQ(getLE<uint32_t>(st, 16 + 44), 255u);   // longest name
  EXPECT_GT(getLE<uint64_t>(st, 16), 0u);          // blocks of the host volume

  EXPECT_EQ(replyError(call(1, 1, fuseBody().cstr("missing"))), -kLinuxENOENT);
  // A regular file as the parent is told apart from a name that doesn't exist.
  EXPECT_EQ(replyError(call(1, file, fuseBody().cstr("x"))), -kLinuxENOTDIR);
}

TEST_F(FUSEPassthroughTest, DirectoryListings) {
  const uint64_t fh = open(27, 1, O_RDONLY | O_DIRECTORY);
  auto out = read(28, 1, fh, 0, 4096);
  ASSERT_EQ(replyError(out), 0);
  std::vector<std::string> names;
  uint64_t last = 0;
  // The entries start behind the reply header; last receives the offset to continue from.
  for (const dirEntry& e : decodeDirEntries(std::span(out).subspan(16), &last)) {
    names.push_back(e.name);
  }
  // The host sets the listing order, so sort before comparing. "inner" must not show up, as a
  // listing covers one level.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "dir", "file"}));
  // From the last offset on, nothing is left.
  EXPECT_EQ(read(28, 1, fh, last, 4096).size(), 16u);
  // A guest never offered READDIRPLUS is refused it.
  EXPECT_EQ(replyError(read(44, 1, fh, 0, 4096)), -kLinuxENOSYS);
  EXPECT_EQ(replyError(call(29, 1, fuseBody().u64(fh).zeros(16))), 0);
}

TEST_F(FUSEPassthroughTest, ChangesReachTheHostFolder) {
  // CREATE and WRITE.
  auto created =
      call(35, 1, fuseBody().u32(O_WRONLY | O_CREAT).u32(0640).u32(0).u32(0).cstr("new"));
  // 16 header bytes, a 128-byte entry and a 16-byte open record, which is why the handle is at 16
  // + 128.
  ASSERT_EQ(created.size(), 160u) << replyError(created);
  const uint64_t node = getLE<uint64_t>(created, 16);
  const uint64_t fh = getLE<uint64_t>(created, 16 + 128);
  EXPECT_EQ(getLE<uint32_t>(created, 16 + 136), 32u);  // write access: no keep-cache
  // The size field (4) has to match the data that follows the record: the server refuses a payload
  // shorter than it.
  auto wrote = call(16, node, fuseBody().u64(fh).u64(0).u32(4).u32(0).zeros(16).str("data"));
  ASSERT_EQ(wrote.size(), 24u);
  EXPECT_EQ(getLE<uint32_t>(wrote, 16), 4u);
  EXPECT_EQ(replyError(call(25, node, fuseBody().u64(fh).u32(0).u32(0).u64(1))), 0);
  EXPECT_EQ(replyError(call(20, node, fuseBody().u64(fh).u32(0).u32(0))), 0);
  call(18, node, fuseBody().u64(fh).zeros(16));
  EXPECT_EQ(ReadFile(root_ / "new"), "data");
  EXPECT_EQ(fs::status(root_ / "new").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // SETATTR truncates.
  fuseBody trunc;
  // Only the size bit is set, so the zeros in the other fields, the handle included, are not
  // values to apply.
  trunc.u32(kFattrSize).u32(0).u64(0).u64(2).zeros(64);
  EXPECT_EQ(getLE<uint64_t>(call(4, node, trunc), 40), 2u);
  EXPECT_EQ(ReadFile(root_ / "new"), "da");

  // MKDIR, RENAME into it, SYMLINK and READLINK.
  const uint64_t sub = entryNode(call(9, 1, fuseBody().u32(0750).u32(0).cstr("sub")));
  EXPECT_TRUE(fs::is_directory(root_ / "sub"));
  // The header names the old parent and the record the new one; the two names follow, old before
  // new.
  EXPECT_EQ(replyError(call(12, 1, fuseBody().u64(sub).cstr("new").cstr("moved"))), 0);
  EXPECT_EQ(ReadFile(root_ / "sub" / "moved"), "da");
  EXPECT_FALSE(fs::exists(root_ / "new"));
  // The link's name comes first, then its target, which has to come back unchanged and without a
  // zero byte.
  const uint64_t ln = entryNode(call(6, 1, fuseBody().cstr("ln").cstr("sub/moved")));
  EXPECT_EQ(fs::read_symlink(root_ / "ln"), "sub/moved");
  EXPECT_EQ(body(call(5, ln)), "sub/moved");

  // UNLINK and RMDIR.
  EXPECT_EQ(replyError(call(10, 1, fuseBody().cstr("ln"))), 0);
  // symlink_status looks at the link itself, so a leftover link would be noticed even with its
  // target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "ln")));
  // Refused while "moved" is inside; once that is unlinked through the node of "sub", the same
  // request succeeds.
  EXPECT_EQ(replyError(call(11, 1, fuseBody().cstr("sub"))), -kLinuxENOTEMPTY);
  EXPECT_EQ(replyError(call(10, sub, fuseBody().cstr("moved"))), 0);
  EXPECT_EQ(replyError(call(11, 1, fuseBody().cstr("sub"))), 0);
  EXPECT_FALSE(fs::exists(root_ / "sub"));
  EXPECT_EQ(replyError(call(10, 1, fuseBody().cstr("gone"))), -kLinuxENOENT);
}

}  // namespace
}  // namespace virtio
