// Images made by the real producers (mksquashfs, gensquashfs, siftool) and
// read back against unsquashfs's own view of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "internal/base/path.h"
#include "internal/simg/sif.h"
#include "internal/simg/test_util.h"
#include "internal/simg/tree.h"

namespace simg {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

// Packs source trees with the command line tools, opens the images through BuildImageFS,
// OpenImageTree or Open, and checks the result. For whole trees, walk and oracleListing each
// reduce one side to a map from absolute path to Node, so metadata is compared entry by entry and
// file bytes separately. Commands reach the shell through run, with paths quoted by closing,
// escaping and reopening at each apostrophe: a'b becomes 'a'\''b'. The fixture builds the shared
// source once, and that step must be allowed to change owners and set user attributes.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// status is the wait status from pclose, not the bare exit code, so only 0 has a plain meaning. It
// stays -1 when the shell could not be started, which mustRun then reports as a failure.
struct RunResult {
  int status = -1;
  std::string out;
};

RunResult run(const std::string& cmd) {
  RunResult r;
  // Standard error is merged in so that a failing tool's message shows up in the test output. It
  // also means that a warning would become part of what the parsers and oracleCat receive.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// Runs cmd and fails the test when it does not succeed.
std::string mustRun(const std::string& cmd) {
  RunResult r = run(cmd);
  // A fatal assertion cannot be used in a function that returns a value, so the caller goes on
  // with whatever output there was.
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

void writeText(const std::string& path, const std::string& text) {
  testutil::WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The same seed gives the same bytes on each run, and the unsigned arithmetic wraps by definition.
// The top byte is taken because the low bits of such a generator repeat after short cycles.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  for (auto& c : b) {
    seed = seed * 1664525 + 1013904223;
    c = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

// A source tree with every feature the reader must carry through.
void makeSource(const std::string& root) {
  auto p = [&](const std::string& rel) { return root + "/" + rel; };
  stdfs::create_directories(p("a/b/c/d/e"));
  stdfs::create_directories(p("tmp"));
  stdfs::create_directories(p("home/user"));
  stdfs::create_directories(p("large/long"));
  writeText(p("hello"), "hello world\n");
  writeText(p("a/b/c/d/e/deep"), "deep\n");
  writeText(p("with space"), "spaced\n");
  writeText(p("empty"), "");
  // Sizes are chosen around block edges. This one is 1048909 bytes: eight 128K blocks and a
  // 333-byte tail, or 256 blocks and the same tail at 4K, or one block and the tail at 1M.
  testutil::WriteFile(p("multi"), noise((1 << 20) + 333, 1));
  // A whole number of blocks at the size in the name, so no tail is left over there.
  testutil::WriteFile(p("exact4k"), noise(4096 * 3, 2));
  testutil::WriteFile(p("exact128k"), noise(131072 * 2, 3));
  // At 128K this leaves a tail of 4113 bytes, at 4K one of 17 after 33 full blocks.
  testutil::WriteFile(p("tail"), noise(131072 + 4096 + 17, 4));
  {
    // Holes and zero runs: stored as sparse blocks.
    int fd = ::open(p("sparse").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    auto head = noise(5000, 5);
    EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), 5000);
    // The second write starts in the fourth 128K block, so the blocks between are pure hole and
    // the file ends at 393326 bytes, with a 110-byte tail.
    EXPECT_EQ(::pwrite(fd, head.data(), 100, 3 * 131072 + 10), 100);
    ::close(fd);
  }
  writeText(p("suid"), "#!/bin/sh\n");
  ::chmod(p("suid").c_str(), 04755);
  writeText(p("sgid"), "sgid\n");
  ::chmod(p("sgid").c_str(), 02711);
  ::chmod(p("tmp").c_str(), 01777);
  writeText(p("home/user/own"), "mine\n");
  // Changing the owner needs privileges; without them the suite's setup records failures.
  EXPECT_EQ(::chown(p("home/user/own").c_str(), 1000, 1000), 0);
  EXPECT_EQ(::chown(p("home/user").c_str(), 1000, 1000), 0);
  // User and group differ here, so a reader that swapped the two would not match.
  EXPECT_EQ(::lchown(p("home").c_str(), 0, 1000), 0);
  // One inode under two names: both paths must come out with the same metadata and bytes.
  writeText(p("linked"), "two names\n");
  stdfs::create_hard_link(p("linked"), p("a/hardlink"));
  stdfs::create_symlink("hello", p("rel-link"));
  stdfs::create_symlink("/etc/passwd", p("abs-link"));
  stdfs::create_symlink("missing/target", p("dangling"));
  stdfs::create_symlink(std::string(300, 'x'), p("long-link"));
  // Each entry takes 8 bytes plus a 9-byte name, so the listing runs to about 51000 bytes and
  // spans several metadata blocks. It also needs more than one header, since a header covers at
  // most 256 entries.
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "large/file-%04d", i);
    writeText(p(name), std::to_string(i) + "\n");
  }
  // Names long enough that the listing's headers and names cross its
  // metadata blocks wherever they fall.
  for (int i = 0; i < 120; ++i) {
    // The longest name is 252 bytes, at i = 99, just under the usual limit of 255 for a path
    // component.
    std::string name = "large/long/" + std::to_string(i) + "-" +
                       std::string(150 + i % 100, static_cast<char>('a' + i % 26));
    if (i % 10 == 0) {
      stdfs::create_directories(p(name));
    } else if (i % 10 == 5) {
      stdfs::create_symlink("../../hello", p(name));
    } else {
      writeText(p(name), name);
    }
  }
  // A basic inode has no field for attributes, so files and directories that carry one need the
  // extended form. The length 5 leaves out the closing zero byte.
  const char v[] = "value";
  EXPECT_EQ(::setxattr(p("hello").c_str(), "user.one", v, 5, 0), 0);
  EXPECT_EQ(::setxattr(p("a").c_str(), "user.dir", v, 5, 0), 0);
  EXPECT_EQ(::setxattr(p("multi").c_str(), "user.big", v, 5, 0), 0);
}

// The common form of both views. Fields that one side cannot report must be left at the same value
// on the other, or equality fails: a directory has size 0 and no special bits.
struct Node {
  char kind = '-';  // 'd', '-', 'l'
  uint32_t bits = 0;
  uint32_t uid = 0, gid = 0;
  uint64_t size = 0;  // files and links only
  std::string target;
  friend bool operator==(const Node&, const Node&) = default;
};

// Lets a failed comparison print both nodes; the mode is in octal, and the stream goes back to
// decimal for the numbers after it.
std::ostream& operator<<(std::ostream& os, const Node& n) {
  return os << n.kind << std::oct << n.bits << std::dec << " " << n.uid << "/" << n.gid << " " << n.size << " "
            << n.target;
}

// Skips the type letter, so s needs at least ten characters. A lower-case s or t means special bit
// and execute bit, an upper-case one the special bit alone: -rwsr-xr-x gives 04755, -rwSr-xr-x
// gives 04655.
uint32_t bitsFromPerms(const std::string& s) {
  uint32_t m = 0;
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    char c = s[1 + i];
    bool special = (i == 2 || i == 5 || i == 8) && (c == 's' || c == 'S' || c == 't' || c == 'T');
    bool set = c == rwx[i] || c == 's' || c == 't';
    if (set) m |= 1u << (8 - i);
    if (special) m |= i == 2 ? 04000 : i == 5 ? 02000 : 01000;
  }
  return m;
}

// unsquashfs -lln, keyed by absolute path. Directory sizes are its own
// listing sizes and are left out; so are the special bits of directories,
// which the tree does not report.
std::map<std::string, Node> oracleListing(const std::string& img) {
  std::map<std::string, Node> out;
  std::istringstream in(mustRun("unsquashfs -lln " + quote(img)));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string perms, owner, size, date, time;
    // Lines with fewer than five fields, such as blank ones, are not entries.
    if (!(f >> perms >> owner >> size >> date >> time)) continue;
    std::string rest;
    // The rest of the line is taken whole, because reading it as another word would cut "with
    // space" at its blank.
    std::getline(f, rest);
    rest = rest.substr(rest.find_first_not_of(' '));
    const std::string prefix = "squashfs-root";
    if (rest.compare(0, prefix.size(), prefix) != 0) continue;
    Node n;
    n.kind = perms[0];
    n.bits = bitsFromPerms(perms);
    n.uid = static_cast<uint32_t>(std::stoul(owner.substr(0, owner.find('/'))));
    n.gid = static_cast<uint32_t>(std::stoul(owner.substr(owner.find('/') + 1)));
    // squashfs-root/a/b becomes /a/b, and the bare prefix becomes empty, which is stored as "/"
    // below.
    std::string path = rest.substr(prefix.size());
    if (n.kind == 'l') {
      // The first arrow splits name from target, so a link's own name must not contain one.
      size_t arrow = path.find(" -> ");
      n.target = path.substr(arrow + 4);
      path = path.substr(0, arrow);
    }
    if (n.kind == 'd') {
      n.bits &= 0777;
    } else {
      n.size = std::stoull(size);
    }
    out[path.empty() ? "/" : path] = n;
  }
  return out;
}

// Fetches each listed name again with Lookup, so the listing and the lookup are checked against
// each other. A fatal assertion leaves only the current level; the callers above continue, and the
// test is still marked as failed.
void walk(const imagefs::DirPtr& dir, const std::string& path, std::map<std::string, Node>& out) {
  out[path] = Node{'d', dir->Stat(), dir->Owner().UID, dir->Owner().GID, 0, ""};
  auto list = dir->ReadDir();
  ASSERT_TRUE(list.ok()) << path;
  for (const auto& de : *list) {
    std::string child = (path == "/" ? "" : path) + "/" + de.Name;
    auto e = dir->Lookup(de.Name);
    ASSERT_TRUE(e.ok()) << child;
    if (e->Dir) {
      walk(e->Dir, child, out);
    } else if (e->Symlink) {
      auto t = e->Symlink->Target();
      out[child] = Node{'l', e->Symlink->Stat(), e->Symlink->Owner().UID, e->Symlink->Owner().GID, t.size(), t};
    } else {
      auto st = e->File->Stat();
      out[child] = Node{'-', st.Mode, e->File->Owner().UID, e->File->Owner().GID, st.Size, ""};
    }
  }
}

std::vector<uint8_t> readWhole(const imagefs::File& f) {
  // Asks for one byte more than the stated size, so a reader that runs past the end of the file is
  // noticed. For the 12 bytes of hello the request is 13, and 12 must come back.
  auto got = f.ReadAt(0, static_cast<uint32_t>(f.Stat().Size + 1));
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : std::vector<uint8_t>();
}

std::vector<uint8_t> oracleCat(const std::string& img, const std::string& path) {
  // The tool takes paths relative to the image root, hence the dropped slash.
  std::string out = mustRun("unsquashfs -cat " + quote(img) + " " + quote(path.substr(1)));
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Compares a built tree with what unsquashfs reports of the same image.
void expectMatchesOracle(const std::string& img, const ImageFS& fs, const std::string& source) {
  std::map<std::string, Node> ours;
  walk(fs.Root, "/", ours);
  auto theirs = oracleListing(img);
  // With equal sizes, finding each path of theirs in ours proves the two sets of paths equal, so
  // an extra entry cannot slip through.
  ASSERT_EQ(ours.size(), theirs.size());
  for (const auto& [path, want] : theirs) {
    auto it = ours.find(path);
    ASSERT_NE(it, ours.end()) << path;
    EXPECT_EQ(it->second, want) << path;
    auto meta = fs.Meta.find(path);
    ASSERT_NE(meta, fs.Meta.end()) << path;
    // Meta keeps the file type and the nine permission bits, without the special ones. The file
    // suid has 04755 in its Node but 0100755 here.
    uint32_t type = want.kind == 'd' ? 040000 : want.kind == 'l' ? 0120000 : 0100000;
    EXPECT_EQ(meta->second, (fsmeta::Entry{want.uid, want.gid, type | (want.bits & 0777), 0})) << path;
  }
  for (const auto& [path, node] : ours) {
    if (node.kind != '-') continue;
    auto e = imagefs::LookupPath(fs.Root, path);
    ASSERT_TRUE(e.ok() && e->File) << path;
    auto got = readWhole(*e->File);
    if (path.starts_with("/large/")) {
      // 3000 runs of unsquashfs would only restate the source.
      EXPECT_EQ(got, testutil::ReadFile(source + path)) << path;
    } else {
      EXPECT_EQ(got, oracleCat(img, path)) << path;
    }
  }
}

// The source tree is built once, since it holds over 3000 files. Tests put their images beside it
// under names of their own and must leave src as it is, because later tests pack it again.
class ToolImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    makeSource(dir_->Path("src"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string src() { return dir_->Path("src"); }
  static std::string mksquashfs(const std::string& name, const std::string& opts, const std::string& from = "") {
    std::string img = dir_->Path(name);
    // -noappend makes a fresh image instead of adding to an existing one. opts stays unquoted so
    // that the shell splits it into separate arguments.
    mustRun("mksquashfs " + quote(from.empty() ? src() : from) + " " + quote(img) +
            " -noappend -no-progress -quiet -comp gzip " + opts);
    return img;
  }
  static testutil::TempDir* dir_;
};
testutil::TempDir* ToolImages::dir_ = nullptr;

TEST_F(ToolImages, MksquashfsLayoutsMatchUnsquashfs) {
  // The same tree in different layouts: metadata stored raw or compressed, small and large blocks,
  // and file tails in fragments or in blocks of their own. The tree read back must not depend on
  // them.
  const char* variants[] = {"",
                            "-noI -noD -noF -noX",
                            "-b 4K",
                            "-no-fragments",
                            "-always-use-fragments",
                            "-b 4K -always-use-fragments -noF",
                            "-no-xattrs -no-sparse -b 1M"};
  int i = 0;
  for (const char* opts : variants) {
    SCOPED_TRACE(opts);
    std::string img = mksquashfs("mk" + std::to_string(i++) + ".sqfs", opts);
    auto fs = BuildImageFS(img);
    ASSERT_TRUE(fs.ok()) << fs.error().message();
    // A bare SquashFS image has no SIF header to take an architecture from.
    EXPECT_EQ(fs->Arch, "");
    expectMatchesOracle(img, *fs, src());
  }
}

// Opened lazily, the kinds a listing gives before any inode is read are
// those unsquashfs reports.
TEST_F(ToolImages, ListedKindsMatchUnsquashfs) {
  // The last option keeps the source folder itself as an entry, so the paths gain one leading
  // component.
  for (const char* opts : {"", "-noI -noD", "-keep-as-directory"}) {
    SCOPED_TRACE(opts);
    std::string img = mksquashfs(std::string("kinds") + opts + ".sqfs", opts);
    auto lazy = OpenImageTree(img);
    ASSERT_TRUE(lazy.ok()) << lazy.error().message();
    std::map<std::string, char> ours;
    std::function<void(const imagefs::DirPtr&, const std::string&)> list = [&](const imagefs::DirPtr& d,
                                                                               const std::string& path) {
      auto* listed = dynamic_cast<const imagefs::ListedDirectory*>(d.get());
      // Inside the lambda this ends only the current call, not the test.
      ASSERT_NE(listed, nullptr);
      auto entries = listed->Entries();
      ASSERT_TRUE(entries.ok()) << entries.error().message();
      const imagefs::SortedEntries& l = **entries;
      for (size_t i = 0; i < l.Size(); ++i) {
        std::string p = base::RootedJoin(path, l.Name(i));
        // Taken from the listing before At opens the entry. Only directories are opened below, to
        // go deeper, so files and links are judged by the listing alone.
        uint32_t mode = l.Mode(i);
        ours[p] = mode & fsmeta::ModeDir ? 'd' : mode & fsmeta::ModeSymlink ? 'l' : '-';
        if (!(mode & fsmeta::ModeDir)) continue;
        auto e = l.At(i);
        ASSERT_TRUE(e.ok() && e->Dir) << p;
        list(e->Dir, p);
      }
    };
    list(lazy->Root, "/");
    // No listing names the root, yet unsquashfs reports it, so it is added by hand.
    ours["/"] = 'd';
    std::map<std::string, char> theirs;
    for (const auto& [path, node] : oracleListing(img)) theirs[path] = node.kind;
    EXPECT_EQ(ours, theirs);
  }
}

TEST_F(ToolImages, GensquashfsMatchesUnsquashfs) {
  // -x carries the extended attributes over and -T turns off tail packing, so attributes and the
  // placement of file tails both vary.
  for (const char* opts : {"-x", "-b 4096 -x", "-T"}) {
    SCOPED_TRACE(opts);
    std::string img = dir_->Path(std::string("gen") + opts + ".sqfs");
    mustRun("gensquashfs -q -f -c gzip -k -D " + quote(src()) + " " + opts + " " + quote(img));
    auto fs = BuildImageFS(img);
    ASSERT_TRUE(fs.ok()) << fs.error().message();
    expectMatchesOracle(img, *fs, src());
  }
}

TEST_F(ToolImages, RangesOfAMultiBlockFile) {
  std::string img = mksquashfs("ranges.sqfs", "-b 4K");
  auto fs = BuildImageFS(img);
  ASSERT_TRUE(fs.ok()) << fs.error().message();
  auto want = oracleCat(img, "/multi");
  auto e = imagefs::LookupPath(fs->Root, "/multi");
  ASSERT_TRUE(e.ok() && e->File);
  uint64_t n = want.size();
  // Offsets sit on both sides of a 4K edge and around the end of the file. Reading 4097 bytes at
  // 4095 takes the last byte of one block and all of the next; n - 333 is where the tail begins.
  for (uint64_t off : {uint64_t{0}, uint64_t{4095}, uint64_t{4096}, uint64_t{500000}, n - 333, n - 1, n, n + 1}) {
    for (uint32_t size : {1u, 4096u, 4097u, 70000u}) {
      auto got = e->File->ReadAt(off, size);
      ASSERT_TRUE(got.ok()) << got.error().message();
      std::vector<uint8_t> expect;
      // At n and beyond, the read must succeed and return nothing. Before that, it is cut at the
      // end: 4096 bytes at n - 1 give one.
      if (off < n) expect.assign(want.begin() + static_cast<ptrdiff_t>(off),
                                 want.begin() + static_cast<ptrdiff_t>(std::min(n, off + size)));
      EXPECT_EQ(*got, expect) << off << "+" << size;
    }
  }
}

TEST_F(ToolImages, OtherCompressorsAreRefusedWithTheirId) {
  std::string one = dir_->Path("one");
  stdfs::create_directories(one);
  writeText(one + "/f", "f\n");
  // The numbers are the ids SquashFS stores in the superblock; zlib is 1. Each compressor must be
  // built into mksquashfs, or its command fails.
  const std::pair<const char*, int> comps[] = {{"lzma", 2}, {"lzo", 3}, {"xz", 4}, {"lz4", 5}, {"zstd", 6}};
  for (auto [name, id] : comps) {
    std::string img = dir_->Path(std::string("c-") + name);
    // The fixture's helper is not used because it fixes the compressor to gzip.
    mustRun("mksquashfs " + quote(one) + " " + quote(img) + " -noappend -no-progress -quiet -comp " + name);
    auto fs = BuildImageFS(img);
    ASSERT_FALSE(fs.ok()) << name;
    EXPECT_EQ(fs.error().message(),
              "unsupported squashfs compression " + std::to_string(id) + " (only zlib is supported)");
  }
}

TEST_F(ToolImages, DeviceNodesFailTheBuild) {
  std::string pack = dir_->Path("dev.pack");
  // Describing the node in a pack file puts a device into the image without creating one on the
  // host.
  writeText(pack, "dir /dev 0755 0 0\nnod /dev/console 0600 0 0 c 5 1\n");
  std::string img = dir_->Path("dev.sqfs");
  mustRun("gensquashfs -q -f -c gzip -F " + quote(pack) + " " + quote(img));
  auto fs = BuildImageFS(img);
  ASSERT_FALSE(fs.ok());
  EXPECT_EQ(fs.error().message(), "unsupported inode type 5");  // a basic character device
  // Opened lazily, the listing that holds the device fails, by the type it lists.
  auto lazy = OpenImageTree(img);
  // Opening the tree and reaching /dev both succeed; the error comes only when the entries of /dev
  // are asked for.
  ASSERT_TRUE(lazy.ok()) << lazy.error().message();
  auto dev = lazy->Root->Lookup("dev");
  ASSERT_TRUE(dev.ok() && dev->Dir);
  auto* listed = dynamic_cast<const imagefs::ListedDirectory*>(dev->Dir.get());
  ASSERT_NE(listed, nullptr);
  auto entries = listed->Entries();
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().message(), "unsupported inode type 5");
  EXPECT_FALSE(dev->Dir->Lookup("console").ok());
}

// The first "start-end" of siftool's listing whose type is a SquashFS
// partition, and its id.
std::pair<int, uint64_t> sifPartition(const std::string& sif) {
  std::istringstream in(mustRun("siftool list " + quote(sif)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Squashfs") == std::string::npos) continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '|')) cols.push_back(col);
    // The first column is the id and the fourth the range, whose start is the part before the
    // dash: 32768-36864 gives 32768. Leading blanks are skipped by the conversions.
    return {std::stoi(cols[0]), std::stoull(cols[3].substr(0, cols[3].find('-')))};
  }
  ADD_FAILURE() << "no partition in " << sif;
  return {0, 0};
}

TEST_F(ToolImages, SIFFilesFromSiftool) {
  std::string small = dir_->Path("small-src");
  stdfs::create_directories(small + "/bin");
  writeText(small + "/bin/tool", "tool\n");
  ::chmod((small + "/bin/tool").c_str(), 0755);
  std::string img = mksquashfs("small.sqfs", "", small);
  std::string def = dir_->Path("def");
  writeText(def, "Bootstrap: scratch\n");

  struct Case {
    std::string name;
    int parttype, arch;
    std::string want;
  } cases[] = {{"arm64-primary", 2, 4, "arm64"}, {"amd64-primary", 2, 2, "amd64"},
               {"system", 1, 2, ""}};  // only the primary partition sets the header's code
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sif = dir_->Path(c.name + ".sif");
    mustRun("siftool new " + quote(sif));
    // The definition file goes in first, so the image holds two descriptors and the partition is
    // not the first of them.
    mustRun("siftool add " + quote(sif) + " " + quote(def) + " --datatype 1");
    mustRun("siftool add " + quote(sif) + " " + quote(img) + " --datatype 4 --partfs 1 --parttype " +
            std::to_string(c.parttype) + " --partarch " + std::to_string(c.arch));
    auto [id, at] = sifPartition(sif);

    auto f = Open(sif);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->SIFArch(), c.want);
    // The offset must be the partition's start as siftool itself lists it.
    EXPECT_EQ(f->SquashFSOffset, static_cast<int64_t>(at));
    ASSERT_TRUE(f->SquashFSDescriptor);
    EXPECT_EQ(f->SquashFSDescriptor->Index, id);
    EXPECT_EQ(f->Descriptors.size(), 2u);
    EXPECT_FALSE(f->Close());

    auto fs = BuildImageFS(sif);
    ASSERT_TRUE(fs.ok()) << fs.error().message();
    EXPECT_EQ(fs->Arch, c.want);
    auto tool = imagefs::LookupPath(fs->Root, "/bin/tool");
    ASSERT_TRUE(tool.ok() && tool->File);
    auto bytes = readWhole(*tool->File);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "tool\n");

    // With the partition's descriptor zeroed only the scan finds it.
    auto raw = testutil::ReadFile(sif);
    // Descriptors lie in a table at 4096, 585 bytes each, numbered from 1. For id 2 this clears
    // bytes 4681 to 5265 and leaves the partition's data where it was, so the expected offset is
    // unchanged.
    std::fill_n(raw.begin() + 4096 + (id - 1) * 585, 585, 0);
    std::string zeroed = dir_->Path(c.name + "-zeroed.sif");
    testutil::WriteFile(zeroed, raw);
    auto z = Open(zeroed);
    ASSERT_TRUE(z.ok()) << z.error().message();
    EXPECT_FALSE(z->SquashFSDescriptor);
    EXPECT_EQ(z->SquashFSOffset, static_cast<int64_t>(at));
    // Only the definition file's descriptor still counts.
    EXPECT_EQ(z->Descriptors.size(), 1u);
    EXPECT_FALSE(z->Close());
    auto zfs = BuildImageFS(zeroed);
    ASSERT_TRUE(zfs.ok()) << zfs.error().message();
    // Equal metadata for all paths shows that the scan led to the same file system as the
    // descriptor did.
    EXPECT_EQ(zfs->Meta, fs->Meta);
  }
}

}  // namespace
}  // namespace simg
