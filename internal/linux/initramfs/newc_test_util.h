// A reader of newc archives for the tests: it shows the header fields that
// cpio's listing does not (inodes, name sizes, padding).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace initramfs {

struct Entry {
  size_t offset = 0;  // of the header
  uint32_t inode = 0, mode = 0, uid = 0, gid = 0, nlink = 0, mtime = 0, size = 0;
  uint32_t devMajor = 0, devMinor = 0, rdevMajor = 0, rdevMinor = 0, nameSize = 0, check = 0;
  std::string name;
  std::vector<uint8_t> data;
};

// Every entry up to and including the trailer; fails the test on malformed input.
inline std::vector<Entry> parseNewc(const std::vector<uint8_t>& a) {
  std::vector<Entry> out;
  size_t pos = 0;
  auto align = [](size_t n) { return (n + 3) & ~size_t{3}; };
  for (;;) {
    if (pos + 110 > a.size() || std::string(a.begin() + pos, a.begin() + pos + 6) != "070701") {
      ADD_FAILURE() << "no header at " << pos;
      return out;
    }
    Entry e;
    e.offset = pos;
    uint32_t* fields[] = {&e.inode,    &e.mode,     &e.uid,       &e.gid,       &e.nlink,    &e.mtime, &e.size,
                          &e.devMajor, &e.devMinor, &e.rdevMajor, &e.rdevMinor, &e.nameSize, &e.check};
    for (int i = 0; i < 13; ++i) {
      const std::string hex(a.begin() + pos + 6 + 8 * i, a.begin() + pos + 14 + 8 * i);
      *fields[i] = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    }
    const size_t nameEnd = pos + 110 + e.nameSize;
    const size_t dataStart = align(nameEnd);
    const size_t dataEnd = dataStart + e.size;
    if (align(dataEnd) > a.size()) {
      ADD_FAILURE() << "entry at " << pos << " runs past the end";
      return out;
    }
    e.name.assign(a.begin() + pos + 110, a.begin() + nameEnd - 1);
    const size_t p = align(dataEnd);
    for (size_t i = nameEnd - 1; i < p; ++i) {
      if (i < dataStart || i >= dataEnd) {
        EXPECT_EQ(a[i], 0) << "NUL or padding byte " << i << " of " << e.name;
      }
    }
    e.data.assign(a.begin() + dataStart, a.begin() + dataEnd);
    pos = p;
    out.push_back(e);
    if (e.name == "TRAILER!!!") break;
  }
  EXPECT_EQ(pos, a.size()) << "bytes after the trailer";
  return out;
}

}  // namespace initramfs
