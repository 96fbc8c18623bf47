// The manager's states, its record file, the kernel image and the unpacking
// of a downloaded package, over caches laid out by hand.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/json.h"
#include "internal/kernel/alpine/alpine.h"
#include "internal/kernel/alpine/test_util.h"

namespace alpine {
namespace {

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
  ASSERT_TRUE(err);
  st = m->Status();
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(st.Error, err.message());
  EXPECT_EQ(st.Source, "alpine:latest-stable");

  writeRecord(dir.path(), dir.join("packages/x.tar"), "6.1.9-r3");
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
  EXPECT_EQ(pkg.manager->Status().Status, "downloaded");
  base::Result<Bytes> k = pkg.manager->ReadKernel();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "kernel image not found in package " + slashed(pkg.tar));
  EXPECT_TRUE(pkg.manager->Ensure(base::Context::Background())) << "a download was attempted";
  EXPECT_EQ(pkg.manager->Status().Status, "downloaded");
}

TEST(ReadKernelTest, FallsBackToLTSAndCaches) {
  InstalledPackage pkg({{"boot/vmlinuz-lts", bytesOf("the lts kernel")}});
  base::Result<Bytes> k = pkg.manager->ReadKernel();
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(textOf(*k), "the lts kernel");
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
  EXPECT_TRUE(base::Is(k.error(), base::ErrNotExist)) << k.error().message();
}

TEST(PackagePathTest, UnpacksARecordedAPKOnce) {
  TempDir dir;
  const std::string apk = dir.join("packages/linux-virt-6.1.1-r0.apk");
  writeBytes(apk, packageAPK(kVirt));
  writeRecord(dir.path(), apk);
  auto m = NewManager(dir.path(), offlineSettings());

  base::Result<std::string> p = m->PackagePath();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(std::filesystem::path(*p), std::filesystem::path(dir.join("packages/linux-virt-6.1.1-r0.tar")));
  EXPECT_EQ(readBytes(*p), packageTar(kVirt));
  EXPECT_EQ(listNames(dir.join("packages")),
            (std::vector<std::string>{"linux-virt-6.1.1-r0.apk", "linux-virt-6.1.1-r0.tar"}));

  // The record now names the tar, written as the daemon writes it.
  std::string record = textOf(readBytes(dir.join("kernel.json")));
  base::json::Value v = *base::json::Parse(record);
  EXPECT_EQ(std::filesystem::path(v.find("package_file")->text), std::filesystem::path(*p));
  EXPECT_NE(record.find("\n  \"version\": \"6.1.1-r0\",\n  \"source\""), std::string::npos) << record;

  // Later calls take the tar as it is.
  std::filesystem::remove(apk);
  base::Result<std::string> again = m->PackagePath();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *p);

  // Data offsets found behind the PAX headers point at the file's bytes.
  base::Result<Bytes> k = m->ReadKernel();
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(textOf(*k), "the virt kernel");
}

TEST(UnpackTest, CorruptMemberLeavesNoFile) {
  TempDir dir;
  Bytes apk = packageAPK(kVirt);
  apk[apk.size() - 12] ^= 0x40;
  const std::string src = dir.join("p.apk");
  writeBytes(src, apk);
  base::Error err = decompressAPKToTar(src, dir.join("p.tar"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("write kernel tar file: ")) << err.message();
  EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"p.apk"});

  writeBytes(src, bytesOf("no gzip"));
  err = decompressAPKToTar(src, dir.join("p.tar"));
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
  EXPECT_EQ(keys, (std::vector<std::string>{".PKGINFO", ".SIGN.RSA.fixture.rsa.pub", "a", "b"}));
  auto at = [&](const std::string& name) {
    const tarIndexEntry& e = idx->at(name);
    return Bytes(tar.begin() + e.Offset, tar.begin() + e.Offset + e.Size);
  };
  EXPECT_EQ(textOf(at("a")), "again");
  EXPECT_EQ(at("b"), Bytes(1000, 'b'));

  Bytes cut(tar.begin(), tar.begin() + 3000);
  writeBytes(path, cut);
  idx = buildTarIndex(path);
  ASSERT_FALSE(idx);
  EXPECT_TRUE(idx.error().message().starts_with("read kernel package tar: ")) << idx.error().message();
}

}  // namespace
}  // namespace alpine
