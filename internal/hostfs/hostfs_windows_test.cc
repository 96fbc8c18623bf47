/*
 * Runs the hostfs calls against real folders on Windows and checks both the errno each one returns
 * and what is left on disk. Two fixtures supply the share: one builds a small tree in a temporary
 * folder for each test, the other takes a ready-made tree with links from an environment variable
 * and skips when it is unset. Results are mostly read back by a second route, such as ReadFile or
 * std::filesystem, so that a call is not judged by its own report alone. Most calls get the root
 * as a path string, while one test keeps a Root object across changes to the folder beneath it.
 */
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/test_tempdir.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfs/failure_cases_test.h"
#include "internal/hostfs/hostfs.h"

namespace hostfs {
namespace {

namespace fs = std::filesystem;

using base::testing::ReadFile;
using base::testing::WriteFile;

// The span borrows the characters of s without copying them, so they must outlive it. String
// literals, as passed here, always do.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// share/file ("hello"), share/dir/{a, sub/}, share/ro (read-only).
class Share : public ::testing::Test {
 protected:
  // The folders come first because the files are written into them. The read-only attribute is set
  // last, since a file that carries it refuses to be opened for writing.
  void SetUp() override {
    share_ = fs::path(tmp_.path()) / "share";
    fs::create_directories(share_ / "dir" / "sub");
    WriteFile(share_ / "file", "hello");
    WriteFile(share_ / "dir" / "a", "a");
    WriteFile(share_ / "ro", "ro");
    SetFileAttributesW((share_ / "ro").wstring().c_str(), FILE_ATTRIBUTE_READONLY);
  }
  // Windows removes no read-only file, the temporary folder's included.
  void TearDown() override { SetFileAttributesW((share_ / "ro").wstring().c_str(), FILE_ATTRIBUTE_NORMAL); }
  std::string root() const { return share_.string(); }

  // Destroyed only after TearDown has run, so the read-only attribute is already cleared by then.
  // When a test has removed "ro" itself, that call in TearDown fails and its result is ignored.
  base::testing::TempDir tmp_;
  fs::path share_;
};

// Each case is a label, a call and the errno it must give. The lambdas take auto& so that one case
// can compile for either form of root, a path string or a Root.
TEST_F(Share, Refusals) {
  ExpectFailures(root(), {
      // One element must stay one name: no separator, no stream, no wildcard.
      {"backslash", [](auto& r) { return Lstat(r, "dir\\a").error(); }, EINVAL},
      {"stream", [](auto& r) { return Open(r, "file:alt", OpenReadWrite | OpenCreate, 0644).error(); },
       EINVAL},
      {"wildcard", [](auto& r) { return Lstat(r, "d*").error(); }, EINVAL},
      {"dot element", [](auto& r) { return Lstat(r, "dir/../file").error(); }, EINVAL},
      {"empty element", [](auto& r) { return Lstat(r, "dir//a").error(); }, EINVAL},
      {"file as directory", [](auto& r) { return Lstat(r, "file/x").error(); }, ENOTDIR},
      {"mkdir under file", [](auto& r) { return Mkdir(r, "file/x", 0755); }, ENOTDIR},
      {"missing", [](auto& r) { return Lstat(r, "dir/missing").error(); }, ENOENT},
      {"unlink root", [](auto& r) { return Unlink(r, ""); }, EBUSY},
      {"unlink directory", [](auto& r) { return Unlink(r, "dir/sub"); }, EISDIR},
      {"rmdir file", [](auto& r) { return RmDir(r, "file"); }, ENOTDIR},
      // Windows says "directory not empty" as an exists failure.
      {"rmdir non-empty", [](auto& r) { return RmDir(r, "dir"); }, EEXIST},
      {"rename file over folder", [](auto& r) { return Rename(r, "file", "dir/sub"); }, EISDIR},
      {"rename folder over file", [](auto& r) { return Rename(r, "dir/sub", "file"); }, ENOTDIR},
      {"readlink of a file", [](auto& r) { return Readlink(r, "file").error(); }, EINVAL},
      {"readdir of a file", [](auto& r) { return ReadDir(r, "file").error(); }, ENOTDIR},
      {"no root", [](auto&) { return Lstat("", "file").error(); }, ENOENT},
  });
  // Several cases above name this file, two of them as source or target of a rename, and a refused
  // call must leave its data alone.
  EXPECT_EQ(ReadFile(share_ / "file"), "hello");
  // The error must also match the portable "does not exist" category, not just carry the errno.
  EXPECT_TRUE(base::Is(Lstat(root(), "missing").error(), base::ErrNotExist));
}

TEST_F(Share, NamesDifferingInCaseAreOneEntry) {
  // The host finds names without regard to case: a second spelling reaches the
  // same entry and cannot be created beside it.
  auto info = Lstat(root(), "FILE");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Size, 5u);
  // OpenExclusive demands a new entry, so finding "file" under the spelling "File" has to fail.
  EXPECT_EQ(Open(root(), "File", OpenReadWrite | OpenCreate | OpenExclusive, 0644).error().Errno(),
            EEXIST);
  EXPECT_EQ(Mkdir(root(), "DIR", 0755).Errno(), EEXIST);
  // A rename that changes only the case keeps the one entry and its data (NTFS
  // takes the new spelling, wine keeps the old).
  ASSERT_FALSE(Rename(root(), "file", "FILE"));
  auto entries = ReadDir(root(), "");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  // Entries are sorted by byte value, so the spelling decides the position: "FILE" sorts before
  // "dir" and lands at 0, while "file" sorts after it and stays at 1.
  EXPECT_TRUE((*entries)[0].Name == "FILE" || (*entries)[1].Name == "file");
  EXPECT_EQ(ReadFile(share_ / "file"), "hello");
}

TEST_F(Share, FileReadWriteAppendTruncate) {
  auto f = Open(root(), "new", OpenReadWrite | OpenCreate | OpenExclusive, 0640);
  ASSERT_TRUE(f) << f.error().message();
  // Ten bytes written at offset 5 of an empty file make it 15 bytes long, with a gap at offsets 0
  // to 4.
  ASSERT_EQ(*(*f)->WriteAt(bytes("0123456789"), 5), 10u);
  std::vector<uint8_t> buf(64);
  // From offset 3 only 15 - 3 = 12 bytes remain, so a 64-byte buffer gets a short read and no
  // error. The first two bytes come from the gap, which is why the digits start at buf[2].
  auto r = (*f)->ReadAt(buf, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 12u);
  EXPECT_EQ(std::string(buf.begin() + 2, buf.begin() + 12), "0123456789");
  // Reading at the end of the file, or far past it, is a success with zero bytes.
  EXPECT_EQ(*(*f)->ReadAt(buf, 15), 0u);
  EXPECT_EQ(*(*f)->ReadAt(buf, 1000), 0u);
  ASSERT_FALSE((*f)->Truncate(4));
  EXPECT_EQ((*f)->Stat()->Size, 4u);
  ASSERT_FALSE((*f)->Sync());

  auto a = Open(root(), "file", OpenWriteOnly | OpenAppend, 0);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Append(bytes(" world")));
  ASSERT_TRUE((*a)->Append(bytes("!")));
  // Drops the open file before it is read back and truncated by path.
  a->reset();
  EXPECT_EQ(ReadFile(share_ / "file"), "hello world!");

  ASSERT_FALSE(Truncate(root(), "file", 2));
  EXPECT_EQ(ReadFile(share_ / "file"), "he");
  // The returned file is a temporary that is gone at the end of this statement, so it is not held
  // open while the size is checked.
  ASSERT_TRUE(Open(root(), "file", OpenWriteOnly | OpenTruncate, 0));
  EXPECT_EQ(fs::file_size(share_ / "file"), 0u);
  // Reading does not truncate, whatever the flag says.
  WriteFile(share_ / "dir" / "a", "kept");
  ASSERT_TRUE(Open(root(), "dir/a", OpenReadOnly | OpenTruncate, 0));
  EXPECT_EQ(ReadFile(share_ / "dir" / "a"), "kept");
}

TEST_F(Share, ModesTimesAndRemovals) {
  auto entries = ReadDir(root(), "");
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Name, "dir");
  // Modes are made up from little: a folder or writable file shows 0755 and a read-only file 0555.
  EXPECT_EQ((*entries)[0].Info.Mode, fsmeta::ModeDir | 0755);
  EXPECT_EQ((*entries)[1].Info.Mode, 0755u);
  EXPECT_EQ((*entries)[1].Info.Size, 5u);
  EXPECT_EQ((*entries)[2].Info.Mode, 0555u);

  // Only the write permission survives a Chmod: 0444 reads back as 0555, and 0644 as 0755.
  ASSERT_FALSE(Chmod(root(), "file", 0444));
  EXPECT_EQ(Lstat(root(), "file")->Mode, 0555u);
  ASSERT_FALSE(Chmod(root(), "file", 0644));
  EXPECT_EQ(Lstat(root(), "file")->Mode, 0755u);

  // Windows file times count in steps of 100 ns, so the nanoseconds are multiples of 100 and can
  // be compared exactly.
  ASSERT_FALSE(SetTimes(root(), "dir/a", Time{100, 500}, Time{1700000000, 123456700}));
  EXPECT_EQ(Lstat(root(), "dir/a")->ModTime, (Time{1700000000, 123456700}));
  // A missing modification time means "leave it", so the earlier value must still be there.
  ASSERT_FALSE(SetTimes(root(), "dir/a", Time{300, 0}, std::nullopt));
  EXPECT_EQ(Lstat(root(), "dir/a")->ModTime, (Time{1700000000, 123456700}));
  ASSERT_FALSE(SetTimes(root(), "", Time{10, 0}, Time{20, 0}));
  EXPECT_EQ(Lstat(root(), "")->ModTime, (Time{20, 0}));

  // Linux removes a read-only file; so does this layer.
  ASSERT_FALSE(Unlink(root(), "ro"));
  EXPECT_FALSE(fs::exists(share_ / "ro"));
  // Gives the folder some content, to show that a rename carries the whole subtree along.
  ASSERT_FALSE(Mkdir(root(), "dir/sub/deeper", 0755));
  ASSERT_FALSE(Rename(root(), "dir/sub", "moved"));
  EXPECT_TRUE(fs::is_directory(share_ / "moved" / "deeper"));
  // The target exists: renaming a file over another file replaces it, so "a" becomes "hello".
  ASSERT_FALSE(Rename(root(), "file", "dir/a"));
  EXPECT_EQ(ReadFile(share_ / "dir" / "a"), "hello");
  ASSERT_FALSE(RmDir(root(), "moved/deeper"));
  EXPECT_EQ(Mkdir(root(), "", 0755).Errno(), EEXIST);
}

// One Root lives through three states of its path: missing, a plain file, then a folder. It must
// not remember an early failure, or the later calls could not succeed.
TEST_F(Share, HeldRootOpenedOnceItExists) {
  const fs::path later = fs::path(tmp_.path()) / "later";
  Root r(later.string());
  EXPECT_EQ(Lstat(r, "").error().Errno(), ENOENT);
  EXPECT_EQ(Lstat(r, "x").error().Errno(), ENOENT);
  EXPECT_EQ(Mkdir(r, "d", 0755).Errno(), ENOENT);
  WriteFile(later, "not a folder");
  EXPECT_EQ(Lstat(r, "x").error().Errno(), ENOTDIR);
  fs::remove(later);
  fs::create_directories(later);
  WriteFile(later / "x", "xx");
  EXPECT_EQ(Lstat(r, "x")->Size, 2u);
  ASSERT_FALSE(Mkdir(r, "d", 0755));
  EXPECT_TRUE(fs::is_directory(later / "d"));
  // Just "x" and "d": the calls that failed earlier left nothing behind.
  ASSERT_EQ(ReadDir(r, "")->size(), 2u);
}

// The share the link script made: share/{file, dir/a, linkdir -> ../outside,
// abs -> /etc, dir/up -> ../../outside}, with outside/{secret, inner/}.
class WineLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* share = std::getenv("QZVM_HOSTFS_LINKS");
    // GTEST_SKIP returns from SetUp and the test body does not run. The check must precede the
    // assignment, because a std::string cannot be built from a null pointer.
    if (share == nullptr) GTEST_SKIP() << "links_wine_test.sh makes the share";
    root_ = share;
  }
  // The tree is shared by the tests of this fixture and is not rebuilt between them, so they only
  // attempt changes that must be refused.
  std::string root_;
};

// A link in the middle of a path gives ELOOP, at the top of the share as well as deeper down
// ("dir/up"). As the last element it also stops ReadDir and Chmod, whereas RmDir answers ENOTDIR
// because a link is not itself a folder.
TEST_F(WineLinks, LinksToFoldersAreNeverFollowed) {
  ExpectFailures(root_, {
      {"lstat through link", [](auto& r) { return Lstat(r, "linkdir/secret").error(); }, ELOOP},
      {"lstat through abs link", [](auto& r) { return Lstat(r, "abs/passwd").error(); }, ELOOP},
      {"lstat through inner link", [](auto& r) { return Lstat(r, "dir/up/secret").error(); }, ELOOP},
      {"open through link", [](auto& r) { return Open(r, "linkdir/secret", OpenReadOnly, 0).error(); },
       ELOOP},
      {"create through link",
       [](auto& r) { return Open(r, "linkdir/new", OpenWriteOnly | OpenCreate, 0644).error(); },
       ELOOP},
      {"readdir link", [](auto& r) { return ReadDir(r, "linkdir").error(); }, ELOOP},
      {"readdir through link", [](auto& r) { return ReadDir(r, "linkdir/inner").error(); }, ELOOP},
      {"mkdir through link", [](auto& r) { return Mkdir(r, "linkdir/new", 0755); }, ELOOP},
      {"unlink through link", [](auto& r) { return Unlink(r, "linkdir/secret"); }, ELOOP},
      {"rmdir through link", [](auto& r) { return RmDir(r, "linkdir/inner"); }, ELOOP},
      {"rmdir link", [](auto& r) { return RmDir(r, "dir/up"); }, ENOTDIR},
      {"rename out through link", [](auto& r) { return Rename(r, "linkdir/secret", "got"); }, ELOOP},
      {"rename in through link", [](auto& r) { return Rename(r, "file", "linkdir/file"); }, ELOOP},
      {"truncate through link", [](auto& r) { return Truncate(r, "linkdir/secret", 0); }, ELOOP},
      {"chmod link", [](auto& r) { return Chmod(r, "linkdir", 0700); }, ELOOP},
      {"chtimes through link",
       [](auto& r) { return SetTimes(r, "linkdir/secret", Time{1, 0}, Time{1, 0}); }, ELOOP},
  });
}

// Here the link is the last element, so Lstat succeeds and describes the link, not the folder it
// points to.
TEST_F(WineLinks, LinkIsSeenAsALinkAndNeverChangedThroughItsTarget) {
  auto info = Lstat(root_, "linkdir");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Mode & fsmeta::ModeType, fsmeta::ModeSymlink);
  auto entries = ReadDir(root_, "");
  ASSERT_TRUE(entries) << entries.error().message();
  for (auto& e : *entries) {
    bool link = e.Name == "linkdir" || e.Name == "abs";
    EXPECT_EQ((e.Info.Mode & fsmeta::ModeType) == fsmeta::ModeSymlink, link) << e.Name;
  }
  // Wine's handle of such a link is its target's: moving, removing or touching
  // the link through it would change the folder outside, so each is refused.
  EXPECT_EQ(Rename(root_, "linkdir", "dir/moved").Errno(), ENOTSUP);
  EXPECT_EQ(Unlink(root_, "linkdir").Errno(), ENOTSUP);
  EXPECT_EQ(SetTimes(root_, "linkdir", Time{1, 0}, Time{1, 0}).Errno(), ENOTSUP);
  // The refused rename must not have created its target, and the link must still be in place as a
  // link.
  EXPECT_EQ(Lstat(root_, "dir/moved").error().Errno(), ENOENT);
  EXPECT_EQ(Lstat(root_, "linkdir")->Mode & fsmeta::ModeType, fsmeta::ModeSymlink);
}

}  // namespace
}  // namespace hostfs
