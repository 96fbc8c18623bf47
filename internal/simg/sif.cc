/*
 * Finds where the SquashFS file system starts in a container image. Open reads the first 4096
 * bytes, and when they carry the SIF magic it parses the header and then the descriptor table,
 * whose slots are searched for plausible positions. The search for the SquashFS magic needs both
 * in place: it tries the descriptors in offset order, then the data area, then byte 0 and finally
 * the whole file. Reads go through readExact or scanForMagic, which limit memory to what the file
 * holds or to about one chunk.
 */
#include "internal/simg/sif.h"

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/le.h"
#include "internal/base/text.h"
#include "internal/fsmeta/fsmeta.h"

namespace simg {
namespace {

constexpr size_t kScanChunk = 1 << 20;

// Indexed by the code's first two characters, "01" to "12".
constexpr std::string_view kArchNames[] = {"386",    "amd64",  "arm",      "arm64",
                                           "ppc64",  "ppc64le", "mips",    "mipsle",
                                           "mips64", "mips64le", "s390x",  "riscv64"};

// desc stays empty when the magic was found by scanning or at byte 0 and not through a descriptor.
struct squashfsHit {
  int64_t offset = 0;
  std::optional<SIFDescriptor> desc;
};

base::Result<squashfsHit> findSquashFSOffset(File& f) {
  if (f.SIF) {
    for (const SIFDescriptor& d : f.Descriptors) {
      auto hit = hasMagicAt(*f.F, static_cast<int64_t>(d.Offset), kSquashfsMagic);
      if (!hit) return hit.error();
      if (*hit) return squashfsHit{static_cast<int64_t>(d.Offset), d};
    }
    // No descriptor led to the magic. A failed scan is not final here: the search falls back to
    // the whole file.
    auto at = scanForMagic(*f.F, static_cast<int64_t>(f.SIF->DataOffset), kSquashfsMagic);
    if (at) return squashfsHit{*at, std::nullopt};
  }
  auto zero = hasMagicAt(*f.F, 0, kSquashfsMagic);
  if (zero && *zero) return squashfsHit{0, std::nullopt};
  auto at = scanForMagic(*f.F, 0, kSquashfsMagic);
  if (at) return squashfsHit{*at, std::nullopt};
  return base::Error::New("could not locate embedded squashfs");
}

}  // namespace

// Dropping F even when closing fails makes a second Close succeed without touching the handle.
base::Error File::Close() {
  if (!F) return {};
  base::Error err = F->Close();
  F.reset();
  return err;
}

std::string File::SIFArch() const { return SIF ? SIF->Arch : std::string(); }

base::Result<std::vector<uint8_t>> readExact(ImageFile& f, uint64_t off, uint64_t n) {
  uint64_t avail = off < f.Size() ? f.Size() - off : 0;
  // A length claimed by the image is never allocated beyond what the file holds.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(n, avail)));
  if (!buf.empty()) {
    auto got = f.ReadAt(buf, off);
    if (!got) return got.error();
    buf.resize(*got);
  }
  // In a 100-byte file, 20 bytes asked at 90 give a buffer of 10 and ErrUnexpectedEOF; asked at
  // 100 they give ErrEOF. An n of 0 gives an empty result.
  if (buf.size() < n) return buf.empty() ? base::ErrEOF : base::ErrUnexpectedEOF;
  return buf;
}

base::Result<std::vector<uint8_t>> readAtMost(ImageFile& f, int64_t offset, int64_t n) {
  if (n < 0) return base::Error::New("negative read length");
  if (offset < 0) return base::Error::New("negative read offset");
  return readExact(f, static_cast<uint64_t>(offset), static_cast<uint64_t>(n));
}

// Fewer bytes at offset than the magic has is an error, not false.
base::Result<bool> hasMagicAt(ImageFile& f, int64_t offset, std::string_view magic) {
  auto b = readAtMost(f, offset, static_cast<int64_t>(magic.size()));
  if (!b) return b.error();
  return std::memcmp(b->data(), magic.data(), magic.size()) == 0;
}

base::Result<int64_t> scanForMagic(ImageFile& f, int64_t start, std::string_view magic) {
  if (start < 0) return base::Error::New("negative read offset");
  if (magic.empty()) return start;
  const size_t keep = magic.size() - 1;
  uint64_t pos = static_cast<uint64_t>(start);  // file offset of the next read
  // Small files take a small buffer; the chunk only bounds the memory used.
  size_t chunk = static_cast<size_t>(std::clamp<uint64_t>(f.Size() > pos ? f.Size() - pos : 1, 1, kScanChunk));
  std::vector<uint8_t> buf(chunk + keep);
  size_t kept = 0;
  for (;;) {
    auto n = f.ReadAt(std::span<uint8_t>(buf).subspan(kept, chunk), pos);
    if (!n) return n.error();
    if (*n == 0) return base::ErrEOF;
    size_t len = kept + *n;
    auto it = std::search(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(len), magic.begin(), magic.end());
    if (it != buf.begin() + static_cast<ptrdiff_t>(len)) {
      return static_cast<int64_t>(pos - kept + static_cast<uint64_t>(it - buf.begin()));
    }
    pos += *n;
    // A match may straddle two reads. With "hsqs" and 1048576 bytes read from 0, a magic at
    // 1048574 is cut after two bytes; the last three bytes are carried, the next search finds it
    // at index 1, and 1048576 - 3 + 1 gives its offset back.
    size_t carry = std::min(keep, len);
    std::memmove(buf.data(), buf.data() + len - carry, carry);
    kept = carry;
  }
}

std::string trimCString(std::span<const uint8_t> b) {
  auto nul = std::find(b.begin(), b.end(), uint8_t{0});
  std::string_view s(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(nul - b.begin()));
  return std::string(base::TrimSpace(s));
}

std::string decodeSIFArch(std::span<const uint8_t> code) {
  if (code.size() < 2 || code[0] < '0' || code[0] > '9' || code[1] < '0' || code[1] > '9') return "";
  int n = (code[0] - '0') * 10 + (code[1] - '0');
  // "02" makes 2 and picks entry 1, amd64; "00" and "13" fall outside the table.
  if (n < 1 || n > 12) return "";
  return std::string(kArchNames[n - 1]);
}

base::Result<SIFHeader> parseSIFHeader(std::span<const uint8_t> head) {
  if (head.size() < 128) return base::Error::New("short SIF header");
  SIFHeader h;
  h.Magic = trimCString(head.subspan(32, 10));
  h.VersionMajor = trimCString(head.subspan(42, 3));
  h.Arch = decodeSIFArch(head.subspan(45, 3));
  h.CreatedAt = static_cast<int64_t>(base::GetLE<uint64_t>(head, 64));
  h.ModifiedAt = static_cast<int64_t>(base::GetLE<uint64_t>(head, 72));
  h.DescriptorsFree = base::GetLE<uint64_t>(head, 80);
  h.DescriptorsTotal = base::GetLE<uint64_t>(head, 88);
  h.DescriptorsOffset = base::GetLE<uint64_t>(head, 96);
  h.DescriptorsSize = base::GetLE<uint64_t>(head, 104);
  h.DataOffset = base::GetLE<uint64_t>(head, 112);
  h.DataSize = base::GetLE<uint64_t>(head, 120);
  // Open compares nine bytes; here the whole trimmed field must match, so "SIF_MAGICX" gets past
  // Open's test and fails here.
  if (h.Magic != "SIF_MAGIC") return base::Errorf("invalid SIF magic %q", h.Magic);
  return h;
}

std::optional<SIFDescriptor> inferDescriptor(int index, std::span<const uint8_t> slot,
                                             uint64_t fileSize, uint64_t dataOffset) {
  if (slot.size() < 4) return std::nullopt;
  uint32_t type = base::GetLE<uint32_t>(slot, 0);
  // A slot of type 0 is taken as unused.
  if (type == 0) return std::nullopt;
  std::optional<SIFDescriptor> best;
  // From byte 8 on every position is tried, aligned or not; a 585-byte slot has its last try at
  // 561.
  for (size_t p = 8; p + 24 <= slot.size(); ++p) {
    uint64_t o = base::GetLE<uint64_t>(slot, p), s = base::GetLE<uint64_t>(slot, p + 8), w = base::GetLE<uint64_t>(slot, p + 16);
    // o + s is compared without overflow.
    bool plausible = o != 0 && s != 0 && o <= fileSize && s <= fileSize - o && w >= s && o >= dataOffset;
    // The lowest offset wins, and on a tie the earlier position. In a 1000-byte file, offset 900
    // with size 200 is refused because only 100 bytes remain.
    if (plausible && (!best || o < best->Offset)) best = SIFDescriptor{index, type, o, s, w};
  }
  return best;
}

base::Result<std::vector<SIFDescriptor>> parseSIFDescriptors(ImageFile& f, const SIFHeader& h,
                                                             uint64_t fileSize) {
  std::vector<SIFDescriptor> out;
  if (h.DescriptorsTotal == 0 || h.DescriptorsOffset >= fileSize) return out;
  // A table claiming 48 slots at 4096 in a 10000-byte file is cut to 5904 / 585 = 10.
  uint64_t fit = (fileSize - h.DescriptorsOffset) / sifDescriptorSize;
  uint64_t slots = std::min(h.DescriptorsTotal, fit);
  if (slots == 0) return out;
  auto table = readAtMost(f, static_cast<int64_t>(h.DescriptorsOffset),
                          static_cast<int64_t>(slots * sifDescriptorSize));
  if (!table) return table.error();
  for (uint64_t i = 0; i < slots; ++i) {
    auto slot = std::span<const uint8_t>(*table).subspan(i * sifDescriptorSize, sifDescriptorSize);
    // Unused or implausible slots are left out, but Index still counts them.
    if (auto d = inferDescriptor(static_cast<int>(i + 1), slot, fileSize, h.DataOffset)) out.push_back(*d);
  }
  // Lets the search for the magic try the lowest offset first; slots with equal offsets keep their
  // table order.
  std::stable_sort(out.begin(), out.end(),
                   [](const SIFDescriptor& a, const SIFDescriptor& b) { return a.Offset < b.Offset; });
  return out;
}

base::Result<File> Open(std::string_view path) {
  auto img = OpenImageFile(path);
  if (!img) return img.error();
  File f;
  f.Path = std::string(path);
  f.F = std::move(*img);
  f.Size = f.F->Size();
  // f closes its handle on every early return.
  auto head = readAtMost(*f.F, 0, sifHeaderSize);
  // A file under 4096 bytes fails here, bare SquashFS or not.
  if (!head) return head.error();
  if (std::memcmp(head->data() + 32, "SIF_MAGIC", 9) == 0) {
    auto h = parseSIFHeader(*head);
    if (!h) return h.error();
    f.SIF = std::move(*h);
    auto descs = parseSIFDescriptors(*f.F, *f.SIF, f.Size);
    if (!descs) return descs.error();
    f.Descriptors = std::move(*descs);
  }
  auto hit = findSquashFSOffset(f);
  if (!hit) return hit.error();
  f.SquashFSOffset = hit->offset;
  f.SquashFSDescriptor = hit->desc;
  return f;
}

}  // namespace simg
