// Container image files: a SIF file (global header, descriptor table, data
// objects) or a bare SquashFS file, opened to find where the SquashFS file
// system inside begins and which architecture the image is for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/simg/imagefile.h"

namespace simg {

inline constexpr size_t sifHeaderSize = 4096;
inline constexpr size_t sifDescriptorSize = 585;
inline constexpr std::string_view kSquashfsMagic = "hsqs";

// The first 128 bytes of a SIF file.
struct SIFHeader {
  std::string Magic;
  std::string VersionMajor;
  std::string VersionMinor;  // never filled
  std::string Arch;
  int64_t CreatedAt = 0;
  int64_t ModifiedAt = 0;
  uint64_t DescriptorsFree = 0;
  uint64_t DescriptorsTotal = 0;
  uint64_t DescriptorsOffset = 0;
  uint64_t DescriptorsSize = 0;
  uint64_t DataOffset = 0;
  uint64_t DataSize = 0;
};

// A descriptor slot as inferred from its bytes: the slot's layout is not
// trusted, only the first plausible (offset, size, padded size) words.
struct SIFDescriptor {
  int Index = 0;  // slot position, from 1
  uint32_t DataTypeRaw = 0;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint64_t SizeWithPadding = 0;
  friend bool operator==(const SIFDescriptor&, const SIFDescriptor&) = default;
};

// An opened image file; the caller closes it.
struct File {
  std::string Path;
  std::unique_ptr<ImageFile> F;
  uint64_t Size = 0;
  std::optional<SIFHeader> SIF;
  std::vector<SIFDescriptor> Descriptors;  // sorted by Offset
  int64_t SquashFSOffset = 0;
  std::optional<SIFDescriptor> SquashFSDescriptor;

  base::Error Close();
  // The header's architecture; "" without a SIF header.
  std::string SIFArch() const;
};

base::Result<File> Open(std::string_view path);

// Exactly n bytes at offset, whatever the name suggests. A short read fails
// with base::ErrEOF when nothing was there, else base::ErrUnexpectedEOF; n is
// checked against the file's size before anything is allocated.
base::Result<std::vector<uint8_t>> readAtMost(ImageFile& f, int64_t offset, int64_t n);
// readAtMost for unsigned positions as the file system's tables give them.
base::Result<std::vector<uint8_t>> readExact(ImageFile& f, uint64_t offset, uint64_t n);
base::Result<bool> hasMagicAt(ImageFile& f, int64_t offset, std::string_view magic);
// The offset of the first magic at or after start; base::ErrEOF when none.
base::Result<int64_t> scanForMagic(ImageFile& f, int64_t start, std::string_view magic);
// The text before the first NUL, white space trimmed.
std::string trimCString(std::span<const uint8_t> b);

// The architecture name of a SIF code field ("02" is "amd64"); "" when unknown.
std::string decodeSIFArch(std::span<const uint8_t> code);
base::Result<SIFHeader> parseSIFHeader(std::span<const uint8_t> head);
base::Result<std::vector<SIFDescriptor>> parseSIFDescriptors(ImageFile& f, const SIFHeader& h,
                                                             uint64_t fileSize);
std::optional<SIFDescriptor> inferDescriptor(int index, std::span<const uint8_t> slot,
                                             uint64_t fileSize, uint64_t dataOffset);

}  // namespace simg
