// A SquashFS 4.0 file system (zlib only) inside an image file: superblock,
// inode and directory tables, id table, fragments and file data blocks.
//
// The reader keeps its own handle of the image open. The metadata tables are
// read by one task at a time (a tree's directories take turns); file data and
// fragments may be read by any number of tasks at once.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/base/result.h"
#include "internal/simg/block_cache.h"
#include "internal/simg/sif.h"

namespace simg {

inline constexpr uint16_t compZlib = 1;
inline constexpr uint32_t dataSizeMask = 0xFFFFFF;
inline constexpr uint32_t dataUncompressed = 0x1000000;
inline constexpr uint16_t metaUncompressed = 0x8000;
inline constexpr uint32_t kMetaBlockSize = 8192;
inline constexpr uint32_t fragmentPerMeta = 512;
inline constexpr uint32_t fragmentEntrySize = 16;
inline constexpr uint32_t kNoFragment = 0xFFFFFFFF;
// Decoded fragment blocks a reader keeps, the least recently used going
// first: enough for the small files a walk reads near one another.
inline constexpr size_t kFragmentCacheBlocks = 256;
// Decoded data blocks a reader keeps: for reads that take part of a block
// (the page cache asks for a file in growing pieces, and each would inflate
// its block again) and for the blocks decoded ahead of a sequential reader.
inline constexpr size_t kDataCacheBlocks = 16;
// Blocks decoded ahead of a file read from its start or where its last read
// ended, and the threads that decode them.
inline constexpr size_t kReadAheadBlocks = 4;
inline constexpr size_t kReadAheadThreads = 2;

inline constexpr uint16_t inodeTypeBasicDir = 1;
inline constexpr uint16_t inodeTypeBasicFile = 2;
inline constexpr uint16_t inodeTypeBasicSym = 3;
inline constexpr uint16_t inodeTypeLDir = 8;
inline constexpr uint16_t inodeTypeLFile = 9;
inline constexpr uint16_t inodeTypeLSym = 10;

struct Superblock {
  char Magic[4] = {};
  uint32_t Inodes = 0;
  uint32_t MkfsTime = 0;
  uint32_t BlockSize = 0;
  uint32_t Fragments = 0;
  uint16_t Compression = 0;
  uint16_t BlockLog = 0;
  uint16_t Flags = 0;
  uint16_t NoIDs = 0;
  uint16_t Major = 0;
  uint16_t Minor = 0;
  uint64_t RootInode = 0;
  uint64_t BytesUsed = 0;
  uint64_t IDTableStart = 0;
  uint64_t XattrIDTableStart = 0;
  uint64_t InodeTableStart = 0;
  uint64_t DirectoryTable = 0;
  uint64_t FragmentTable = 0;
  uint64_t LookupTable = 0;
};

struct InodeBase {
  uint16_t InodeType = 0;
  uint16_t Mode = 0;  // Linux permission bits, 07777
  uint16_t UID = 0;   // index into the id table
  uint16_t GID = 0;   // index into the id table
  uint32_t MTime = 0;
  uint32_t InodeNum = 0;
};

struct DirInode {
  InodeBase Base;
  uint32_t StartBlock = 0;  // listing block, relative to the directory table
  uint16_t Offset = 0;
  uint32_t SizeBytes = 0;
};

struct FileInode {
  InodeBase Base;
  uint64_t StartBlock = 0;
  uint32_t FragmentIndex = kNoFragment;
  uint32_t FragmentOff = 0;
  uint64_t FileSize = 0;
  std::vector<uint32_t> BlockSizes;
};

struct SymlinkInode {
  InodeBase Base;
  std::string Target;
};

using Inode = std::variant<DirInode, FileInode, SymlinkInode>;

struct DirEntry {
  std::string Name;
  uint64_t InodeRef = 0;
  uint16_t InodeType = 0;
};

// A directory's entries in one name buffer: each name ends where the next
// entry's begins, so that an entry stays small.
struct DirListing {
  struct Entry {
    uint64_t InodeRef = 0;
    uint32_t NameAt = 0;
    uint16_t InodeType = 0;
  };
  std::vector<Entry> Entries;
  std::string Names;

  size_t Size() const { return Entries.size(); }
  std::string_view Name(size_t i) const {
    size_t end = i + 1 < Entries.size() ? Entries[i + 1].NameAt : Names.size();
    return std::string_view(Names).substr(Entries[i].NameAt, end - Entries[i].NameAt);
  }
};

// One decoded metadata block and the relative position of the next.
struct metaBlock {
  std::vector<uint8_t> data;
  uint64_t next = 0;
};

// The metadata blocks of one table, each decoded once.
class metaReader {
 public:
  metaReader() = default;
  // The table lies from start up to end, both absolute.
  metaReader(ImageFile* f, uint64_t start, uint64_t end) : f_(f), start_(start), end_(end) {}

  // The block stays valid until the next block this reader decodes.
  base::Result<const metaBlock*> readBlock(uint64_t pos);
  // Decoded bytes held so far.
  uint64_t decodedBytes() const { return decoded_; }

 private:
  ImageFile* f_ = nullptr;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  std::unordered_map<uint64_t, metaBlock> cache_;
  uint64_t decoded_ = 0;
};

// A read position in a table. It holds the block it reads from, so that
// only a move to the next block looks one up; no other reader of the same
// table may run between its reads.
struct metaCursor {
  metaReader* r = nullptr;
  uint64_t blk = 0;
  size_t off = 0;
  const metaBlock* cur = nullptr;

  // The next n bytes into dst.
  base::Error read(uint8_t* dst, size_t n);
  // Appends the next n bytes to out, which grows with the bytes the table
  // holds, never by the length asked for.
  base::Error append(std::string& out, uint64_t n);
  // Moves past a spent block, so that equal positions compare equal.
  base::Error settle();

 private:
  // The next bytes, at most max and at least one, from the block holding them.
  base::Result<std::span<const uint8_t>> piece(uint64_t max);
};

// One metadata block at an absolute file position, not cached; it must end
// by limit (absolute).
base::Result<metaBlock> readMetaBlockAt(ImageFile& f, uint64_t abs, uint64_t rel,
                                        uint64_t limit = UINT64_MAX);

class Reader {
 public:
  // Use OpenSquashFS.
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const Superblock& superblock() const { return sb_; }
  int64_t base() const { return base_; }

  base::Result<Inode> ReadInode(uint64_t ref);
  base::Result<std::vector<DirEntry>> ReadDirectoryEntries(const DirInode& dir);
  // The same entries, in the order stored.
  base::Result<DirListing> ReadDirectoryListing(const DirInode& dir);
  // The NoIDs ids of the id table.
  base::Result<std::vector<uint32_t>> readIDTable();

  base::Result<std::vector<uint8_t>> readFileRange(const FileInode& inode, uint64_t offset,
                                                   uint32_t size) const;
  base::Result<std::shared_ptr<const std::vector<uint8_t>>> readFragment(uint32_t index) const;
  base::Result<std::vector<uint8_t>> decodeDataBlock(std::span<const uint8_t> stored,
                                                     uint32_t sizeWord) const;

  // The decoded block blockNo of the fragment table.
  base::Result<std::shared_ptr<const std::vector<uint8_t>>> fragmentTableBlock(uint32_t blockNo) const;

 private:
  friend base::Result<std::shared_ptr<Reader>> OpenSquashFS(File& f);

  // Reads and inflates one compressed data block into out (its length).
  bool decodeInto(const blockKey& k, std::span<uint8_t> out) const;
  // Bytes [from, to) of one data block into dst, decoded from the image.
  base::Error readBlockInto(const blockKey& key, uint64_t from, uint64_t to, uint8_t* dst) const;
  // Decodes ahead the blocks from index next on, which begin at filePos in
  // the file and at stored in the image (relative).
  void aheadOf(const FileInode& inode, size_t next, uint64_t filePos, uint64_t stored) const;

  std::string path_;
  int64_t base_ = 0;
  Superblock sb_;
  // File data, fragments and metadata each read through a handle of their
  // own, so that the host's read-ahead follows each as one sequential stream.
  std::unique_ptr<ImageFile> file_;
  std::unique_ptr<ImageFile> fragFile_;
  std::unique_ptr<ImageFile> metaOwn_;
  ImageFile* meta_file_ = nullptr;
  metaReader inodeMeta_;
  metaReader dirMeta_;
  std::vector<uint64_t> fragmentPtrs_;
  // The inode starts counted so far, one bit per byte of each metadata block
  // by its position: an inode read again (a hard link, a second lookup) is
  // counted once. The bytes counted of both tables never exceed the bytes
  // decoded: in a sound image no region serves twice, and a crafted one
  // cannot multiply its size that way.
  std::unordered_map<uint64_t, std::vector<bool>> inodesCounted_;
  uint64_t inodeUsed_ = 0;
  uint64_t dirUsed_ = 0;
  // Where a listing that is not large is decoded before it is copied out at
  // its exact size: grown once for the largest, not per directory.
  DirListing listingScratch_;
  mutable std::mutex fragMu_;
  // The fragment table's blocks, decoded once: 16 bytes per fragment.
  mutable std::unordered_map<uint32_t, std::shared_ptr<const std::vector<uint8_t>>> fragTable_;
  // The most recently used fragment blocks, first in fragLRU_.
  mutable std::list<uint32_t> fragLRU_;
  mutable std::unordered_map<uint32_t, std::pair<std::shared_ptr<const std::vector<uint8_t>>,
                                                 std::list<uint32_t>::iterator>>
      fragCache_;
  // Last, so that its decodes end before the handles they read go.
  std::unique_ptr<blockCache> blocks_;
};

// Reads the superblock of the file system located by Open; f may be closed
// afterwards.
base::Result<std::shared_ptr<Reader>> OpenSquashFS(File& f);

// The number of block sizes a file inode lists.
uint64_t fileBlockCount(uint64_t fileSize, uint32_t blockSize, uint32_t fragmentIndex);

}  // namespace simg
