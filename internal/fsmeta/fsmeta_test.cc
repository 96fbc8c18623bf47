/*
 * Table tests for the conversions between host-form modes, Linux st_mode values and tar header
 * modes, for path normalization, and for the JSON text of a metadata map. Each table row makes one
 * call and compares the exact result, and the input is streamed after it so that a failing row can
 * be told from the others. The JSON tests fix the text byte for byte, then read it back into an
 * equal map.
 */
#include "internal/fsmeta/fsmeta.h"

#include <gtest/gtest.h>

namespace fsmeta {
namespace {

// A mode without a type flag becomes a regular file: 0644 | ModeSetuid gives 0100000 + 04000 +
// 0644 = 0104644. With two type flags set, the directory flag wins over the symlink flag.
TEST(ModeTest, LinuxModeFromFileMode) {
  struct Case {
    uint32_t in, want;
  } cases[] = {
      {ModeDir | 0755, 040755},
      {ModeDevice | ModeCharDevice | 0620, 020620},
      {ModeDevice | 0660, 060660},
      {0644 | ModeSetuid, 0104644},
      {0755 | ModeSetgid | ModeSticky, 0103755},
      {ModeSymlink | 0777, 0120777},
      {ModeNamedPipe | 0600, 010600},
      {ModeSocket | 0755, 0140755},
      // Node-form bits above 0777 are not host-form flags and are dropped.
      {04755, 0100755},
      {ModeDir | ModeSymlink | 0700, 040700},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinuxModeFromFileMode(c.in), c.want) << std::oct << c.in;
  }
}

// A stored mode with type bits is kept and the fallback ignored. A nonzero one without type bits
// is read as host form, so 04755 loses its 04000 and becomes 0100755. The fallback counts only
// when the stored value is 0.
TEST(ModeTest, NormalizeLinuxMode) {
  struct Case {
    uint32_t stored, fallback, want;
  } cases[] = {
      {0100755, 0, 0100755},
      {0104755, ModeDir, 0104755},
      {0755, ModeDir | 0700, 0100755},
      {04755, 0, 0100755},
      {0, ModeDir | 0700, 040700},
      {0, 0644 | ModeSetgid, 0102644},
      // Only the low 16 bits of a stored st_mode survive.
      {0x10000 | 040700, 0, 040700},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeLinuxMode(c.stored, c.fallback), c.want) << std::oct << c.stored;
  }
}

// The set-user-id, set-group-id and sticky bits stay in their octal places here and do not become
// host-form flags: 0104755 gives 04755.
TEST(ModeTest, FileModeFromLinuxModeKeepsAllPermissionBits) {
  struct Case {
    uint32_t in, want;
  } cases[] = {
      {0104755, 04755},
      {040755, ModeDir | 0755},
      {0120777, ModeSymlink | 0777},
      {010644, ModeNamedPipe | 0644},
      {020620, ModeDevice | ModeCharDevice | 0620},
      {060660, ModeDevice | 0660},
      {0140755, ModeSocket | 0755},
      {01777, 01777},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileModeFromLinuxMode(c.in), c.want) << std::oct << c.in;
    // Rows without type bits cannot come back unchanged, since NormalizeLinuxMode adds the regular
    // file type to them.
    if (c.in & LinuxIFMT) {
      EXPECT_EQ(NormalizeLinuxMode(c.in, 0), c.in);
    }
  }
}

// The flag alone decides the file type. Type bits in the header's mode are dropped, so 0170644
// with '0' gives 0100644, while 04000 is kept.
TEST(ModeTest, LinuxModeFromTarHeader) {
  struct Case {
    int64_t mode;
    char flag;
    uint32_t want;
  } cases[] = {
      {0777, '2', 0120777}, {0620, '3', 020620}, {0660, '4', 060660},
      {0755, '5', 040755},  {0644, '6', 010644}, {04755, '0', 0104755},
      {0644, '1', 0100644}, {0644, '\0', 0100644}, {0644, '7', 0100644},
      {0170644, '0', 0100644},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinuxModeFromTarHeader(c.mode, c.flag), c.want) << c.flag;
  }
}

// Every expected path is rooted, and ".." at the root stays there. A backslash is an ordinary
// character, not a separator.
TEST(PathTest, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},         {".", "/"},          {"/", "/"},       {"a//b/../c/", "/a/c"},
      {"../x", "/x"},    {"/a/./b", "/a/b"},  {"a/b/../..", "/"}, {"//x//", "/x"},
      {"a\\b", "/a\\b"}, {"/../../etc", "/etc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Normalize(c.in), c.want) << c.in;
  }
}

TEST(MetadataJSONTest, TwoSpaceIndentZeroModeAndRDevLeftOut) {
  Metadata meta;
  meta["/"] = {0, 0, 040755, 0};
  meta["/dev/null"] = {0, 0, 020666, 0x0103};
  meta["/etc/<x>&"] = {1000, 1000, 0, 0};
  auto text = MarshalMetadata(meta);
  ASSERT_TRUE(text) << text.error().message();
  // JSON numbers are decimal: 040755 is 16877, 020666 is 8630 and 0x0103 is 259.
  EXPECT_EQ(*text,
            "{\n"
            "  \"/\": {\n"
            "    \"uid\": 0,\n"
            "    \"gid\": 0,\n"
            "    \"mode\": 16877\n"
            "  },\n"
            "  \"/dev/null\": {\n"
            "    \"uid\": 0,\n"
            "    \"gid\": 0,\n"
            "    \"mode\": 8630,\n"
            "    \"rdev\": 259\n"
            "  },\n"
            "  \"/etc/\\u003cx\\u003e\\u0026\": {\n"
            "    \"uid\": 1000,\n"
            "    \"gid\": 1000\n"
            "  }\n"
            "}");
  auto back = UnmarshalMetadata(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, meta);
  EXPECT_EQ(*MarshalMetadata({}), "{}");
}

TEST(MetadataJSONTest, Reading) {
  auto m = UnmarshalMetadata(R"({"/a": {"UID": 5, "gid": 6, "mode": 33188, "rdev": 0}, "/a": {"uid": 7}})");
  ASSERT_TRUE(m) << m.error().message();
  // For a repeated path the last object replaces the earlier one whole, so gid and mode are 0 here
  // and not 6 and 33188.
  EXPECT_EQ(m->at("/a"), (Entry{7, 0, 0, 0}));
  EXPECT_TRUE(UnmarshalMetadata("null")->empty());
  EXPECT_FALSE(UnmarshalMetadata(R"({"/a": {"uid": -1}})"));
  // 4294967296 is 2^32, one more than a 32-bit id can hold.
  EXPECT_FALSE(UnmarshalMetadata(R"({"/a": {"uid": 4294967296}})"));
  EXPECT_FALSE(UnmarshalMetadata(R"(["/a"])"));
  EXPECT_FALSE(UnmarshalMetadata(""));
}

}  // namespace
}  // namespace fsmeta
