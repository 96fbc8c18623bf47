// The checks on what a mirror serves, against the distribution's own signed
// index and packages, and against those files altered as a mirror could.
#include "internal/kernel/alpine/verify.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/archive/inflate.h"
#include "internal/archive/tar.h"
#include "internal/base/format.h"
#include "internal/kernel/alpine/test_util.h"

namespace alpine {
namespace {

constexpr std::string_view kISO = "testdata/v3.19.1-iso-x86_64/";
constexpr std::string_view kKey6165 = "alpine-devel@lists.alpinelinux.org-6165ee59.rsa.pub";
constexpr std::string_view kKey4a6a = "alpine-devel@lists.alpinelinux.org-4a6a0840.rsa.pub";

// An empty result is reported with EXPECT, which doesn't end the test: the empty bytes are still
// returned, and the member-count checks in several callers stop the test before it indexes into
// them.
Bytes testFile(std::string_view name) {
  Bytes b = readBytes(std::string(kISO) + std::string(name));
  EXPECT_FALSE(b.empty()) << name;
  return b;
}

// The raw gzip members of a file.
std::vector<Bytes> members(const Bytes& file) {
  archive::MemoryReader src(file);
  archive::GzipOptions options;
  // With multistream off, ReadAll stops at the end of the current member. Otherwise the whole file
  // would read as one stream and the boundaries between its members would be lost.
  options.multistream = false;
  base::Result<archive::GzipReader> gz = archive::NewGzipReader(src, options);
  EXPECT_TRUE(gz);
  std::vector<Bytes> out;
  uint64_t from = 0;
  for (;;) {
    EXPECT_TRUE(archive::ReadAll(*gz));
    // The offset counts compressed bytes from the start of the file, not of the member, so each
    // raw member is the slice from the previous end to this one.
    const uint64_t end = gz->InputOffset();
    out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(from), file.begin() + static_cast<std::ptrdiff_t>(end));
    from = end;
    base::Result<bool> more = gz->NextMember();
    // An error in looking for another member ends the list just as the end of the file does, so a
    // caller that needs an exact layout has to check the count: two for an index, three for a
    // package.
    if (!more || !*more) return out;
  }
}

// The inflated bytes of one gzip member.
Bytes inflated(const Bytes& member) {
  archive::MemoryReader r(member);
  base::Result<archive::GzipReader> gz = archive::NewGzipReader(r);
  EXPECT_TRUE(gz);
  // EXPECT_TRUE only records the failure, so this return is what keeps a failed reader from being
  // dereferenced below.
  if (!gz) return {};
  base::Result<Bytes> all = archive::ReadAll(*gz);
  EXPECT_TRUE(all);
  return all ? *all : Bytes();
}

// The index the signed part of archive holds, after the check with keysDir.
base::Result<apkIndex> checkedIndex(const Bytes& archive, const std::string& keysDir = "") {
  // Follows the order a real reader must keep: verify first, then parse only from the offset the
  // check returned. The parser never sees the signature member, and an empty keysDir selects the
  // built-in keys.
  base::Result<size_t> from = verifyIndexSignature(archive, keysDir);
  if (!from) return from.error();
  archive::MemoryReader r(std::span<const uint8_t>(archive).subspan(*from));
  return readAPKIndex(r);
}

// A name that isn't built in gives an empty string rather than a failure, and a test would then
// write it out as an empty key file.
std::string builtinPEM(std::string_view name) {
  for (const builtinKey& k : builtinKeys()) {
    if (k.Name == name) return std::string(k.PEM);
  }
  return "";
}

TEST(IndexSignatureTest, TheRealIndexVerifiesWithTheBuiltInKeys) {
  base::Result<apkIndex> idx = checkedIndex(testFile("APKINDEX.tar.gz"));
  ASSERT_TRUE(idx) << idx.error().message();
  // These values are pinned to the stored archive, so replacing the test file means updating them.
  // Checksum and Size stay text here; recordCheck is what turns them into a digest and a number.
  EXPECT_EQ(idx->size(), 100u);
  const indexEntry& base = idx->at("alpine-base");
  EXPECT_EQ(base.Version, "3.19.1-r0");
  EXPECT_EQ(base.Checksum, "Q1mcpyM8ftLHlvmaMjdLoBo6zq/Fo=");
  EXPECT_EQ(base.Size, "1518");
}

#ifdef ALPINE_SHARED_TESTDATA
// The full release indexes: v3.22's signature tar leads with a PAX header,
// v3.14's is signed by a 2048-bit key.
TEST(IndexSignatureTest, FullReleaseIndexesVerify) {
  struct Case {
    const char* file;
    const char* version;
    const char* checksum;
    const char* size;
  } cases[] = {
      {"v3.22-main-x86_64/APKINDEX.tar.gz", "6.12.58-r0", "Q1tPBwURS9sim5RVx4cWebqSMpmOs=", "40548305"},
      {"v3.14-main-x86_64/APKINDEX.tar.gz", "5.10.43-r0", "Q16ZQzO+60N9YnaBLY3fURXEaNyi4=", "24047159"},
  };
  for (const Case& c : cases) {
    // The macro must be a string literal, as it is joined with "/" at compile time.
    base::Result<apkIndex> idx = checkedIndex(readBytes(std::string(ALPINE_SHARED_TESTDATA "/") + c.file));
    ASSERT_TRUE(idx) << c.file << ": " << idx.error().message();
    const indexEntry& virt = idx->at("linux-virt");
    EXPECT_EQ(virt.Version, c.version) << c.file;
    EXPECT_EQ(virt.Arch, "x86_64") << c.file;
    EXPECT_EQ(virt.Checksum, c.checksum) << c.file;
    EXPECT_EQ(virt.Size, c.size) << c.file;
  }
}
#endif

// Starts from the genuine archive and spoils one thing per case, either the bytes or the key
// folder. Most messages are compared whole, so a reworded error in the checks needs the same
// change here.
TEST(IndexSignatureTest, Refused) {
  const Bytes real = testFile("APKINDEX.tar.gz");
  const std::vector<Bytes> m = members(real);
  ASSERT_EQ(m.size(), 2u);
  Bytes flipped = real;
  // Skipping the first member's size puts the flipped bit 100 bytes into the second, which the
  // signature covers. The signature entry itself stays intact, so the refusal has to come from the
  // verification and not from a missing or unreadable signature.
  flipped[m[0].size() + 100] ^= 0x01;

  TempDir keys;
  const std::string onlyOther = keys.join("other");
  // The folder holds a key that is trusted as such but did not sign this index, so the lookup by
  // name finds nothing and the answer is "untrusted key".
  writeBytes(onlyOther + "/" + std::string(kKey4a6a), bytesOf(builtinPEM(kKey4a6a)));
  // The right name over another key's bytes.
  const std::string misnamed = keys.join("misnamed");
  // Lookup goes by file name, so this key is found, and the refusal comes one step later, when the
  // signature fails against it.
  writeBytes(misnamed + "/" + std::string(kKey6165), bytesOf(builtinPEM(kKey4a6a)));
  const std::string broken = keys.join("broken");
  // A key file that is present but can't be parsed must give a read error of its own, not pass for
  // a key that is absent.
  writeBytes(broken + "/" + std::string(kKey6165), bytesOf("-----BEGIN PUBLIC KEY-----\nAAAA\n"));

  // What follows ".SIGN.RSA." is taken as the key's name, here "../../etc/key.pub". Joined to a
  // key folder it would lead outside it, so it must be refused as untrusted, with the name quoted
  // in the error.
  const Bytes climbing = concat({gzipBytes(TarWriter().file(".SIGN.RSA.../../etc/key.pub", Bytes(512, 1)).open()), m[1]});
  const Bytes noSignatureEntry = concat({gzipBytes(TarWriter().file("DESCRIPTION", bytesOf("x")).open()), m[1]});

  const std::string q6165 = base::Quote(kKey6165);
  struct Case {
    const char* name;
    Bytes archive;
    std::string keysDir;
    std::string want;
  } cases[] = {
      {"signature member missing", m[1], "", "kernel index is not signed"},
      {"no signature entry", noSignatureEntry, "", "kernel index is not signed"},
      {"one bit of the records changed", flipped, "",
       "kernel index signature by " + q6165 + " does not verify: signature does not verify"},
      {"signed by a key the folder lacks", real, onlyOther, "kernel index signed by untrusted key " + q6165},
      {"the folder's key of that name is another", real, misnamed,
       "kernel index signature by " + q6165 + " does not verify: signature does not verify"},
      {"a key name that climbs", climbing, "", "kernel index signed by untrusted key \"../../etc/key.pub\""},
      {"the folder's key does not read", real, broken, "read trusted key " + q6165 + ": ..."},
      {"not gzip", bytesOf("plain"), "", "open APKINDEX gzip: ..."},
  };
  for (const Case& c : cases) {
    base::Result<size_t> from = verifyIndexSignature(c.archive, c.keysDir);
    // The assertion must stop the test on an unexpected success, because error() is read right
    // after it.
    ASSERT_FALSE(from) << c.name;
    // A trailing "..." marks text that comes from a lower layer and isn't pinned. Dropping those
    // three characters leaves the prefix to compare: "open APKINDEX gzip: ..." is matched on its
    // first 20 characters.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(from.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.name << ": " << from.error().message();
    } else {
      EXPECT_EQ(from.error().message(), c.want) << c.name;
    }
  }

  // The folder replaces the built-in set: with the key put there, it verifies.
  const std::string own = keys.join("own");
  writeBytes(own + "/" + std::string(kKey6165), bytesOf(builtinPEM(kKey6165)));
  // The counterpart to the folder cases above: the same archive passes once the folder holds the
  // right key, so those refusals come from what the folders contain and not from using a folder at
  // all.
  EXPECT_TRUE(checkedIndex(real, own));
}

TEST(IndexSignatureTest, OnlyTheSignedMembersAreRead) {
  // A mirror's own index slipped into the signature's member, beside the
  // real signature: the records read are the signed ones.
  const Bytes real = testFile("APKINDEX.tar.gz");
  const std::vector<Bytes> m = members(real);
  const Bytes sigTar = inflated(m[0]);
  // The fixed offsets below rest on this size: one 512-byte tar header and a 512-byte signature,
  // the length a 4096-bit RSA key gives, which fills its block without padding.
  ASSERT_EQ(sigTar.size(), 1024u);
  // The PAX-less signature tar of this release: one header, then the signature.
  Bytes sig(sigTar.begin() + 512, sigTar.begin() + 512 + 512);
  // The signature covers the members after this one, so it still verifies when its own member is
  // rebuilt with an extra entry. The check is expected to accept the archive and leave the added
  // records unread.
  const Bytes forged =
      gzipBytes(TarWriter()
                    .file(".SIGN.RSA." + std::string(kKey6165), sig)
                    .file("APKINDEX", bytesOf("P:alpine-base\nV:6.6.6-r0\nA:x86_64\nC:Q1AAAA\nS:1\n\n"))
                    .end());
  base::Result<apkIndex> idx = checkedIndex(concat({forged, m[1]}));
  ASSERT_TRUE(idx) << idx.error().message();
  // Had the slipped-in records been read, the version here would be 6.6.6-r0.
  EXPECT_EQ(idx->at("alpine-base").Version, "3.19.1-r0");
}

// A valid checksum is "Q1" followed by the base64 of a 20-byte SHA-1, 28 characters with its
// padding. The rows break this by leaving it empty, by another prefix and by cutting it to 25
// characters; the size rows are empty, negative and followed by a stray letter.
TEST(RecordCheckTest, Table) {
  struct Case {
    std::string checksum, size;
    std::string want;  // "" when valid
  } cases[] = {
      {"Q1mcpyM8ftLHlvmaMjdLoBo6zq/Fo=", "1518", ""},
      {"Q1mcpyM8ftLHlvmaMjdLoBo6zq/Fo=", "", "kernel package record has no valid size \"\""},
      {"Q1mcpyM8ftLHlvmaMjdLoBo6zq/Fo=", "-1", "kernel package record has no valid size \"-1\""},
      {"Q1mcpyM8ftLHlvmaMjdLoBo6zq/Fo=", "15x", "kernel package record has no valid size \"15x\""},
      {"", "1518", "kernel package record has no valid checksum \"\""},
      {"Q2mcpyM8ftLHlvmaMjdLoBo6zq/Fo=", "1518", "kernel package record has no valid checksum \"Q2mcpyM8ftLHlvmaMjdLoBo6zq/Fo=\""},
      {"Q1mcpyM8ftLHlvmaMjdLoBo6zq/", "1518", "kernel package record has no valid checksum \"Q1mcpyM8ftLHlvmaMjdLoBo6zq/\""},
  };
  for (const Case& c : cases) {
    indexEntry e;
    e.Checksum = c.checksum;
    e.Size = c.size;
    base::Result<packageCheck> got = recordCheck(e);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // The number is fixed for every valid row, so a new one must use size 1518 too. The decoded
      // digest isn't compared here; the package tests depend on it.
      EXPECT_EQ(got->Size, 1518);
    } else {
      ASSERT_FALSE(got) << c.checksum << " " << c.size;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// A size of zero or more replaces the record's own, while the default of -1 keeps it. Tests that
// change a file's length pass the new one, so that the file gets past the size check and reaches
// the check they are about.
packageCheck checkOf(const apkIndex& idx, const std::string& name, int64_t size = -1) {
  base::Result<packageCheck> c = recordCheck(idx.at(name));
  EXPECT_TRUE(c) << name;
  if (!c) return {};
  if (size >= 0) c->Size = size;
  return *c;
}

// The checks vouch for a package from its control member on: the offset
// returned, which unpacking starts at.
TEST(PackageCheckTest, RealPackagesMatchTheirRecords) {
  base::Result<apkIndex> idx = checkedIndex(testFile("APKINDEX.tar.gz"));
  ASSERT_TRUE(idx) << idx.error().message();
  TempDir dir;
  for (auto [file, name] : {std::pair{"alpine-base-3.19.1-r0.apk", "alpine-base"},
                             std::pair{"alpine-keys-2.4-r1.apk", "alpine-keys"},
                             std::pair{"alpine-release-3.19.1-r0.apk", "alpine-release"},
                             std::pair{"busybox-binsh-1.36.1-r15.apk", "busybox-binsh"},
                             std::pair{"libc-utils-0.7.2-r5.apk", "libc-utils"}}) {
    const Bytes real = testFile(file);
    const std::vector<Bytes> m = members(real);
    // The members are the signature, the control and the data, in that order. The indexes used
    // below depend on it.
    ASSERT_EQ(m.size(), 3u) << file;
    base::Result<int64_t> from = verifyPackage(std::string(kISO) + file, checkOf(*idx, name));
    ASSERT_TRUE(from) << file << ": " << from.error().message();
    // The control member starts right where the signature member ends, so the offset returned must
    // equal the first member's compressed size.
    EXPECT_EQ(*from, static_cast<int64_t>(m[0].size())) << file;

    // Without its signature member the index still vouches for all of it.
    const Bytes unsigned_ = concat({m[1], m[2]});
    const std::string path = dir.join("p.apk");
    writeBytes(path, unsigned_);
    // Dropping the signature member shortens the file, so the size is overridden. The control
    // digest still comes from the signed record and must match unchanged bytes.
    from = verifyPackage(path, checkOf(*idx, name, static_cast<int64_t>(unsigned_.size())));
    ASSERT_TRUE(from) << file << " unsigned: " << from.error().message();
    // With nothing before the control member, the vouched-for part starts at the first byte.
    EXPECT_EQ(*from, 0) << file;
  }
}

// Each file or record here is wrong in one respect and otherwise agrees with the rest, its size
// included, so that the case reaches the check it names.
TEST(PackageCheckTest, Refused) {
  base::Result<apkIndex> idx = checkedIndex(testFile("APKINDEX.tar.gz"));
  ASSERT_TRUE(idx) << idx.error().message();
  const packageCheck libc = checkOf(*idx, "libc-utils");
  const Bytes real = testFile("libc-utils-0.7.2-r5.apk");
  const std::vector<Bytes> m = members(real);
  ASSERT_EQ(m.size(), 3u);
  Bytes dataChanged = real;
  // Lands 20 bytes into the data member, past the fixed 10-byte gzip header. The expected answer
  // is a hash mismatch, not an inflate error: the datahash is held against the member's compressed
  // bytes.
  dataChanged[m[0].size() + m[1].size() + 20] ^= 0x01;
  // The control member's gzip time stamp: still a valid member, other bytes.
  Bytes controlChanged = real;
  // Bytes 4 to 7 of a gzip header hold the time, which inflating ignores. The member therefore
  // still reads, and only its SHA-1 over the compressed bytes gives the change away.
  controlChanged[m[0].size() + 4] ^= 0x01;
  Bytes controlCorrupt = real;
  // Unlike the time stamp, a bit 20 bytes in lies beyond the fixed header and makes the member
  // itself unreadable, so a read error is expected in place of a checksum mismatch.
  controlCorrupt[m[0].size() + 20] ^= 0x01;
  packageCheck longer = libc;
  longer.Size += 1;
  packageCheck otherSum = libc;
  // The size stays that of libc-utils, so the digest is the only thing that can fail.
  otherSum.Control = checkOf(*idx, "alpine-base").Control;

  // Before the true control member, where nothing vouches for what is there.
  const Bytes signature = inflated(m[0]);
  const Bytes hidden = TarWriter().file("a/modules.dep", bytesOf("kernel/foo.ko.gz:\n")).open();
  // The genuine signature entry still comes first, so looking at the first entry alone would not
  // notice the file behind it.
  const Bytes sigHides = concat({gzipBytes(concat({signature, hidden})), m[1], m[2]});
  const Bytes sigEmpty = concat({gzipBytes(TarWriter().end()), m[1], m[2]});
  // Puts the true control member third, one place later than it may stand.
  const Bytes twoLead = concat({m[0], gzipBytes(hidden), m[1], m[2]});
  // Past its second member the control cannot be: a mirror's endless run of
  // members there is never read.
  Bytes endless = concat({m[0], gzipBytes(hidden)});
  for (int i = 0; i < 1000; ++i) endless = concat({endless, gzipBytes({})});
  // The bytes that aren't gzip act as a tripwire: a check that read on through the run would end
  // in a read error, while the expected message is the missing control member.
  endless = concat({endless, bytesOf("not gzip"), m[1], m[2]});
  auto sized = [&](const Bytes& file) { return checkOf(*idx, "libc-utils", static_cast<int64_t>(file.size())); };

  // A package made here whose control carries no datahash, its record true.
  const std::vector<Bytes> made = packageMembers({{"boot/vmlinuz-virt", bytesOf("kernel")}});
  // Kept in a variable because the same compressed bytes go into the file and into the SHA-1
  // below. The record's digest covers the gzip member as stored, not the tar inside it.
  const Bytes control = gzipBytes(made[1]);
  const Bytes noDataHash = concat({gzipBytes(made[0]), control, gzipBytes(made[2])});
  packageCheck noDataHashCheck;
  noDataHashCheck.Size = static_cast<int64_t>(noDataHash.size());
  base::Sha1 h;
  h.Update(control);
  noDataHashCheck.Control = h.Finish();

  const std::string noControl = "kernel package has no control member with the index's checksum ";
  const std::string notLeading = " as its first or second member";
  struct Case {
    const char* name;
    Bytes file;
    packageCheck want;
    std::string message;  // ends in "..." for a prefix
  } cases[] = {
      {"its data bytes changed", dataChanged, libc, "kernel package data hash ... does not match its datahash ..."},
      {"its control bytes changed", controlChanged, libc, noControl + "Q1lJjUjga9N2+T+wI4k4se3BhThIM=" + notLeading},
      {"its control member corrupt", controlCorrupt, libc, "read kernel package: ..."},
      {"a record one byte longer", real, longer, "kernel package size 1476 does not match the index's 1477"},
      {"another package's checksum", real, otherSum, noControl + "Q1mcpyM8ftLHlvmaMjdLoBo6zq/Fo=" + notLeading},
      {"a signature member hiding a file", sigHides, sized(sigHides),
       "kernel package signature member holds \"a/modules.dep\", which is not a signature"},
      {"a signature member without signatures", sigEmpty, sized(sigEmpty),
       "kernel package signature member holds no signature"},
      {"a second member before the control", twoLead, sized(twoLead),
       noControl + "Q1lJjUjga9N2+T+wI4k4se3BhThIM=" + notLeading},
      {"members on and on before the control", endless, sized(endless),
       noControl + "Q1lJjUjga9N2+T+wI4k4se3BhThIM=" + notLeading},
      {"no datahash", noDataHash, noDataHashCheck, "kernel package control has no datahash"},
      {"not gzip", bytesOf("plain"), packageCheck{5, {}}, "read kernel package: ..."},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.join("p.apk");
    writeBytes(path, c.file);
    base::Result<int64_t> got = verifyPackage(path, c.want);
    // For the "not gzip" row the wanted size is 5, the length of "plain", so the refusal comes
    // from reading the file and not from its size.
    ASSERT_FALSE(got) << c.name;
    const std::string& msg = got.error().message();
    // Here "..." may also stand in the middle, and only the text before the first one is compared.
    // The data hash row is thus matched up to "kernel package data hash ".
    if (c.message.find("...") != std::string::npos) {
      const std::string head = c.message.substr(0, c.message.find("..."));
      EXPECT_TRUE(msg.starts_with(head)) << c.name << ": " << msg;
      if (c.message.ends_with("datahash ...")) {
        // The prefix stops before the first hash, so the wording between the two hashes is looked
        // for separately.
        EXPECT_NE(msg.find(" does not match its datahash "), std::string::npos) << msg;
      }
    } else {
      EXPECT_EQ(msg, c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace alpine
