// libFuzzer target: data objects as the CVMFS client inflates them, from its
// object cache (the input's bytes, stored under their SHA-1 as a mirror's
// object would be). A 16-byte head gives the catalog entry: flags (bit 0:
// two chunks), the recorded size, the first chunk's size, the second chunk's
// offset and size, where the input splits into the two chunk objects, and a
// byte range to read. Besides crashes it stops when a whole read succeeds
// with other bytes than zlib inflates, with a body zlib finds incomplete, or
// with more than the recorded size, and when a range read gives other bytes
// than that range of the object.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/cvmfs/cache.h"
#include "internal/cvmfs/cvmfs.h"
#include "internal/cvmfs/repository.h"
#include "internal/base/sha256.h"
#include "internal/hostfile/hostfile.h"
#include "tests/fuzzing/scratch.h"

namespace {

struct bufferWriter final : cvmfs::Writer {
  std::vector<uint8_t> buf;
  base::Error Write(std::span<const uint8_t> data) override {
    buf.insert(buf.end(), data.begin(), data.end());
    return base::Error();
  }
};

// What zlib makes of an object: the bytes it inflates (at most cap) and
// whether the stream ended with its checksum.
struct inflated {
  std::vector<uint8_t> bytes;
  bool complete = false;
  bool capped = false;
};

inflated reference(std::span<const uint8_t> in, size_t cap) {
  inflated out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) __builtin_trap();
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  uint8_t buf[4096];
  for (;;) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.bytes.insert(out.bytes.end(), buf, buf + (sizeof buf - z.avail_out));
    if (out.bytes.size() > cap) {
      out.capped = true;
      break;
    }
    if (rc == Z_STREAM_END) {
      out.complete = true;
      break;
    }
    if (rc != Z_OK) break;
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  return out;
}

const std::string& cacheRoot() { return fuzzing::scratchDir("cvmfs-object-fuzz"); }

// Stores data as the cached object its SHA-1 names and gives its hash bytes.
std::vector<uint8_t> store(std::span<const uint8_t> data, bool partial) {
  base::Sha1 h;
  h.Update(data);
  base::Sha1::Digest d = h.Finish();
  std::vector<uint8_t> hash(d.begin(), d.end());
  std::string path = cvmfs::cvmfsObjectCachePath(cacheRoot(), cvmfs::stringifyHash(hash), partial ? "P" : "");
  if (path.empty() || hostfile::MkdirAll(hostfile::Dir(path))) __builtin_trap();
  base::Result<std::unique_ptr<hostfile::File>> f = hostfile::OpenWrite(path, false);
  if (!f || (*f)->Write(data) || (*f)->Close()) __builtin_trap();
  return hash;
}

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  const bool chunked = data[0] & 1;
  cvmfs::catalogEntry e;
  e.FullPath = "/f";
  e.Size = le(data + 1, 3);
  const int64_t size0 = le(data + 4, 2), off1 = le(data + 6, 2), size1 = le(data + 8, 2);
  const size_t split = le(data + 10, 2);
  const int64_t offset = le(data + 12, 2), length = le(data + 14, 2);
  std::span<const uint8_t> body(data + 16, size - 16);

  // Objects are named by their bytes, so the cache is only emptied now and then.
  static int runs = 0;
  if (++runs % 4096 == 0 && hostfile::RemoveAll(hostfile::Join(cacheRoot(), "objects"))) __builtin_trap();
  cvmfs::Client client;
  client.CacheDir = cacheRoot();
  client.TraceLogPath = hostfile::Join(cacheRoot(), "trace.log");
  // The cache holds every object it asks for; nothing reaches this mirror.
  cvmfs::repository repo(&client, nullptr, "http://127.0.0.1:9/cvmfs", "fuzz.test");

  std::vector<inflated> parts;
  if (!chunked) {
    e.Flags = 4;
    e.Hash = store(body, false);
    parts.push_back(reference(body, 1 << 20));
  } else {
    e.Flags = 4 | cvmfs::flagChunkedFile;
    std::span<const uint8_t> first = body.first(std::min(split, body.size()));
    std::span<const uint8_t> second = body.subspan(first.size());
    e.Chunks.push_back({0, 0, 0, size0, store(first, true)});
    e.Chunks.push_back({0, 0, off1, size1, store(second, true)});
    parts.push_back(reference(first, 1 << 20));
    parts.push_back(reference(second, 1 << 20));
  }

  base::Result<std::vector<uint8_t>> whole = repo.readEntryData(e);
  if (whole) {
    if (static_cast<int64_t>(whole->size()) > e.Size) __builtin_trap();
    if (!chunked) {
      if (!parts[0].complete || whole->size() != parts[0].bytes.size() ||
          *whole != parts[0].bytes) {
        __builtin_trap();
      }
    } else {
      std::vector<uint8_t> all = parts[0].bytes;
      all.insert(all.end(), parts[1].bytes.begin(), parts[1].bytes.end());
      if (whole->size() > all.size() || !std::equal(whole->begin(), whole->end(), all.begin())) {
        __builtin_trap();
      }
    }
  }

  bufferWriter range;
  if (!repo.streamEntryDataRange(offset, length, range, e)) {
    if (static_cast<int64_t>(range.buf.size()) > length) __builtin_trap();
    if (!chunked && !parts[0].capped) {
      const std::vector<uint8_t>& b = parts[0].bytes;
      size_t from = std::min<size_t>(offset, b.size());
      size_t to = std::min<size_t>(from + length, b.size());
      if (range.buf != std::vector<uint8_t>(b.begin() + from, b.begin() + to)) __builtin_trap();
    }
  }
  return 0;
}
