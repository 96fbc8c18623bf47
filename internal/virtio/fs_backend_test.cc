/*
 * Checks the helpers that backends share and the FUSE encodings next to them, mostly through
 * tables of inputs and expected answers. Directory entries are encoded, decoded and compared with
 * the original list, while data replies are built in two ways that must agree byte for byte. The
 * statfs test also asks the real host about its temporary folder, so there it checks only what
 * holds on any machine.
 */
#include "internal/virtio/fs_backend.h"
#include "internal/virtio/fuse_wire.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/fsmeta/fsmeta.h"

namespace virtio {
namespace {

TEST(DirEntriesTest, RecordLayoutAndLimits) {
  std::vector<dirEntry> list = {{".", dirTypeDir, 1}, {"..", dirTypeDir, 1},
                                {"eightchr", kDirTypeFile, 7}, {"ninechars", kDirTypeSymlink, 8},
                                {"a", kDirTypeFile, 9}, {"six", dirTypeDir, 10}};
  std::vector<uint8_t> all = encodeDirEntries(list, 0, 4096);
  // A record is a 24-byte header plus the name, padded to a multiple of 8. "eightchr" fills 32
  // bytes exactly, while "ninechars" needs 33 and so takes 40.
  ASSERT_EQ(all.size(), 32u + 32 + 32 + 40 + 32 + 32);
  EXPECT_EQ(decodeDirEntries(all), list);

  // off is the list index to start from and max the byte budget. Records are not split: 63 bytes
  // hold one 32-byte record, and from index 3 the 40-byte record fits in 40 but not in 39.
  // Starting at or past the end gives nothing.
  struct Case {
    uint64_t off;
    uint32_t max;
    size_t records;
  } cases[] = {{0, 64, 2}, {0, 63, 1}, {0, 31, 0}, {6, 4096, 0}, {99, 4096, 0}, {3, 40, 1}, {3, 39, 0}};
  // Names held elsewhere give the same bytes as names held by the entries.
  std::vector<dirEntryView> views;
  for (const dirEntry& e : list) views.push_back({e.name, e.typ, e.ino});
  for (const Case& c : cases) {
    std::vector<uint8_t> got = encodeDirEntries(list, c.off, c.max);
    EXPECT_EQ(decodeDirEntries(got).size(), c.records) << c.off << " " << c.max;
    EXPECT_LE(got.size(), c.max);
    EXPECT_EQ(encodeDirEntries(std::span<const dirEntryView>(views), c.off, c.max), got) << c.off << " " << c.max;
  }
  // The padding after a name is zero, whatever the buffer held before.
  for (size_t i = 96 + 24 + 9; i < 96 + 40; ++i) EXPECT_EQ(all[i], 0) << i;

  // Bytes that end inside a record give the records before it.
  uint64_t lastOff = 0;
  // 95 bytes: two whole records and 31 of the third one's 32.
  std::vector<uint8_t> cut(all.begin(), all.begin() + 64 + 31);
  std::vector<dirEntry> head = decodeDirEntries(cut, &lastOff);
  ASSERT_EQ(head.size(), 2u);
  // The offset of the last whole record is the index to resume from, so after entries 0 and 1 it
  // is 2.
  EXPECT_EQ(lastOff, 2u);
  // One byte less than a record header.
  EXPECT_TRUE(decodeDirEntries(std::vector<uint8_t>(23)).empty());
}

// A body handed over whole gives the same reply as one copied in, whether or
// not its buffer has room for the header.
TEST(DataReplyTest, HandedOverBodyMatchesCopy) {
  const std::vector<uint8_t> body = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> want = fuseDataReply(7, std::span<const uint8_t>(body));
  ASSERT_EQ(want.size(), kFuseOutHeaderSize + body.size());
  // Spare room of none, one byte too little for the header, just enough, and plenty.
  for (size_t room : {size_t{0}, kFuseOutHeaderSize - 1, kFuseOutHeaderSize, size_t{4096}}) {
    std::vector<uint8_t> b;
    b.reserve(body.size() + room);
    // Assigning keeps the reserved capacity; constructing b from body would lose the room under
    // test.
    b = body;
    EXPECT_EQ(fuseDataReply(7, std::move(b)), want) << room;
  }
  // An empty body must give a bare header with code 0.
  EXPECT_EQ(fuseDataReply(9, std::vector<uint8_t>()), fuseReply(9, 0));
}

TEST(ErrnoFromErrorTest, Translation) {
  // The cases cover wrapped error classes, plain message text and host numbers. ELOOP and
  // ENOTEMPTY have different values on different hosts, so they show that the number is translated
  // and not just negated.
  struct Case {
    const char* name;
    base::Error err;
    int32_t want;
  } cases[] = {
      {"none", base::Error(), 0},
      {"not exist", base::PathError("lstat", "/x", base::ErrNotExist), -kLinuxENOENT},
      {"permission", base::ErrPermission, -kLinuxEPERM},
      {"exists", base::Errorf("mkdir: %w", base::ErrExist), -kLinuxEEXIST},
      {"deadline", base::Errorf("read: %w", base::ErrDeadlineExceeded), -kLinuxETIMEDOUT},
      {"is a directory", base::Error::New("read /d: is a directory"), -kLinuxEISDIR},
      {"not a directory", base::Error::New("\"/bin\" is not a directory"), -kLinuxENOTDIR},
      {"host number", base::PathError("open", "/x", base::Error::FromErrno(ELOOP)), -kLinuxELOOP},
      {"host not empty", base::Error::FromErrno(ENOTEMPTY), -kLinuxENOTEMPTY},
      {"host nxio", base::Error::FromErrno(ENXIO), -kLinuxENXIO},
      {"anything else", base::Error::New("boom"), -kLinuxEIO},
  };
  for (const Case& c : cases) EXPECT_EQ(errnoFromError(c.err), c.want) << c.name;
}

TEST(StatFSTest, VolumeNumbers) {
  // 10000000 / 4096 is 2441.4 and 12287 / 4096 is just under 3; both round down.
  StatFSReply r = statFSFromVolume({10000000, 8192 + 4095, 4096});
  EXPECT_EQ(r.Blocks, 2441u);
  EXPECT_EQ(r.BFree, 2u);
  EXPECT_EQ(r.BAvail, 1u);
  EXPECT_EQ(r.Files, 0u);
  EXPECT_EQ(r.BSize, 4096u);
  EXPECT_EQ(r.FRSize, 4096u);
  EXPECT_EQ(r.NameLen, 255u);
  EXPECT_EQ(r.Code, 0);

  StatFSReply tmp = hostStatFS(std::filesystem::temp_directory_path().string());
  EXPECT_EQ(tmp.Code, 0);
  EXPECT_GT(tmp.Blocks, 0u);
  StatFSReply missing = hostStatFS((std::filesystem::temp_directory_path() / "no-such-statfs").string());
  EXPECT_EQ(missing.Code, -kLinuxENOENT);
  // A failed reply must not carry the usual block size.
  EXPECT_EQ(missing.BSize, 0u);
}

TEST(NamesTest, CleanChildName) {
  // Names that are empty or resolve to the root are rejected. A leading ".." cannot climb above
  // the root, so "../x" is accepted as "x".
  struct Case {
    const char* in;
    const char* want;  // null: rejected
  } cases[] = {{"", nullptr},   {".", nullptr},  {"..", nullptr},     {"/", nullptr},
               {"a/..", nullptr}, {"x", "x"},    {"./a", "a"},        {"a/../b", "b"},
               {"../x", "x"},   {"x/", "x"},     {"a/b", "a/b"},      {"a\\b", "a\\b"}};
  for (const Case& c : cases) {
    auto got = cleanChildName(c.in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(NamesTest, ReadTwoCStringNames) {
  auto parse = [](std::string_view s) {
    return readTwoCStringNames({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  // The explicit length is needed because the text holds NUL bytes, where a plain literal would
  // end.
  auto ab = parse(std::string_view("a\0b\0", 4));
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->first, "a");
  EXPECT_EQ(ab->second, "b");
  // Empty names parse, and bytes after the second NUL are ignored.
  auto empty = parse(std::string_view("\0\0rest", 6));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(empty->second, "");
  // The second name lacks its NUL, so the pair is refused.
  EXPECT_FALSE(parse(std::string_view("a\0b", 3)));
  EXPECT_FALSE(parse("ab"));
}

TEST(WireTest, DirTypeFromFileMode) {
  EXPECT_EQ(dirTypeFromFileMode(fsmeta::ModeDir | 0755), dirTypeDir);
  EXPECT_EQ(dirTypeFromFileMode(fsmeta::ModeSymlink), kDirTypeSymlink);
  EXPECT_EQ(dirTypeFromFileMode(fsmeta::ModeDevice | fsmeta::ModeCharDevice), kDirTypeChar);
  EXPECT_EQ(dirTypeFromFileMode(fsmeta::ModeDevice), kDirTypeBlock);
  EXPECT_EQ(dirTypeFromFileMode(fsmeta::ModeNamedPipe), kDirTypeFIFO);
  EXPECT_EQ(dirTypeFromFileMode(fsmeta::ModeSocket), kDirTypeSocket);
  // Setuid and permission bits name no type, so the result is a regular file.
  EXPECT_EQ(dirTypeFromFileMode(fsmeta::ModeSetuid | 0755), kDirTypeFile);
}

}  // namespace
}  // namespace virtio
