/*
 * Checks the read helpers against streams that are short, empty or handed out in pieces, and
 * FileReader against a real file in a temporary directory. Expected bytes are built in memory
 * first, then compared with what comes back through ReadFull or ReadAll.
 */
#include "internal/archive/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/archive/test_util.h"
#include "internal/base/test_tempdir.h"

namespace archive {
namespace {

TEST(ReadFullTest, TellsAnEmptyStreamFromAShortOne) {
  std::vector<uint8_t> data = bytesOf("abcdef");
  struct Case {
    size_t have;
    size_t want;
    // Null means the read must succeed and fill the buffer.
    const base::Error* err;
  } cases[] = {
      {6, 6, nullptr}, {6, 4, nullptr}, {0, 4, &base::ErrEOF}, {3, 4, &base::ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    ChunkReader r(std::span<const uint8_t>(data).first(c.have), 1);
    std::vector<uint8_t> buf(c.want);
    base::Error err = ReadFull(r, buf);
    if (c.err) {
      EXPECT_TRUE(err == *c.err) << c.have << "/" << c.want << ": " << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string("abcdef").substr(0, c.want));
    }
  }
}

TEST(ReadAllTest, ReadsManySmallPiecesWhole) {
  std::vector<uint8_t> data(300000);
  // The i / 977 term shifts the pattern as it goes, so it does not simply repeat every 256 bytes
  // and a misplaced piece shows up.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + i / 977);
  ChunkReader r(data, 4093);
  base::Result<std::vector<uint8_t>> all = ReadAll(r);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, data);

  MemoryReader empty({});
  base::Result<std::vector<uint8_t>> none = ReadAll(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(FileReaderTest, ReadsAFileByItsUTF8Name) {
  base::testing::TempDir tmp;
  std::filesystem::path dir = std::filesystem::path(tmp.path()) / std::filesystem::path(u8"archive-test-ünï");
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / std::filesystem::path(u8"dätä-名.bin");
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i % 253);
  {
    // The inner scope closes the stream, so its buffered bytes reach the file before the reader
    // opens it.
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // Takes the name as UTF-8 whatever the platform's native path encoding, then copies it byte for
  // byte into the plain string NewFileReader accepts.
  std::u8string u8 = file.u8string();
  std::string path(u8.begin(), u8.end());

  base::Result<std::unique_ptr<FileReader>> r = NewFileReader(path);
  ASSERT_TRUE(r) << r.error().message();
  base::Result<std::vector<uint8_t>> all = ReadAll(**r);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, data);
  r->reset();

  std::string missing = path + ".missing";
  base::Result<std::unique_ptr<FileReader>> gone = NewFileReader(missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotExist)) << gone.error().message();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check that leaves the system's own wording open.
  EXPECT_EQ(gone.error().message().rfind("open " + missing + ": ", 0), 0u) << gone.error().message();
}

}  // namespace
}  // namespace archive
