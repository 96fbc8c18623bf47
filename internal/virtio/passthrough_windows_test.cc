/*
 * Drives the folder-sharing backends on a Windows host and checks what a Linux guest would see.
 * The first test creates, writes and renames through a writable share, then reads the result back
 * through a read-only share of the same folder. The second sets times through the share and
 * compares them with those Windows reports for the path. Node 1 is the root; the other ids come
 * from earlier replies, so the steps depend on their order.
 */
#include <windows.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/test_tempdir.h"
#include "internal/imagefs/imagefs.h"
#include "internal/virtio/bytes_test.h"
#include "internal/virtio/fuse_wire.h"
#include "internal/virtio/image_fs.h"
#include "internal/virtio/passthrough.h"
#include "internal/virtio/passthrough_times_test.h"

namespace virtio {
namespace {

using testing::bytes;
namespace fs = std::filesystem;

// Makes a single ReadDir call from offset 0 with room for 4096 bytes, so it suits small
// directories; a longer one would come back cut short.
std::vector<std::string> listing(FSBackend& b, uint64_t node) {
  OpenReply dir = b.OpenDir(node, 0);
  EXPECT_EQ(dir.Code, 0);
  DataReply d = b.ReadDir(node, dir.Handle, 0, 4096);
  b.ReleaseDir(node, dir.Handle);
  std::vector<std::string> names;
  for (const dirEntry& e : decodeDirEntries(d.Data)) names.push_back(e.name);
  return names;
}

// A writable share and a read-only share of the same Windows folder: what the
// guest writes through the first, the second serves.
TEST(WindowsShares, WrittenThroughOneServedByTheOther) {
  base::testing::TempDir tmp;
  fs::create_directories(fs::path(tmp.path()) / "bin");
  base::testing::WriteFile(fs::path(tmp.path()) / "bin" / "tool", "#!/bin/sh\n");
  auto rw = NewPassthroughFS(tmp.path(), nullptr);

  EntryReply bin = rw->Lookup(1, "bin");
  ASSERT_EQ(bin.Code, 0);
  EXPECT_EQ(bin.Attr.Mode, 040755u);
  EntryReply tool = rw->Lookup(bin.NodeID, "tool");
  ASSERT_EQ(tool.Code, 0);
  EXPECT_EQ(tool.Attr.Mode, 0100755u);  // runnable in the guest
  // The host folder ignores case, so another spelling finds the same file.
  EXPECT_EQ(rw->Lookup(bin.NodeID, "TOOL").Code, 0);

  EntryReply dir = rw->Mkdir(1, "out", 0755);
  ASSERT_EQ(dir.Code, 0);
  CreateReply f = rw->Create(dir.NodeID, "log", 01 /* write-only */, 0644);
  ASSERT_EQ(f.Code, 0);
  WriteReply w = rw->Write(f.NodeID, f.Handle, 0, bytes("hello"), 0);
  EXPECT_EQ(w.Written, 5u);
  EXPECT_EQ(w.Code, 0);
  rw->Release(f.NodeID, f.Handle);
  EXPECT_EQ(rw->Rename(dir.NodeID, "log", 1, "log.txt", 0), 0);
  EXPECT_EQ(listing(*rw, 1), (std::vector<std::string>{".", "..", "bin", "log.txt", "out"}));
  EXPECT_EQ(base::testing::ReadFile(fs::path(tmp.path()) / "log.txt"), "hello");
  // One name must stay one host name.
  for (const char* name : {"a\\b", "log.txt:hidden"}) {
    // To Windows a backslash separates folders and a colon names an alternate stream of log.txt.
    EXPECT_EQ(rw->Create(1, name, 01, 0644).Code, -kLinuxEINVAL) << name;
  }
  EXPECT_EQ(rw->Mkdir(1, "OUT", 0755).Code, -kLinuxEEXIST);

  auto ro = NewImageFS(imagefs::NewHostFS(tmp.path(), nullptr), tmp.path());
  EntryReply log = ro->Lookup(1, "log.txt");
  ASSERT_EQ(log.Code, 0);
  OpenReply h = ro->Open(log.NodeID, 0);
  ASSERT_EQ(h.Code, 0);
  DataReply d = ro->Read(log.NodeID, h.Handle, 0, 100);
  EXPECT_EQ(std::string(d.Data.begin(), d.Data.end()), "hello");
  EXPECT_GT(ro->StatFS(1).Blocks, 0u);
}

// A FILETIME counts 100 ns ticks from 1601, and the constant is the tick count up to 1970.
// 15000000 ticks past 1970 give 1 s and 5000000 * 100 = 500000000 ns. The subtraction is unsigned,
// so the time must not lie before 1970.
hostfs::Time timeOf(const FILETIME& ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  uint64_t sinceEpoch = v.QuadPart - 116444736000000000ull;
  return {static_cast<int64_t>(sinceEpoch / 10000000), static_cast<uint32_t>(sinceEpoch % 10000000 * 100)};
}

testing::HostTimes hostTimes(const fs::path& path) {
  // CreateFileW opens a directory, such as the share's root, only with FILE_FLAG_BACKUP_SEMANTICS.
  // Full sharing keeps this handle from clashing with others on the same path.
  HANDLE h = CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  FILETIME access{}, write{};
  EXPECT_TRUE(GetFileTime(h, nullptr, &access, &write)) << path;
  CloseHandle(h);
  return {timeOf(access), timeOf(write)};
}

TEST(WindowsShares, SetAttrTimes) {
  base::testing::TempDir tmp;
  fs::path share = fs::path(tmp.path());
  base::testing::WriteFile(share / "file", "x");
  auto rw = NewPassthroughFS(share.string(), nullptr);
  EntryReply file = rw->Lookup(1, "file");
  ASSERT_EQ(file.Code, 0);
  testing::ExpectSetAttrTimes(*rw, share.string(), {{1, ""}, {file.NodeID, "file"}},
                              [&share](const std::string& rel) { return hostTimes(share / rel); });
}

}  // namespace
}  // namespace virtio
