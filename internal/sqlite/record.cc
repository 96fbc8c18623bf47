// Decoding of one record: the header of serial types, then the values.
#include "internal/sqlite/btree.h"

#include "internal/base/format.h"
#include "internal/sqlite/binary_reader.h"

namespace sqlite::detail {

namespace {

// Moves the value's top bit up to bit 63, then shifts back arithmetically so that this bit fills
// the upper bytes: 0xff at width 1 is shifted by 56 and gives -1. The width must be 1 to 8, as a
// shift by 64 is undefined.
int64_t signExtend(uint64_t v, size_t width) {
  const unsigned shift = 64 - 8 * width;
  return static_cast<int64_t>(v << shift) >> shift;
}

}  // namespace

// Clears row first, so a caller can reuse one; on an error it keeps the values decoded so far.
base::Error decodeRecord(std::span<const uint8_t> payload, Row& row) {
  row.clear();
  BinaryReader rec(payload);
  auto [hdrLen, pos] = rec.varint(0);
  if (pos < 0) return base::Error::New("[outer] overflow reading page");
  if (hdrLen > payload.size()) {
    return base::Errorf("hdrLen is longer than the payload %d > %d", hdrLen, payload.size());
  }
  // The values start where the serial types end; find that end first so that
  // no list of types has to be kept.
  size_t end = static_cast<size_t>(pos);
  while (end < hdrLen) {
    int64_t next = rec.varint(end).next;
    if (next < 0) return base::Error::New("[inner] overflow reading page");
    end = static_cast<size_t>(next);
  }

  static constexpr size_t kIntWidth[] = {0, 1, 2, 3, 4, 6, 8};
  size_t type = static_cast<size_t>(pos);
  size_t value = end;
  while (type < end) {
    // The first loop has walked these same bytes, so next cannot be negative here.
    auto [serial, next] = rec.varint(type);
    type = static_cast<size_t>(next);
    if (serial == 0) {
      row.emplace_back(std::monostate{});
    } else if (serial <= 6) {
      size_t width = kIntWidth[serial];
      std::optional<std::span<const uint8_t>> bytes = rec.sub(value, width);
      if (!bytes) return base::Errorf("value %d runs past the payload", row.size());
      uint64_t v = 0;
      for (uint8_t b : *bytes) v = (v << 8) | b;
      row.emplace_back(signExtend(v, width));
      value += width;
    } else if (serial == 8 || serial == 9) {
      // The type itself is the value, so no payload is consumed.
      row.emplace_back(static_cast<int64_t>(serial - 8));
    } else if (serial < 12) {
      return base::Errorf("unknown value type: %d", serial);
    } else {
      // Even types are blobs and odd ones texts: 16 gives 2 bytes, 19 gives 3. The range is
      // checked before the copy, so a huge n ends in an error, not an allocation.
      uint64_t n = (serial - 12) / 2;
      std::optional<std::span<const uint8_t>> bytes = rec.sub(value, n);
      if (!bytes) return base::Errorf("value %d runs past the payload", row.size());
      if (serial % 2 == 0) {
        row.emplace_back(Blob(bytes->begin(), bytes->end()));
      } else {
        row.emplace_back(std::string(bytes->begin(), bytes->end()));
      }
      value += n;
    }
  }
  return base::Error();
}

}  // namespace sqlite::detail
