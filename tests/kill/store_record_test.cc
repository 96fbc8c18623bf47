// An image store whose record file was cut short while the daemon wrote it.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/test_tempdir.h"
#include "internal/oci/store.h"

namespace {

// Writes two records, cuts one short at several lengths, and checks after each cut that the store
// lists just the intact one and that Get and Open fail for the other.
TEST(StoreRecord, CutShortRecordIsNeverListedReadyAndFailsClearly) {
  base::testing::TempDir root;
  oci::Store store(root.path());
  oci::metadata rec;
  rec.Name = "half";
  rec.Source = "docker.io/library/alpine:3.19";
  rec.SourceKind = "oci";
  rec.RootFSDir = root.join("half/rootfs");
  ASSERT_FALSE(store.writeMetadata("half", rec));
  rec.Name = "whole";
  ASSERT_FALSE(store.writeMetadata("whole", rec));
  const std::string file = root.join("half/image.json");
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Keeps text.size() - 2 from wrapping below zero and makes 5 a real cut. A 200-byte record, say,
  // is cut to 0, 5, 100 and 198 bytes.
  ASSERT_GT(text.size(), 10u);
  // Every cut: an empty file, a few bytes, all but the closing brace.
  for (size_t keep : {size_t{0}, size_t{5}, text.size() / 2, text.size() - 2}) {
    SCOPED_TRACE(keep);
    // Each pass cuts the saved full text, not the last result. The unnamed stream closes at the
    // semicolon, so the bytes are written before List reads them.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text.substr(0, keep);
    base::Result<std::vector<client::ImageState>> list = store.List();
    ASSERT_TRUE(list.ok()) << list.error().message();
    for (const client::ImageState& st : *list) {
      if (st.Name == "half") {
        EXPECT_NE(st.Status, "downloaded");
      }
    }
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Name, "whole");
    base::Result<client::ImageState> got = store.Get("half");
    ASSERT_FALSE(got.ok());
    // The error must come from decoding, so a damaged record is told apart from other failures.
    EXPECT_NE(got.error().message().find("decode image metadata"), std::string::npos)
        << got.error().message();
    EXPECT_FALSE(store.Open("half").ok());
  }
}

}  // namespace
