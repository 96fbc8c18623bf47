/*
 * Tests how a layer blob becomes an uncompressed tar on disk and how such tars, applied in order,
 * build one table of nodes plus a table of ownership entries. Small helpers write tar and gzip
 * bytes by hand, so a test controls headers, offsets and cut points exactly. Most tests feed
 * layers through a fixture that keeps both tables between calls, so the order of the layers
 * matters. Parent directories that no entry named appear only after EnsureIndexedParents runs. Two
 * broader tests compare indexing during the write with indexing afterwards, and random layers with
 * a plain in-memory model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "internal/base/test_tempdir.h"
#include "internal/archive/reader.h"
#include "internal/base/format.h"
#include "internal/hostfile/hostfile.h"
#include "internal/oci/layer.h"
#include "internal/oci/test_util.h"

namespace oci {
namespace {

using ::testing::HasSubstr;

using base::testing::TempDir;
using base::testing::ReadFile;
using testing::writeFile;

// Hands out at most chunk bytes per read, as network bodies do.
class ChunkReader final : public archive::Reader {
 public:
  ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The smallest of the caller's room, the chunk limit and what is left. Once pos_ reaches the
    // end this is 0, and every later read returns 0 as well.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Compresses data into one complete gzip member with a single deflate call, so the output buffer
// has to hold the whole result from the start.
std::string gzipOf(std::string_view data) {
  z_stream z{};
  // In zlib, 15 is the largest window and adding 16 asks for a gzip header and trailer in place of
  // the zlib ones.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // compressBound is worked out for the smaller zlib wrapper, and the extra 64 bytes leave room
  // for the gzip one. With too little room deflate would not return Z_STREAM_END.
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One archive member as a test spells it. The defaults describe an empty regular file with mode
// 0644, so designated initializers need to name only what differs. The type is the tar type
// character: '0' file, '1' hard link, '2' symlink, '5' directory.
struct TarEntry {
  std::string name = "";
  char type = '0';
  std::string data = "";
  std::string link = "";
  uint32_t mode = 0644;
  uint32_t uid = 0, gid = 0;
  int64_t mtime = 0;
  uint32_t major = 0, minor = 0;
};

// Writes v as zero-padded octal in width - 1 characters and leaves the last byte alone, so the
// field ends in NUL only because the header starts zeroed. For example, 0644 in a field of 8
// becomes "0000644". The value has to fit in width - 1 octal digits, and width may not pass the
// size of s.
void putOctal(char* field, size_t width, uint64_t v) {
  char s[32];
  std::snprintf(s, sizeof s, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
  std::memcpy(field, s, width - 1);
}

// Builds one 512-byte ustar header. Size is passed apart from e because a PAX header describes its
// own records, not the entry's data. Names and links are cut at 100 bytes here, and makeTar
// supplies the full text in a PAX record where that happens.
std::string tarHeader(std::string_view name, char type, uint64_t size, const TarEntry& e) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  putOctal(h + 100, 8, e.mode);
  putOctal(h + 108, 8, e.uid);
  putOctal(h + 116, 8, e.gid);
  putOctal(h + 124, 12, size);
  putOctal(h + 136, 12, static_cast<uint64_t>(e.mtime));
  h[156] = type;
  std::memcpy(h + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
  // The literal is split because "\000" would be read as one octal escape, which would lose the
  // two version digits. The eight bytes are "ustar", a NUL and "00".
  std::memcpy(h + 257, "ustar\0" "00", 8);
  putOctal(h + 329, 8, e.major);
  putOctal(h + 337, 8, e.minor);
  // The tar checksum is taken with its own field filled with spaces, so this has to come after
  // every other field is set and before the sum. Afterwards the field holds six octal digits, a
  // NUL and the one space left over.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  // The bytes are added as unsigned values; a signed char would make names with bytes past 127
  // lower the sum.
  for (unsigned char c : h) sum += c;
  std::string chk = base::Sprintf("%06o", sum);
  std::memcpy(h + 148, chk.data(), 6);
  h[154] = '\0';
  return std::string(h, 512);
}

// One PAX record: its length counts itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  // The 3 stands for the space, the equals sign and the newline.
  size_t body = key.size() + value.size() + 3;
  size_t n = body + std::to_string(body).size();
  // Adding the length's digits can itself lengthen the number. With a body of 98 the first guess
  // is 98 + 2 = 100, which has three digits, so the true length is 101.
  if (std::to_string(n).size() != std::to_string(body).size()) ++n;
  return base::Sprintf("%d %s=%s\n", n, key, value);
}

void appendData(std::string& out, std::string_view data) {
  out += data;
  // The outer modulo keeps data that already fills its blocks from gaining an empty one: 5 bytes
  // get 507 zeros, while 512 bytes or none get no padding.
  out.append((512 - data.size() % 512) % 512, '\0');
}

// A ustar archive; a name or link past 100 bytes goes in a PAX header.
std::string makeTar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    std::string pax;
    if (e.name.size() > 100) pax += paxRecord("path", e.name);
    if (e.link.size() > 100) pax += paxRecord("linkpath", e.link);
    if (!pax.empty()) {
      // An 'x' header applies to the entry right after it, so it must directly precede that
      // entry's own header. Its records are stored as ordinary padded data.
      out += tarHeader("pax", 'x', pax.size(), TarEntry{});
      appendData(out, pax);
    }
    out += tarHeader(e.name, e.type, e.data.size(), e);
    appendData(out, e.data);
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

// Whatever the media type claims, gzip content is unpacked and a plain tar is kept, and the file
// has to equal the original tar byte for byte.
TEST(WriteLayerTar, StoresTheUncompressedStream) {
  const std::string tar = makeTar({{.name = "a", .data = "hello"}});
  const std::string gz = gzipOf(tar);
  // Two members read as one stream.
  const std::string twoMembers = gzipOf(tar.substr(0, 700)) + gzipOf(tar.substr(700));
  struct Case {
    std::string name, mediaType, blob;
  };
  std::vector<Case> cases = {
      {"plain tar", "application/vnd.oci.image.layer.v1.tar", tar},
      {"gzip by media type", "application/vnd.oci.image.layer.v1.tar+gzip", gz},
      {"gzip by magic", "application/vnd.oci.image.layer.v1.tar", gz},
      {"gzip by magic, no media type", "", gz},
      {"concatenated members", "application/vnd.docker.image.rootfs.diff.tar.gzip", twoMembers},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The "layers" directory does not exist yet, so WriteLayerTar has to create it.
    const std::string dst = hostfile::Join(hostfile::Join(dir.path(), "layers"), "sha256-x");
    // One byte per read splits the gzip magic over two reads. The second pass writes to the same
    // path, so it also shows that an existing file is replaced and not appended to.
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      ChunkReader blob(c.blob, chunk);
      base::Error err = WriteLayerTar(dst, c.mediaType, blob);
      ASSERT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(ReadFile(dst), tar) << c.name << " chunk " << chunk;
    }
  }
}

TEST(WriteLayerTar, OtherBlobsAreStoredAsTheyAre) {
  TempDir dir;
  const std::string dst = hostfile::Join(dir.path(), "l");
  // An empty blob, a lone first byte of the gzip magic and a zstd frame: none of them may be taken
  // for gzip, and a blob too short to hold the magic must lose nothing.
  for (std::string blob : {std::string(""), std::string("\x1f"), std::string("(\xb5/\xfd zstd frame")}) {
    ChunkReader r(blob, 3);
    ASSERT_FALSE(WriteLayerTar(dst, "application/vnd.oci.image.layer.v1.tar+zstd", r));
    EXPECT_EQ(ReadFile(dst), blob);
  }
}

TEST(WriteLayerTar, Failures) {
  TempDir dir;
  const std::string dst = hostfile::Join(dir.path(), "l");
  // With a gzip media type, plain bytes are an error. The same kind of body under a media type
  // that does not say gzip is stored unchanged.
  ChunkReader notGzip("plain bytes", 100);
  base::Error err = WriteLayerTar(dst, "application/vnd.oci.image.layer.v1.tar+gzip", notGzip);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("open gzip layer: "));

  std::string gz = gzipOf(std::string(100000, 'x'));
  // Here only the magic says gzip. The stream starts well and stops halfway, which has to surface
  // as an unexpected EOF instead of a short layer file that looks complete.
  ChunkReader cut(gz.substr(0, gz.size() / 2), 100);
  err = WriteLayerTar(dst, "", cut);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF)) << err.message();

  // A file where the layers directory should be.
  writeFile(hostfile::Join(dir.path(), "file"), "x");
  ChunkReader any("x", 1);
  EXPECT_TRUE(WriteLayerTar(hostfile::Join(hostfile::Join(dir.path(), "file"), "l"), "", any));
}

// The tables after applying layers in order, each stored as its own tar file.
class Apply : public ::testing::Test {
 protected:
  // Seeds the root in both tables before the first layer, since no layer in these tests can name
  // the root itself: "./" and "/" are refused as entry names.
  void SetUp() override {
    IndexedNode root;
    root.Path = "/";
    root.Kind = "dir";
    root.Mode = 040755;
    merged_["/"] = root;
    entries_["/"] = fsmeta::Entry{0, 0, 040755, 0};
  }

  // Writes the layer as its own tar and indexes it on top of what earlier calls left. The
  // references run "l1", "l2" and so on, and a failed layer uses up its number too. Nodes record
  // the bare reference, which dataOf joins to dir_ again.
  base::Error apply(const std::vector<TarEntry>& layer) {
    std::string ref = "l" + std::to_string(++count_);
    writeFile(hostfile::Join(dir_.path(), ref), makeTar(layer));
    return ApplyIndexedLayer(hostfile::Join(dir_.path(), ref), ref, merged_, entries_);
  }

  // Paths come in the table's iteration order, so the expected lists in the tests are sorted by
  // byte: "/etc/ssh2" stands before "/etc/sshd_config".
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& [p, n] : merged_) out.push_back(p);
    return out;
  }
  std::vector<std::string> ownedPaths() const {
    std::vector<std::string> out;
    for (const auto& [p, e] : entries_) out.push_back(p);
    return out;
  }

  // The bytes a file node names in its tar file.
  std::string dataOf(const std::string& path) const {
    const IndexedNode& n = merged_.at(path);
    return ReadFile(hostfile::Join(dir_.path(), n.TarPath)).substr(n.TarOffset, n.Size);
  }

  TempDir dir_;
  int count_ = 0;
  IndexTable merged_;
  fsmeta::Metadata entries_;
};

using Paths = std::vector<std::string>;

// One layer with each supported entry type, checked field by field. The node mode joins the file
// type bits to the header's permissions: a directory with 0700 becomes 040700, and a file with
// 04755 becomes 0104755.
TEST_F(Apply, NodesPointAtTheirDataInTheTar) {
  ASSERT_FALSE(apply({{.name = "etc/", .type = '5', .mode = 0700, .uid = 3, .gid = 4, .mtime = 1700000000},
                      {.name = "etc/hosts", .data = "127.0.0.1 localhost\n", .mode = 04755, .uid = 1000, .gid = 1000},
                      {.name = "etc/link", .type = '2', .link = "../hosts", .mode = 0777},
                      {.name = "etc/big", .data = std::string(1500, 'b')},
                      {.name = "etc/hard", .type = '1', .link = "etc/hosts", .mode = 0600, .uid = 9}}));
  EXPECT_EQ(paths(), (Paths{"/", "/etc", "/etc/big", "/etc/hard", "/etc/hosts", "/etc/link"}));
  EXPECT_EQ(ownedPaths(), paths());

  const IndexedNode& etc = merged_.at("/etc");
  EXPECT_EQ(etc.Kind, "dir");
  EXPECT_EQ(etc.Mode, 040700u);
  // Tar times are in whole seconds and the index keeps nanoseconds, hence the factor of
  // 1000000000.
  EXPECT_EQ(etc.ModTimeNS, 1700000000000000000);
  EXPECT_EQ(etc.TarPath, "");
  EXPECT_EQ(entries_.at("/etc"), (fsmeta::Entry{3, 4, 040700, 0}));

  const IndexedNode& hosts = merged_.at("/etc/hosts");
  EXPECT_EQ(hosts.Kind, "file");
  EXPECT_EQ(hosts.Mode, 0104755u);
  EXPECT_EQ(hosts.TarPath, "l1");
  // The directory takes one header block and no data, then comes the file's own header: 512 + 512
  // = 1024.
  EXPECT_EQ(hosts.TarOffset, 1024u);
  EXPECT_EQ(dataOf("/etc/hosts"), "127.0.0.1 localhost\n");
  EXPECT_EQ(dataOf("/etc/big"), std::string(1500, 'b'));

  const IndexedNode& link = merged_.at("/etc/link");
  EXPECT_EQ(link.Kind, "symlink");
  EXPECT_EQ(link.Mode, 0120777u);
  EXPECT_EQ(link.LinkTarget, "../hosts");
  // A symlink's size is the length of its target, 8 bytes for "../hosts", and it names no data in
  // the tar.
  EXPECT_EQ(link.Size, 8u);
  EXPECT_EQ(link.TarOffset, 0u);

  // A hard link shares the place of the target's bytes but takes mode and owner from its own
  // header: 0600 and uid 9, where the target has 04755 and 1000.
  const IndexedNode& hard = merged_.at("/etc/hard");
  EXPECT_EQ(hard.Kind, "file");
  EXPECT_EQ(hard.Mode, 0100600u);
  EXPECT_EQ(hard.UID, 9u);
  EXPECT_EQ(hard.TarOffset, hosts.TarOffset);
  EXPECT_EQ(hard.Size, hosts.Size);
}

// A leading slash, a leading "./", a doubled slash and a trailing space all lead to the same key,
// so each layer replaces the one before. "/etc" is absent because no entry recorded it and
// EnsureIndexedParents was not called.
TEST_F(Apply, NamesAreCleanedToOnePath) {
  ASSERT_FALSE(apply({{.name = "/etc/passwd", .data = "1"}}));
  ASSERT_FALSE(apply({{.name = "./etc/passwd", .data = "22"}}));
  ASSERT_FALSE(apply({{.name = "etc//passwd ", .data = "333"}}));
  EXPECT_EQ(paths(), (Paths{"/", "/etc/passwd"}));
  EXPECT_EQ(dataOf("/etc/passwd"), "333");
  EXPECT_EQ(merged_.at("/etc/passwd").TarPath, "l3");
}

// Names are cleaned first and then judged: "a/../.." becomes ".." and climbs out, while "./"
// becomes "." and names the root. The type number in the messages is the character's code, so '3'
// reads as 51. A whiteout must hide a real name, which rules out an empty one, "." and "..".
TEST_F(Apply, BadNamesFailTheLayer) {
  struct Case {
    std::vector<TarEntry> layer;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{.name = "./", .type = '5'}}, R"(invalid archive path ".")"},
      {{{.name = "/", .type = '5'}}, R"(invalid archive path ".")"},
      {{{.name = "a/../..", .data = "x"}}, R"(invalid archive path "..")"},
      {{{.name = "../x", .data = "x"}}, R"(invalid archive path "../x")"},
      {{{.name = " ", .data = "x"}}, "empty archive path"},
      {{{.name = "h", .type = '1', .link = "../../etc/shadow"}}, R"(invalid archive path "../../etc/shadow")"},
      {{{.name = "dev/null", .type = '3', .major = 1, .minor = 3}}, "unsupported layer entry type 51 for dev/null"},
      {{{.name = "dev/sda", .type = '4'}}, "unsupported layer entry type 52 for dev/sda"},
      {{{.name = "run/fifo", .type = '6'}}, "unsupported layer entry type 54 for run/fifo"},
      {{{.name = "c", .type = '7', .data = "x"}}, "unsupported layer entry type 55 for c"},
      {{{.name = "a/.wh.", .data = ""}}, R"(invalid whiteout "a/.wh.")"},
      {{{.name = "a/.wh..", .data = ""}}, R"(invalid whiteout "a/.wh..")"},
      {{{.name = "a/b/.wh...", .data = ""}}, R"(invalid whiteout "a/b/.wh...")"},
      {{{.name = ".wh..", .data = ""}}, R"(invalid whiteout ".wh..")"},
  };
  for (const Case& c : cases) {
    base::Error err = apply(c.layer);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST_F(Apply, HardLinks) {
  ASSERT_FALSE(apply({{.name = "bin/busybox", .data = "ELF..."}, {.name = "bin/sh", .type = '2', .link = "busybox"}}));
  // To a file of a lower layer: that layer's tar file and offset.
  ASSERT_FALSE(apply({{.name = "usr/bin/ls", .type = '1', .link = "./bin/busybox", .mode = 0755}}));
  const IndexedNode& ls = merged_.at("/usr/bin/ls");
  EXPECT_EQ(ls.TarPath, "l1");
  EXPECT_EQ(ls.TarOffset, merged_.at("/bin/busybox").TarOffset);
  EXPECT_EQ(dataOf("/usr/bin/ls"), "ELF...");

  struct Case {
    std::vector<TarEntry> layer;
    std::string want;
  };
  // The target has to be a regular file in the table. A symlink such as bin/sh is not followed,
  // and "bin" was only implied by other names. The messages quote both names as the archive wrote
  // them, "./" included.
  std::vector<Case> cases = {
      {{{.name = "x", .type = '1', .link = "bin/sh"}}, R"(hardlink target "bin/sh" for "x" not found)"},
      {{{.name = "./y", .type = '1', .link = "./nowhere"}}, R"(hardlink target "./nowhere" for "./y" not found)"},
      {{{.name = "z", .type = '1', .link = "bin"}}, R"(hardlink target "bin" for "z" not found)"},
      // Whited out earlier in the same layer: gone for the link too.
      {{{.name = "bin/.wh.busybox"}, {.name = "w", .type = '1', .link = "bin/busybox"}},
       R"(hardlink target "bin/busybox" for "w" not found)"},
  };
  for (const Case& c : cases) {
    base::Error err = apply(c.layer);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
  }
}

// A whiteout takes the named path and everything below it, but not siblings that merely share its
// prefix, such as ssh2. An opaque whiteout empties var/lib and keeps the directory. Hiding a name
// that does not exist is no error.
TEST_F(Apply, Whiteouts) {
  ASSERT_FALSE(apply({{.name = "etc/ssh/", .type = '5'},
                      {.name = "etc/ssh/sshd_config", .data = "a"},
                      {.name = "etc/ssh/keys/k", .data = "k"},
                      {.name = "etc/sshd_config", .data = "b"},
                      {.name = "etc/ssh2", .data = "c"},
                      {.name = "var/lib/", .type = '5'},
                      {.name = "var/lib/x", .data = "x"},
                      {.name = "var/lib/y", .data = "y"}}));
  ASSERT_FALSE(apply({{.name = "etc/.wh.ssh"}, {.name = "var/lib/.wh..wh..opq"}, {.name = "var/.wh.nothing"}}));
  EXPECT_EQ(paths(), (Paths{"/", "/etc/ssh2", "/etc/sshd_config", "/var/lib"}));
  EXPECT_EQ(ownedPaths(), (Paths{"/", "/etc/ssh2", "/etc/sshd_config", "/var/lib"}));
  // Whiteout files themselves leave no node.
  EXPECT_EQ(merged_.count("/etc/.wh.ssh"), 0u);
}

// Whiteouts act on lower layers only, wherever they stand in the layer. d/new survives both the
// opaque marker after it and its own whiteout, and f keeps the new bytes, while d/old and d/kept
// go.
TEST_F(Apply, WhiteoutsSpareTheirOwnLayer) {
  ASSERT_FALSE(apply({{.name = "d/old", .data = "1"}, {.name = "d/kept", .data = "2"}, {.name = "f", .data = "3"}}));
  ASSERT_FALSE(apply({{.name = "d/new", .data = "4"},
                      {.name = "d/.wh..wh..opq"},
                      {.name = "f", .data = "5"},
                      {.name = ".wh.f"},
                      {.name = "d/.wh.new"}}));
  EXPECT_EQ(paths(), (Paths{"/", "/d/new", "/f"}));
  EXPECT_EQ(dataOf("/f"), "5");
}

TEST_F(Apply, OpaqueWhiteoutAtTheTopKeepsOnlyTheRoot) {
  ASSERT_FALSE(apply({{.name = "a/b", .data = "1"}, {.name = "c", .type = '5'}}));
  ASSERT_FALSE(apply({{.name = ".wh..wh..opq"}}));
  EXPECT_EQ(paths(), (Paths{"/"}));
  EXPECT_EQ(ownedPaths(), (Paths{"/"}));
}

// What was resolved through a link goes with the link: after the top's
// opaque whiteout, lib is a plain directory again.
TEST_F(Apply, OpaqueWhiteoutAtTheTopOverLinks) {
  ASSERT_FALSE(apply({{.name = "lib", .type = '2', .link = "usr/lib"}, {.name = "usr/lib/", .type = '5'}}));
  // lib/a is stored through the link as /usr/lib/a. The whiteout then removes the lower layer's
  // link and /usr/lib but spares that file, so lib/b finds no link and lands in /lib.
  // EnsureIndexedParents puts back the directories above both files.
  ASSERT_FALSE(apply({{.name = "lib/a", .data = "a"}, {.name = ".wh..wh..opq"}, {.name = "lib/b", .data = "b"}}));
  ASSERT_FALSE(EnsureIndexedParents(merged_, entries_));
  EXPECT_EQ(paths(), (Paths{"/", "/lib", "/lib/b", "/usr", "/usr/lib", "/usr/lib/a"}));
  EXPECT_EQ(merged_.at("/lib").Kind, "dir");
  EXPECT_EQ(dataOf("/lib/b"), "b");
}

TEST_F(Apply, ReplacingADirectory) {
  ASSERT_FALSE(apply({{.name = "a/", .type = '5', .mode = 0755},
                      {.name = "a/x", .data = "x"},
                      {.name = "b/", .type = '5'},
                      {.name = "b/y", .data = "y"},
                      {.name = "c/", .type = '5', .mode = 0755, .uid = 1},
                      {.name = "c/z", .data = "z"},
                      {.name = "ab", .data = "sibling"}}));
  // A symlink or a file in place of a directory drops all that lay below it. A directory over a
  // directory keeps the children and only takes on the new mode, owner and time, so /c/z stays.
  // /ab shows that the match is by path component and not by text prefix.
  ASSERT_FALSE(apply({{.name = "a", .type = '2', .link = "c"},
                      {.name = "b", .data = "now a file"},
                      {.name = "c/", .type = '5', .mode = 0700, .uid = 2, .mtime = 5}}));
  EXPECT_EQ(paths(), (Paths{"/", "/a", "/ab", "/b", "/c", "/c/z"}));
  EXPECT_EQ(ownedPaths(), paths());
  EXPECT_EQ(merged_.at("/a").Kind, "symlink");
  EXPECT_EQ(merged_.at("/c").Mode, 040700u);
  EXPECT_EQ(merged_.at("/c").UID, 2u);
  EXPECT_EQ(merged_.at("/c").ModTimeNS, 5000000000);
  EXPECT_EQ(entries_.at("/c"), (fsmeta::Entry{2, 0, 040700, 0}));
}

TEST_F(Apply, EntriesBelowLinksLandWhereTheLinksLead) {
  // A lower layer's links, followed by an upper layer's entries.
  ASSERT_FALSE(apply({{.name = "usr/lib/", .type = '5'},
                      {.name = "lib", .type = '2', .link = "usr/lib"},
                      {.name = "abs", .type = '2', .link = "/usr/lib/"},
                      {.name = "usr/up", .type = '2', .link = "../../../../etc"},
                      {.name = "usr/lib/libc.so", .data = "libc"}}));
  // Each kind of entry goes through a link here: files, a directory, a whiteout and the name a
  // hard link points to. A link may also lead to something not yet there, as tmp does with
  // /var/tmp; the missing directories are filled in afterwards.
  ASSERT_FALSE(apply({{.name = "lib/libm.so", .data = "libm"},
                      {.name = "abs/sub/", .type = '5', .mode = 0700},
                      {.name = "abs/sub/f", .data = "f"},
                      {.name = "usr/up/hosts", .data = "hosts"},
                      {.name = "lib/hard", .type = '1', .link = "abs/sub/f"},
                      {.name = "tmp", .type = '2', .link = "/var/tmp"},
                      {.name = "tmp/x", .data = "x"},
                      {.name = "lib/.wh.libc.so"},
                      // Within one layer: the link made just before.
                      {.name = "opt", .type = '2', .link = "usr"},
                      {.name = "opt/lib/deep/g", .data = "g"}}));
  ASSERT_FALSE(EnsureIndexedParents(merged_, entries_));
  EXPECT_EQ(paths(), (Paths{"/", "/abs", "/etc", "/etc/hosts", "/lib", "/opt", "/tmp", "/usr", "/usr/lib",
                            "/usr/lib/deep", "/usr/lib/deep/g", "/usr/lib/hard", "/usr/lib/libm.so",
                            "/usr/lib/sub", "/usr/lib/sub/f", "/usr/up", "/var", "/var/tmp", "/var/tmp/x"}));
  EXPECT_EQ(ownedPaths(), paths());
  EXPECT_EQ(dataOf("/usr/lib/libm.so"), "libm");
  EXPECT_EQ(dataOf("/usr/lib/hard"), "f");
  EXPECT_EQ(merged_.at("/usr/lib/sub").Mode, 040700u);
  // What lay below a path that then became a link or a file goes with it.
  ASSERT_FALSE(apply({{.name = "d/x", .data = "x"}, {.name = "d", .type = '2', .link = "e"}, {.name = "d/y", .data = "y"}}));
  EXPECT_EQ(merged_.count("/d/x"), 0u);
  EXPECT_EQ(merged_.count("/e/y"), 1u);
  // A directory entry over a link takes its place.
  ASSERT_FALSE(apply({{.name = "opt/", .type = '5'}, {.name = "opt/own", .data = "o"}}));
  EXPECT_EQ(merged_.at("/opt").Kind, "dir");
  EXPECT_EQ(merged_.count("/opt/own"), 1u);
}

// Limits are checked on the cleaned name with its leading slash, and again on the path reached
// through links. Long names are shortened in the message to their first 200 bytes with the full
// length after them.
TEST_F(Apply, EntriesNoGuestCouldHoldFailTheLayer) {
  ASSERT_FALSE(apply({{.name = "file", .data = "f"}, {.name = "loop1", .type = '2', .link = "loop2"},
                      {.name = "loop2", .type = '2', .link = "./loop1"}, {.name = "to-file", .type = '2', .link = "/file"}}));
  std::string legal;  // 4095 bytes as the guest sees it, with its "/"
  // 2046 times two bytes plus "bc" makes 4094, and the leading slash brings it to 4095. One more
  // letter goes over the limit.
  for (int i = 0; i < 2046; ++i) legal += "a/";
  legal += "bc";
  const std::string name256(256, 'n');
  struct Case {
    std::vector<TarEntry> layer;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{.name = "file/x", .data = "x"}}, R"(layer entry "file/x": "/file" is not a directory)"},
      {{{.name = "to-file/x/", .type = '5'}}, R"(layer entry "to-file/x": "/file" is not a directory)"},
      {{{.name = "loop1/x", .data = "x"}}, R"(layer entry "loop1/x": "/loop1": too many levels of symbolic links)"},
      {{{.name = legal + "c", .data = "x"}},
       base::Sprintf("layer entry %q: path of 4096 bytes is longer than a Linux guest takes (4095)",
                     legal.substr(0, 200) + "... (4095 bytes)")},
      {{{.name = "d/" + name256, .data = "x"}},
       base::Sprintf("layer entry %q: name of 256 bytes is longer than a Linux guest takes (255)",
                     "d/" + name256.substr(0, 198) + "... (258 bytes)")},
      {{{.name = "l", .type = '2', .link = "/" + std::string(4095, 't')}},
       R"(layer entry "l": link target of 4096 bytes is longer than a Linux guest takes (4095))"},
      // Within the limits as written, past them where the link leads.
      {{{.name = "long", .type = '2', .link = legal.substr(0, 4000)}, {.name = "long/" + std::string(200, 'x') + "/y", .data = "y"}},
       "path of 4201 bytes is longer than a Linux guest takes (4095)"},
  };
  for (const Case& c : cases) {
    base::Error err = apply(c.layer);
    ASSERT_TRUE(err) << c.want;
    EXPECT_THAT(err.message(), HasSubstr(c.want));
  }
  // A whiteout below a file hides nothing and fails nothing.
  EXPECT_FALSE(apply({{.name = "file/.wh.x"}, {.name = "loop1/.wh..wh..opq"}}));
  EXPECT_EQ(merged_.at("/file").Kind, "file");
  // The longest path a guest takes pulls, and its parents are added once each.
  ASSERT_FALSE(apply({{.name = legal, .data = "legal"}}));
  ASSERT_FALSE(EnsureIndexedParents(merged_, entries_));
  EXPECT_EQ(dataOf("/" + legal), "legal");
  // Cutting three bytes takes off "/bc" and leaves the deepest parent directory.
  EXPECT_EQ(merged_.count("/" + legal.substr(0, legal.size() - 3)), 1u);
}

TEST_F(Apply, DirectoriesNoLayerRecordedAreBounded) {
  // Each entry within what a guest takes, together past what the index keeps
  // for directories only implied.
  std::string chain;
  // Each entry's path is about 4005 bytes, well within the limit, yet it implies 2001 directories
  // whose paths add up to some 4 million bytes. Sixteen entries with different first names share
  // none of them and come to about 64 million bytes of path text, so the limit must count more
  // than that text alone.
  for (int i = 0; i < 2000; ++i) chain += "a/";
  std::vector<TarEntry> layer;
  for (int i = 0; i < 16; ++i) layer.push_back({.name = base::Sprintf("b%d/", i) + chain + "f", .data = "f"});
  // Applying succeeds because implied directories are not stored at this point; the bound is met
  // only when EnsureIndexedParents adds them.
  ASSERT_FALSE(apply(layer));
  base::Error err = EnsureIndexedParents(merged_, entries_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("the directories that no layer recorded take more than 67108864 bytes"));
  EXPECT_THAT(err.message(), HasSubstr("layer entry \"b"));
}

TEST_F(Apply, ReadFailures) {
  base::Error err = ApplyIndexedLayer(hostfile::Join(dir_.path(), "absent"), "absent", merged_, entries_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();

  // The header ends at 512 and the data at 2512, padded to 2560. A cut at 1500 therefore falls in
  // the middle of the data, and a cut at 2400 inside its last block.
  std::string tar = makeTar({{.name = "f", .data = std::string(2000, 'f')}});
  writeFile(hostfile::Join(dir_.path(), "cut"), tar.substr(0, 1500));
  err = ApplyIndexedLayer(hostfile::Join(dir_.path(), "cut"), "cut", merged_, entries_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("read layer tar: "));
  EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF));

  // Cut inside the last block of data: the zeros that complete the block
  // must not pass for the file's bytes.
  writeFile(hostfile::Join(dir_.path(), "lastblock"), tar.substr(0, 2400));
  err = ApplyIndexedLayer(hostfile::Join(dir_.path(), "lastblock"), "lastblock", merged_, entries_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "read layer tar: unexpected EOF");

  // A file with no bytes at all counts as a layer with no entries, not as a cut archive.
  writeFile(hostfile::Join(dir_.path(), "empty"), "");
  EXPECT_FALSE(ApplyIndexedLayer(hostfile::Join(dir_.path(), "empty"), "empty", merged_, entries_));
}

// Some producers end the archive right after the last entry's data, with
// neither its padding nor the end blocks.
TEST_F(Apply, ArchiveEndingWithTheLastData) {
  std::string tar = makeTar({{.name = "a", .data = "x"}, {.name = "b", .data = std::string(700, 'b')}});
  // Header and data block of a, header of b, then b's 700 bytes: the 324 bytes of padding and the
  // end blocks are left off. All of b's bytes are there, unlike in the cut files above.
  writeFile(hostfile::Join(dir_.path(), "short"), tar.substr(0, 512 + 512 + 512 + 700));
  base::Error err = ApplyIndexedLayer(hostfile::Join(dir_.path(), "short"), "short", merged_, entries_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(dataOf("/b"), std::string(700, 'b'));
}

// A layer indexed while it is stored, a few bytes a write, gives what the
// finished file gives: the same nodes, and the same failures for a file cut
// in its last entry's data or inside that data's last block.
TEST(ApplyWhileStored, ReadsAsTheFinishedFile) {
  std::string tar = makeTar({{.name = "etc/", .type = '5'},
                             {.name = "etc/hosts", .data = std::string(1300, 'h')},
                             {.name = "etc/lnk", .type = '2', .link = "hosts"},
                             {.name = "f", .data = std::string(2000, 'f')}});
  // The cut points are counted from where the last entry's data starts. That data fills four
  // blocks, so 1500 bytes end in the third and 1900 in the fourth.
  const size_t fData = tar.find(std::string(2000, 'f'));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"whole", tar},
      {"ending with the last data", tar.substr(0, fData + 2000)},
      {"cut in the last data", tar.substr(0, fData + 1500)},
      {"cut in its last block", tar.substr(0, fData + 1900)},
      {"empty", ""},
  };
  // Both runs must start from the same root, or the comparison of the tables at the end would mean
  // nothing.
  auto seed = [](IndexTable& merged, fsmeta::Metadata& entries) {
    IndexedNode root;
    root.Path = "/";
    root.Kind = "dir";
    root.Mode = 040755;
    merged["/"] = root;
    entries["/"] = fsmeta::Entry{0, 0, 040755, 0};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string done = hostfile::Join(dir.path(), "done");
    writeFile(done, c.bytes);
    IndexTable wantMerged;
    fsmeta::Metadata wantEntries;
    seed(wantMerged, wantEntries);
    // The finished file sets the expectation, error included, so the cases need not state which of
    // them fail.
    base::Error want = ApplyIndexedLayer(done, "l", wantMerged, wantEntries);

    std::string growing = hostfile::Join(dir.path(), "growing");
    IndexTable merged;
    fsmeta::Metadata entries;
    seed(merged, entries);
    tarProgress progress;
    base::Error writeErr;
    // The writer runs beside the indexing, which may begin before the growing file exists or holds
    // a full header. The two meet only through progress and the file.
    std::thread writer([&] {
      // 97 does not divide 512, so the chunks seldom end on a block boundary and the indexing can
      // meet headers and data that are only partly written.
      ChunkReader r(c.bytes, 97);
      writeErr = WriteLayerTar(growing, "", r, &progress);
      // Called whatever WriteLayerTar returned, so the indexing side is told of the end after a
      // failed write too.
      progress.finish();
    });
    base::Error got = ApplyIndexedLayer(growing, "l", merged, entries, &progress);
    // Joining comes before any ASSERT: an early return with the thread still joinable would end
    // the process, and writeErr may be read only once the writer is done.
    writer.join();
    ASSERT_FALSE(writeErr) << writeErr.message();
    EXPECT_EQ(got ? got.message() : "", want ? want.message() : "");
    // The tables are compared for failing cases as well, so what a cut layer leaves behind has to
    // match too.
    ASSERT_EQ(merged.size(), wantMerged.size());
    for (const auto& [path, node] : wantMerged) {
      ASSERT_TRUE(merged.count(path)) << path;
      EXPECT_EQ(merged.at(path).TarOffset, node.TarOffset) << path;
      EXPECT_EQ(merged.at(path).Size, node.Size) << path;
      EXPECT_EQ(merged.at(path).Kind, node.Kind) << path;
    }
    EXPECT_EQ(entries, wantEntries);
  }
}

// The layer rules applied plainly: each entry extracted in order onto a tree
// held as path to node, every directory walked from the root, links followed
// inside the root, nothing remembered between entries.
class modelTree {
 public:
  struct node {
    char kind;  // 'd', 'f' or 'l'
    std::string target, data;
    uint32_t mode = 0;
  };
  std::map<std::string, node> tree{{"/", {'d', "", "", 0755}}};

  // False where extraction fails.
  bool applyLayer(const std::vector<TarEntry>& layer) {
    // What this layer has stored so far. Whiteouts spare these paths, whether they come before or
    // after them.
    std::map<std::string, node> own;
    for (const TarEntry& e : layer) {
      std::string name = fsmeta::Normalize(e.name);
      // The name has a leading slash, so slash is always found. For a top-level name the part
      // before it is empty, which resolve takes as the root.
      size_t slash = name.rfind('/');
      std::string base = name.substr(slash + 1);
      std::optional<std::string> dir = resolve(name.substr(0, slash));
      const bool whiteout = base.starts_with(".wh.");
      if (!dir) {
        // Below a file or a link loop there is nothing to hide, so a whiteout is skipped where any
        // other entry fails the layer.
        if (whiteout) continue;
        return false;
      }
      if (base == ".wh..wh..opq") {
        erase(*dir, false, own);
        continue;
      }
      if (whiteout) {
        erase(join(*dir, base.substr(4)), true, own);
        continue;
      }
      node n{e.type == '0' ? 'f' : e.type == '5' ? 'd' : e.type == '2' ? 'l' : 'f', "", e.data, e.mode};
      if (e.type == '2') n.target = e.link;
      if (e.type == '1') {
        std::string link = fsmeta::Normalize(e.link);
        size_t s = link.rfind('/');
        // Links are followed in the directories above the target but not in its last name, so a
        // hard link to a symlink fails the kind check below.
        std::optional<std::string> ldir = resolve(link.substr(0, s));
        if (!ldir) return false;
        std::string at = join(*ldir, link.substr(s + 1));
        const node* t = own.contains(at) ? &own[at] : tree.contains(at) ? &tree[at] : nullptr;
        if (t == nullptr || t->kind != 'f') return false;
        n.data = t->data;
      }
      std::string path = join(*dir, base);
      // A directory keeps what is below it; anything else clears it. The empty map is deliberate:
      // nodes stored by this same layer go too, unlike with a whiteout. The path itself is left to
      // the assignment that follows.
      if (n.kind != 'd') erase(path, false, {});
      tree[path] = n;
      own[path] = n;
    }
    return true;
  }

  // With the directories no entry recorded.
  std::map<std::string, node> completed() const {
    std::map<std::string, node> out = tree;
    for (const auto& [path, n] : tree) {
      // Steps up one slash at a time and stops at the root: "/a/b/c" adds "/a/b" and then "/a".
      // try_emplace leaves recorded directories as they are, and inserting into the copy keeps the
      // loop over tree undisturbed.
      for (size_t s = path.rfind('/'); s != 0 && s != std::string::npos; s = path.rfind('/', s - 1)) {
        out.try_emplace(path.substr(0, s), node{'d', "", "", 0755});
      }
    }
    return out;
  }

 private:
  static std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
  }

  // Walks dir one component at a time and returns the real directory, or nothing if the way leads
  // through a file or too many links. The walk keeps its remaining names on a stack, so a link's
  // target is simply pushed on top. With /lib a link to usr/lib, "/lib/x" becomes usr, lib, x and
  // ends at "/usr/lib/x".
  std::optional<std::string> resolve(const std::string& dir) const {
    std::vector<std::string> todo;  // last first
    auto push = [&todo](const std::string& p) {
      std::vector<std::string> parts;
      std::stringstream ss(p);
      for (std::string c; std::getline(ss, c, '/');) {
        if (!c.empty() && c != ".") parts.push_back(c);
      }
      todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    push(dir);
    std::string cur;
    int follows = 0;
    while (!todo.empty()) {
      std::string c = todo.back();
      todo.pop_back();
      if (c == "..") {
        // Drops the last component. An empty cur is the root, where ".." stays put.
        cur.resize(cur.empty() ? 0 : cur.rfind('/'));
        continue;
      }
      std::string next = cur + "/" + c;
      auto it = tree.find(next);
      // A name not in the tree counts as a directory, since an archive may leave out the entries
      // for its parents.
      if (it == tree.end() || it->second.kind == 'd') {
        cur = next;
      } else if (it->second.kind == 'f' || ++follows > 40) {
        return std::nullopt;
      } else {
        // An absolute target starts again at the root. A relative one goes on from cur, which
        // still names the directory that holds the link.
        if (it->second.target.starts_with('/')) cur.clear();
        push(it->second.target);
      }
    }
    return cur.empty() ? "/" : cur;
  }

  // Path's descendants (and path, withSelf) but what this layer stored.
  void erase(const std::string& path, bool withSelf, const std::map<std::string, node>& own) {
    // The slash at the end keeps "/a" from matching "/ab". For the root the prefix matches every
    // path, and only the comparison with path itself spares the root.
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (auto it = tree.begin(); it != tree.end();) {
      bool below = it->first != path && it->first.starts_with(prefix);
      if ((below || (withSelf && it->first == path)) && !own.contains(it->first)) {
        it = tree.erase(it);
      } else {
        ++it;
      }
    }
  }
};

// Random layers of a few names, links to siblings, parents and the root,
// hard links and whiteouts at any depth, merged and modelled alike.
TEST(ApplyAgainstModel, RandomLayers) {
  const std::vector<std::string> parts = {"a", "b", "c"};
  const std::vector<std::string> leaves = {"f", "g", "a"};
  const std::vector<std::string> targets = {"a",  "b/c",    "..", "/",     "../a",   "/b",      ".",
                                            "c/..", "../../b", "a/b", "/a/..", "b/../c", "../../.."};
  TempDir dir;
  for (uint32_t seed = 0; seed < 600; ++seed) {
    // The standard fixes the sequence of mt19937 and the choices use plain remainders, not library
    // distributions, so a seed printed in a failure gives the same layers again.
    std::mt19937 rng(seed);
    auto pick = [&rng](const auto& v) { return v[rng() % v.size()]; };
    // Files mostly under names no directory has, so that fewer layers fail.
    auto randomPath = [&](const std::vector<std::string>& last) {
      std::string p;
      // None to two directories ahead of the last name; with so few names, entries often meet and
      // links often matter.
      for (size_t depth = rng() % 3; depth > 0; --depth) p += pick(parts) + "/";
      return p + pick(last);
    };
    std::vector<std::vector<TarEntry>> layers(2 + rng() % 2);
    int serial = 0;
    std::vector<std::string> files;  // what hard links mostly name
    for (auto& layer : layers) {
      for (size_t n = 1 + rng() % 7; n > 0; --n) {
        TarEntry e{.name = randomPath(parts)};
        switch (rng() % 8) {
          case 0:
          case 1:
            e.name = randomPath(leaves);
            // The serial number makes each file's bytes different, so a node that points at the
            // wrong file's data cannot pass.
            e.data = "data" + std::to_string(++serial);
            files.push_back(e.name);
            break;
          case 2:
            e.type = '5';
            e.mode = rng() % 2 ? 0755 : 0700;
            break;
          case 3:
          case 4:
            e.type = '2';
            e.link = pick(targets);
            break;
          case 5:
            e.name = randomPath(leaves);
            // With no file made yet there is nothing to link to, and the entry stays an empty
            // regular file.
            if (files.empty()) break;
            e.type = '1';
            e.link = pick(files);
            break;
          case 6: {
            size_t slash = e.name.rfind('/');
            e.name = (slash == std::string::npos ? "" : e.name.substr(0, slash + 1)) + ".wh..wh..opq";
            // One time in three the opaque whiteout is moved to the top, where it clears all the
            // lower layers.
            if (rng() % 3 == 0) e.name = ".wh..wh..opq";
            break;
          }
          default:
            size_t slash = e.name.rfind('/');
            // Puts the prefix before the last component only: "a/b" becomes "a/.wh.b".
            e.name.insert(slash == std::string::npos ? 0 : slash + 1, ".wh.");
        }
        layer.push_back(e);
      }
    }

    IndexTable merged;
    fsmeta::Metadata entries;
    merged["/"].Path = "/";
    merged["/"].Kind = "dir";
    merged["/"].Mode = 040755;
    entries["/"] = fsmeta::Entry{0, 0, 040755, 0};
    modelTree model;
    // The archives are kept in memory because a file node may point into any earlier layer's tar,
    // not just the last one.
    std::map<std::string, std::string> tars;  // by reference
    std::string trace;
    bool failed = false;
    for (size_t i = 0; i < layers.size() && !failed; ++i) {
      for (const TarEntry& e : layers[i]) {
        trace += base::Sprintf("  layer %d: %s %c %s\n", i, e.name, e.type, e.link);
      }
      const std::string ref = "l" + std::to_string(i);
      tars[ref] = makeTar(layers[i]);
      writeFile(hostfile::Join(dir.path(), ref), tars[ref]);
      base::Error err = ApplyIndexedLayer(hostfile::Join(dir.path(), ref), ref, merged, entries);
      failed = !model.applyLayer(layers[i]);
      // Both sides have to agree on whether a layer fails; the wording of the error is not
      // compared. The trace lists every entry up to this layer.
      ASSERT_EQ(static_cast<bool>(err), failed) << "seed " << seed << ": " << (err ? err.message() : "") << "\n"
                                                << trace;
    }
    // After a failure the tables are not compared, since a layer can fail with some of its entries
    // already applied.
    if (failed) continue;
    ASSERT_FALSE(EnsureIndexedParents(merged, entries));
    auto line = [](const std::string& path, const modelTree::node& n) {
      return base::Sprintf("%s %c %s %s %o\n", path, n.kind, n.target, n.data, n.mode);
    };
    std::string gotText, wantText;
    for (const auto& [path, n] : merged) {
      // The model holds permission bits only, so the file type bits are masked off. A file's
      // content is read back through its recorded offset and size.
      modelTree::node m{n.Kind == "dir" ? 'd' : n.Kind == "file" ? 'f' : 'l', n.LinkTarget, "", n.Mode & 07777};
      if (n.Kind == "file") m.data = tars[n.TarPath].substr(n.TarOffset, n.Size);
      gotText += line(path, m);
      EXPECT_TRUE(path == "/" || entries.contains(path)) << path;
    }
    for (const auto& [path, n] : model.completed()) wantText += line(path, n);
    // Each side becomes one text with a line per path in sorted order, so missing, extra and
    // differing nodes all show in a single comparison.
    ASSERT_EQ(gotText, wantText) << "seed " << seed << "\n" << trace;
  }
}

// Starts from tables without even a root. /a and /a/b are missing above a file and have to be
// added as root-owned directories with mode 0755, while /x is there already and must keep its
// owner.
TEST(EnsureIndexedParents, AddsMissingDirectoriesAndTheRoot) {
  IndexTable merged;
  fsmeta::Metadata entries;
  IndexedNode c;
  c.Path = "/a/b/c";
  c.Kind = "file";
  c.Mode = 0100644;
  merged[c.Path] = c;
  IndexedNode x = c;
  x.Path = "/x/y";
  x.Kind = "dir";
  x.Mode = 040700;
  x.UID = 5;
  merged[x.Path] = x;
  merged["/x"] = x;
  merged["/x"].Path = "/x";
  ASSERT_FALSE(EnsureIndexedParents(merged, entries));

  std::vector<std::string> paths;
  for (const auto& [p, n] : merged) paths.push_back(p);
  EXPECT_EQ(paths, (Paths{"/", "/a", "/a/b", "/a/b/c", "/x", "/x/y"}));
  for (const char* p : {"/", "/a", "/a/b"}) {
    EXPECT_EQ(merged.at(p).Kind, "dir") << p;
    EXPECT_EQ(merged.at(p).Mode, 040755u) << p;
    EXPECT_EQ(merged.at(p).UID, 0u) << p;
  }
  EXPECT_EQ(merged.at("/x").UID, 5u);  // present already: left as it is
  // The root's ownership entry is the import's to seed.
  EXPECT_EQ(entries, (fsmeta::Metadata{{"/a", {0, 0, 040755, 0}}, {"/a/b", {0, 0, 040755, 0}}}));
}

}  // namespace
}  // namespace oci
