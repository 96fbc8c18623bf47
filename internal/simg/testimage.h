// Hand-laid SquashFS images for the cases no producer makes: damaged,
// looping or lying tables. Metadata is stored in full 8192-byte blocks, so a
// position in the decoded inode or directory table maps to a fixed reference.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace simg::testimage {

// Assembles SquashFS images byte by byte in memory. Callers append inodes and listings to two
// decoded tables, turn positions in them into on-disk references with ref, and let Bytes frame the
// tables and put the superblock in front. Those positions hold because the tables only grow at
// their end, so bytes may be patched in place but not inserted earlier. Numbers are little-endian,
// and fields are not checked against each other, which lets a test state sizes, types or links
// that contradict the rest.
inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> zlibCompress(const std::vector<uint8_t>& in) {
  // compressBound covers the worst case, so compress2 has room enough; it then lowers n to the
  // bytes really written.
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::vector<uint8_t> out(n);
  compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 9);
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

struct Attrs {
  uint16_t mode = 0755;
  uint16_t uid = 0, gid = 0;  // id table indexes
  uint32_t mtime = 1700000000;
};

// startBlock counts stored bytes from the start of the directory table, 8194 per full block, while
// offset counts decoded bytes inside that block. A default Listing stands for an empty directory.
struct Listing {
  uint32_t startBlock = 0;
  uint16_t offset = 0;
  uint32_t size = 0;  // bytes, without the 3 the inode adds
};

struct Child {
  std::string name;
  size_t inode;  // position in the decoded inode table
  // Copied into the directory entry as given, so it can disagree with the type in the inode.
  uint16_t type;
};

class Image {
 public:
  uint32_t blockSize = 4096;
  // Changes only the id in the superblock; compressed metadata is zlib whatever stands here.
  uint16_t compression = 1;
  uint32_t fragmentsOverride = 0;  // when not 0, the superblock's fragment count
  uint64_t root = 0;
  std::vector<uint32_t> ids = {0};
  std::vector<uint8_t> inodes, dirs;
  std::vector<std::pair<uint64_t, uint32_t>> fragments;  // start, size word

  // Each full block takes 8194 stored bytes, 2 of header and 8192 of content. Position 10000 lies
  // in the second block, so the result is 8194 << 16 | 1808.
  static uint64_t ref(size_t decoded) { return uint64_t(decoded / 8192 * 8194) << 16 | decoded % 8192; }

  // Stored data at a position relative to the file system start.
  uint64_t addData(const std::vector<uint8_t>& stored) {
    // Bytes places data_ right behind the 96-byte superblock, so the first call returns 96.
    uint64_t at = 96 + data_.size();
    data_.insert(data_.end(), stored.begin(), stored.end());
    return at;
  }

  // Returns the inode's decoded position, for ref and Child. The basic form keeps the size in 16
  // bits, so a listing above 65532 bytes needs the extended one.
  size_t addDir(Attrs a, Listing l, bool extended = false) {
    size_t at = inodes.size();
    head(extended ? 8 : 1, a);
    if (extended) {
      put32(inodes, 2);
      put32(inodes, l.size + 3);
      put32(inodes, l.startBlock);
      put32(inodes, 0);
      put16(inodes, 0);
      put16(inodes, l.offset);
      put32(inodes, 0xFFFFFFFF);
    } else {
      put32(inodes, l.startBlock);
      put32(inodes, 2);
      put16(inodes, static_cast<uint16_t>(l.size + 3));
      put16(inodes, l.offset);
      put32(inodes, 0);
    }
    return at;
  }

  // The words in blocks and the fragment fields go in unchecked against size. The basic form cuts
  // start and size to 32 bits.
  size_t addFile(Attrs a, uint64_t start, uint64_t size, std::vector<uint32_t> blocks,
                 uint32_t frag = 0xFFFFFFFF, uint32_t fragOff = 0, bool extended = false) {
    size_t at = inodes.size();
    head(extended ? 9 : 2, a);
    if (extended) {
      put64(inodes, start);
      put64(inodes, size);
      put64(inodes, 0);
      put32(inodes, 1);
      put32(inodes, frag);
      put32(inodes, fragOff);
      put32(inodes, 0xFFFFFFFF);
    } else {
      put32(inodes, static_cast<uint32_t>(start));
      put32(inodes, frag);
      put32(inodes, fragOff);
      put32(inodes, static_cast<uint32_t>(size));
    }
    for (uint32_t b : blocks) put32(inodes, b);
    return at;
  }

  // A sizeField other than 0 replaces the true target length, so the inode can claim more or fewer
  // bytes than follow it.
  size_t addSymlink(Attrs a, const std::string& target, bool extended = false, uint32_t sizeField = 0) {
    size_t at = inodes.size();
    head(extended ? 10 : 3, a);
    put32(inodes, 1);
    put32(inodes, sizeField ? sizeField : static_cast<uint32_t>(target.size()));
    inodes.insert(inodes.end(), target.begin(), target.end());
    if (extended) put32(inodes, 0xFFFFFFFF);
    return at;
  }

  // An inode of another type (device, pipe, socket) with no body of note.
  size_t addRaw(uint16_t type, Attrs a) {
    size_t at = inodes.size();
    head(type, a);
    put32(inodes, 1);
    put32(inodes, 0);
    return at;
  }

  // One group per inode block, as the producers write them.
  Listing addListing(const std::vector<Child>& children) {
    Listing l;
    l.startBlock = static_cast<uint32_t>(dirs.size() / 8192 * 8194);
    l.offset = static_cast<uint16_t>(dirs.size() % 8192);
    size_t begin = dirs.size();
    size_t i = 0;
    while (i < children.size()) {
      // A header names one inode block for its whole group. Children at positions 100, 8000 and
      // 8200 give two groups: the first two share block 0, the third is in the block at 8194.
      uint64_t blk = ref(children[i].inode) >> 16;
      size_t j = i;
      while (j < children.size() && (ref(children[j].inode) >> 16) == blk) ++j;
      put32(dirs, static_cast<uint32_t>(j - i - 1));
      put32(dirs, static_cast<uint32_t>(blk));
      put32(dirs, 1);
      for (; i < j; ++i) {
        put16(dirs, static_cast<uint16_t>(ref(children[i].inode) & 0xFFFF));
        put16(dirs, 0);
        put16(dirs, children[i].type);
        // Stored as length minus one: a one-byte name gives 0, and an empty name would wrap to
        // 65535.
        put16(dirs, static_cast<uint16_t>(children[i].name.size() - 1));
        dirs.insert(dirs.end(), children[i].name.begin(), children[i].name.end());
      }
    }
    l.size = static_cast<uint32_t>(dirs.size() - begin);
    return l;
  }

  // Points the directory inode at decoded position inode to l.
  void setListing(size_t inode, Listing l) {
    // A listing needs its children's positions and a directory inode needs its listing, so a loop
    // is made by adding the inode with a placeholder and patching it here. Types other than 8 are
    // patched at the basic form's offsets.
    uint16_t type = static_cast<uint16_t>(inodes[inode] | inodes[inode + 1] << 8);
    if (type == 8) {
      set32(inodes, inode + 20, l.size + 3);
      set32(inodes, inode + 24, l.startBlock);
      inodes[inode + 34] = static_cast<uint8_t>(l.offset);
      inodes[inode + 35] = static_cast<uint8_t>(l.offset >> 8);
    } else {
      set32(inodes, inode + 16, l.startBlock);
      inodes[inode + 24] = static_cast<uint8_t>(l.size + 3);
      inodes[inode + 25] = static_cast<uint8_t>((l.size + 3) >> 8);
      inodes[inode + 26] = static_cast<uint8_t>(l.offset);
      inodes[inode + 27] = static_cast<uint8_t>(l.offset >> 8);
    }
  }

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out(96);
    out.insert(out.end(), data_.begin(), data_.end());
    uint64_t inodeStart = out.size();
    table(out, inodes);
    uint64_t dirStart = out.size();
    table(out, dirs);
    uint64_t fragStart = 0xFFFFFFFFFFFFFFFF;
    if (!fragments.empty()) {
      std::vector<uint8_t> entries;
      for (auto [start, word] : fragments) {
        put64(entries, start);
        put32(entries, word);
        put32(entries, 0);
      }
      std::vector<uint64_t> blockAt;
      // An entry is 16 bytes, so a block holds 512. With 600 fragments there are two blocks, and
      // the superblock points at the index of their positions, not at the blocks.
      for (size_t i = 0; i < entries.size(); i += 8192) {
        blockAt.push_back(out.size());
        std::vector<uint8_t> part(entries.begin() + i, entries.begin() + std::min(entries.size(), i + 8192));
        block(out, part);
      }
      fragStart = out.size();
      for (uint64_t at : blockAt) put64(out, at);
    }
    uint64_t idBlock = out.size();
    std::vector<uint8_t> idBytes;
    for (uint32_t id : ids) put32(idBytes, id);
    block(out, idBytes);
    uint64_t idStart = out.size();
    put64(out, idBlock);
    // Taken before the padding, so the size in the superblock leaves the padding out.
    uint64_t used = out.size();
    if (out.size() < 4096) out.resize(4096);

    std::vector<uint8_t> sb;
    sb.insert(sb.end(), {'h', 's', 'q', 's'});
    put32(sb, 1);
    put32(sb, 1700000000);
    put32(sb, blockSize);
    put32(sb, fragmentsOverride ? fragmentsOverride : static_cast<uint32_t>(fragments.size()));
    put16(sb, compression);
    // The block size's logarithm for the default 4096; it does not follow blockSize.
    put16(sb, 12);
    put16(sb, 0);
    put16(sb, static_cast<uint16_t>(ids.size()));
    put16(sb, 4);
    put16(sb, 0);
    put64(sb, root);
    put64(sb, used);
    put64(sb, idStart);
    // All ones marks a table as absent.
    put64(sb, 0xFFFFFFFFFFFFFFFF);
    put64(sb, inodeStart);
    put64(sb, dirStart);
    put64(sb, fragStart);
    put64(sb, 0xFFFFFFFFFFFFFFFF);
    std::copy(sb.begin(), sb.end(), out.begin());
    return out;
  }

  void Write(const std::string& path) const {
    auto b = Bytes();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                static_cast<std::streamsize>(b.size()));
  }

  bool compressMeta = false;

 private:
  void head(uint16_t type, Attrs a) {
    put16(inodes, type);
    put16(inodes, a.mode);
    put16(inodes, a.uid);
    put16(inodes, a.gid);
    put32(inodes, a.mtime);
    // The size is read 12 bytes into this inode, so the first one gets 12 / 16 + 1 = 1. Inodes
    // start at least 16 bytes apart, which keeps the numbers distinct, though not consecutive.
    put32(inodes, static_cast<uint32_t>(inodes.size() / 16 + 1));
  }

  // The high bit of the length word marks an uncompressed block: a full one is written as 0xA000.
  // part may hold at most 8192 bytes.
  void block(std::vector<uint8_t>& out, const std::vector<uint8_t>& part) const {
    if (compressMeta) {
      auto z = zlibCompress(part);
      put16(out, static_cast<uint16_t>(z.size()));
      out.insert(out.end(), z.begin(), z.end());
    } else {
      put16(out, static_cast<uint16_t>(0x8000 | part.size()));
      out.insert(out.end(), part.begin(), part.end());
    }
  }

  // Full 8192-byte blocks, so that references stay fixed; compressed
  // metadata is meant for tables of one block.
  void table(std::vector<uint8_t>& out, const std::vector<uint8_t>& t) const {
    for (size_t i = 0; i < t.size(); i += 8192) {
      std::vector<uint8_t> part(t.begin() + i, t.begin() + std::min(t.size(), i + 8192));
      block(out, part);
    }
  }

  std::vector<uint8_t> data_;
};

}  // namespace simg::testimage
