// The contents of catalog entries: single objects and chunk lists, whole or by
// byte range, inflated as they arrive and teed into the object cache.
#include <algorithm>
#include <limits>
#include <optional>

#include "internal/archive/errors.h"
#include "internal/archive/reader.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/cvmfs/cache.h"
#include "internal/cvmfs/inflate.h"
#include "internal/cvmfs/memory.h"
#include "internal/cvmfs/repository.h"
#include "internal/cvmfs/trace.h"
#include "internal/fsmeta/fsmeta.h"

namespace cvmfs {

namespace {

// A whole-file buffer gets room for the recorded size up to this, and grows
// with the data past it: the recorded size may lie, and growing a large
// buffer step by step copies it and faults its pages in again.
constexpr size_t kMaxObjectReserve = size_t{256} << 20;

// A sum past the int64_t maximum stops there: max - 10 plus 100 gives max, so a range end computed
// from catalog values still compares as the largest. Only a positive b is checked for.
int64_t addSat(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a + b;
}

// The response body read on, every compressed byte hashed and copied into
// the cache file when there is one. Deflate grows incompressible data only a
// little, so a body far longer than its inflated size could be is refused.
class teeReader final : public archive::Reader {
 public:
  teeReader(httpclient::BodyReader& body, atomicFile* cache, int64_t limit, const std::string& name)
      : body_(body), cache_(cache), name_(name) {
    // A limit of 16 MiB lets 16 + 1 + 1 = 18 MiB of body through; the fixed 1 MiB leaves small and
    // empty objects room for the overhead of their compressed form.
    max_ = addSat(addSat(limit, limit / 16), int64_t{1} << 20);
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::Result<size_t> n = body_.Read(buf);
    if (!n) return n.error();
    total_ += static_cast<int64_t>(*n);
    if (total_ > max_) {
      return base::Errorf("object %s: %w: body of more than %d bytes", name_,
                          archive::ErrTooLarge, max_);
    }
    auto got = buf.first(*n);
    hash_.Update(got);
    if (cache_ != nullptr && *n > 0) {
      if (base::Error err = cache_->Write(got)) return err;
    }
    return n;
  }
  base::Sha1::Digest digest() { return hash_.Finish(); }

 private:
  httpclient::BodyReader& body_;
  atomicFile* cache_;
  const std::string& name_;
  int64_t max_;
  int64_t total_ = 0;
  base::Sha1 hash_;
};

// Inflated bytes, refused past the size the catalog records: a small object
// must not inflate without end.
class boundedReader final : public archive::Reader {
 public:
  boundedReader(archive::Reader& src, int64_t limit, const std::string& name)
      : src_(src), limit_(limit), name_(name) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::Result<size_t> n = src_.Read(buf);
    if (!n) return n.error();
    total_ += static_cast<int64_t>(*n);
    // Exactly limit_ bytes pass. The read that crosses it returns the error in place of a count,
    // so copyAll does not write that part.
    if (total_ > limit_) {
      return base::Errorf("object %s: %w of %d bytes", name_, archive::ErrTooLarge, limit_);
    }
    return n;
  }

 private:
  archive::Reader& src_;
  int64_t limit_;
  const std::string& name_;
  int64_t total_ = 0;
};

// The bytes are thrown away; what counts is that reading pulls them through the readers beneath,
// which check sizes, hash and fill the cache.
base::Error drain(archive::Reader& r) {
  uint8_t buf[64 * 1024];
  for (;;) {
    base::Result<size_t> n = r.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return base::Error();
  }
}

base::Error copyAll(archive::Reader& src, Writer& dst) {
  uint8_t buf[64 * 1024];
  for (;;) {
    base::Result<size_t> n = src.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return base::Error();
    if (base::Error err = dst.Write(std::span<const uint8_t>(buf, *n))) return err;
  }
}

// offset and length count bytes as src yields them, which under streamObject means inflated ones.
// The bytes before offset are read and dropped: for an offset of 100000, full reads take 65536 and
// then 34464. Data that ends early is no error, and bytes after the range stay unread for the
// caller.
base::Error copyCompressedRange(archive::Reader& src, int64_t offset, int64_t length,
                                Writer& dst) {
  uint8_t buf[64 * 1024];
  while (offset > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(offset, sizeof buf));
    base::Result<size_t> n = src.Read(std::span<uint8_t>(buf, want));
    if (!n) return n.error();
    if (*n == 0) return base::Error();
    offset -= static_cast<int64_t>(*n);
  }
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, sizeof buf));
    base::Result<size_t> n = src.Read(std::span<uint8_t>(buf, want));
    if (!n) return n.error();
    if (*n == 0) return base::Error();
    if (base::Error err = dst.Write(std::span<const uint8_t>(buf, *n))) return err;
    length -= static_cast<int64_t>(*n);
  }
  return base::Error();
}

// Later code casts and subtracts these values, so negative ones are stopped before any fetch. Sums
// of an offset and a size are left to addSat.
base::Error checkSize(const catalogEntry& e) {
  if (e.Size < 0) return base::Errorf("%q has an invalid size %d", e.FullPath, e.Size);
  for (const catalogChunk& c : e.Chunks) {
    if (c.Size < 0 || c.Offset < 0) {
      return base::Errorf("%q has a chunk of invalid size %d at %d", e.FullPath, c.Size, c.Offset);
    }
  }
  return base::Error();
}

}  // namespace

// A cache entry that matches its hash is inflated straight to consume; otherwise the object is
// fetched and passes through teeReader, the inflater and boundedReader on its way there. Over the
// network the hash is known only at the end of the body, so dst may already hold data when an
// error comes back.
base::Error repository::streamObject(const std::string& name, bool partial, bool range,
                                     bool cacheCompressed, int64_t limit, Writer& dst,
                                     const consumeFunc& consume) {
  if (base::Error err = checkObjectName(name)) return err;
  // The suffix is part of the cache path and the URL only; the hash is checked against the bare
  // name.
  const std::string_view suffix = partial ? "P" : "";
  const std::string cachePath = cvmfsObjectCachePath(client_->CacheDir, name, suffix);

  bool damaged = false;
  base::Result<std::vector<uint8_t>> cached = readCachedObject(name, suffix);
  if (cached) {
    // A damaged entry is fetched again, and the fetch replaces it.
    damaged = static_cast<bool>(verifyObjectBytes(name, *cached));
    if (!damaged) {
      archive::MemoryReader src(*cached);
      base::Result<std::unique_ptr<archive::Reader>> z = newObjectInflater(src);
      if (!z) return z.error();
      boundedReader inflated(**z, limit, name);
      return consume(inflated, dst);
    }
  } else if (!base::Is(cached.error(), base::ErrNotExist) &&
             !base::TrimSpace(client_->CacheDir).empty()) {
    // With a cache directory set, a read failure other than a missing entry ends the call; without
    // one it falls through to the fetch.
    return cached.error();
  }

  const std::string url = objectURL(name, suffix);
  const std::string_view op = range ? "HTTPObjectRange" : "HTTPObject";
  traceToken tok = traceStart(*client_, op, "", url, "");
  base::Result<httpclient::Response> resp = http_->Get(client_->Ctx, url);
  if (!resp) {
    traceDone(*client_, tok, op, "", url, cachePath, 0, 0, resp.error());
    return resp.error();
  }
  const int64_t status = resp->StatusCode;
  if (status != 200) {
    base::Error err = base::Errorf("fetch object: unexpected status %s", resp->Status);
    traceDone(*client_, tok, op, "", url, cachePath, 0, status, err);
    return err;
  }
  std::unique_ptr<atomicFile> cacheFile;
  // A range read stores the object although streamDataObjectRange passes cacheCompressed as false,
  // so later ranges of it can come from disk. A damaged entry is rewritten whatever the flags say.
  if (!cachePath.empty() && (range || cacheCompressed || damaged)) {
    base::Result<std::unique_ptr<atomicFile>> f = createAtomicFile(cachePath);
    if (!f) {
      traceDone(*client_, tok, op, "", url, cachePath, 0, status, f.error());
      return f.error();
    }
    cacheFile = std::move(*f);
  }
  // The tee sits under the inflater because names are hashes of the compressed bytes, while the
  // bound on inflated bytes is enforced above it.
  teeReader tee(*resp->Body, cacheFile.get(), limit, name);
  countingWriter counted(dst);
  base::Error err;
  base::Result<std::unique_ptr<archive::Reader>> z = newObjectInflater(tee);
  if (!z) {
    err = z.error();
  } else {
    boundedReader inflated(**z, limit, name);
    err = consume(inflated, counted);
    // The cache gets the whole object, and the hash covers every byte.
    if (!err && cacheFile) err = drain(inflated);
    // The inflater may stop before the body does, and a range read without a cache file may stop
    // earlier still. The rest passes through the tee here, or the digest would cover only part of
    // the object and not match.
    if (!err) err = drain(tee);
    if (!err) err = verifyObject(name, tee.digest());
  }
  resp->Body->Close();
  if (cacheFile) {
    // The cache file is closed only once the hash has matched, and a failure to close it becomes
    // the result though dst has its data by then.
    if (err) {
      cacheFile->Discard();
    } else {
      err = cacheFile->Close();
    }
  }
  traceDone(*client_, tok, op, "", url, cachePath, counted.count(), status, err);
  return err;
}

base::Error repository::streamDataObject(const std::string& name, bool partial, Writer& dst,
                                         bool cacheCompressed, int64_t limit) {
  return streamObject(name, partial, false, cacheCompressed, limit, dst,
                      [](archive::Reader& src, Writer& w) { return copyAll(src, w); });
}

base::Error repository::streamDataObjectRange(const std::string& name, bool partial,
                                              int64_t offset, int64_t length, Writer& dst,
                                              int64_t limit) {
  return streamObject(name, partial, true, false, limit, dst,
                      [&](archive::Reader& src, Writer& w) {
                        return copyCompressedRange(src, offset, length, w);
                      });
}

// Chunks are taken in the order the catalog lists them, each fetched and verified as an object of
// its own, until e.Size is reached. A chunked entry of size 0 fetches none.
base::Error repository::streamEntryData(Writer& dst, bool cacheCompressed, const catalogEntry& e) {
  if (base::Error err = checkSize(e)) return err;
  if (!e.isChunked()) {
    return streamDataObject(stringifyHash(e.Hash), false, dst, cacheCompressed, e.Size);
  }
  if (e.Chunks.empty()) return base::Errorf("chunk metadata missing for %q", e.FullPath);
  int64_t written = 0;
  for (const catalogChunk& c : e.Chunks) {
    const int64_t remaining = e.Size - written;
    if (remaining <= 0) break;
    std::optional<limitedWriter> limited;
    Writer* w = &dst;
    // With an e.Size of 10 and two chunks of 6, the second has 4 bytes remaining and is written
    // through a limitedWriter of 4.
    if (c.Size > remaining) {
      limited.emplace(dst, remaining);
      w = &*limited;
    }
    countingWriter counted(*w);
    if (base::Error err = streamDataObject(stringifyHash(c.Hash), true, counted, cacheCompressed,
                                           c.Size)) {
      return err;
    }
    written += counted.count();
  }
  return base::Error();
}

base::Result<std::vector<uint8_t>> repository::readEntryData(const catalogEntry& e) {
  if (base::Error err = checkSize(e)) return err;
  bufferWriter buf;
  buf.buf.reserve(static_cast<size_t>(std::min<int64_t>(e.Size, kMaxObjectReserve)));
  adviseLargeBuffer(buf.buf.data(), buf.buf.capacity());
  if (base::Error err = streamEntryData(buf, true, e)) return err;
  if (static_cast<int64_t>(buf.buf.size()) > e.Size) buf.buf.resize(static_cast<size_t>(e.Size));
  return std::move(buf.buf);
}

base::Error repository::streamEntryDataRange(int64_t offset, int64_t length, Writer& dst,
                                             const catalogEntry& e) {
  if (length <= 0) return base::Error();
  if (base::Error err = checkSize(e)) return err;
  if (!e.isChunked()) {
    return streamDataObjectRange(stringifyHash(e.Hash), false, offset, length, dst, e.Size);
  }
  // Pointers are sorted so that the entry's own list keeps its order. Equal offsets fall back to
  // the hash, so which of two different chunks comes first does not hang on list order.
  std::vector<const catalogChunk*> chunks;
  for (const catalogChunk& c : e.Chunks) chunks.push_back(&c);
  std::stable_sort(chunks.begin(), chunks.end(), [](const catalogChunk* a, const catalogChunk* b) {
    if (a->Offset != b->Offset) return a->Offset < b->Offset;
    return stringifyHash(a->Hash) < stringifyHash(b->Hash);
  });
  const int64_t end = addSat(offset, length);
  // Chunks of a damaged catalog may overlap: each byte is given once, by the
  // first chunk that holds it, so a range never grows past its length.
  int64_t next = offset;
  // For offset 100 and length 100 over chunks [0, 120) and [110, 250), the first gives 100 to 120
  // and moves next to 120; the second skips 120 - 110 = 10 bytes and gives 80, up to 200.
  for (const catalogChunk* c : chunks) {
    const int64_t cStart = c->Offset;
    const int64_t cEnd = addSat(c->Offset, c->Size);
    if (!(next < cEnd && cStart < end)) continue;
    const int64_t from = std::max(next, cStart);
    const int64_t to = std::min(end, cEnd);
    // Once next has reached end, a later chunk that starts before end still passes the test above
    // with nothing left to give: from and to are then equal.
    if (to <= from) continue;
    if (base::Error err = streamDataObjectRange(stringifyHash(c->Hash), true, from - cStart,
                                                to - from, dst, c->Size)) {
      return err;
    }
    next = to;
  }
  return base::Error();
}

}  // namespace cvmfs
