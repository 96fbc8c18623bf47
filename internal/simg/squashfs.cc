#include "internal/simg/squashfs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/le.h"
#include "internal/simg/inflate_block.h"

namespace simg {
namespace {

constexpr uint32_t kMinBlockSize = 4096;
constexpr uint32_t kMaxBlockSize = 1 << 20;

// base + rel, saturating, so that a position from the image never wraps to a
// small one that happens to be readable.
uint64_t absAt(uint64_t base, uint64_t rel) {
  return rel > std::numeric_limits<uint64_t>::max() - base ? std::numeric_limits<uint64_t>::max()
                                                           : base + rel;
}

// Decoded metadata blocks kept per table: enough for the directories a walk
// has in hand at once (a directory's inodes lie together), and small beside
// the nodes a walk makes.
constexpr size_t kMetaCacheBlocks = 64;

// Listings stored in more bytes than this are decoded apart from the scratch.
constexpr uint64_t kScratchListingBytes = 32 << 10;
constexpr uint64_t kMaxNamesReserve = 16 << 20;

// Scratch of the largest block size, one per thread: a block is inflated
// here first when it may be cut short or is kept as its own vector.
std::span<uint8_t> scratch() {
  thread_local std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxBlockSize);
  return {buf.get(), kMaxBlockSize};
}

// Per-thread scratch for the stored bytes of a data block and for a data
// block cut by a read's range: buffers this large, allocated per read, would
// go back to the system and fault in again at every read.
std::span<uint8_t> storedScratch() {
  thread_local std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxBlockSize);
  return {buf.get(), kMaxBlockSize};
}
std::span<uint8_t> blockScratch() {
  thread_local std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxBlockSize);
  return {buf.get(), kMaxBlockSize};
}

// Inflates one zlib stream of at most bound bytes.
base::Result<std::vector<uint8_t>> inflateBounded(std::span<const uint8_t> stored, size_t bound) {
  std::span<uint8_t> tmp = scratch().first(bound);
  auto n = inflateBlock(stored, tmp);
  if (!n) return n.error();
  return std::vector<uint8_t>(tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(*n));
}

// Reads n bytes at off into buf, which holds at least n; the end of the file
// before n fails as readExact does.
base::Error readStored(ImageFile& f, uint64_t off, std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  if (off >= f.Size()) return base::ErrEOF;
  if (f.Size() - off < buf.size()) return base::ErrUnexpectedEOF;
  auto got = f.ReadAt(buf, off);
  if (!got) return got.error();
  if (*got < buf.size()) return *got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
  return {};
}

Superblock parseSuperblock(std::span<const uint8_t> b) {
  Superblock sb;
  std::memcpy(sb.Magic, b.data(), 4);
  sb.Inodes = base::GetLE<uint32_t>(b, 4);
  sb.MkfsTime = base::GetLE<uint32_t>(b, 8);
  sb.BlockSize = base::GetLE<uint32_t>(b, 12);
  sb.Fragments = base::GetLE<uint32_t>(b, 16);
  sb.Compression = base::GetLE<uint16_t>(b, 20);
  sb.BlockLog = base::GetLE<uint16_t>(b, 22);
  sb.Flags = base::GetLE<uint16_t>(b, 24);
  sb.NoIDs = base::GetLE<uint16_t>(b, 26);
  sb.Major = base::GetLE<uint16_t>(b, 28);
  sb.Minor = base::GetLE<uint16_t>(b, 30);
  sb.RootInode = base::GetLE<uint64_t>(b, 32);
  sb.BytesUsed = base::GetLE<uint64_t>(b, 40);
  sb.IDTableStart = base::GetLE<uint64_t>(b, 48);
  sb.XattrIDTableStart = base::GetLE<uint64_t>(b, 56);
  sb.InodeTableStart = base::GetLE<uint64_t>(b, 64);
  sb.DirectoryTable = base::GetLE<uint64_t>(b, 72);
  sb.FragmentTable = base::GetLE<uint64_t>(b, 80);
  sb.LookupTable = base::GetLE<uint64_t>(b, 88);
  return sb;
}

InodeBase parseInodeBase(std::span<const uint8_t> b) {
  return InodeBase{base::GetLE<uint16_t>(b, 0), base::GetLE<uint16_t>(b, 2), base::GetLE<uint16_t>(b, 4), base::GetLE<uint16_t>(b, 6), base::GetLE<uint32_t>(b, 8), base::GetLE<uint32_t>(b, 12)};
}

}  // namespace

uint64_t fileBlockCount(uint64_t fileSize, uint32_t blockSize, uint32_t fragmentIndex) {
  if (blockSize == 0) return 0;
  uint64_t n = fileSize / blockSize;
  if (fragmentIndex == kNoFragment && fileSize % blockSize != 0) n++;
  return n;
}

base::Result<metaBlock> readMetaBlockAt(ImageFile& f, uint64_t abs, uint64_t rel, uint64_t limit) {
  if (abs >= limit) return base::ErrEOF;
  auto head = readExact(f, abs, 2);
  if (!head) return head.error();
  uint16_t h = base::GetLE<uint16_t>(*head, 0);
  uint32_t len = h & ~metaUncompressed;
  if (limit - abs < 2 + uint64_t{len}) return base::ErrUnexpectedEOF;
  auto stored = readExact(f, absAt(abs, 2), len);
  if (!stored) return stored.error();
  metaBlock mb;
  mb.next = rel + 2 + len;
  if (h & metaUncompressed) {
    mb.data = std::move(*stored);
  } else {
    auto data = inflateBounded(*stored, kMetaBlockSize);
    if (!data) return data.error();
    mb.data = std::move(*data);
  }
  return mb;
}

base::Result<const metaBlock*> metaReader::readBlock(uint64_t pos) {
  auto it = cache_.find(pos);
  if (it != cache_.end()) return &it->second;
  if (!f_) return base::Error::New("squashfs metadata is no longer readable");
  auto mb = readMetaBlockAt(*f_, absAt(start_, pos), pos, end_);
  if (!mb) return mb.error();
  // Counted again when decoded again, so that a block dropped from the cache
  // and read anew keeps the overlap checks sound.
  decoded_ += mb->data.size();
  // No caller holds a block across the next read, so the cache may empty.
  if (cache_.size() >= kMetaCacheBlocks) cache_.clear();
  return &cache_.emplace(pos, std::move(*mb)).first->second;
}

base::Error metaCursor::settle() {
  for (;;) {
    if (!cur) {
      auto mb = r->readBlock(blk);
      if (!mb) return mb.error();
      cur = *mb;
    }
    if (off < cur->data.size()) return {};
    blk = cur->next;
    off = 0;
    cur = nullptr;
  }
}

base::Result<std::span<const uint8_t>> metaCursor::piece(uint64_t max) {
  if (base::Error err = settle()) return err;
  size_t take = static_cast<size_t>(std::min<uint64_t>(max, cur->data.size() - off));
  std::span<const uint8_t> p(cur->data.data() + off, take);
  off += take;
  return p;
}

base::Error metaCursor::read(uint8_t* dst, size_t n) {
  while (n > 0) {
    auto p = piece(n);
    if (!p) return p.error();
    std::memcpy(dst, p->data(), p->size());
    dst += p->size();
    n -= p->size();
  }
  return {};
}

base::Error metaCursor::append(std::string& out, uint64_t n) {
  while (n > 0) {
    auto p = piece(n);
    if (!p) return p.error();
    out.append(reinterpret_cast<const char*>(p->data()), p->size());
    n -= p->size();
  }
  return {};
}

base::Result<std::shared_ptr<Reader>> OpenSquashFS(File& f) {
  if (f.SquashFSOffset < 0) return base::Error::New("invalid squashfs offset");
  if (!f.F) return base::Error::New("image file is not open");
  auto raw = readAtMost(*f.F, f.SquashFSOffset, 96);
  if (!raw) return raw.error();
  auto r = std::make_shared<Reader>();
  r->path_ = f.Path;
  // A handle of the reader's own, kept open for the tree's life: reads are
  // positioned, so every task may use it at once.
  auto own = OpenImageFile(f.Path);
  if (!own) return own.error();
  r->file_ = std::move(*own);
  for (auto* h : {&r->fragFile_, &r->metaOwn_}) {
    auto more = OpenImageFile(f.Path);
    if (!more) return more.error();
    *h = std::move(*more);
  }
  r->base_ = f.SquashFSOffset;
  r->sb_ = parseSuperblock(*raw);
  const Superblock& sb = r->sb_;
  if (std::memcmp(sb.Magic, kSquashfsMagic.data(), 4) != 0) {
    return base::Errorf("invalid squashfs magic at %d", f.SquashFSOffset);
  }
  if (sb.Compression != compZlib) {
    return base::Errorf("unsupported squashfs compression %d (only zlib is supported)", sb.Compression);
  }
  // Every inflation is bounded by the block size, so it must be one the
  // format allows.
  if (sb.BlockSize < kMinBlockSize || sb.BlockSize > kMaxBlockSize || (sb.BlockSize & (sb.BlockSize - 1)) != 0) {
    return base::Errorf("invalid squashfs block size %d", sb.BlockSize);
  }
  uint64_t base = static_cast<uint64_t>(r->base_);
  if (sb.Fragments != 0) {
    uint64_t n = (uint64_t{sb.Fragments} + fragmentPerMeta - 1) / fragmentPerMeta;
    auto ptrs = readExact(*f.F, absAt(base, sb.FragmentTable), n * 8);
    if (!ptrs) return ptrs.error();
    r->fragmentPtrs_.resize(n);
    for (uint64_t i = 0; i < n; ++i) r->fragmentPtrs_[i] = base::GetLE<uint64_t>(*ptrs, i * 8);
  }
  // Each table ends where the next one the superblock knows of begins, so
  // that a length read from an inode or listing cannot run on into another.
  std::vector<uint64_t> starts = {sb.InodeTableStart, sb.DirectoryTable, sb.FragmentTable,
                                  sb.LookupTable,     sb.IDTableStart,   sb.XattrIDTableStart};
  if (!r->fragmentPtrs_.empty()) starts.push_back(r->fragmentPtrs_[0]);
  auto tableEnd = [&](uint64_t start) {
    uint64_t end = f.Size > base ? f.Size - base : 0;
    for (uint64_t s : starts) {
      if (s > start && s < end) end = s;
    }
    return absAt(base, end);
  };
  r->meta_file_ = r->metaOwn_.get();
  r->blocks_ = std::make_unique<blockCache>(sb.BlockSize, kDataCacheBlocks, kReadAheadThreads,
                                            [raw = r.get()](const blockKey& k, std::span<uint8_t> out) {
                                              return raw->decodeInto(k, out);
                                            });
  r->inodeMeta_ = metaReader(r->meta_file_, absAt(base, sb.InodeTableStart), tableEnd(sb.InodeTableStart));
  r->dirMeta_ = metaReader(r->meta_file_, absAt(base, sb.DirectoryTable), tableEnd(sb.DirectoryTable));
  return r;
}

base::Result<std::vector<uint32_t>> Reader::readIDTable() {
  std::vector<uint32_t> ids;
  if (sb_.NoIDs == 0) return ids;
  if (!meta_file_) return base::Error::New("squashfs metadata is no longer readable");
  uint64_t bytes = uint64_t{sb_.NoIDs} * 4;
  uint64_t blocks = (bytes + kMetaBlockSize - 1) / kMetaBlockSize;
  uint64_t base = static_cast<uint64_t>(base_);
  auto ptrs = readExact(*meta_file_, absAt(base, sb_.IDTableStart), blocks * 8);
  if (!ptrs) return ptrs.error();
  ids.reserve(sb_.NoIDs);
  for (uint64_t i = 0; i < blocks; ++i) {
    uint64_t rel = base::GetLE<uint64_t>(*ptrs, i * 8);
    auto mb = readMetaBlockAt(*meta_file_, absAt(base, rel), rel);
    if (!mb) return mb.error();
    uint64_t need = std::min<uint64_t>(kMetaBlockSize, bytes - i * kMetaBlockSize);
    if (mb->data.size() < need) return base::Errorf("squashfs id table block %d is short", i);
    for (uint64_t at = 0; at < need; at += 4) ids.push_back(base::GetLE<uint32_t>(mb->data, at));
  }
  return ids;
}

base::Result<Inode> Reader::ReadInode(uint64_t ref) {
  metaCursor c{&inodeMeta_, (ref >> 16) & 0xFFFFFFFF, static_cast<size_t>(ref & 0xFFFF)};
  if (base::Error err = c.settle()) return err;
  std::vector<bool>& counted = inodesCounted_[c.blk];
  if (counted.size() < c.cur->data.size()) counted.resize(c.cur->data.size());
  const size_t at = c.off;
  const bool seen = counted[at];

  uint64_t used = 0;
  std::array<uint8_t, 40> b;
  auto take = [&](size_t n) {
    used += n;
    return c.read(b.data(), n);
  };
  if (base::Error err = take(16)) return err;
  InodeBase ib = parseInodeBase(b);
  Inode out;
  switch (ib.InodeType) {
    case inodeTypeBasicDir:
    case inodeTypeLDir: {
      bool ext = ib.InodeType == inodeTypeLDir;
      if (base::Error err = take(ext ? 24 : 16)) return err;
      DirInode d{.Base = ib};
      uint32_t listing;
      if (ext) {
        listing = base::GetLE<uint32_t>(b, 4);
        d.StartBlock = base::GetLE<uint32_t>(b, 8);
        d.Offset = base::GetLE<uint16_t>(b, 18);
      } else {
        d.StartBlock = base::GetLE<uint32_t>(b, 0);
        listing = base::GetLE<uint16_t>(b, 8);
        d.Offset = base::GetLE<uint16_t>(b, 10);
      }
      d.SizeBytes = listing < 3 ? 0 : listing - 3;
      out = d;
      break;
    }
    case inodeTypeBasicFile:
    case inodeTypeLFile: {
      bool ext = ib.InodeType == inodeTypeLFile;
      if (base::Error err = take(ext ? 40 : 16)) return err;
      FileInode file;
      file.Base = ib;
      FileInode* fi = &file;
      if (ext) {
        fi->StartBlock = base::GetLE<uint64_t>(b, 0);
        fi->FileSize = base::GetLE<uint64_t>(b, 8);
        fi->FragmentIndex = base::GetLE<uint32_t>(b, 28);
        fi->FragmentOff = base::GetLE<uint32_t>(b, 32);
      } else {
        fi->StartBlock = base::GetLE<uint32_t>(b, 0);
        fi->FragmentIndex = base::GetLE<uint32_t>(b, 4);
        fi->FragmentOff = base::GetLE<uint32_t>(b, 8);
        fi->FileSize = base::GetLE<uint32_t>(b, 12);
      }
      uint64_t count = fileBlockCount(fi->FileSize, sb_.BlockSize, fi->FragmentIndex);
      // A count read from the image is trusted only as far as the table
      // holds its words.
      fi->BlockSizes.reserve(static_cast<size_t>(std::min<uint64_t>(count, kMetaBlockSize / 4)));
      for (uint64_t i = 0; i < count; ++i) {
        if (base::Error err = take(4)) return err;
        fi->BlockSizes.push_back(base::GetLE<uint32_t>(b, 0));
      }
      out = std::move(file);
      break;
    }
    case inodeTypeBasicSym:
    case inodeTypeLSym: {
      if (base::Error err = take(8)) return err;
      uint32_t len = base::GetLE<uint32_t>(b, 4);
      used += len;
      std::string target;
      if (base::Error err = c.append(target, len)) return err;
      out = SymlinkInode{ib, std::move(target)};
      break;
    }
    default:
      return base::Errorf("unsupported inode type %d", ib.InodeType);
  }
  if (seen) return out;
  inodeUsed_ += used;
  if (inodeUsed_ > inodeMeta_.decodedBytes()) {
    return base::Errorf("squashfs inode at %d overlaps another", ref);
  }
  counted[at] = true;
  return out;
}

base::Result<DirListing> Reader::ReadDirectoryListing(const DirInode& dir) {
  // Most listings are decoded in the scratch and copied out at their size. A
  // large one is decoded in a listing of its own, its names given their room
  // once: growing the scratch to it and copying it out would touch three
  // times its pages, each a fault on first touch, and keep the largest
  // scratch for good. Its stored size bounds its names; the image claims it.
  const bool large = dir.SizeBytes > kScratchListingBytes;
  DirListing own;
  DirListing& s = large ? own : listingScratch_;
  if (large) {
    s.Names.reserve(static_cast<size_t>(std::min<uint64_t>(dir.SizeBytes, kMaxNamesReserve)));
  } else {
    s.Entries.clear();
    s.Names.clear();
  }
  metaCursor c{&dirMeta_, dir.StartBlock, dir.Offset};
  std::array<uint8_t, 12> h;
  int64_t remaining = dir.SizeBytes;
  while (remaining > 0) {
    if (base::Error err = c.read(h.data(), 12)) return err;
    remaining -= 12;
    dirUsed_ += 12;
    uint64_t count = uint64_t{base::GetLE<uint32_t>(h, 0)} + 1;
    uint32_t inodeBlock = base::GetLE<uint32_t>(h, 4);
    for (uint64_t i = 0; i < count; ++i) {
      if (base::Error err = c.read(h.data(), 8)) return err;
      uint16_t off = base::GetLE<uint16_t>(h, 0);
      uint16_t type = base::GetLE<uint16_t>(h, 4);
      int64_t nameLen = int64_t{base::GetLE<uint16_t>(h, 6)} + 1;
      const size_t at = s.Names.size();
      if (base::Error err = c.append(s.Names, static_cast<uint64_t>(nameLen))) return err;
      remaining -= 8 + nameLen;
      dirUsed_ += static_cast<uint64_t>(8 + nameLen);
      // A sound listing ends exactly at its size and shares no bytes with
      // another; anything else could list without end.
      if (remaining < 0) return base::Error::New("squashfs directory listing overruns its size");
      if (dirUsed_ > dirMeta_.decodedBytes()) return base::Error::New("squashfs directory listings overlap");
      std::string_view n = std::string_view(s.Names).substr(at);
      if (n == "." || n == "..") {
        s.Names.resize(at);
        continue;
      }
      if (n.find('/') != std::string_view::npos || n.find('\0') != std::string_view::npos) {
        return base::Errorf("invalid squashfs directory entry name %q", n);
      }
      s.Entries.push_back({uint64_t{inodeBlock} << 16 | off, static_cast<uint32_t>(at), type});
    }
  }
  if (large) return own;
  return DirListing{s.Entries, s.Names};
}

base::Result<std::vector<DirEntry>> Reader::ReadDirectoryEntries(const DirInode& dir) {
  auto l = ReadDirectoryListing(dir);
  if (!l) return l.error();
  std::vector<DirEntry> out;
  out.reserve(l->Size());
  for (size_t i = 0; i < l->Size(); ++i) {
    out.push_back(DirEntry{std::string(l->Name(i)), l->Entries[i].InodeRef, l->Entries[i].InodeType});
  }
  return out;
}

base::Result<std::vector<uint8_t>> Reader::decodeDataBlock(std::span<const uint8_t> stored,
                                                           uint32_t sizeWord) const {
  if (sizeWord & dataUncompressed) return std::vector<uint8_t>(stored.begin(), stored.end());
  return inflateBounded(stored, sb_.BlockSize);
}

base::Result<std::shared_ptr<const std::vector<uint8_t>>> Reader::fragmentTableBlock(uint32_t blockNo) const {
  if (blockNo >= fragmentPtrs_.size()) return base::Errorf("fragment pointer out of range: %d", blockNo);
  {
    std::lock_guard<std::mutex> lock(fragMu_);
    if (auto it = fragTable_.find(blockNo); it != fragTable_.end()) return it->second;
  }
  uint64_t rel = fragmentPtrs_[blockNo];
  auto mb = readMetaBlockAt(*fragFile_, absAt(static_cast<uint64_t>(base_), rel), rel);
  if (!mb) return mb.error();
  auto block = std::make_shared<const std::vector<uint8_t>>(std::move(mb->data));
  std::lock_guard<std::mutex> lock(fragMu_);
  return fragTable_.emplace(blockNo, block).first->second;
}

base::Result<std::shared_ptr<const std::vector<uint8_t>>> Reader::readFragment(uint32_t index) const {
  if (index >= sb_.Fragments) return base::Errorf("fragment index out of range: %d", index);
  {
    std::lock_guard<std::mutex> lock(fragMu_);
    if (auto it = fragCache_.find(index); it != fragCache_.end()) {
      fragLRU_.splice(fragLRU_.begin(), fragLRU_, it->second.second);
      return it->second.first;
    }
  }
  auto table = fragmentTableBlock(index / fragmentPerMeta);
  if (!table) return table.error();
  const std::vector<uint8_t>& entries = **table;
  size_t at = (index % fragmentPerMeta) * fragmentEntrySize;
  if (entries.size() < at + fragmentEntrySize) return base::Errorf("fragment entry %d missing", index);
  uint64_t base = static_cast<uint64_t>(base_);
  uint64_t start = base::GetLE<uint64_t>(entries, at);
  uint32_t word = base::GetLE<uint32_t>(entries, at + 8);
  auto stored = readExact(*fragFile_, absAt(base, start), word & dataSizeMask);
  if (!stored) return stored.error();
  auto data = decodeDataBlock(*stored, word);
  if (!data) return data.error();
  auto block = std::make_shared<const std::vector<uint8_t>>(std::move(*data));
  std::lock_guard<std::mutex> lock(fragMu_);
  // Two tasks that missed the same block both decoded it; the first stored wins.
  if (auto it = fragCache_.find(index); it != fragCache_.end()) return it->second.first;
  if (fragCache_.size() >= kFragmentCacheBlocks) {
    fragCache_.erase(fragLRU_.back());
    fragLRU_.pop_back();
  }
  fragLRU_.push_front(index);
  fragCache_.emplace(index, std::make_pair(block, fragLRU_.begin()));
  return block;
}

bool Reader::decodeInto(const blockKey& k, std::span<uint8_t> out) const {
  size_t storedLen = k.word & dataSizeMask;
  if (storedLen > kMaxBlockSize || k.at >= file_->Size() || file_->Size() - k.at < storedLen) return false;
  std::span<uint8_t> raw = storedScratch().first(storedLen);
  if (readStored(*file_, k.at, raw)) return false;
  auto n = inflateBlock(raw, out);
  return n && *n == out.size();
}

base::Error Reader::readBlockInto(const blockKey& key, uint64_t from, uint64_t to, uint8_t* dst) const {
  ImageFile& f = *file_;
  size_t storedLen = key.word & dataSizeMask;
  // Never more than the file holds, whatever length the image claims.
  uint64_t avail = key.at < f.Size() ? f.Size() - key.at : 0;
  if (storedLen > avail) return avail == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
  // The size word's 24 bits allow more than any block the format has.
  if (storedLen > kMaxBlockSize) return base::Error::New("squashfs data block too long");
  std::span<uint8_t> raw = storedScratch().first(storedLen);
  if (base::Error err = readStored(f, key.at, raw)) return err;
  if (key.word & dataUncompressed) {
    if (raw.size() < key.len) return base::Error::New("short decompressed squashfs block");
    std::memcpy(dst, raw.data() + from, static_cast<size_t>(to - from));
    return {};
  }
  if (from == 0 && to == key.len && key.len == sb_.BlockSize) {
    // A whole block in range is inflated where it belongs.
    auto n = inflateBlock(raw, std::span<uint8_t>(dst, key.len));
    if (!n) return n.error();
    if (*n < key.len) return base::Error::New("short decompressed squashfs block");
    return {};
  }
  std::span<uint8_t> block = blockScratch().first(sb_.BlockSize);
  auto n = inflateBlock(raw, block);
  if (!n) return n.error();
  if (*n < key.len) return base::Error::New("short decompressed squashfs block");
  std::memcpy(dst, block.data() + from, static_cast<size_t>(to - from));
  if (blocks_) blocks_->put(key, block.first(key.len));
  return {};
}

void Reader::aheadOf(const FileInode& inode, size_t next, uint64_t filePos, uint64_t stored) const {
  std::vector<blockKey> keys;
  const uint64_t base = static_cast<uint64_t>(base_);
  for (size_t i = next; i < inode.BlockSizes.size() && keys.size() < kReadAheadBlocks; ++i) {
    uint32_t word = inode.BlockSizes[i];
    uint64_t len = std::min<uint64_t>(sb_.BlockSize, inode.FileSize - filePos);
    if (word != 0 && !(word & dataUncompressed)) {
      keys.push_back({absAt(base, stored), word, static_cast<uint32_t>(len)});
    }
    stored += word & dataSizeMask;
    filePos += len;
  }
  if (!keys.empty()) blocks_->ahead(keys);
}

base::Result<std::vector<uint8_t>> Reader::readFileRange(const FileInode& inode, uint64_t offset,
                                                         uint32_t size) const {
  std::vector<uint8_t> out;
  if (offset >= inode.FileSize || size == 0) return out;
  uint64_t end = inode.FileSize - offset < size ? inode.FileSize : offset + size;
  // Sparse blocks need the zeros; every other byte is written over.
  out.resize(static_cast<size_t>(end - offset));
  const uint64_t base = static_cast<uint64_t>(base_);
  // Stored bytes and blocks cut by the range are decoded into scratch that
  // is never cleared: every byte is written before it is read.
  const bool follows = blocks_ && !inode.BlockSizes.empty() &&
                       (blocks_->sequential(inode.StartBlock, offset, end) || offset == 0);
  uint64_t filePos = 0;
  uint64_t stored = inode.StartBlock;
  for (size_t i = 0; i < inode.BlockSizes.size(); ++i) {
    const uint32_t word = inode.BlockSizes[i];
    uint64_t len = std::min<uint64_t>(sb_.BlockSize, inode.FileSize - filePos);
    uint64_t blockEnd = filePos + len;
    if (blockEnd > offset && word != 0) {
      uint64_t from = std::max(offset, filePos) - filePos;
      uint64_t to = std::min(end, blockEnd) - filePos;
      uint8_t* dst = out.data() + (filePos + from - offset);
      const blockKey key{absAt(base, stored), word, static_cast<uint32_t>(len)};
      bool compressed = !(word & dataUncompressed);
      if (!compressed || !blocks_ || !blocks_->get(key, from, to, dst)) {
        if (base::Error err = readBlockInto(key, from, to, dst)) return err;
      }
    }
    stored += word & dataSizeMask;
    if (blockEnd >= end) {
      if (follows) aheadOf(inode, i + 1, blockEnd, stored);
      return out;
    }
    filePos = blockEnd;
  }
  if (inode.FragmentIndex != kNoFragment) {
    auto frag = readFragment(inode.FragmentIndex);
    if (!frag) return frag.error();
    uint64_t from = uint64_t{inode.FragmentOff} + (std::max(offset, filePos) - filePos);
    uint64_t to = uint64_t{inode.FragmentOff} + (end - filePos);
    if (to > (*frag)->size()) return base::Error::New("fragment read out of bounds");
    std::memcpy(out.data() + (std::max(offset, filePos) - offset), (*frag)->data() + from,
                static_cast<size_t>(to - from));
    return out;
  }
  // The blocks end before the range does.
  out.resize(static_cast<size_t>(std::max(offset, filePos) - offset));
  return out;
}

}  // namespace simg
