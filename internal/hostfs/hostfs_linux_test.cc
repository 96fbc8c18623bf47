#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/test_tempdir.h"
#include "internal/fsmeta/fsmeta.h"
#include "internal/hostfs/failure_cases_test.h"
#include "internal/hostfs/hostfs.h"
#include "internal/hostfs/resolve_linux.h"

namespace hostfs {
namespace {

namespace fs = std::filesystem;

using base::testing::ReadFile;
using base::testing::WriteFile;

// A share at <tmp>/share with links pointing at <tmp>/outside.
//   share/file ("hello"), share/dir/{a,b,sub/}, share/fifo, share/setuid (04755),
//   share/linkdir -> ../outside, share/linkfile -> ../outside/secret,
//   share/abs -> /etc (absolute target), share/dangling -> nowhere
class ShareTree : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setOpenat2Enabled(GetParam());
    base_ = tmp_.path();
    share_ = base_ / "share";
    outside_ = base_ / "outside";
    fs::create_directories(share_ / "dir" / "sub");
    fs::create_directories(outside_);
    WriteFile(outside_ / "secret", "secret");
    WriteFile(share_ / "file", "hello");
    WriteFile(share_ / "dir" / "b", "bb");
    WriteFile(share_ / "dir" / "a", "a");
    ASSERT_EQ(mkfifo((share_ / "fifo").c_str(), 0644), 0);
    WriteFile(share_ / "setuid", "#!/bin/sh\n");
    ASSERT_EQ(chmod((share_ / "setuid").c_str(), 04755), 0);
    fs::create_symlink("../outside", share_ / "linkdir");
    fs::create_symlink("../outside/secret", share_ / "linkfile");
    fs::create_symlink("/etc", share_ / "abs");
    fs::create_symlink("nowhere", share_ / "dangling");
  }
  void TearDown() override { setOpenat2Enabled(true); }

  std::string root() const { return share_.string(); }
  void expectOutsideUntouched() {
    EXPECT_EQ(ReadFile(outside_ / "secret"), "secret");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  }

  base::testing::TempDir tmp_;
  fs::path base_, share_, outside_;
};

INSTANTIATE_TEST_SUITE_P(Resolvers, ShareTree, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("openat2") : std::string("chain");
                         });

TEST_P(ShareTree, OperationsNeverFollowLinks) {
  ExpectFailures(root(), {
      {"lstat through dir link", [](auto& r) { return Lstat(r, "linkdir/secret").error(); }, ELOOP},
      {"lstat through abs link", [](auto& r) { return Lstat(r, "abs/passwd").error(); }, ELOOP},
      {"open link", [](auto& r) { return Open(r, "linkfile", OpenReadOnly, 0).error(); }, ELOOP},
      {"open dangling create",
       [](auto& r) { return Open(r, "dangling", OpenReadWrite | OpenCreate, 0644).error(); },
       ELOOP},
      {"open through link",
       [](auto& r) { return Open(r, "linkdir/secret", OpenReadOnly, 0).error(); }, ELOOP},
      {"create through link",
       [](auto& r) {
         return Open(r, "linkdir/new", OpenWriteOnly | OpenCreate, 0644).error();
       },
       ELOOP},
      {"readdir link", [](auto& r) { return ReadDir(r, "linkdir").error(); }, ELOOP},
      {"readdir through link", [](auto& r) { return ReadDir(r, "abs/ssl").error(); }, ELOOP},
      {"typed readdir link", [](auto& r) { return ReadDirTypes(r, "linkdir").error(); }, ELOOP},
      {"typed readdir of file", [](auto& r) { return ReadDirTypes(r, "file").error(); }, ENOTDIR},
      {"mkdir through link", [](auto& r) { return Mkdir(r, "linkdir/new", 0755); }, ELOOP},
      {"symlink through link", [](auto& r) { return Symlink(r, "linkdir/l", "x"); }, ELOOP},
      {"unlink through link", [](auto& r) { return Unlink(r, "linkdir/secret"); }, ELOOP},
      {"rmdir link", [](auto& r) { return RmDir(r, "linkdir"); }, ENOTDIR},
      {"rename out through link", [](auto& r) { return Rename(r, "linkdir/secret", "got"); }, ELOOP},
      {"rename in through link", [](auto& r) { return Rename(r, "file", "linkdir/file"); }, ELOOP},
      {"truncate link", [](auto& r) { return Truncate(r, "linkfile", 0); }, ELOOP},
      {"chmod link", [](auto& r) { return Chmod(r, "linkfile", 0777); }, ELOOP},
      {"chtimes through link",
       [](auto& r) { return SetTimes(r, "linkdir/secret", Time{1, 0}, Time{1, 0}); }, ELOOP},
      {"readlink through link", [](auto& r) { return Readlink(r, "linkdir/x").error(); }, ELOOP},
      {"file as directory", [](auto& r) { return Lstat(r, "file/x").error(); }, ENOTDIR},
      {"mkdir under file", [](auto& r) { return Mkdir(r, "file/x", 0755); }, ENOTDIR},
      {"dot element", [](auto& r) { return Lstat(r, "dir/../file").error(); }, EINVAL},
      {"empty element", [](auto& r) { return Lstat(r, "dir//a").error(); }, EINVAL},
      {"unlink root", [](auto& r) { return Unlink(r, ""); }, EBUSY},
      {"rmdir non-directory", [](auto& r) { return RmDir(r, "file"); }, ENOTDIR},
      {"unlink directory", [](auto& r) { return Unlink(r, "dir/sub"); }, EISDIR},
      {"rmdir non-empty", [](auto& r) { return RmDir(r, "dir"); }, ENOTEMPTY},
      {"long name", [](auto& r) { return Mkdir(r, std::string(300, 'n'), 0755); }, ENAMETOOLONG},
      {"lstat long name", [](auto& r) { return Lstat(r, std::string(300, 'n')).error(); },
       ENAMETOOLONG},
      {"missing", [](auto& r) { return Lstat(r, "dir/missing").error(); }, ENOENT},
      {"missing below root", [](auto& r) { return Lstat(r, "missing").error(); }, ENOENT},
  });
  expectOutsideUntouched();
  EXPECT_TRUE(fs::is_symlink(share_ / "linkdir"));
  EXPECT_TRUE(fs::is_symlink(share_ / "linkfile"));
}

TEST_P(ShareTree, LastElementLinkIsTheLinkItself) {
  auto info = Lstat(root(), "linkfile");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Mode & fsmeta::ModeType, fsmeta::ModeSymlink);
  EXPECT_EQ(info->Size, std::string_view("../outside/secret").size());

  auto target = Readlink(root(), "linkfile");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "../outside/secret");

  ASSERT_FALSE(SetTimes(root(), "linkfile", Time{100, 5}, Time{200, 7}));
  info = Lstat(root(), "linkfile");
  EXPECT_EQ(info->ModTime, (Time{200, 7}));
  EXPECT_NE(Lstat(outside_.string(), "secret")->ModTime, (Time{200, 7}));

  ASSERT_FALSE(Rename(root(), "linkfile", "dir/moved"));
  EXPECT_EQ(*Readlink(root(), "dir/moved"), "../outside/secret");
  ASSERT_FALSE(Unlink(root(), "dir/moved"));
  ASSERT_FALSE(Unlink(root(), "linkdir"));
  expectOutsideUntouched();
}

TEST_P(ShareTree, ReadDirSortedWithOwnStatus) {
  auto entries = ReadDir(root(), "");
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"abs", "dangling", "dir", "fifo", "file", "linkdir",
                                             "linkfile", "setuid"}));
  auto mode = [&](std::string_view n) {
    for (auto& e : *entries) {
      if (e.Name == n) return e.Info.Mode;
    }
    return 0u;
  };
  EXPECT_EQ(mode("dir") & fsmeta::ModeType, fsmeta::ModeDir);
  EXPECT_EQ(mode("linkdir") & fsmeta::ModeType, fsmeta::ModeSymlink);
  EXPECT_EQ(mode("fifo"), fsmeta::ModeNamedPipe | 0644);
  EXPECT_EQ(mode("setuid"), fsmeta::ModeSetuid | 0755);
  EXPECT_EQ(mode("file") & fsmeta::ModeType, 0u);

  auto sub = ReadDir(root(), "dir");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 3u);
  EXPECT_EQ((*sub)[0].Name, "a");
  EXPECT_EQ((*sub)[1].Info.Size, 2u);

  // The listing's own types agree with each entry's status.
  auto typed = ReadDirTypes(Root(root()), "");
  ASSERT_TRUE(typed) << typed.error().message();
  ASSERT_EQ(typed->size(), entries->size());
  for (size_t i = 0; i < typed->size(); ++i) {
    EXPECT_EQ((*typed)[i].Name, (*entries)[i].Name);
    EXPECT_EQ((*typed)[i].Info.Mode & fsmeta::ModeType, (*entries)[i].Info.Mode & fsmeta::ModeType)
        << (*typed)[i].Name;
  }
}

TEST_P(ShareTree, FifoNeverBlocks) {
  EXPECT_EQ(Open(root(), "fifo", OpenWriteOnly, 0).error().Errno(), ENXIO);
  auto f = Open(root(), "fifo", OpenReadOnly, 0);
  ASSERT_TRUE(f) << f.error().message();
  std::vector<uint8_t> buf(16);
  auto n = (*f)->ReadAt(buf, 0);
  EXPECT_FALSE(n);
}

TEST_P(ShareTree, NoSetuidEntriesAreMade) {
  ::umask(022);
  // Whatever is asked, no entry becomes set-user-id, and only a folder
  // becomes set-group-id.
  struct Case {
    const char* name;
    std::function<base::Error()> make;
    const char* rel;
    uint32_t mode;
  } cases[] = {
      {"chmod file", [&] { return Chmod(root(), "file", 06755); }, "file", 0755},
      {"chmod setgid file", [&] { return Chmod(root(), "file", 02711); }, "file", 0711},
      {"chmod setuid file", [&] { return Chmod(root(), "setuid", 04755); }, "setuid", 0755},
      {"chmod dir", [&] { return Chmod(root(), "dir", 06755); }, "dir", fsmeta::ModeDir | fsmeta::ModeSetgid | 0755},
      {"chmod sticky dir", [&] { return Chmod(root(), "dir", 01777); }, "dir", fsmeta::ModeDir | fsmeta::ModeSticky | 0777},
      {"create", [&] { return Open(root(), "made", OpenWriteOnly | OpenCreate, 06755).error(); }, "made", 0755},
      {"mkdir", [&] { return Mkdir(root(), "madedir", 04755); }, "madedir", fsmeta::ModeDir | 0755},
      // A set-user-id program of the host's loses the bits before it can be
      // written over, and keeps them when only read.
      {"open to read", [&] { return Open(root(), "hostsuid", OpenReadOnly, 0).error(); }, "hostsuid", fsmeta::ModeSetuid | fsmeta::ModeSetgid | 0755},
      {"open to write", [&] { return Open(root(), "hostsuid", OpenWriteOnly, 0).error(); }, "hostsuid", 0755},
      {"truncate", [&] { return Truncate(root(), "hostsgid", 1); }, "hostsgid", 0711},
  };
  WriteFile(share_ / "hostsuid", "#!/bin/sh\n");
  ASSERT_EQ(chmod((share_ / "hostsuid").c_str(), 06755), 0);
  WriteFile(share_ / "hostsgid", "#!/bin/sh\n");
  ASSERT_EQ(chmod((share_ / "hostsgid").c_str(), 02711), 0);
  for (const Case& c : cases) {
    ASSERT_FALSE(c.make()) << c.name;
    EXPECT_EQ(Lstat(root(), c.rel)->Mode, c.mode) << c.name;
  }
}

TEST_P(ShareTree, BackslashIsAnOrdinaryCharacter) {
  ASSERT_FALSE(Mkdir(root(), "a\\b", 0755));
  EXPECT_TRUE(fs::is_directory(share_ / "a\\b"));
  EXPECT_FALSE(fs::exists(share_ / "a"));
  auto f = Open(root(), "a\\b/c\\d", OpenReadWrite | OpenCreate, 0600);
  ASSERT_TRUE(f);
  EXPECT_TRUE(fs::exists(share_ / "a\\b" / "c\\d"));
}

TEST_P(ShareTree, FileReadWriteAppendTruncate) {
  auto f = Open(root(), "new", OpenReadWrite | OpenCreate | OpenExclusive, 0640);
  ASSERT_TRUE(f) << f.error().message();
  std::string_view data = "0123456789";
  auto w = (*f)->WriteAt({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, 5);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 10u);
  std::vector<uint8_t> buf(64);
  auto r = (*f)->ReadAt(buf, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 12u);
  EXPECT_EQ(std::string(buf.begin() + 2, buf.begin() + 12), data);
  EXPECT_EQ(*(*f)->ReadAt(buf, 15), 0u);
  ASSERT_FALSE((*f)->Truncate(4));
  EXPECT_EQ((*f)->Stat()->Size, 4u);
  EXPECT_EQ((*f)->Stat()->Mode, 0640u);
  ASSERT_FALSE((*f)->Sync());

  EXPECT_EQ(Open(root(), "new", OpenReadWrite | OpenCreate | OpenExclusive, 0640).error().Errno(),
            EEXIST);

  auto a = Open(root(), "file", OpenWriteOnly | OpenAppend, 0);
  ASSERT_TRUE(a);
  std::string_view more = " world";
  ASSERT_TRUE((*a)->Append({reinterpret_cast<const uint8_t*>(more.data()), more.size()}));
  EXPECT_EQ(ReadFile(share_ / "file"), "hello world");

  ASSERT_FALSE(Truncate(root(), "file", 2));
  EXPECT_EQ(ReadFile(share_ / "file"), "he");
  auto t = Open(root(), "file", OpenWriteOnly | OpenTruncate, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(fs::file_size(share_ / "file"), 0u);
}

TEST_P(ShareTree, RenameReplacesFilesAndMovesTrees) {
  ASSERT_FALSE(Rename(root(), "file", "dir/a"));
  EXPECT_EQ(ReadFile(share_ / "dir" / "a"), "hello");
  ASSERT_FALSE(Rename(root(), "dir", "moved"));
  EXPECT_EQ(ReadFile(share_ / "moved" / "b"), "bb");
  EXPECT_EQ(Rename(root(), "moved", "moved/sub/x").Errno(), EINVAL);
  EXPECT_EQ(Rename(root(), "setuid", "moved/sub").Errno(), EISDIR);
}

TEST_P(ShareTree, DeepTreeBeyondPathMax) {
  // Deeper than one host path can name: every step is taken beneath the last.
  std::string rel;
  const std::string elem(40, 'd');
  while (rel.size() <= PATH_MAX + 100) {
    rel += rel.empty() ? elem : "/" + elem;
    ASSERT_FALSE(Mkdir(root(), rel, 0755)) << rel.size();
  }
  auto f = Open(root(), rel + "/leaf", OpenReadWrite | OpenCreate, 0644);
  ASSERT_TRUE(f) << f.error().message();
  auto info = Lstat(root(), rel + "/leaf");
  ASSERT_TRUE(info) << info.error().message();
  auto entries = ReadDir(root(), rel);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Name, "leaf");
  ASSERT_FALSE(Unlink(root(), rel + "/leaf"));
  ASSERT_FALSE(RmDir(root(), rel));
}

TEST_P(ShareTree, RootItself) {
  auto info = Lstat(root(), "");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Mode & fsmeta::ModeType, fsmeta::ModeDir);
  EXPECT_EQ(Mkdir(root(), "", 0755).Errno(), EEXIST);
  ASSERT_FALSE(SetTimes(root(), "", Time{10, 0}, Time{20, 0}));
  EXPECT_EQ(Lstat(root(), "")->ModTime, (Time{20, 0}));
  // A time not given stays.
  ASSERT_FALSE(SetTimes(root(), "", std::nullopt, Time{30, 0}));
  ASSERT_FALSE(SetTimes(root(), "", Time{40, 0}, std::nullopt));
  struct stat st;
  ASSERT_EQ(stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 40);
  EXPECT_EQ(st.st_mtim.tv_sec, 30);
  EXPECT_EQ(Lstat("", "file").error().Errno(), ENOENT);
  EXPECT_TRUE(base::Is(Lstat(root(), "missing").error(), base::ErrNotExist));
  EXPECT_EQ(Lstat((share_ / "missing").string(), "").error().Errno(), ENOENT);
}

TEST_P(ShareTree, LongLinkTarget) {
  std::string target(1000, 't');
  ASSERT_FALSE(Symlink(root(), "long", target));
  EXPECT_EQ(*Readlink(root(), "long"), target);
  EXPECT_EQ(Readlink(root(), "file").error().Errno(), EINVAL);
}

TEST_P(ShareTree, HeldRootThroughALink) {
  fs::create_symlink("share", base_ / "via");
  Root r((base_ / "via").string());
  auto self = Lstat(r, "");
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->Mode & fsmeta::ModeType, fsmeta::ModeDir);
  EXPECT_EQ(Lstat(r, "file")->Size, 5u);
  EXPECT_EQ(Lstat(r, "dir/b")->Size, 2u);
  EXPECT_EQ(Lstat(r, "linkfile")->Mode & fsmeta::ModeType, fsmeta::ModeSymlink);
  EXPECT_EQ(Lstat(r, "linkdir/secret").error().Errno(), ELOOP);
  ASSERT_FALSE(Mkdir(r, "dir/made", 0755));
  EXPECT_TRUE(fs::is_directory(share_ / "dir" / "made"));
  ASSERT_EQ(ReadDir(r, "dir")->size(), 4u);
  // Texts name the root as it was given.
  EXPECT_EQ(Lstat(r, "dir/missing").error().message(),
            "lstat " + (base_ / "via" / "dir" / "missing").string() + ": no such file or directory");
  expectOutsideUntouched();
}

TEST_P(ShareTree, HeldRootOpenedOnceItExists) {
  const fs::path later = base_ / "later";
  Root r(later.string());
  struct Case {
    const char* name;
    std::function<base::Error()> op;
  } cases[] = {
      {"root status", [&] { return Lstat(r, "").error(); }},
      {"entry status", [&] { return Lstat(r, "x").error(); }},
      {"deep status", [&] { return Lstat(r, "d/x").error(); }},
      {"listing", [&] { return ReadDir(r, "").error(); }},
      {"open", [&] { return Open(r, "x", OpenReadOnly, 0).error(); }},
      {"mkdir", [&] { return Mkdir(r, "d", 0755); }},
      {"rename", [&] { return Rename(r, "x", "y"); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op().Errno(), ENOENT) << c.name;
  WriteFile(later, "not a folder");
  for (const Case& c : cases) EXPECT_EQ(c.op().Errno(), ENOTDIR) << c.name;
  fs::remove(later);
  fs::create_directories(later / "d");
  WriteFile(later / "d" / "x", "x");
  WriteFile(later / "x", "xx");
  EXPECT_EQ(Lstat(r, "x")->Size, 2u);
  EXPECT_EQ(Lstat(r, "d/x")->Size, 1u);
  ASSERT_FALSE(Rename(r, "x", "y"));
  EXPECT_EQ(ReadFile(later / "y"), "xx");
}

TEST_P(ShareTree, HeldRootKeepsOneDescriptor) {
  auto openFds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = openFds();
  {
    Root r(root());
    // Many first uses at once: whichever open loses the race is closed.
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          if (!Lstat(r, "dir/a")) failed++;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(openFds(), before + 1);
  }
  EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace hostfs
