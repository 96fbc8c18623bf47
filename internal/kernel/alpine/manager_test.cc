// The manager's states, its record file, the kernel image and the unpacking
// of a downloaded package, over caches laid out by hand.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/kernel/alpine/alpine.h"
#include "internal/kernel/alpine/test_util.h"

namespace alpine {
namespace {

// A name ending in a slash, with no content, makes a directory entry. The tests below use this
// list as the files of a virt kernel package.
const FileList kVirt = {
    {"boot/", {}},
    {"boot/vmlinuz-virt", bytesOf("the virt kernel")},
    {"boot/config-6.1.1-0-virt", bytesOf("CONFIG_X=y\n")},
};

TEST(StatusTest, States) {
  TempDir dir;
  auto m = NewManager(dir.path(), offlineSettings());
  client::KernelState st = m->Status();
  EXPECT_EQ(st.Status, "missing");
  EXPECT_EQ(st.Source, "alpine:latest-stable");
  EXPECT_EQ(st.Version, "");
  EXPECT_EQ(st.Error, "");
  EXPECT_FALSE(std::filesystem::exists(dir.join("kernel.json"))) << "construction touches no file";

  // A record without a version is no record.
  writeRecord(dir.path(), dir.join("packages/x.tar"), "");
  EXPECT_EQ(m->Status().Status, "missing");

  // A failed download shows only while no valid record exists.
  base::Error err = m->Ensure(base::Context::Background());
  // The offline settings make every request fail, and the versionless record does not count as a
  // kernel, so Ensure has to try a download and return its error.
  ASSERT_TRUE(err);
  st = m->Status();
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(st.Error, err.message());
  EXPECT_EQ(st.Source, "alpine:latest-stable");

  writeRecord(dir.path(), dir.join("packages/x.tar"), "6.1.9-r3");
  // The same manager sees the new record at once because Status reads kernel.json on each call.
  // The earlier failure is still stored but no longer shown.
  st = m->Status();
  EXPECT_EQ(st.Status, "downloaded");
  EXPECT_EQ(st.Version, "6.1.9-r3");
  EXPECT_EQ(st.Error, "");
}

TEST(StatusTest, MalformedRecords) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{", "decode kernel metadata: "},
      {"[]", "decode kernel metadata: "},
      {"{\"version\": \"1\", \"source\": \"alpine:x\"}", "kernel metadata is incomplete"},
  };
  // One broken syntax, one valid JSON of the wrong type, one object without a package file. Status
  // reports each as "missing" and hides the reason; PackagePath goes through the same readMetadata
  // and returns it.
  for (const Case& c : cases) {
    TempDir dir;
    writeBytes(dir.join("kernel.json"), bytesOf(c.text));
    auto m = NewManager(dir.path(), offlineSettings());
    EXPECT_EQ(m->Status().Status, "missing") << c.text;
    base::Result<std::string> p = m->PackagePath();
    ASSERT_FALSE(p) << c.text;
    EXPECT_TRUE(p.error().message().starts_with(c.want)) << p.error().message();
  }
}

TEST(EnsureTest, ValidRecordWithPackageMakesNoRequest) {
  InstalledPackage pkg(kVirt);
  int events = 0;
  // The settings make any request fail: success shows none was made.
  EXPECT_FALSE(
      pkg.manager->EnsureWithProgress(base::Context::Background(), [&](client::ProgressEvent) { ++events; }));
  EXPECT_EQ(events, 0);
  EXPECT_EQ(pkg.manager->Status().Status, "downloaded");
}

TEST(EnsureTest, PackageGoneDownloadsAgainAndKeepsStatus) {
  InstalledPackage pkg(kVirt);
  std::filesystem::remove(pkg.tar);
  // Status looks at the record, not at the package file, so it stays "downloaded" with the tar
  // gone. Ensure does notice the missing file.
  EXPECT_EQ(pkg.manager->Status().Status, "downloaded");
  base::Result<Bytes> k = pkg.manager->ReadKernel();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "kernel image not found in package " + slashed(pkg.tar));
  EXPECT_TRUE(pkg.manager->Ensure(base::Context::Background())) << "a download was attempted";
  // The failed download leaves the old record in place, and a valid record outranks the last
  // error.
  EXPECT_EQ(pkg.manager->Status().Status, "downloaded");
}

TEST(ReadKernelTest, FallsBackToLTSAndCaches) {
  InstalledPackage pkg({{"boot/vmlinuz-lts", bytesOf("the lts kernel")}});
  base::Result<Bytes> k = pkg.manager->ReadKernel();
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(textOf(*k), "the lts kernel");
  // With the tar deleted, the second read can succeed only from the bytes that the first one
  // cached.
  std::filesystem::remove(pkg.tar);
  k = pkg.manager->ReadKernel();
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(textOf(*k), "the lts kernel");
}

TEST(ReadKernelTest, WithoutRecord) {
  TempDir dir;
  auto m = NewManager(dir.path(), offlineSettings());
  base::Result<Bytes> k = m->ReadKernel();
  ASSERT_FALSE(k);
  // readMetadata passes the file error on unwrapped, so a caller can tell "no record yet" from a
  // damaged one.
  EXPECT_TRUE(base::Is(k.error(), base::ErrNotExist)) << k.error().message();
}

// Neither is served, nor unpacked: no index record is at hand to check the
// package against, and a tar of an older daemon may hold what came before
// the control member. Each counts as no kernel, so the next download checks
// afresh.
TEST(RecordTest, PackagesNotUnpackedAfterTheChecksAreRefused) {
  struct Case {
    const char* name;
    const char* file;      // in packages/, written with the package's bytes
    const char* checksum;  // of the record
    const char* want;      // after the file's path
  } cases[] = {
      {"a downloaded package", "linux-virt-6.1.1-r0.apk", "Q1lJjUjga9N2+T+wI4k4se3BhThIM=",
       " is not unpacked; download the kernel again"},
      {"an older daemon's tar", "linux-virt-6.1.1-r0.tar", "",
       " was not unpacked from a checked package; download the kernel again"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string file = dir.join(std::string("packages/") + c.file);
    // The file content fits its extension and is intact, so the refusal comes from the record
    // alone. The .apk case has a checksum and the .tar case has none, so each trips a different
    // check in readMetadata.
    writeBytes(file, std::string_view(c.file).ends_with(".apk") ? packageAPK(kVirt) : packageTar(kVirt));
    writeRecord(dir.path(), file, "6.1.1-r0", c.checksum);
    auto m = NewManager(dir.path(), offlineSettings());
    EXPECT_EQ(m->Status().Status, "missing") << c.name;
    base::Result<std::string> p = m->PackagePath();
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), "kernel package " + slashed(file) + c.want) << c.name;
    base::Result<Bytes> k = m->ReadKernel();
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.error().message(), p.error().message()) << c.name;
    // Refusing must not touch the file: it is neither unpacked nor deleted by the reads above.
    EXPECT_EQ(listNames(dir.join("packages")), std::vector<std::string>{c.file}) << c.name;
    // The settings make any request fail: an error shows one was made.
    EXPECT_TRUE(m->Ensure(base::Context::Background())) << c.name;
  }
}

TEST(UnpackTest, CorruptMemberLeavesNoFile) {
  TempDir dir;
  Bytes apk = packageAPK(kVirt);
  // A gzip member ends with an 8-byte trailer, so the twelfth byte from the end is still
  // compressed data of the last member. The fault therefore shows late, when output has already
  // begun.
  apk[apk.size() - 12] ^= 0x40;
  const std::string src = dir.join("p.apk");
  writeBytes(src, apk);
  base::Error err = decompressAPKToTar(src, dir.join("p.tar"), 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("write kernel tar file: ")) << err.message();
  // The partly written p.tar must be gone after the failure, and the source package must remain.
  EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"p.apk"});

  // Without a gzip header the failure comes at the open step, which has its own message prefix.
  writeBytes(src, bytesOf("no gzip"));
  err = decompressAPKToTar(src, dir.join("p.tar"), 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("open kernel package gzip: ")) << err.message();
}

TEST(TarIndexTest, RegularFilesOnlyWithTheirDataOffsets) {
  TempDir dir;
  const std::string path = dir.join("t.tar");
  Bytes tar =
      packageTar({{"boot/", {}}, {"a", bytesOf("first")}, {"b", Bytes(1000, 'b')}, {"a", bytesOf("again")}});
  writeBytes(path, tar);
  base::Result<tarIndex> idx = buildTarIndex(path);
  ASSERT_TRUE(idx) << idx.error().message();
  std::vector<std::string> keys;
  for (const auto& [name, e] : *idx) keys.push_back(name);
  // The directory boot/ is left out, and the two entries named "a" share one key.
  EXPECT_EQ(keys, (std::vector<std::string>{".PKGINFO", "a", "b"}));
  // Cuts an entry's content straight out of the raw tar bytes, which checks that Offset points at
  // the data behind the header and Size leaves out the padding.
  auto at = [&](const std::string& name) {
    const tarIndexEntry& e = idx->at(name);
    return Bytes(tar.begin() + e.Offset, tar.begin() + e.Offset + e.Size);
  };
  // For a repeated name the later entry wins, as it would when the tar is extracted.
  EXPECT_EQ(textOf(at("a")), "again");
  EXPECT_EQ(at("b"), Bytes(1000, 'b'));

  // Tar works in 512-byte blocks, and 3000 lies between 5 * 512 = 2560 and 6 * 512 = 3072. The
  // file thus ends inside a block, which must be an error and not a shorter index.
  Bytes cut(tar.begin(), tar.begin() + 3000);
  writeBytes(path, cut);
  idx = buildTarIndex(path);
  ASSERT_FALSE(idx);
  EXPECT_TRUE(idx.error().message().starts_with("read kernel package tar: ")) << idx.error().message();
}

}  // namespace
}  // namespace alpine
