/*
 * Checks path lookup, command resolution and overlays on small trees in memory, so no host folder
 * is involved. The two table tests share the tree of sampleTree, whose entries are placed so that
 * a wrong search order or a skipped check gives a different result. The overlay tests build their
 * own bases, add directories over them and compare what the overlay's root reports with what the
 * base holds. Error texts are compared word for word, so changing a message means changing these
 * tables too.
 */
#include "internal/imagefs/imagefs.h"

#include <gtest/gtest.h>

#include "internal/imagefs/testtree.h"

namespace imagefs {
namespace {

using testtree::MemDir;

// /bin/sh (0755), /bin/cat (0644), /usr/bin/env (0755), /usr/bin/tool (0755),
// /usr/local/bin/tool (0644), /usr/local/sbin/sh/ (a directory),
// /usr/sbin/lnk -> missing, /lib -> usr/lib, /usr/lib/, /name (0755), /opt/bin/sh
std::shared_ptr<MemDir> sampleTree() {
  auto root = std::make_shared<MemDir>();
  auto bin = root->Dir("bin");
  bin->File("sh", "#!", 0755);
  bin->File("cat", "", 0644);
  auto usr = root->Dir("usr");
  auto ubin = usr->Dir("bin");
  ubin->File("env", "", 0755);
  ubin->File("tool", "", 0755);
  usr->Dir("lib");
  auto local = usr->Dir("local");
  // This folder precedes /usr/bin in the default PATH, so a search that ignored execute bits would
  // stop at this 0644 file.
  local->Dir("bin")->File("tool", "", 0644);
  // The default PATH starts with this folder, so looking for "sh" meets a directory first and has
  // to go on to /bin.
  local->Dir("sbin")->Dir("sh");
  // The target does not exist, so a lookup that followed the link would fail.
  usr->Dir("sbin")->Link("lnk", "missing");
  root->Link("lib", "usr/lib");
  root->File("name", "", 0755);
  // Only the owner's execute bit is set, the least that makes a file count as a command.
  root->Dir("opt")->Dir("bin")->File("sh", "", 0100);
  return root;
}

TEST(LookupPathTest, Cases) {
  auto root = sampleTree();
  // Paths are trimmed and cleaned before the walk: "usr//bin/../lib/" becomes "/usr/lib", and a
  // path that is empty or blank around "/" gives the root.
  struct Case {
    const char* path;
    char kind;  // 'd', 'f', 'l' or 'e' for an error
    const char* err;
  } cases[] = {
      {"", 'd', nullptr},
      {"/", 'd', nullptr},
      {"  / \t", 'd', nullptr},
      {"/usr/bin/env", 'f', nullptr},
      {"usr//bin/../lib/", 'd', nullptr},
      {"/lib", 'l', nullptr},
      {"/lib/x", 'e', "\"/lib\" is not a directory"},
      {"/usr/sbin/lnk/x", 'e', "\"/usr/sbin/lnk\" is not a directory"},
      {"/usr/bin/env/x", 'e', "\"/usr/bin/env\" is not a directory"},
      {"/usr/missing", 'e', "lookup missing: file does not exist"},
  };
  for (const Case& c : cases) {
    auto e = LookupPath(root, c.path);
    if (c.kind == 'e') {
      ASSERT_FALSE(e) << c.path;
      EXPECT_EQ(e.error().message(), c.err) << c.path;
      continue;
    }
    ASSERT_TRUE(e) << c.path << ": " << e.error().message();
    // All three members are compared, so an entry with two of them set would fail as well as one
    // of the wrong kind.
    EXPECT_EQ(e->Dir != nullptr, c.kind == 'd') << c.path;
    EXPECT_EQ(e->File != nullptr, c.kind == 'f') << c.path;
    EXPECT_EQ(e->Symlink != nullptr, c.kind == 'l') << c.path;
  }
  // The very same object comes back, not a copy or a wrapper.
  EXPECT_EQ(LookupPath(root, "/").value().Dir, root);
  EXPECT_TRUE(base::Is(LookupPath(root, "/usr/missing").error(), base::ErrNotExist));
  EXPECT_EQ(LookupPath(nullptr, "/").error().message(), "root filesystem is nil");
}

TEST(ResolveCommandTest, Cases) {
  auto root = sampleTree();
  using Words = std::vector<std::string>;
  // A null err marks a case that must succeed. In "PATH=::/usr//local/sbin:bin" the two empty
  // pieces are skipped, /usr/local/sbin/sh is a directory, and the relative "bin" gives "bin/sh",
  // found from the root but returned without a leading slash.
  struct Case {
    Words command;
    Words env;
    Words want;
    const char* err;
  } cases[] = {
      {{"sh", "-c", "x"}, {}, {"/bin/sh", "-c", "x"}, nullptr},
      {{"sh"}, {"PATH="}, {}, "resolve command \"sh\" in PATH"},
      // A file without execute bits is passed over, a directory too.
      {{"tool"}, {}, {"/usr/bin/tool"}, nullptr},
      // A link is taken without looking at its target.
      {{"lnk"}, {"PATH=/usr/sbin"}, {"/usr/sbin/lnk"}, nullptr},
      {{"./name", "a"}, {}, {"./name", "a"}, nullptr},
      {{"./missing"}, {}, {}, "resolve command \"./missing\": lookup missing: file does not exist"},
      {{"/usr"}, {}, {}, "command \"/usr\" is a directory"},
      {{"/lib/x"}, {}, {}, "resolve command \"/lib/x\": \"/lib\" is not a directory"},
      {{"/usr/local/bin/tool"}, {}, {"/usr/local/bin/tool"}, nullptr},
      // The first PATH entry counts, and only with that exact spelling.
      {{"sh"}, {"path=/bin", "PATH=/opt/bin:/bin", "PATH=/usr/bin"}, {"/opt/bin/sh"}, nullptr},
      {{"sh"}, {"PATH=::/usr//local/sbin:bin"}, {"bin/sh"}, nullptr},
      {{"nothere"}, {}, {}, "resolve command \"nothere\" in PATH"},
      {{}, {}, {}, "command is empty"},
  };
  for (const Case& c : cases) {
    auto got = ResolveCommand(root, c.command, c.env);
    // The case with an empty command has no first word to use as a label.
    std::string label = c.command.empty() ? "<empty>" : c.command[0];
    if (c.err) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.err) << label;
    } else {
      ASSERT_TRUE(got) << label << ": " << got.error().message();
      // The whole list is compared, so the arguments after the first word must come through
      // unchanged.
      EXPECT_EQ(*got, c.want) << label;
    }
  }
}

// Keeps the order of the listing, so comparing the names checks the sorting as well.
std::vector<std::string> names(const std::vector<DirEnt>& ents) {
  std::vector<std::string> out;
  for (const DirEnt& e : ents) out.push_back(e.Name);
  return out;
}

TEST(OverlayTest, AddedDirectoriesOverBase) {
  auto base = std::make_shared<MemDir>(0750, testtree::Attrs{{42, 7}, {5, 6}, 0});
  auto dev = base->Dir("dev", 0700, testtree::Attrs{{99, 1}, {3, 4}, 0});
  dev->File("null", "");
  // A file, so that adding a directory at the same path must be refused.
  base->File("etc", "not a dir");
  base->Dir("usr");

  Overlay o = NewOverlay(base);
  // Taken before the directories are added, as a lower bound for the time a new one gets.
  Time before = hostfs::Now();
  // AddDir returns an error value, so false means success. The folder exists in the base with
  // 0700, and the 0755 given here must not replace that.
  ASSERT_FALSE(o.AddDir("/dev", 0755));
  ASSERT_FALSE(o.AddDir(" proc/ ", 0555));
  ASSERT_FALSE(o.AddDir("/.velk/images", 0711));
  // Adding a path again succeeds but changes nothing: the mode checked below is still 0711.
  ASSERT_FALSE(o.AddDir("/.velk/images", 0700));
  // A blank path means the root, which is already there and keeps its 0750.
  ASSERT_FALSE(o.AddDir("   ", 0700));
  EXPECT_EQ(o.AddDir("/etc", 0755).message(), "\"/etc\" is not a directory");

  DirPtr root = o.Root();
  EXPECT_EQ(root->Stat(), 0750u);
  EXPECT_EQ(root->ModTime(), (Time{42, 7}));
  EXPECT_EQ(root->Owner(), (OwnerIDs{5, 6}));

  // Over the base's directory: its attributes and its entries.
  auto d = root->Lookup("dev");
  ASSERT_TRUE(d && d->Dir);
  EXPECT_EQ(d->Dir->Stat(), 0700u);
  EXPECT_EQ(d->Dir->ModTime(), (Time{99, 1}));
  EXPECT_EQ(d->Dir->Owner(), (OwnerIDs{3, 4}));
  // Wrapping the base's folder must not hide what is in it.
  EXPECT_EQ(names(*d->Dir->ReadDir()), (std::vector<std::string>{"null"}));

  // A new directory: the given bits, owner 0:0, the current time.
  auto p = root->Lookup("proc");
  ASSERT_TRUE(p && p->Dir);
  EXPECT_EQ(p->Dir->Stat(), 0555u);
  EXPECT_EQ(p->Dir->Owner(), (OwnerIDs{0, 0}));
  EXPECT_GE(p->Dir->ModTime().Sec, before.Sec);
  EXPECT_TRUE(base::Is(p->Dir->Lookup("x").error(), base::ErrNotExist));

  auto images = LookupPath(root, "/.velk/images");
  ASSERT_TRUE(images && images->Dir);
  EXPECT_EQ(images->Dir->Stat(), 0711u);

  auto listed = root->ReadDir();
  ASSERT_TRUE(listed);
  // Base and added names are merged into one byte-ordered list, with "." (0x2e) before the
  // letters. dev is in both and appears once, and the refused /etc leaves the base's file in
  // place.
  EXPECT_EQ(names(*listed), (std::vector<std::string>{".velk", "dev", "etc", "proc", "usr"}));
  for (const DirEnt& e : *listed) {
    if (e.Name == "proc") {
      EXPECT_EQ(e.Mode, fsmeta::ModeDir | 0555);
    }
    if (e.Name == "dev") {
      EXPECT_EQ(e.Mode, fsmeta::ModeDir | 0700);
    }
  }
  // Base entries not overridden pass through.
  EXPECT_TRUE(root->Lookup("etc")->File);
}

TEST(OverlayTest, WithoutBaseAndFailures) {
  // An overlay made by default has no root at all, unlike one made over a null base, which has an
  // empty root.
  Overlay none;
  EXPECT_EQ(none.AddDir("/dev", 0755).message(), "overlay is nil");
  EXPECT_EQ(none.Root(), nullptr);

  Overlay bare = NewOverlay(nullptr);
  // The sticky bit must survive along with the nine permission bits.
  ASSERT_FALSE(bare.AddDir("/tmp", 01777));
  EXPECT_EQ(bare.Root()->Stat(), 0755u);
  EXPECT_EQ(bare.Root()->Owner(), (OwnerIDs{0, 0}));
  EXPECT_TRUE(base::Is(bare.Root()->Lookup("x").error(), base::ErrNotExist));
  EXPECT_EQ(bare.Root()->Lookup("tmp")->Dir->Stat(), 01777u);

  auto base = std::make_shared<MemDir>();
  // This failure is not ErrNotExist, so AddDir has to pass it on and must not take the name as
  // free.
  base->FailLookup("run");
  Overlay o = NewOverlay(base);
  EXPECT_EQ(o.AddDir("/run", 0755).message(), "lookup failed on purpose");
  // Set after the overlay was made, so the base is asked at each listing. AddDir still succeeds,
  // but ReadDir must fail instead of showing the added directories alone.
  base->listErr = base::Error::New("list failed");
  ASSERT_FALSE(o.AddDir("/sys", 0755));
  EXPECT_EQ(o.Root()->ReadDir().error().message(), "list failed");
}

}  // namespace
}  // namespace imagefs
