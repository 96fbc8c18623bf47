// Host-directory targets, and remote reads answered from the whole-file
// cache alone (the mirror named in those targets does not exist).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "internal/cvmfs/cache.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/hostfile/hostfile.h"
#include "internal/cvmfs/test_util.h"
#include "internal/fsmeta/fsmeta.h"

namespace cvmfs {
namespace {

// Each test gets its own folder tree and a fresh client with no cache directory set; a test that
// wants the cache sets CacheDir before its first call.
class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    writeText(hostfile::Join(root_, "ten"), "0123456789");
    // "B" and "a" tell byte order from case-blind order: 'B' is 0x42 and 'a' is 0x61, so "B" must
    // come first.
    writeText(hostfile::Join(root_, "B"), "upper");
    writeText(hostfile::Join(root_, "a"), "lower");
    writeText(hostfile::Join(hostfile::Join(root_, "sub"), "inner"), "in");
    writeText(hostfile::Join(hostfile::Join(hostfile::Join(root_, "sub"), "deeper"), "x"), "x");
  }
  // Members are destroyed in reverse order, so client_ goes before the directory object it reads
  // from.
  TempDir dir_;
  std::string root_;
  Client client_;
};

struct memoryWriter final : Writer {
  base::Error Write(std::span<const uint8_t> d) override {
    // Output is appended, so a writer used for two calls holds the bytes of both.
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return base::Error();
  }
  std::string out;
};

TEST_F(LocalTest, ReadDirSortedByBytes) {
  // The spaces around the path check that the target text is trimmed before use.
  base::Result<std::vector<DirEntry>> entries = client_.ReadDir(" " + root_ + " ");
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "sub", "ten"}));
  EXPECT_TRUE((*entries)[2].Mode & fsmeta::ModeDir);
  EXPECT_FALSE((*entries)[3].Mode & fsmeta::ModeType);
  EXPECT_EQ((*entries)[3].Size, 10);
  // Any bound far above 0 would do: it shows that the time was filled in, in seconds.
  EXPECT_GT((*entries)[3].ModTime.Sec, 1600000000);

  base::Result<std::vector<DirEntry>> missing = client_.ReadDir(hostfile::Join(root_, "none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

// The range rule, for a 10-byte file on the host and in the file cache.
struct RangeCase {
  int64_t offset, length;
  std::string want;
  bool end;
};
// The end counts as reached when offset + length is at least 10, or when length is 0. So 4+6
// reaches it, while 4+3 and 0+9 do not. An offset past the end, such as 25, is no error and gives
// empty data. With the largest int64_t as length, a plain offset + length would overflow, so that
// row fails if the code adds them unchecked.
const RangeCase kRanges[] = {
    {0, 0, "0123456789", true},
    {4, 0, "456789", true},
    {4, 3, "456", false},
    {4, 6, "456789", true},
    {4, 100, "456789", true},
    {10, 0, "", true},
    {25, 3, "", true},
    {4, std::numeric_limits<int64_t>::max(), "456789", true},
    {0, 10, "0123456789", true},
    {0, 9, "012345678", false},
};

// Runs on a host file and on a cached remote file, so both must hold the same ten digits and give
// the same results and error texts. A failed ASSERT here leaves only this helper; the calling test
// goes on.
void checkRanges(Client& c, const std::string& target) {
  for (const RangeCase& r : kRanges) {
    base::Result<RangeResult> got = c.ReadFileRange(target, r.offset, r.length);
    ASSERT_TRUE(got) << r.offset << "+" << r.length << ": " << got.error().message();
    EXPECT_EQ(textOf(got->Data), r.want) << r.offset << "+" << r.length;
    EXPECT_EQ(got->EndReached, r.end) << r.offset << "+" << r.length;
  }
  // Both arguments are bad, and the expected text fixes that the offset is checked first.
  base::Result<RangeResult> neg = c.ReadFileRange(target, -1, -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "offset must be >= 0");
  neg = c.ReadFileRange(target, 0, -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "length must be >= 0");
}

TEST_F(LocalTest, FilesWholeRangedAndStreamed) {
  const std::string ten = hostfile::Join(root_, "ten");
  base::Result<std::vector<uint8_t>> data = client_.ReadFile(ten);
  ASSERT_TRUE(data);
  EXPECT_EQ(textOf(*data), "0123456789");
  checkRanges(client_, ten);
  memoryWriter w;
  WriteResult r = client_.WriteFileTo(ten, w);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Written, 10);
  EXPECT_EQ(w.out, "0123456789");

  const std::string none = hostfile::Join(root_, "none");
  EXPECT_TRUE(base::Is(client_.ReadFile(none).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(client_.ReadFileRange(none, 0, 1).error(), base::ErrNotExist));
  WriteResult missing = client_.WriteFileTo(none, w);
  EXPECT_TRUE(base::Is(missing.Err, base::ErrNotExist));
  EXPECT_EQ(missing.Written, 0);
}

// A folder comes before its contents, and its whole subtree before its next sibling:
// "/sub/deeper/x" precedes "/sub/inner", and "/ten" comes last.
TEST_F(LocalTest, WalkInLexicalOrder) {
  std::vector<std::string> paths;
  ASSERT_FALSE(client_.Walk(root_, [&](const WalkEntry& e) {
    paths.push_back(e.Path);
    // Owner and device numbers are expected to stay 0 for host entries, whoever owns the files.
    EXPECT_EQ(e.UID, 0u);
    EXPECT_EQ(e.RDev, 0u);
    return base::Error();
  }));
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/B", "/a", "/sub", "/sub/deeper",
                                             "/sub/deeper/x", "/sub/inner", "/ten"}));
  paths.clear();
  // A walk may start at a plain file. It is then the only entry, and its path is "/" rather than
  // its name.
  ASSERT_FALSE(client_.Walk(hostfile::Join(root_, "ten"), [&](const WalkEntry& e) {
    paths.push_back(e.Path);
    EXPECT_EQ(e.Size, 10);
    return base::Error();
  }));
  EXPECT_EQ(paths, std::vector<std::string>{"/"});

  base::Error stop = base::Error::New("enough");
  int seen = 0;
  // The third visit is "/a", after "/" and "/B". The visitor's own error must come back, and seen
  // staying at 3 shows that nothing was visited after it.
  EXPECT_EQ(client_.Walk(root_, [&](const WalkEntry&) { return ++seen == 3 ? stop : base::Error(); }),
            stop);
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(base::Is(client_.Walk(hostfile::Join(root_, "none"), [](const WalkEntry&) {
                                return base::Error();
                              }),
                       base::ErrNotExist));
}

TEST_F(LocalTest, NoManifestForHostDirectories) {
  base::Result<std::string> h = client_.ManifestRootHash(root_);
  ASSERT_FALSE(h);
  // The folder itself is readable; the refusal is about the kind of target. The next check
  // differs, as "nowhere" is not accepted as a target at all.
  EXPECT_EQ(h.error().message(), "manifest root hash is only available for remote CVMFS targets");
  EXPECT_EQ(client_.ReadDir("nowhere").error().message(), "unsupported CVMFS target \"nowhere\"");
}

// A port nothing listens on: any request would fail.
constexpr const char* kDeadMirror = "http://127.0.0.1:1/cvmfs/repo.test";

TEST_F(LocalTest, CachedRemoteFileNeedsNoMirror) {
  client_.CacheDir = hostfile::Join(root_, "cache");
  // The test plants the file where the client will look, so the repository name and path given
  // here must match those parsed from the target. The entry is stored for "/a/ten" while the
  // target says "/a//ten": it is found only if the path is cleaned before the lookup.
  const std::string entry = cvmfsFileCachePath(client_.CacheDir, "repo.test", "/a/ten");
  writeText(entry, "0123456789");
  const std::string target = std::string(kDeadMirror) + "/a//ten";

  base::Result<std::vector<uint8_t>> data = client_.ReadFile(target);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(textOf(*data), "0123456789");
  // Ranges, too, must be cut from the cached whole file, as no request could succeed.
  checkRanges(client_, target);
  memoryWriter w;
  WriteResult r = client_.WriteFileTo(target, w);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(w.out, "0123456789");
}

TEST_F(LocalTest, CacheReadFailureIsNotAMiss) {
  client_.CacheDir = hostfile::Join(root_, "cache");
  // A directory where the cached file should be: reading it fails, and the
  // failure is reported rather than sent to the mirror.
  const std::string entry = cvmfsFileCachePath(client_.CacheDir, "repo.test", "/d");
  // Writing "x" below the entry's path turns the entry itself into a folder.
  writeText(hostfile::Join(entry, "x"), "");
  base::Result<std::vector<uint8_t>> data = client_.ReadFile(std::string(kDeadMirror) + "/d");
  ASSERT_FALSE(data);
  EXPECT_FALSE(base::Is(data.error(), base::ErrNotExist));
}

}  // namespace
}  // namespace cvmfs
