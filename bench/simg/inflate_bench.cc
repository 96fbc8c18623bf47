// inflate_bench IMAGE PATH...: the stored data blocks of the named files of
// a zlib SquashFS image (bare or inside a SIF file), each inflated by zlib,
// libdeflate and ISA-L, ROUNDS times interleaved. Prints each inflater's
// MB/s of output (range over the rounds) and its time divided by zlib's.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "internal/simg/sif.h"
#include "internal/simg/squashfs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds one block still compressed, copied out of the image beforehand so that the timed loops
// read memory and not the file.
struct block {
  std::vector<uint8_t> stored;
};

// The size of out is the room uncompress may fill, and len returns what it wrote. out is never
// resized, so one buffer serves every block.
bool inflateZlib(const block& b, std::vector<uint8_t>& out, size_t* n) {
  uLongf len = out.size();
  if (uncompress(out.data(), &len, b.stored.data(), b.stored.size()) != Z_OK) return false;
  *n = len;
  return true;
}

// Passing n lets libdeflate accept output shorter than the buffer, as a file's last block can be,
// and report its length.
bool inflateDeflate(libdeflate_decompressor* d, const block& b, std::vector<uint8_t>& out, size_t* n) {
  return libdeflate_zlib_decompress(d, b.stored.data(), b.stored.size(), out.data(), out.size(), n) ==
         LIBDEFLATE_SUCCESS;
}

bool inflateISAL(const block& b, std::vector<uint8_t>& out, size_t* n) {
  inflate_state s;
  isal_inflate_init(&s);
  // Set after isal_inflate_init, which would clear it. It makes ISA-L parse the zlib header and
  // verify the checksum, the same work the other two inflaters do.
  s.crc_flag = ISAL_ZLIB;
  s.next_in = const_cast<uint8_t*>(b.stored.data());
  s.avail_in = static_cast<uint32_t>(b.stored.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uint32_t>(out.size());
  if (isal_inflate_stateless(&s) != ISAL_DECOMP_OK) return false;
  *n = out.size() - s.avail_out;
  return true;
}

// The stored, compressed blocks of the file at path.
bool collect(simg::File& f, simg::Reader& r, const std::string& path, std::vector<block>& out) {
  // Resolves the path one name at a time from the root inode. Starting at 1 skips the leading
  // slash, which path must have: "/a/bc" gives "a", then "bc". Every name but the last must be a
  // directory, and symlinks are not followed.
  uint64_t ref = r.superblock().RootInode;
  size_t at = 1;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? path.size() : slash + 1;
    auto in = r.ReadInode(ref);
    if (!in || !std::holds_alternative<simg::DirInode>(*in)) return false;
    auto ents = r.ReadDirectoryEntries(std::get<simg::DirInode>(*in));
    if (!ents) return false;
    auto e = std::find_if(ents->begin(), ents->end(), [&](const simg::DirEntry& d) { return d.Name == name; });
    if (e == ents->end()) return false;
    ref = e->InodeRef;
  }
  auto in = r.ReadInode(ref);
  if (!in) return false;
  auto* fi = std::get_if<simg::FileInode>(&*in);
  if (!fi) return false;
  // StartBlock counts from the start of the SquashFS image, so base() is added to reach the offset
  // in the enclosing file.
  uint64_t pos = static_cast<uint64_t>(r.base()) + fi->StartBlock;
  for (uint32_t w : fi->BlockSizes) {
    uint32_t len = w & simg::dataSizeMask;
    // A zero word is a hole with nothing stored, and a block flagged as uncompressed gives an
    // inflater no work, so both are left out.
    if (w != 0 && !(w & simg::dataUncompressed)) {
      auto b = simg::readExact(*f.F, pos, len);
      if (!b) return false;
      out.push_back({std::move(*b)});
    }
    // Advances for skipped blocks too, since the blocks lie back to back. Stored lengths 5000, 0
    // and 4000 put the blocks at 0, 5000 and 5000 from the start.
    pos += len;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: inflate_bench IMAGE PATH...\n");
    return 2;
  }
  int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 5;
  auto f = simg::Open(argv[1]);
  if (!f) return std::fprintf(stderr, "open: %s\n", f.error().message().c_str()), 1;
  auto r = simg::OpenSquashFS(*f);
  if (!r) return std::fprintf(stderr, "squashfs: %s\n", r.error().message().c_str()), 1;
  std::vector<block> blocks;
  for (int i = 2; i < argc; i++) {
    if (!collect(*f, **r, argv[i], blocks)) return std::fprintf(stderr, "cannot read %s\n", argv[i]), 1;
  }
  // No data block inflates to more than the superblock's block size, so this one buffer fits them
  // all.
  std::vector<uint8_t> out((*r)->superblock().BlockSize);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const char* names[] = {"zlib", "libdeflate", "isa-l"};
  std::vector<double> secs[3];
  uint64_t bytes = 0;
  for (int round = 0; round < rounds; round++) {
    // Each inflater runs once per round, so a change in machine speed touches all three, and times
    // with the same index can be compared.
    for (int k = 0; k < 3; k++) {
      auto t = Clock::now();
      uint64_t total = 0;
      for (const block& b : blocks) {
        size_t n = 0;
        bool ok = k == 0 ? inflateZlib(b, out, &n) : k == 1 ? inflateDeflate(d, b, out, &n) : inflateISAL(b, out, &n);
        if (!ok) return std::fprintf(stderr, "%s failed\n", names[k]), 1;
        total += n;
      }
      secs[k].push_back(std::chrono::duration<double>(Clock::now() - t).count());
      bytes = total;
    }
  }
  libdeflate_free_decompressor(d);
  std::printf("%zu blocks, %llu bytes out, %d rounds\n", blocks.size(), static_cast<unsigned long long>(bytes), rounds);
  std::printf("%-12s %17s %16s\n", "inflater", "MB/s", "time/zlib");
  for (int k = 0; k < 3; k++) {
    auto [lo, hi] = std::minmax_element(secs[k].begin(), secs[k].end());
    // Ratios are taken within a round before their range is found. With zlib at 2.0 and 2.2 s and
    // another at 1.0 and 1.32 s, the range is 0.50-0.60; zlib's own row is 1.00.
    double rlo = 1e9, rhi = 0;
    for (int i = 0; i < rounds; i++) {
      rlo = std::min(rlo, secs[k][i] / secs[0][i]);
      rhi = std::max(rhi, secs[k][i] / secs[0][i]);
    }
    // The longest time gives the lowest rate, so hi is printed first: 400 MB in 1 to 2 s reads
    // 200-400.
    std::printf("%-12s %8.0f-%-8.0f %7.2f-%-7.2f\n", names[k], bytes / *hi / 1e6, bytes / *lo / 1e6, rlo, rhi);
  }
  return 0;
}
