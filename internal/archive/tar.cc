#include "internal/archive/tar.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "internal/base/format.h"

namespace archive {

namespace {

constexpr int64_t kBlockSize = 512;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Extended headers are held in memory; real ones are a few hundred bytes.
constexpr int64_t kMaxMetaSize = 1 << 20;

enum class Format { kV7, kUSTAR, kSTAR, kGNU };

base::Error invalid(std::string_view detail) {
  return base::Errorf("tar: %w: %s", ErrInvalidHeader, detail);
}

base::Error truncated() { return base::Errorf("tar: %w", base::ErrUnexpectedEOF); }

bool isZero(const uint8_t* b) {
  return std::all_of(b, b + kBlockSize, [](uint8_t c) { return c == 0; });
}

std::string_view field(const uint8_t* blk, size_t off, size_t len) {
  return std::string_view(reinterpret_cast<const char*>(blk) + off, len);
}

// Text fields end at their first NUL.
std::string parseString(std::string_view b) { return std::string(b.substr(0, b.find('\0'))); }

// Digits with an optional sign, within int64.
bool parseDecimal(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(kInt64Max);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Octal text as the other readers take it: blanks before the digits are
// skipped and a NUL or a blank ends them, so a field that begins with a NUL
// (or holds no digits) is 0.
bool parseOctal(std::string_view b, int64_t* out) {
  size_t i = 0;
  while (i < b.size() && b[i] == ' ') i++;
  uint64_t v = 0;
  for (; i < b.size() && b[i] != '\0' && b[i] != ' '; i++) {
    char c = b[i];
    if (c < '0' || c > '7' || v >> 61 != 0) return false;
    v = v << 3 | static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(kInt64Max)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// Octal, or base-256 when the first byte has its top bit set: a big-endian
// two's-complement number, negative when the next bit is set too.
bool parseNumeric(std::string_view b, int64_t* out) {
  if (b.empty() || (static_cast<uint8_t>(b[0]) & 0x80) == 0) return parseOctal(b, out);
  const uint8_t inv = (static_cast<uint8_t>(b[0]) & 0x40) ? 0xff : 0;
  uint64_t x = 0;
  for (size_t i = 0; i < b.size(); i++) {
    uint8_t c = static_cast<uint8_t>(b[i]) ^ inv;
    if (i == 0) c &= 0x7f;
    if (x >> 56 != 0) return false;
    x = x << 8 | c;
  }
  if (x >> 63 != 0) return false;
  *out = inv ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  return true;
}

// Seconds with an optional fraction ("1700000000.25", "-1.5").
bool parsePAXTime(std::string_view s, int64_t* sec, int64_t* nsec) {
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  if (!parseDecimal(whole, sec)) return false;
  *nsec = 0;
  if (dot == std::string_view::npos) return true;
  std::string_view frac = s.substr(dot + 1);
  int64_t ns = 0;
  for (size_t i = 0; i < frac.size(); i++) {
    if (frac[i] < '0' || frac[i] > '9') return false;
    if (i < 9) ns = ns * 10 + (frac[i] - '0');
  }
  for (size_t i = frac.size(); i < 9; i++) ns *= 10;
  if (!whole.empty() && whole[0] == '-' && ns != 0) {
    if (*sec == std::numeric_limits<int64_t>::min()) return false;
    *sec -= 1;
    ns = 1000000000 - ns;
  }
  *nsec = ns;
  return true;
}

// What makes a PAX header unusable: one record, named by its key, that
// cannot be read without guessing where the next begins.
struct paxProblem {
  std::string key;
  std::string_view why;
};

// Records "<length> <key>=<value>\n", the length counting the whole record.
// A last record cut before its newline is dropped, as the other readers
// drop it; so is nothing else.
std::optional<paxProblem> parsePAX(std::string_view s, std::map<std::string, std::string>* out) {
  while (!s.empty()) {
    const size_t sp = s.find(' ');
    // The key as far as it can be told, for the message.
    auto keyOf = [&](std::string_view rec) {
      return std::string(rec.substr(0, std::min(rec.find('='), rec.find('\n'))));
    };
    std::string_view len = s.substr(0, sp);
    int64_t n = 0;
    if (sp == std::string_view::npos || sp == 0 || len.find_first_not_of("0123456789") != std::string_view::npos ||
        !parseDecimal(len, &n)) {
      if (s.find('\n') == std::string_view::npos) return std::nullopt;
      return paxProblem{keyOf(s), "has no length"};
    }
    const std::string_view rest = s.substr(sp + 1);
    const uint64_t size = static_cast<uint64_t>(n);
    if (rest.find('\n') == std::string_view::npos && (size == s.size() || size == s.size() + 1)) {
      return std::nullopt;
    }
    if (size > s.size()) return paxProblem{keyOf(rest), "runs past its header"};
    if (size <= sp + 1 || s[size - 1] != '\n') return paxProblem{keyOf(rest), "does not end where its length says"};
    std::string_view rec = s.substr(sp + 1, size - sp - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return paxProblem{std::string(rec), "has no key"};
    std::string_view key = rec.substr(0, eq);
    std::string_view value = rec.substr(eq + 1);
    bool text_value = key == "path" || key == "linkpath" || key == "uname" || key == "gname";
    if ((text_value ? value : key).find('\0') != std::string_view::npos) {
      return paxProblem{std::string(key.substr(0, key.find('\0'))), "holds a NUL"};
    }
    (*out)[std::string(key)] = std::string(value);
    s.remove_prefix(size);
  }
  return std::nullopt;
}

// Numbers that cannot be ids or sizes are not read.
bool parseCount(std::string_view s, int64_t* out) {
  int64_t v = 0;
  if (s.starts_with('-') || !parseDecimal(s, &v)) return false;
  *out = v;
  return true;
}

// A record whose value does not read leaves the header's own field, as
// the other readers leave it.
void mergePAX(TarHeader* h, const std::map<std::string, std::string>& records) {
  for (const auto& [key, value] : records) {
    if (value.empty()) continue;  // keeps the header's own field
    if (key == "path") {
      h->Name = value;
    } else if (key == "linkpath") {
      h->Linkname = value;
    } else if (key == "uname") {
      h->Uname = value;
    } else if (key == "gname") {
      h->Gname = value;
    } else if (key == "uid") {
      parseCount(value, &h->Uid);
    } else if (key == "gid") {
      parseCount(value, &h->Gid);
    } else if (key == "size") {
      parseCount(value, &h->Size);
    } else if (key == "mtime") {
      int64_t sec = 0, nsec = 0;
      if (parsePAXTime(value, &sec, &nsec)) {
        h->ModTime = sec;
        h->ModTimeNsec = nsec;
      }
    }
  }
  // A sparse file's own name; the header's is made up for it.
  if (auto it = records.find("GNU.sparse.name"); it != records.end() && !it->second.empty()) h->Name = it->second;
}

// The format by its magic, once either checksum (unsigned or, as some old
// writers computed it, signed) matches.
std::optional<Format> detect(const uint8_t* blk) {
  int64_t stored = 0;
  if (!parseOctal(field(blk, 148, 8), &stored)) return std::nullopt;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (int i = 0; i < kBlockSize; i++) {
    bool in_sum_field = i >= 148 && i < 156;
    unsigned_sum += in_sum_field ? ' ' : blk[i];
    signed_sum += in_sum_field ? ' ' : static_cast<int8_t>(blk[i]);
  }
  if (stored != unsigned_sum && stored != signed_sum) return std::nullopt;
  std::string_view magic = field(blk, 257, 6);
  if (magic == std::string_view("ustar\0", 6)) {
    return field(blk, 508, 4) == std::string_view("tar\0", 4) ? Format::kSTAR : Format::kUSTAR;
  }
  if (magic == "ustar " && field(blk, 263, 2) == std::string_view(" \0", 2)) return Format::kGNU;
  return Format::kV7;
}

base::Error parseHeader(const uint8_t* blk, TarHeader* h) {
  std::optional<Format> format = detect(blk);
  if (!format) return invalid("checksum mismatch");
  h->Typeflag = static_cast<char>(blk[156]);
  h->Name = parseString(field(blk, 0, 100));
  h->Linkname = parseString(field(blk, 157, 100));
  bool ok = parseNumeric(field(blk, 100, 8), &h->Mode) &&
            parseNumeric(field(blk, 108, 8), &h->Uid) &&
            parseNumeric(field(blk, 116, 8), &h->Gid) &&
            parseNumeric(field(blk, 124, 12), &h->Size) &&
            parseNumeric(field(blk, 136, 12), &h->ModTime);
  if (*format != Format::kV7) {
    h->Uname = parseString(field(blk, 265, 32));
    h->Gname = parseString(field(blk, 297, 32));
    ok = ok && parseNumeric(field(blk, 329, 8), &h->Devmajor) &&
         parseNumeric(field(blk, 337, 8), &h->Devminor);
    std::string prefix;
    if (*format == Format::kUSTAR) prefix = parseString(field(blk, 345, 155));
    if (*format == Format::kSTAR) prefix = parseString(field(blk, 345, 131));
    if (!prefix.empty()) h->Name = prefix + "/" + h->Name;
  }
  if (!ok) return invalid("bad number field");
  return {};
}

bool headerOnly(char type) {
  return type == kTypeLink || type == kTypeSymlink || type == kTypeChar || type == kTypeBlock ||
         type == kTypeDir || type == kTypeFifo;
}

}  // namespace

base::Error TarReader::fail(base::Error err) {
  err_ = std::move(err);
  return err_;
}

base::Error TarReader::readBlock(uint8_t* blk, bool at_boundary, bool* end) {
  *end = false;
  base::Error err = ReadFull(src_, std::span<uint8_t>(blk, kBlockSize));
  if (err == base::ErrEOF && at_boundary) {
    *end = true;
    return {};
  }
  if (err == base::ErrEOF || err == base::ErrUnexpectedEOF) return truncated();
  if (err) return err;
  offset_ += kBlockSize;
  return {};
}

base::Error TarReader::skip(int64_t n) {
  if (n > 0 && scratch_.empty()) scratch_.resize(32 * 1024);
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(scratch_.size())));
    base::Result<size_t> got = src_.Read(std::span<uint8_t>(scratch_.data(), want));
    if (!got) return got.error();
    if (*got == 0) return truncated();
    offset_ += static_cast<int64_t>(*got);
    n -= static_cast<int64_t>(*got);
  }
  return {};
}

base::Result<std::string> TarReader::readMeta(int64_t size) {
  if (size < 0 || size > kMaxMetaSize) {
    return invalid(base::Sprintf("extended header of %d bytes", size));
  }
  std::string text(static_cast<size_t>(size), '\0');
  base::Error err = ReadFull(src_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (err == base::ErrEOF || err == base::ErrUnexpectedEOF) return truncated();
  if (err) return err;
  offset_ += size;
  if (base::Error err = skip(-size & (kBlockSize - 1))) return err;
  return text;
}

base::Result<bool> TarReader::Next() {
  if (err_) return err_;
  if (done_) return false;
  if (base::Error err = skip(remaining_ + pad_)) return fail(err);
  remaining_ = 0;
  pad_ = 0;
  header_ = TarHeader{};

  std::optional<std::map<std::string, std::string>> pax;
  std::optional<paxProblem> paxErr;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  bool meta = false;
  uint8_t blk[kBlockSize];
  // Checks that an entry's data and padding stay within the offsets.
  auto fits = [this](int64_t size) { return size <= kInt64Max - (kBlockSize - 1) - offset_; };
  for (;;) {
    bool end = false;
    if (base::Error err = readBlock(blk, !meta, &end)) return fail(err);
    if (end) {
      done_ = true;
      return false;
    }
    if (isZero(blk)) {
      if (meta) return fail(invalid("extended header without an entry"));
      // Only two zero blocks end the archive; some writers put a lone one
      // between entries.
      if (base::Error err = readBlock(blk, true, &end)) return fail(err);
      if (end || isZero(blk)) {
        done_ = true;
        return false;
      }
    }
    TarHeader h;
    if (base::Error err = parseHeader(blk, &h)) return fail(err);

    if (h.Typeflag == kTypeXHeader || h.Typeflag == kTypeXGlobalHeader) {
      base::Result<std::string> text = readMeta(h.Size);
      if (!text) return fail(text.error());
      std::map<std::string, std::string> records;
      std::optional<paxProblem> problem = parsePAX(*text, &records);
      if (h.Typeflag == kTypeXGlobalHeader) {
        if (problem) {
          return fail(invalid(base::Sprintf("PAX record %q of %q %s", problem->key, h.Name, problem->why)));
        }
        header_.Name = std::move(h.Name);
        header_.Typeflag = kTypeXGlobalHeader;
        header_.PAXRecords = std::move(records);
        header_.DataOffset = offset_;
        return true;
      }
      if (problem) paxErr = std::move(problem);
      pax = std::move(records);
      meta = true;
      continue;
    }
    if (h.Typeflag == kTypeGNULongName || h.Typeflag == kTypeGNULongLink) {
      base::Result<std::string> text = readMeta(h.Size);
      if (!text) return fail(text.error());
      (h.Typeflag == kTypeGNULongName ? long_name : long_link) = parseString(*text);
      meta = true;
      continue;
    }
    // Headers of no file of their own: an ACL for the entry after it, a
    // volume's label. What came before them is for that entry.
    if (h.Typeflag == kTypeSolarisACL || h.Typeflag == kTypeGNUVolumeLabel) {
      if (h.Size < 0 || !fits(h.Size)) return fail(invalid(base::Sprintf("size %d of a %c header", h.Size, h.Typeflag)));
      if (base::Error err = skip(h.Size + (-h.Size & (kBlockSize - 1)))) return fail(err);
      continue;
    }

    if (pax) {
      mergePAX(&h, *pax);
      h.PAXRecords = std::move(*pax);
    }
    if (long_name) h.Name = std::move(*long_name);
    if (long_link) h.Linkname = std::move(*long_link);
    if (paxErr) return fail(invalid(base::Sprintf("PAX record %q of %q %s", paxErr->key, h.Name, paxErr->why)));
    if (h.Typeflag == kTypeRegA) {
      h.Typeflag = !h.Name.empty() && h.Name.back() == '/' ? kTypeDir : kTypeReg;
    }
    if (h.Size < 0) return fail(invalid(base::Sprintf("negative size %d", h.Size)));
    // Old GNU sparse entries carry their extra map blocks before the data.
    if (h.Typeflag == kTypeGNUSparse && blk[482] != 0) {
      uint8_t ext[kBlockSize];
      do {
        if (base::Error err = readBlock(ext, false, &end)) return fail(err);
      } while (ext[504] != 0);
    }
    const int64_t data = headerOnly(h.Typeflag) ? 0 : h.Size;
    if (!fits(data)) return fail(invalid(base::Sprintf("size %d overflows the archive offset", h.Size)));
    h.DataOffset = offset_;
    remaining_ = data;
    pad_ = -data & (kBlockSize - 1);
    header_ = std::move(h);
    return true;
  }
}

base::Result<size_t> TarReader::Read(std::span<uint8_t> buf) {
  if (err_) return err_;
  if (remaining_ == 0 || buf.empty()) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
  base::Result<size_t> n = src_.Read(buf.first(want));
  if (!n) return fail(n.error());
  if (*n == 0) return fail(truncated());
  offset_ += static_cast<int64_t>(*n);
  remaining_ -= static_cast<int64_t>(*n);
  return *n;
}

}  // namespace archive
