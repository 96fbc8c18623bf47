/*
 * Runs the host folder tree against a real temporary folder holding plain files, a fifo, links and
 * a name with a backslash. SetUp builds that folder afresh for each test, which then opens it with
 * NewHostFS and compares the nodes found by Lookup or LookupPath with what was put there. Some
 * tests change the folder after a lookup, to show that nodes go back to the host instead of
 * remembering its contents. The set-up relies on POSIX calls and on file names that Linux permits.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/test_tempdir.h"
#include "internal/imagefs/imagefs.h"

namespace imagefs {
namespace {

namespace fs = std::filesystem;

// The stream is flushed and closed when the function returns, so the content is on the host before
// the caller sets modes or reads it.
void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// <tmp>/share: bin/sh (04755), etc/conf (0640, "0123456789"), fifo, a\b,
// out -> ../outside, abs -> /etc; <tmp>/outside/secret.
class HostTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    share_ = base_ / "share";
    fs::create_directories(share_ / "bin");
    fs::create_directories(share_ / "etc");
    fs::create_directories(base_ / "outside");
    writeFile(base_ / "outside" / "secret", "secret");
    writeFile(share_ / "bin" / "sh", "#!");
    // The mode is set after the content, since a write by an ordinary user can clear the setuid
    // bit. chmod also ignores the umask, so the bits are exact.
    ASSERT_EQ(chmod((share_ / "bin" / "sh").c_str(), 04755), 0);
    writeFile(share_ / "etc" / "conf", "0123456789");
    ASSERT_EQ(chmod((share_ / "etc" / "conf").c_str(), 0640), 0);
    // The umask applies to this mode, unlike those set by chmod: 022 leaves 0644 whole, and the
    // mode checks below count on that.
    ASSERT_EQ(mkfifo((share_ / "fifo").c_str(), 0644), 0);
    writeFile(share_ / "a\\b", "backslash");
    // A link's target is stored as plain text. This one leads to a folder that exists outside the
    // share, so following it by mistake would succeed and be noticed.
    fs::create_symlink("../outside", share_ / "out");
    fs::create_symlink("/etc", share_ / "abs");
  }
  base::testing::TempDir tmp_;
  fs::path base_, share_;
};

TEST_F(HostTreeTest, WithoutMetadataHostBitsAndOwnerZero) {
  DirPtr root = NewHostFS(share_.string(), nullptr);
  EXPECT_EQ(root->Stat(), 0755u);
  EXPECT_EQ(root->Owner(), (OwnerIDs{0, 0}));
  struct stat st;
  ASSERT_EQ(lstat(share_.c_str(), &st), 0);
  // Nanoseconds are compared too, so a time cut to whole seconds would fail here.
  EXPECT_EQ(root->ModTime(), (Time{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)}));

  auto sh = LookupPath(root, "/bin/sh");
  ASSERT_TRUE(sh && sh->File) << sh.error().message();
  EXPECT_EQ(sh->File->Stat().Mode, 04755u);
  EXPECT_EQ(sh->File->Stat().Size, 2u);
  EXPECT_EQ(sh->File->Owner(), (OwnerIDs{0, 0}));

  auto fifo = root->Lookup("fifo");
  ASSERT_TRUE(fifo && fifo->File);
  // A fifo is a File node; only the type flag in its mode tells it from a regular file.
  EXPECT_EQ(fifo->File->Stat().Mode, fsmeta::ModeNamedPipe | 0644);
  // Returns at once, never waiting for a writer.
  auto none = fifo->File->ReadAt(0, 10);
  // Both outcomes are accepted: the host may refuse the read, or the fifo's size of 0 leaves
  // nothing to read.
  EXPECT_TRUE(!none || none->empty());

  auto resolved = ResolveCommand(root, {"sh"}, {"PATH=/bin"});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->front(), "/bin/sh");
}

TEST_F(HostTreeTest, NamesThatAreNotOneEntryNeverReachTheHost) {
  DirPtr root = NewHostFS(share_.string(), nullptr);
  // "a\b" exists on this host, but a name holding "\" is refused.
  for (const char* name : {"a\\b", "..", ".", "", "etc/conf", "/etc"}) {
    auto e = root->Lookup(name);
    ASSERT_FALSE(e) << name;
    EXPECT_TRUE(base::Is(e.error(), base::ErrNotExist)) << name;
  }
  auto etc = root->Lookup("etc");
  ASSERT_TRUE(etc && etc->Dir);
  // From etc, ".." would lead to the share itself and so stay inside the root. It is refused all
  // the same, because the check looks at the name and not at where it leads.
  EXPECT_TRUE(base::Is(etc->Dir->Lookup("..").error(), base::ErrNotExist));
}

TEST_F(HostTreeTest, LinksAreNodesNeverFollowed) {
  DirPtr root = NewHostFS(share_.string(), nullptr);
  auto out = root->Lookup("out");
  ASSERT_TRUE(out && out->Symlink);
  EXPECT_EQ(out->Symlink->Target(), "../outside");
  // Linux reports 0777 for symbolic links.
  EXPECT_EQ(out->Symlink->Stat(), 0777u);
  // outside/secret exists, so this error shows that the walk stopped at the link.
  EXPECT_EQ(LookupPath(root, "/out/secret").error().message(), "\"/out\" is not a directory");
  EXPECT_EQ(LookupPath(root, "/abs/passwd").error().message(), "\"/abs\" is not a directory");

  // A folder swapped for a link after it was looked up: nothing below it exists.
  auto etc = root->Lookup("etc");
  ASSERT_TRUE(etc && etc->Dir);
  // The node in etc holds only the path "etc", so after the swap its next call meets the new link,
  // not the renamed folder.
  fs::rename(share_ / "etc", share_ / "etc.old");
  fs::create_symlink("../outside", share_ / "etc");
  auto secret = etc->Dir->Lookup("secret");
  ASSERT_FALSE(secret);
  EXPECT_TRUE(base::Is(secret.error(), base::ErrNotExist));
  // The link is now the last element of the path being listed, and even there it is not followed.
  EXPECT_FALSE(etc->Dir->ReadDir());
}

TEST_F(HostTreeTest, MetadataGivesOwnersAndModes) {
  // The values stand in the order user, group, Linux mode, device number.
  auto meta = std::make_shared<fsmeta::Metadata>();
  (*meta)["/"] = {1, 2, 040700, 0};
  (*meta)["/bin/sh"] = {1000, 1001, 0, 0};       // mode kept from the host
  (*meta)["/etc/conf"] = {0, 0, 0750, 0};        // no type bits: host form, regular
  (*meta)["/fifo"] = {0, 0, 020620, 0x0501};     // a character device node
  (*meta)["/etc"] = {7, 8, 0104711, 0};          // type bits say file: kind stays dir
  DirPtr root = NewHostFS(share_.string(), meta);
  EXPECT_EQ(root->Stat(), 0700u);
  EXPECT_EQ(root->Owner(), (OwnerIDs{1, 2}));

  auto sh = LookupPath(root, "/bin/sh");
  EXPECT_EQ(sh->File->Owner(), (OwnerIDs{1000, 1001}));
  EXPECT_EQ(sh->File->Stat().Mode, 04755u);
  auto conf = LookupPath(root, "/etc/conf");
  ASSERT_TRUE(conf) << conf.error().message();
  EXPECT_EQ(conf->File->Stat().Mode, 0750u);
  auto fifo = LookupPath(root, "fifo");
  // The metadata's type bits replace the host's fifo type in the mode, yet the node is still
  // reached through File.
  EXPECT_EQ(fifo->File->Stat().Mode, fsmeta::ModeDevice | fsmeta::ModeCharDevice | 0620);
  EXPECT_EQ(fifo->File->RDev(), 0x0501u);
  auto etc = LookupPath(root, "/etc");
  ASSERT_TRUE(etc->Dir);
  // Of 0104711 the type part 0100000 is dropped and 04711 remains.
  EXPECT_EQ(etc->Dir->Stat(), 04711u);
  EXPECT_EQ(etc->Dir->Owner(), (OwnerIDs{7, 8}));
}

TEST_F(HostTreeTest, ListingReadsAndReaders) {
  DirPtr root = NewHostFS(share_.string(), nullptr);
  auto ents = root->ReadDir();
  ASSERT_TRUE(ents);
  std::vector<std::string> names;
  for (auto& e : *ents) names.push_back(e.Name);
  // In byte order the backslash (0x5c) comes before "b" (0x62), so "a\b" precedes "abs".
  EXPECT_EQ(names, (std::vector<std::string>{"a\\b", "abs", "bin", "etc", "fifo", "out"}));
  for (auto& e : *ents) {
    if (e.Name == "out") {
      EXPECT_EQ(e.Mode & fsmeta::ModeType, fsmeta::ModeSymlink);
    }
    if (e.Name == "bin") {
      // The folder was created with 0777 less the umask, which is 0755 under the usual 022.
      EXPECT_EQ(e.Mode, fsmeta::ModeDir | 0755);
    }
  }

  auto conf = LookupPath(root, "/etc/conf");
  ASSERT_TRUE(conf && conf->File);
  // The file has 10 bytes, so the cases are a read inside it, one cut at the end, one starting
  // right at the end, one far past it, and the largest size that can be asked.
  struct Case {
    uint64_t off;
    uint32_t size;
    const char* want;
  } cases[] = {{0, 4, "0123"}, {8, 100, "89"}, {10, 5, ""}, {1000, 5, ""}, {0, 0xffffffff, "0123456789"}};
  for (const Case& c : cases) {
    auto got = conf->File->ReadAt(c.off, c.size);
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), c.want) << c.off;
  }

  auto opener = std::dynamic_pointer_cast<const OpenReaderFile>(conf->File);
  ASSERT_NE(opener, nullptr);
  auto reader = opener->OpenReader();
  ASSERT_TRUE(reader);
  std::vector<uint8_t> buf(6);
  // Six bytes are asked from offset 6 of 10, so four come back and the last two of buf are not
  // looked at.
  EXPECT_EQ(*(*reader)->ReadAt(buf, 6), 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "6789");
  // False means success here, as Close returns an error value; on the next line false means that
  // the read gave no result.
  EXPECT_FALSE((*reader)->Close());
  EXPECT_FALSE((*reader)->ReadAt(buf, 0));

  // The File node keeps no host file open between reads, so the removal shows at the next ReadAt.
  fs::remove(share_ / "etc" / "conf");
  EXPECT_TRUE(base::Is(conf->File->ReadAt(0, 4).error(), base::ErrNotExist));
}

TEST_F(HostTreeTest, EmptyRootNamesNothing) {
  DirPtr root = NewHostFS("", nullptr);
  // With no folder to ask, the time keeps its zero default.
  EXPECT_EQ(root->ModTime(), (Time{0, 0}));
  EXPECT_TRUE(base::Is(root->Lookup("etc").error(), base::ErrNotExist));
  EXPECT_FALSE(root->ReadDir());
}

}  // namespace
}  // namespace imagefs
