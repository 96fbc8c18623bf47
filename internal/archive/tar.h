// A tar archive reader (V7, ustar, GNU and PAX forms) that tells, for every
// entry, where its data lies in the stream. It reads the stream strictly in
// order and never past the data of the entry it has returned, so the data
// offset it reports equals the bytes its source has handed out at that point.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/archive/errors.h"
#include "internal/archive/reader.h"

namespace archive {

inline constexpr char kTypeReg = '0';
inline constexpr char kTypeRegA = '\0';  // never returned: made '0' or, for a name ending in "/", '5'
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeCont = '7';
inline constexpr char kTypeXHeader = 'x';
inline constexpr char kTypeXGlobalHeader = 'g';
inline constexpr char kTypeGNULongName = 'L';
inline constexpr char kTypeGNULongLink = 'K';
inline constexpr char kTypeGNUSparse = 'S';
// Skipped by the reader: they describe no file of their own.
inline constexpr char kTypeSolarisACL = 'A';
inline constexpr char kTypeGNUVolumeLabel = 'V';

// One entry, with its PAX records and GNU long names already applied.
struct TarHeader {
  std::string Name;      // with the ustar prefix joined on
  std::string Linkname;
  char Typeflag = kTypeReg;
  int64_t Mode = 0;      // as stored: permission bits, set-id and sticky bits
  int64_t Uid = 0;
  int64_t Gid = 0;
  std::string Uname;
  std::string Gname;
  int64_t Size = 0;      // as stored; links, devices, directories and FIFOs have no data whatever it says
  int64_t ModTime = 0;   // seconds since the Unix epoch
  int64_t ModTimeNsec = 0;  // 0 to 999999999, from a PAX mtime
  int64_t Devmajor = 0;
  int64_t Devminor = 0;
  // The records of the PAX header before this entry; for a global header
  // entry ('g'), its own records, which are not applied to later entries.
  std::map<std::string, std::string> PAXRecords;
  // Where the entry's data starts: stream bytes before it, all headers included.
  int64_t DataOffset = 0;
};

class TarReader final : public Reader {
 public:
  explicit TarReader(Reader& src) : src_(src) {}
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Reads through the rest of the current entry and its padding, then the
  // next entry's headers. False at the end: two zero blocks, a zero block
  // the source ends after, or the source ending where a header would start
  // (a tar cut before its end blocks).
  // A source that ends inside a header or the data fails with
  // base::ErrUnexpectedEOF wrapped; a malformed header with ErrInvalidHeader.
  // Errors of the source are returned unchanged. A failure is final.
  base::Result<bool> Next();

  // The entry Next moved to.
  const TarHeader& header() const { return header_; }

  // Reads the current entry's data; 0 at its end.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

  // Bytes read from the source so far.
  int64_t offset() const { return offset_; }

 private:
  base::Error readBlock(uint8_t* blk, bool at_boundary, bool* end);
  base::Error skip(int64_t n);
  base::Result<std::string> readMeta(int64_t size);
  base::Error fail(base::Error err);

  Reader& src_;
  TarHeader header_;
  int64_t offset_ = 0;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
  bool done_ = false;
  base::Error err_;
  std::vector<uint8_t> scratch_;
};

}  // namespace archive
