// Layers made by the real producers (Python's tarfile, GNU tar), merged and
// read back through the indexed tree and the image-tree driver, against what
// GNU tar extracts from the same layers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/test_tempdir.h"
#include "internal/base/format.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/index.h"
#include "internal/oci/layer.h"
#include "internal/oci/test_util.h"

namespace oci {
namespace {

using ::testing::HasSubstr;

using base::testing::TempDir;
using base::testing::ReadFile;
using testing::writeFile;

// Runs a shell command; its standard output, or a test failure.
std::string run(const std::string& cmd) {
  // The string goes to the shell as it stands, so pipes, && and redirections work and a caller
  // must quote what the shell would split. Only standard output is captured; what the command
  // writes to standard error is not part of the result.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    // A non-fatal failure, because gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns a string. The test goes on with an empty result.
    ADD_FAILURE() << "popen " << cmd;
    return "";
  }
  // Collected by length, not as a C string, since the output can be file contents with zero bytes
  // in them, such as usr/bin/busybox, which holds all 256 byte values.
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Closed only after fread has met the end of the output: closing earlier could break the pipe
  // under a command still writing. pclose waits for the shell and gives its wait status, which the
  // next line takes apart; death by a signal fails the check as well as a non-zero exit.
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << " exited " << status;
  return out;
}

// Layers written with Python's tarfile into DIR: the two layers of an image
// (PAX and GNU forms) and single-entry layers a pull must refuse.
constexpr const char* kMakeLayers = R"PY(
import io, sys, tarfile
out = sys.argv[1]

def add(tf, name, kind=tarfile.REGTYPE, data=b"", mode=0o644, uid=0, gid=0, link="", major=0, minor=0):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.mode = mode
    ti.uid, ti.gid = uid, gid
    ti.mtime = 1700000000
    ti.linkname = link
    ti.devmajor, ti.devminor = major, minor
    if kind == tarfile.REGTYPE:
        ti.size = len(data)
        tf.addfile(ti, io.BytesIO(data))
    else:
        tf.addfile(ti)

deep = "deep/" + "d" * 120 + "/" + "e" * 100
long_file = deep + "/" + "f" * 90

with tarfile.open(out + "/l1.tar", "w", format=tarfile.PAX_FORMAT) as tf:
    for d, mode in [("etc", 0o755), ("etc/ssh", 0o700), ("usr", 0o755), ("usr/bin", 0o755),
                    ("tmp", 0o1777), ("var", 0o755), ("var/cache", 0o755), ("opt", 0o755), ("opt/app", 0o750),
                    ("deep", 0o755), ("deep/" + "d" * 120, 0o755), (deep, 0o711)]:
        add(tf, d, tarfile.DIRTYPE, mode=mode)
    add(tf, "etc/hosts", data=b"127.0.0.1 localhost\n")
    add(tf, "etc/ssh/sshd_config", data=b"PermitRootLogin no\n", mode=0o600)
    add(tf, "etc/ssh/moduli", data=b"moduli" * 1000)
    add(tf, "etc/sshd_config", data=b"not below etc/ssh\n")
    add(tf, "usr/bin/busybox", data=bytes(range(256)) * 40, mode=0o755)
    add(tf, "usr/bin/sh", tarfile.SYMTYPE, mode=0o777, link="busybox")
    add(tf, "usr/bin/ls", tarfile.LNKTYPE, mode=0o755, link="usr/bin/busybox")
    add(tf, "bin", tarfile.SYMTYPE, mode=0o777, link="usr/bin")
    add(tf, "usr/bin/su", data=b"setuid", mode=0o4755, uid=1000, gid=1000)
    add(tf, "var/cache/old", data=b"stale")
    add(tf, "opt/app/main", data=b"app")
    add(tf, long_file, data=b"a file whose name needs a PAX record\n")
    add(tf, "empty", data=b"")

with tarfile.open(out + "/l2.tar", "w", format=tarfile.GNU_FORMAT) as tf:
    add(tf, "etc/ssh/.wh.moduli")
    add(tf, "var/cache/.wh..wh..opq")
    add(tf, "var/cache/new", data=b"fresh")
    add(tf, "usr/local/bin/ls2", tarfile.LNKTYPE, mode=0o755, link="usr/bin/busybox")
    add(tf, "lnk", tarfile.SYMTYPE, mode=0o777, link="/" + "t" * 150)
    add(tf, "g" * 130, data=b"GNU long name")
    add(tf, "hardlong", tarfile.LNKTYPE, link=long_file)
    add(tf, "opt/app", tarfile.SYMTYPE, mode=0o777, link="/srv")
    add(tf, "etc/hosts", data=b"::1 localhost\n", mode=0o644, uid=2, gid=3)

def single(tar, **kw):
    with tarfile.open(out + "/" + tar + ".tar", "w", format=tarfile.PAX_FORMAT) as tf:
        add(tf, **kw)

single("root", name="./", kind=tarfile.DIRTYPE)
single("climb", name="a/../..", data=b"x")
single("up", name="../x", data=b"x")
single("chr", name="dev/null", kind=tarfile.CHRTYPE, major=1, minor=3)
single("fifo", name="run/fifo", kind=tarfile.FIFOTYPE)
single("tosym", name="x", kind=tarfile.LNKTYPE, link="bin")
single("nowhere", name="x", kind=tarfile.LNKTYPE, link="missing/file")
)PY";

// The tree GNU tar extracts from the layers in order, the whiteouts applied
// by hand, listed as the driver's ls lists it. With "--alone", one layer as
// GNU tar alone extracts it, whatever it warns of; "--tar=OPTION" passes an
// option on.
constexpr const char* kExtract = R"PY(
import os, shutil, stat, subprocess, sys, tarfile
sys.stdout.reconfigure(errors="surrogateescape")
root, args = sys.argv[1], sys.argv[2:]
alone = "--alone" in args
tar_opts = [a[len("--tar="):] for a in args if a.startswith("--tar=")]
layers = [a for a in args if not a.startswith("--")]
os.umask(0o022)
os.makedirs(root)
for layer in layers if alone else []:
    subprocess.run(["tar", "-xf", layer, "-C", root, "--same-owner", "--same-permissions"] + tar_opts,
                   stderr=subprocess.DEVNULL)
for layer in [] if alone else layers:
    with tarfile.open(layer) as tf:
        names = tf.getnames()
    for n in names:
        d, b = os.path.split(n)
        if b == ".wh..wh..opq":
            for e in os.listdir(os.path.join(root, d)):
                p = os.path.join(root, d, e)
                shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.remove(p)
        elif b.startswith(".wh."):
            p = os.path.join(root, d, b[4:])
            shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.remove(p)
    # A link or file over a directory replaces it, as layer application does.
    with tarfile.open(layer) as tf:
        for m in tf.getmembers():
            p = os.path.join(root, m.name)
            if not m.isdir() and os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
    subprocess.run(["tar", "-xf", layer, "-C", root, "--same-owner", "--same-permissions",
                    "--exclude=.wh.*"], check=True)
lines = []
for dirpath, dirnames, filenames in os.walk(root):
    for name in [""] + dirnames + filenames:
        if name == "" and dirpath != root:
            continue
        p = os.path.join(dirpath, name) if name else dirpath
        st = os.lstat(p)
        rel = "/" + os.path.relpath(p, root) if p != root else "/"
        if stat.S_ISDIR(st.st_mode):
            line = "%06o %d/%d 0 %s" % (0o40000 | (st.st_mode & 0o777), st.st_uid, st.st_gid, rel)
        elif stat.S_ISLNK(st.st_mode):
            t = os.readlink(p)
            line = "%06o %d/%d %d %s -> %s" % (0o120777, st.st_uid, st.st_gid, len(t), rel, t)
        else:
            line = "%06o %d/%d %d %s" % (0o100000 | (st.st_mode & 0o7777), st.st_uid, st.st_gid, st.st_size, rel)
        lines.append((rel, line))
for rel, line in sorted(lines, key=lambda l: os.fsencode(l[0])):  # as bytes, as the tree lists
    print(line)
)PY";

// Archives that real readers take, made byte by byte where no library
// writes them so, one file each into DIR.
constexpr const char* kMakeOddLayers = R"PY(
import sys, tarfile
out = sys.argv[1]

def pad(b):
    return b + b"\0" * (-len(b) % 512)

# A ustar header as Python's tarfile writes it, with fields then overwritten
# by raw bytes and the checksum made again.
def hdr(name, data=b"", typ=tarfile.REGTYPE, raw={}):
    ti = tarfile.TarInfo("placeholder")
    ti.size, ti.type, ti.mtime, ti.mode = len(data), typ, 1700000000, 0o644
    b = bytearray(ti.tobuf(format=tarfile.USTAR_FORMAT))
    b[0:100] = name.ljust(100, b"\0")
    for off, v in raw.items():
        b[off:off + len(v)] = v
    b[148:156] = b" " * 8
    b[148:156] = b"%06o\0 " % sum(b)
    return bytes(b) + pad(data)

def pax(records):
    return hdr(b"PaxHeaders/f", records, tarfile.XHDTYPE)

def rec(key, value):
    body = b" " + key + b"=" + value + b"\n"
    n = len(body) + 1
    while len(str(n)) + len(body) != n:
        n += 1
    return str(n).encode() + body

END = b"\0" * 1024
fixtures = {
    "names": hdr(b"a\xfc", b"first\n") + hdr(b"a\xfd", b"second\n") + hdr(b"d\xe9j\xe0/", typ=tarfile.DIRTYPE)
             + hdr(b"d\xe9j\xe0/f", b"in\n") + hdr(b"l", typ=tarfile.SYMTYPE, raw={100: b"0000777\0", 157: b"a\xfc\0"}) + END,
    "size-nul": hdr(b"f", raw={124: b"\0" * 7 + b"0016\0"}) + hdr(b"g", b"g data\n") + END,
    "size-blank": hdr(b"f", b"fourteen bytes", raw={124: b"     16 9\0\0\0"}) + hdr(b"g", b"g\n") + END,
    "owner": hdr(b"f", b"f\n", raw={100: b"  755 \0\0", 108: b"\0\0" + b"01750\0", 116: b" 1750 17"}) + END,
    "zero-block": hdr(b"a", b"a\n") + b"\0" * 512 + hdr(b"b", b"b\n") + END,
    "acl": hdr(b"f", b"user::rw-,group::r--,other::r--\0", typ=b"A") + hdr(b"f", b"with acl\n") + END,
    "mtime": pax(rec(b"mtime", b"1748089464.951928467a")) + hdr(b"f", b"f\n") + END,
    "newline": pax(rec(b"path", b"kept-path") + b"5 x=") + hdr(b"f", b"f\n") + END,
    "past": pax(rec(b"path", b"p") + b"40 linkpath=abc\n") + hdr(b"f", b"f\n") + END,
    # Two layers of names that are not UTF-8, beside one that is the text
    # the others would be shown as.
    "bytes-1": hdr(b"a\xef\xbf\xbd", b"utf8\n") + hdr(b"a\xfc", b"latin\n") + hdr(b"a\xfd", b"gone\n")
               + hdr(b"d\xe9/", typ=tarfile.DIRTYPE) + hdr(b"d\xe9/f", b"in\n") + hdr(b"d\xe9/g", b"g\n")
               + hdr(b"e\xe9/", typ=tarfile.DIRTYPE) + hdr(b"e\xe9/x", b"x\n")
               + hdr(b"h", typ=tarfile.LNKTYPE, raw={157: b"a\xfc\0"})
               + hdr(b"s", typ=tarfile.SYMTYPE, raw={100: b"0000777\0", 157: b"d\xe9/f\0"}) + END,
    "bytes-2": hdr(b".wh.a\xfd") + hdr(b"d\xe9/.wh.g") + hdr(b"e\xe9/.wh..wh..opq") + hdr(b"e\xe9/y", b"y\n")
               + hdr(b"h2", typ=tarfile.LNKTYPE, raw={157: b"d\xe9/f\0"}) + END,
}
for name, data in fixtures.items():
    with open(out + "/" + name + ".tar", "wb") as f:
        f.write(data)
)PY";

// The temporary directory is shared by the whole suite while gtest builds a new fixture object,
// with empty tables, for each test. Tests therefore keep apart on disk by using names of their own
// (src, odd, bytes, big), and the scripts that several tests need are simply written again, so no
// test depends on another having run.
class RealLayers : public ::testing::Test {
 protected:
  // The layers are made once; each test merges them into tables of its own.
  static void SetUpTestSuite() {
    // Must be set before the first fixture object exists, because the initializer of layers_
    // dereferences it.
    dir_ = new TempDir;
    // The Python script opens its output files directly and does not create the directory, so it
    // has to exist before the script runs.
    std::filesystem::create_directories(hostfile::Join(dir_->path(), "layers"));
    writeFile(hostfile::Join(dir_->path(), "make.py"), kMakeLayers);
    run("python3 " + hostfile::Join(dir_->path(), "make.py") + " " + hostfile::Join(dir_->path(), "layers"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Puts the root into both tables, which describe the same paths and have to agree: octal 040755
  // is the directory type 040000 with permissions 0755. gtest calls this before each test, and
  // OddArchives calls it again after clearing the tables.
  void SetUp() override {
    IndexedNode root;
    root.Path = "/";
    root.Kind = "dir";
    root.Mode = 040755;
    merged_["/"] = root;
    entries_["/"] = fsmeta::Entry{0, 0, 040755, 0};
  }

  // Passes the layer's location twice: the full path to read now, and "layers/" plus the name to
  // record in the nodes. The second is relative to dir_->path(), the directory later given to the
  // driver as --index. Calls add to the same tables, so their order is the order of the layers,
  // lowest first.
  base::Error apply(const std::string& name) {
    return ApplyIndexedLayer(hostfile::Join(layers_, name), "layers/" + name, merged_, entries_);
  }

  static TempDir* dir_;
  // Evaluated when each fixture object is built, which gtest does after SetUpTestSuite, so dir_ is
  // already set.
  const std::string layers_ = hostfile::Join(dir_->path(), "layers");
  IndexTable merged_;
  fsmeta::Metadata entries_;
};

TempDir* RealLayers::dir_ = nullptr;

// Compares two independent routes from the same layers to one listing: merge, index and driver on
// one side, GNU tar and a Python walk on the other. The extraction uses --same-owner with owners
// such as 0, 2 and 1000, so the test has to run with the right to change file ownership.
TEST_F(RealLayers, TreeMatchesWhatTarExtracts) {
  // A base::Error is true when it holds a failure, so ASSERT_FALSE here means that the layer was
  // merged.
  ASSERT_FALSE(apply("l1.tar"));
  // Has to follow l1: its whiteouts remove entries l1 left, and its hard links name files that
  // exist only there.
  ASSERT_FALSE(apply("l2.tar"));
  // The second layer stores usr/local/bin/ls2 without entries for usr/local or usr/local/bin. They
  // are added here as 040755 owned by 0:0, which agrees with what tar makes of them under the
  // script's umask of 022.
  ASSERT_FALSE(EnsureIndexedParents(merged_, entries_));
  auto index = EncodeFSIndex(merged_);
  ASSERT_TRUE(index) << index.error().message();
  // Written beside the layers directory, so that a recorded reference such as layers/l1.tar
  // resolves from the directory the driver is given.
  writeFile(hostfile::Join(dir_->path(), "rootfs.index.json"), *index);

  writeFile(hostfile::Join(dir_->path(), "extract.py"), kExtract);
  const std::string extracted = hostfile::Join(dir_->path(), "extracted");
  // The script creates the target directory itself and fails if it already exists, so each
  // extraction needs a path not used before. The layers are given lowest first, as they were
  // merged.
  std::string want = run("python3 " + hostfile::Join(dir_->path(), "extract.py") + " " + extracted + " " +
                         hostfile::Join(layers_, "l1.tar") + " " + hostfile::Join(layers_, "l2.tar"));
  std::string got = run(std::string(IMAGE_TREE_BIN) + " --index " + dir_->path() + " ls");
  // Compares the order of the lines too; the script sorts its paths as raw bytes to match the
  // driver.
  EXPECT_EQ(got, want);
  // The cases the layers are made for, so that a match is not a match of two
  // empty trees.
  for (std::string_view line : {"040777 0/0 0 /tmp\n", "104755 1000/1000 6 /usr/bin/su\n",
                                "100644 2/3 14 /etc/hosts\n", "100644 0/0 5 /var/cache/new\n",
                                "120777 0/0 4 /opt/app -> /srv\n", "100755 0/0 10240 /usr/local/bin/ls2\n"}) {
    // /tmp is stored as 01777 but a directory is listed with its low nine bits only, hence 040777.
    // A file keeps its setuid bit, hence 104755. A link's size is the length of its target, 4 for
    // /srv, and 10240 is busybox's 256 * 40 bytes seen through a hard link.
    EXPECT_THAT(got, HasSubstr(line));
  }
  // The three absent paths stand for three ways of removal: a whiteout of one name, an opaque
  // marker that empties var/cache before new is added, and a symlink that replaces the directory
  // opt/app together with its contents.
  EXPECT_THAT(got, Not(HasSubstr("/etc/ssh/moduli")));
  EXPECT_THAT(got, Not(HasSubstr("/var/cache/old")));
  EXPECT_THAT(got, Not(HasSubstr("/opt/app/main")));

  // Every file's bytes, through the driver and its positioned reads.
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(extracted)) {
    // is_regular_file follows symlinks, so usr/bin/sh would pass for the busybox it points to; the
    // second test leaves links out. Their targets were already compared in the listing.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::string rel = "/" + std::filesystem::relative(e.path(), extracted).string();
    // Single quotes keep the shell from interpreting the name, which works as long as no fixture
    // name contains a single quote.
    EXPECT_EQ(run(std::string(IMAGE_TREE_BIN) + " --index " + dir_->path() + " cat '" + rel + "'"),
              ReadFile(e.path().string()))
        << rel;
    ++files;
  }
  // Guards against a loop that compared nothing. The two layers leave 12 regular files, hard links
  // counted under each of their names.
  EXPECT_GE(files, 10);
  // A hard link carries no data in its own layer, so the name added by l2 must point into l1.tar,
  // where busybox's bytes are stored.
  EXPECT_EQ(merged_.at("/usr/local/bin/ls2").TarPath, "layers/l1.tar");
}

TEST_F(RealLayers, RefusedLayers) {
  // The base for the cases below. It supplies the symlink bin, so "tosym" shows that a target
  // which exists but is a symlink is refused with the same message as a missing one.
  ASSERT_FALSE(apply("l1.tar"));
  struct Case {
    std::string tar, want;
  };
  for (const Case& c : std::vector<Case>{
           {"root.tar", R"(invalid archive path ".")"},
           {"climb.tar", R"(invalid archive path "..")"},
           {"up.tar", R"(invalid archive path "../x")"},
           {"chr.tar", "unsupported layer entry type 51 for dev/null"},
           {"fifo.tar", "unsupported layer entry type 54 for run/fifo"},
           {"tosym.tar", R"(hardlink target "bin" for "x" not found)"},
           {"nowhere.tar", R"(hardlink target "missing/file" for "x" not found)"},
       }) {
    base::Error err = apply(c.tar);
    ASSERT_TRUE(err) << c.tar;
    // Paths are reported after cleaning: in "a/../.." the first ".." cancels a and the second
    // climbs out, leaving "..". The entry types are the header's type characters in decimal, 51
    // for '3', a character device, and 54 for '6', a FIFO.
    EXPECT_EQ(err.message(), c.want) << c.tar;
  }
}

// GNU tar's own archives: its long-name records, its root entry, and its two
// ways of storing a sparse file.
TEST_F(RealLayers, GNUTarArchives) {
  const std::string src = hostfile::Join(dir_->path(), "src");
  // Below usr/share this makes a path of 311 bytes, more than the 100-byte name and 155-byte
  // prefix of a ustar header can hold, so both formats need an extra record for it. Each component
  // stays under the usual file name limit of 255.
  const std::string longName = std::string(150, 'n') + "/" + std::string(150, 'm');
  writeFile(hostfile::Join(src, "usr/share/" + longName), "long\n");
  writeFile(hostfile::Join(src, "usr/share/doc"), "doc\n");
  // Adds a second name for doc, a symlink whose 120-byte target exceeds the header's 100-byte link
  // field, and a file with a hole of 1 MiB followed by 4 bytes of data for the sparse archives
  // further down.
  run("ln " + src + "/usr/share/doc " + src + "/usr/share/doc.hard && ln -s " + std::string(120, 'x') + " " + src +
      "/usr/share/longlink && truncate -s 1M " + src + "/sparse && printf data >> " + src + "/sparse");
  for (const char* format : {"gnu", "posix"}) {
    SCOPED_TRACE(format);
    const std::string tar = hostfile::Join(layers_, std::string(format) + ".tar");
    // Archives usr alone, which keeps the root entry and the sparse file out of this archive.
    run(std::string("tar --format=") + format + " -C " + src + " -cf " + tar + " usr");
    // Drops what the previous format left, so that its nodes cannot satisfy the checks. The root
    // goes too and is not put back, which leaves it to EnsureIndexedParents to supply.
    merged_.clear();
    entries_.clear();
    ASSERT_FALSE(ApplyIndexedLayer(tar, "t", merged_, entries_));
    ASSERT_FALSE(EnsureIndexedParents(merged_, entries_));
    std::vector<IndexedNode> nodes;
    for (const auto& [p, n] : merged_) nodes.push_back(n);
    auto root = BuildIndexedRootFS(layers_, nodes);
    ASSERT_TRUE(root) << root.error().message();
    auto longFile = imagefs::LookupPath(*root, "/usr/share/" + longName);
    ASSERT_TRUE(longFile) << longFile.error().message();
    EXPECT_EQ(merged_.at("/usr/share/" + longName).TarPath, "t");
    auto hard = merged_.at("/usr/share/doc.hard");
    // tar stores the data under whichever of the two names it meets first and the other as a link
    // to it. Equal offsets hold either way, so the check does not depend on directory order.
    EXPECT_EQ(hard.TarOffset, merged_.at("/usr/share/doc").TarOffset);
    EXPECT_EQ(merged_.at("/usr/share/longlink").LinkTarget, std::string(120, 'x'));
    // Read the bytes with the tar file named by its real path.
    std::string data = ReadFile(tar).substr(hard.TarOffset, hard.Size);
    EXPECT_EQ(data, "doc\n");

    const std::string withRoot = hostfile::Join(layers_, std::string(format) + "-root.tar");
    // Archiving "." makes tar store an entry for the directory itself, whose cleaned path is the
    // root.
    run(std::string("tar --format=") + format + " -C " + src + " -cf " + withRoot + " .");
    base::Error err = ApplyIndexedLayer(withRoot, "r", merged_, entries_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), R"(invalid archive path ".")");
  }

  const std::string gnuSparse = hostfile::Join(layers_, "gnu-sparse.tar");
  run("tar --format=gnu --sparse -C " + src + " -cf " + gnuSparse + " sparse");
  base::Error err = ApplyIndexedLayer(gnuSparse, "s", merged_, entries_);
  ASSERT_TRUE(err);
  // 83 is the character 'S', the type GNU tar gives a sparse file in its own format.
  EXPECT_EQ(err.message(), "unsupported layer entry type 83 for sparse");

  // Refused under the name the archive gives the file, not the one its
  // header makes up.
  for (const char* version : {"0.0", "0.1", "1.0"}) {
    SCOPED_TRACE(version);
    const std::string paxSparse = hostfile::Join(layers_, std::string("pax-sparse-") + version + ".tar");
    run("tar --format=posix --sparse --sparse-version=" + std::string(version) + " -C " + src + " -cf " +
        paxSparse + " sparse");
    err = ApplyIndexedLayer(paxSparse, "s", merged_, entries_);
    // An accepted layer is compared as an empty string, so it fails the check without asking a
    // successful result for its message, and the remaining versions still run.
    EXPECT_EQ(err ? err.message() : "", "unsupported sparse layer entry sparse");
  }
}

// Each odd archive through the merge and the index to what the tree lists
// and serves, against what GNU tar extracts where it reads the archive.
TEST_F(RealLayers, OddArchives) {
  const std::string odd = hostfile::Join(dir_->path(), "odd");
  std::filesystem::create_directories(odd);
  writeFile(hostfile::Join(dir_->path(), "make-odd.py"), kMakeOddLayers);
  run("python3 " + hostfile::Join(dir_->path(), "make-odd.py") + " " + odd);
  // Source for an archive that starts with a volume label entry. The label must not turn up as a
  // file, which the comparison with tar's whole listing would show.
  const std::string labelled = hostfile::Join(odd, "label-src");
  writeFile(hostfile::Join(labelled, "f"), "labelled\n");
  run("tar --label=VOLUME -C " + labelled + " -cf " + hostfile::Join(odd, "label.tar") + " f");
  writeFile(hostfile::Join(dir_->path(), "extract.py"), kExtract);

  struct Case {
    std::string tar;
    std::string gnu;  // "-" where GNU tar reads it otherwise, else options it needs
    std::vector<std::string> lines;
    std::string err = "";
  };
  // Number fields are octal and end at the first NUL or blank after the digits. In "size-blank",
  // "16 9" reads as octal 16, the 14 bytes stored; in "size-nul" the field starts with NUL, so the
  // size is 0 and the later 0016 is ignored. In "owner" the user field starts with NUL and gives
  // 0, while the group's " 1750 17" gives octal 1750, or 1000.
  const std::vector<Case> cases = {
      {"names", "", {"100644 0/0 6 /a\xfc", "100644 0/0 7 /a\xfd", "100644 0/0 3 /d\xe9j\xe0/f", "/l -> a\xfc"}},
      {"size-nul", "", {"100644 0/0 0 /f", "100644 0/0 7 /g"}},
      {"size-blank", "", {"100644 0/0 14 /f", "100644 0/0 2 /g"}},
      {"owner", "", {"100755 0/1000 2 /f"}},
      // GNU tar stops at a lone zero block unless told to read on.
      {"zero-block", "--tar=--ignore-zeros", {"100644 0/0 2 /a", "100644 0/0 2 /b"}},
      // GNU tar writes the ACL out as a file of its own, which the file then
      // replaces.
      {"acl", "", {"100644 0/0 9 /f"}},
      {"label", "", {"100644 0/0 9 /f"}},
      {"mtime", "", {"100644 0/0 2 /f"}},
      {"newline", "", {"100644 0/0 2 /kept-path"}},
      {"past", "-", {}, R"(read layer tar: tar: invalid header: PAX record "linkpath" of "p" runs past its header)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tar);
    const std::string image = hostfile::Join(odd, c.tar);
    // Each case gets an image directory of its own, with its layer under layers and its index
    // beside that, so the same reference, layers/l.tar, resolves to a different file for each.
    const std::string layer = hostfile::Join(hostfile::Join(image, "layers"), "l.tar");
    std::filesystem::create_directories(hostfile::Join(image, "layers"));
    std::filesystem::copy_file(hostfile::Join(odd, c.tar + ".tar"), layer);
    merged_.clear();
    entries_.clear();
    // Clearing also removed the root that the fixture had put in, so it is restored before the
    // next layer.
    SetUp();
    base::Error err = ApplyIndexedLayer(layer, "layers/l.tar", merged_, entries_);
    if (!c.err.empty()) {
      // For "past", the second record claims 40 bytes where 16 stand. The message names "p"
      // because the path record before it had already been read.
      EXPECT_EQ(err ? err.message() : "", c.err);
      continue;
    }
    if (err) {
      // Recorded without ending the test, so that one unreadable archive does not hide the results
      // of the others.
      ADD_FAILURE() << err.message();
      continue;
    }
    ASSERT_FALSE(EnsureIndexedParents(merged_, entries_));
    auto index = EncodeFSIndex(merged_);
    ASSERT_TRUE(index) << index.error().message();
    writeFile(hostfile::Join(image, "rootfs.index.json"), *index);
    const std::string got = run(std::string(IMAGE_TREE_BIN) + " --index " + image + " ls");
    // The added newline ties the match to the end of a line, so an entry whose name merely begins
    // the same way does not count.
    for (const std::string& line : c.lines) EXPECT_THAT(got, HasSubstr(line + "\n"));
    if (c.gnu == "-") continue;
    const std::string extracted = hostfile::Join(image, "extracted");
    // With --alone the script ignores tar's warnings and exit status, and what it managed to
    // extract is the reference. Where no option is needed, c.gnu is empty and adds nothing but a
    // space for the shell to drop.
    EXPECT_EQ(got, run("python3 " + hostfile::Join(dir_->path(), "extract.py") + " " + extracted + " --alone " +
                       c.gnu + " " + layer));
    for (const auto& e : std::filesystem::recursive_directory_iterator(extracted)) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      std::string rel = "/" + std::filesystem::relative(e.path(), extracted).string();
      EXPECT_EQ(run(std::string(IMAGE_TREE_BIN) + " --index " + image + " cat '" + rel + "'"),
                ReadFile(e.path().string()))
          << rel;
    }
  }
  // A PAX time that does not read leaves the header's.
  EXPECT_FALSE(ApplyIndexedLayer(hostfile::Join(odd, "mtime.tar"), "m", merged_, entries_));
  // The header's 1700000000 seconds in nanoseconds. The PAX record gives 1748089464.951928467
  // followed by a letter, so taking even its leading digits would show here.
  EXPECT_EQ(merged_.at("/f").ModTimeNS, 1700000000000000000);
}

// Names that are not UTF-8 whited out, linked to and holding files, across
// two layers and the index, each kept apart from the UTF-8 name it would
// be shown as.
TEST_F(RealLayers, NamesThatAreNotUTF8) {
  const std::string odd = hostfile::Join(dir_->path(), "bytes");
  std::filesystem::create_directories(hostfile::Join(odd, "layers"));
  writeFile(hostfile::Join(dir_->path(), "make-odd.py"), kMakeOddLayers);
  run("python3 " + hostfile::Join(dir_->path(), "make-odd.py") + " " + odd);
  // The lower layer comes first, as the second one's whiteouts and its link h2 refer to names from
  // it.
  for (const char* l : {"bytes-1.tar", "bytes-2.tar"}) {
    std::filesystem::copy_file(hostfile::Join(odd, l), hostfile::Join(hostfile::Join(odd, "layers"), l));
    ASSERT_FALSE(ApplyIndexedLayer(hostfile::Join(hostfile::Join(odd, "layers"), l), std::string("layers/") + l,
                                   merged_, entries_));
  }
  ASSERT_FALSE(EnsureIndexedParents(merged_, entries_));
  auto index = EncodeFSIndex(merged_);
  ASSERT_TRUE(index) << index.error().message();
  writeFile(hostfile::Join(odd, "rootfs.index.json"), *index);

  writeFile(hostfile::Join(dir_->path(), "extract.py"), kExtract);
  const std::string extracted = hostfile::Join(odd, "extracted");
  const std::string got = run(std::string(IMAGE_TREE_BIN) + " --index " + odd + " ls");
  // Run without --alone, so the script applies the whiteouts itself before each extraction, as it
  // does for the main two-layer comparison.
  EXPECT_EQ(got, run("python3 " + hostfile::Join(dir_->path(), "extract.py") + " " + extracted + " " +
                     hostfile::Join(odd, "bytes-1.tar") + " " + hostfile::Join(odd, "bytes-2.tar")));
  for (std::string_view line : {"100644 0/0 5 /a\xef\xbf\xbd\n", "100644 0/0 6 /a\xfc\n", "100644 0/0 6 /h\n",
                                "100644 0/0 3 /h2\n", "120777 0/0 4 /s -> d\xe9/f\n", "100644 0/0 2 /e\xe9/y\n",
                                "100644 0/0 3 /d\xe9/f\n"}) {
    // The bytes ef bf bd are U+FFFD, the replacement character that a decoder would put in place
    // of fc. The sizes tell the two files apart: 5 for "utf8\n" and 6 for "latin\n". h and h2 show
    // the sizes of their link targets, 6 and 3.
    EXPECT_THAT(got, HasSubstr(line));
  }
  // Removed in turn by a whiteout whose own name is not UTF-8, a plain whiteout inside such a
  // directory, and an opaque marker in another.
  for (std::string_view gone : {"/a\xfd", "/d\xe9/g", "/e\xe9/x"}) EXPECT_THAT(got, Not(HasSubstr(gone)));
  for (const auto& e : std::filesystem::recursive_directory_iterator(extracted)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::string rel = "/" + std::filesystem::relative(e.path(), extracted).string();
    EXPECT_EQ(run(std::string(IMAGE_TREE_BIN) + " --index " + odd + " cat '" + rel + "'"), ReadFile(e.path().string()))
        << rel;
  }
}

// A gzip layer as a registry serves it, larger than every buffer on the
// way, stored and indexed.
TEST_F(RealLayers, GzipLayerFromGzip) {
  const std::string src = hostfile::Join(dir_->path(), "big");
  // Random bytes hardly compress, so the gzip file stays about as large as the tar. 700001 is not
  // a multiple of 512: it leaves 97 bytes in the last block, so b is followed by 415 bytes of
  // padding that must not count as contents.
  run("mkdir -p " + src + " && head -c 3000000 /dev/urandom > " + src + "/a && head -c 700001 /dev/urandom > " +
      src + "/b && tar -C " + src + " -cf " + src + ".tar a b && gzip -c " + src + ".tar > " + src + ".tar.gz");
  auto blob = archive::NewFileReader(src + ".tar.gz");
  ASSERT_TRUE(blob);
  const std::string stored = hostfile::Join(hostfile::Join(dir_->path(), "store"), "sha256-big");
  // The media type given does not mention gzip, so inflating depends on the magic at the start of
  // the blob. The store directory does not exist yet and is made by the call.
  ASSERT_FALSE(WriteLayerTar(stored, "application/vnd.oci.image.layer.v1.tar", **blob));
  EXPECT_EQ(ReadFile(stored), ReadFile(src + ".tar"));
  base::Error err = ApplyIndexedLayer(stored, "big", merged_, entries_);
  ASSERT_FALSE(err) << err.message();
  const IndexedNode& b = merged_.at("/b");
  // b comes after a's 3000000 bytes, so this also checks an offset deep in the file; a wrong
  // offset or size would give other random bytes or a different length.
  EXPECT_EQ(ReadFile(stored).substr(b.TarOffset, b.Size), ReadFile(src + "/b"));
}

}  // namespace
}  // namespace oci
