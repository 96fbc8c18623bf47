/*
 * Reads a bzImage into memory and extracts the setup header fields needed to place and start the
 * kernel. LoadBzImage reads the whole file through a ReaderAt and hands it to parseHeader, which
 * checks sizes before it reads at fixed offsets and fails on the first rule broken.
 */
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/le.h"
#include "internal/linux/boot/amd64/amd64.h"

namespace amd64 {

base::Error BytesReaderAt::ReadAt(std::span<uint8_t> dst, int64_t off, size_t& n) {
  n = 0;
  if (off < 0) return base::Error::New("negative offset");
  // An offset equal to the size fails as well, so the subtraction below leaves at least one byte.
  if (static_cast<uint64_t>(off) >= data_.size()) return base::Error::New("offset beyond buffer");
  n = std::min(dst.size(), data_.size() - static_cast<size_t>(off));
  std::memcpy(dst.data(), data_.data() + off, n);
  // The bytes that were there have been copied, and n says how many.
  if (n < dst.size()) return base::Error::New("short read");
  return base::Error();
}

namespace {

constexpr size_t kMinImage = 518;
constexpr size_t kLastField = 0x264;  // InitSize ends here

}  // namespace

// Everything but Data, which the caller fills when it wants a copy.
base::Result<KernelImage> parseHeader(std::span<const uint8_t> b) {
  // Keeps the fixed-offset reads below, which end at 0x264, in bounds.
  if (b.size() < kMinImage || b.size() < kLastField) return base::Error::New("kernel image too small");
  if (std::memcmp(b.data() + 0x202, "HdrS", 4) != 0) {
    return base::Error::New("missing HdrS signature; not a Linux bzImage");
  }
  const size_t headerEnd = 0x202 + size_t{b[0x201]};
  if (b.size() < headerEnd) return base::Error::New("setup header extends past end of image");

  KernelImage k;
  // Copied raw, before a sector count of 0 is replaced by 4 below.
  k.HeaderBytes.assign(b.begin() + 0x1F1, b.begin() + headerEnd);
  SetupHeader& h = k.Header;
  h.ProtocolVersion = base::GetLE<uint16_t>(b, 0x206);
  h.SetupSectors = b[0x1F1];
  h.LoadFlags = b[0x211];
  h.InitrdAddrMax = base::GetLE<uint32_t>(b, 0x22C);
  h.KernelAlignment = base::GetLE<uint32_t>(b, 0x230);
  h.RelocatableKernel = b[0x234];
  h.MinAlignment = b[0x235];
  h.XLoadFlags = base::GetLE<uint16_t>(b, 0x236);
  h.CmdlineSize = base::GetLE<uint32_t>(b, 0x238);
  h.PrefAddress = base::GetLE<uint64_t>(b, 0x258);
  h.InitSize = base::GetLE<uint32_t>(b, 0x260);
  if ((h.XLoadFlags & 1) == 0) return base::Error::New("kernel does not advertise 64-bit entry");
  if (h.SetupSectors == 0) h.SetupSectors = 4;
  // The extra sector is the boot sector: 1 setup sector gives 1024.
  k.PayloadOffset = (uint64_t{h.SetupSectors} + 1) * 512;
  if (b.size() < k.PayloadOffset) {
    return base::Errorf("payload offset %d exceeds image size %d", k.PayloadOffset, b.size());
  }
  return k;
}

base::Result<KernelImage> LoadBzImage(ReaderAt* reader, int64_t size) {
  if (reader == nullptr) return base::Error::New("amd64 kernel reader is nil");
  if (size <= 0) return base::Error::New("amd64 kernel size must be positive");
  std::vector<uint8_t> data(static_cast<size_t>(size));
  size_t n = 0;
  if (base::Error err = reader->ReadAt(data, 0, n)) return base::Errorf("read bzImage kernel: %w", err);
  base::Result<KernelImage> k = parseHeader(data);
  // Moved only after parsing, which needed the bytes in place.
  if (k) k->Data = std::move(data);
  return k;
}

}  // namespace amd64
