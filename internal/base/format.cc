/*
 * Text is built here from a printf-style format and typed arguments, under Go's formatting
 * conventions. FormatArgs makes a Printer whose run method copies literal text, reads each
 * directive into the flag, width and precision members, and passes the next argument to printArg,
 * which picks a formatter by the argument's kind. Those formatters share the members as their
 * input, so a helper that changes one for a nested step puts it back afterwards. Floats go through
 * a Decimal, a digit string with a point position, before they are laid out. A wrong verb or
 * argument count doesn't fail the call but leaves a "%!" note in the text.
 */
#include "internal/base/format.h"

#include "internal/base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace base {

namespace {

using utf8::kRuneError;
constexpr char32_t kMaxRune = 0x10FFFF;
// Digits, then the letter of the "0x" prefix.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
// Index 16 holds the prefix letter, so the digit set also decides its case: 255 under %#X reads
// "0XFF".
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";

// ---- UTF-8 ----

struct Rune {
  char32_t value;
  // Bytes taken from the input. Width 1 together with U+FFFD marks a malformed byte; a real U+FFFD
  // in the text takes three bytes.
  size_t width;
};

// A byte that does not start a well-formed sequence reads as U+FFFD of width 1,
// so every byte is consumed.
Rune decodeRune(std::string_view s) {
  utf8::Decoded d = utf8::DecodeRune(s);
  return {d.rune, d.size};
}

// Surrogates are excluded because UTF-8 has no well-formed encoding for them.
bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void appendRune(std::string& out, char32_t r) { utf8::AppendRune(out, r); }

// Counts code points, neither bytes nor screen columns; a malformed byte counts as one.
int runeCount(std::string_view s) {
  int n = 0;
  for (; !s.empty(); n++) s.remove_prefix(decodeRune(s).width);
  return n;
}

// ---- quoting ----

// Go's unicode.IsPrint without Unicode's tables: everything counts as
// printable except controls, format characters, separators other than the
// ASCII space, surrogates, private use, non-characters and wholly unassigned
// planes. Other unassigned code points stay unescaped where Go escapes them.
constexpr std::pair<char32_t, char32_t> kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool isPrint(char32_t r) {
  // The mask catches the last two code points of every plane, which the table doesn't list:
  // 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || r > kMaxRune) return false;
  for (const auto& [lo, hi] : kNotPrintable) {
    // This early exit needs the table sorted and without overlaps. For 'A' (0x41) the first range
    // ends below it and the second starts at 0x7F, so the answer is known after two steps.
    if (r < lo) return true;
    if (r <= hi) return false;
  }
  return true;
}

// Writes exactly the given number of digits, high one first, with leading zeros; higher bits are
// dropped. 0x7 with two digits gives "07".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Has to come before the printable test, since the quote and the backslash are printable and
  // would otherwise pass through bare and break the literal.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r) && (!asciiOnly || r < 0x80)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
    return;
  }
  if (!validRune(r)) r = kRuneError;
  // Four digits reach the end of the first plane; anything above needs the eight-digit form, as
  // U+1F600 does with \U0001f600.
  if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

void appendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
  out += '"';
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    // The width tells a malformed byte from a genuine U+FFFD. The byte is written as \xNN so its
    // value survives in the output, while the genuine character is printed as it is.
    if (r.width == 1 && r.value == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, r.value, '"', asciiOnly);
    }
    s.remove_prefix(r.width);
  }
  out += '"';
}

// Whether s reads the same between backquotes: valid UTF-8 without controls
// other than tab, without '`' and without a byte order mark.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    s.remove_prefix(r.width);
    // Of the multi-byte characters just the byte order mark is refused; the remaining tests
    // concern single bytes.
    if (r.width > 1) {
      if (r.value == 0xFEFF) return false;
      continue;
    }
    // The width is 1 at this point, so U+FFFD can just mean a malformed byte.
    if (r.value == kRuneError) return false;
    if ((r.value < ' ' && r.value != '\t') || r.value == '`' || r.value == 0x7F) return false;
  }
  return true;
}

// ---- floating point ----

// 0.digits × 10^dp, without leading or trailing zeros; zero has no digits.
struct Decimal {
  std::string digits;
  // Position of the point relative to the start of digits; it may be negative or exceed their
  // count. 123.4 is "1234" with dp 3, 0.05 is "5" with dp -1, and 1200 is "12" with dp 4.
  int dp = 0;
};

// Reads a non-negative number as std::to_chars writes it, fixed or scientific.
Decimal parseDecimal(std::string_view text) {
  int exp = 0;
  if (size_t e = text.find('e'); e != std::string_view::npos) {
    // std::to_chars puts a sign right after the 'e', so the exponent's digits start two places on.
    for (size_t i = e + 2; i < text.size(); i++) exp = exp * 10 + (text[i] - '0');
    if (text[e + 1] == '-') exp = -exp;
    text = text.substr(0, e);
  }
  Decimal d;
  int intDigits = 0;
  bool fraction = false;
  for (char c : text) {
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (!fraction) intDigits++;
    d.digits += c;
  }
  const size_t lead = d.digits.find_first_not_of('0');
  // Nothing but zeros: the default Decimal, with no digits and dp 0, is the single form of zero
  // that the layout code expects.
  if (lead == std::string::npos) return Decimal{};
  d.digits.erase(0, lead);
  d.digits.erase(d.digits.find_last_not_of('0') + 1);
  // Each leading zero removed moves the point one place left. "0.0250" has one integer digit and
  // two leading zeros, so it becomes "25" with dp 1 + 0 - 2 = -1.
  d.dp = intDigits + exp - static_cast<int>(lead);
  return d;
}

// The digits of a >= 0: shortest round-trip when precision < 0, else
// correctly rounded to precision digits after the point of form.
Decimal toDecimal(double a, std::chars_format form, int precision) {
  // The result code of to_chars isn't examined, so the buffer has to be large enough for any
  // input. The largest double has 309 integer digits in fixed form, which 400 covers together with
  // the point; the shortest scientific form fits well within 64.
  std::string buf(precision < 0 ? 64 : static_cast<size_t>(precision) + 400, '\0');
  char* end = buf.data() + buf.size();
  std::to_chars_result res = precision < 0 ? std::to_chars(buf.data(), end, a, form)
                                           : std::to_chars(buf.data(), end, a, form, precision);
  return parseDecimal(std::string_view(buf.data(), static_cast<size_t>(res.ptr - buf.data())));
}

// Expects d to be rounded to prec + 1 digits already; extra digits would be cut off, not rounded.
void fmtE(std::string& out, const Decimal& d, int prec, char fmt) {
  const int nd = static_cast<int>(d.digits.size());
  out += nd != 0 ? d.digits[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.digits, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    // Puts back the trailing zeros that parseDecimal removed: 1.5 with prec 3 gives "1.500".
    for (; i <= prec; i++) out += '0';
  }
  out += fmt;
  // A Decimal has its point before the first digit and this form has it after, hence the one less:
  // 1234 has dp 4 and prints e+03.
  int exp = nd == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // The exponent has at least two digits and a third when needed; a double's decimal exponent
  // doesn't go past three.
  if (exp >= 100) out += static_cast<char>('0' + exp / 100);
  out += static_cast<char>('0' + exp / 10 % 10);
  out += static_cast<char>('0' + exp % 10);
}

void fmtF(std::string& out, const Decimal& d, int prec) {
  const int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    const int m = std::min(nd, d.dp);
    out.append(d.digits, 0, static_cast<size_t>(m));
    // Integer places beyond the stored digits are zeros: "12" with dp 4 prints "1200".
    out.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      // Index of the digit for the i-th place after the point; outside the stored digits the place
      // is zero. For 0.05 (dp -1) the first place gives -1, so '0', and the second gives 0, so
      // '5'.
      const int j = d.dp + i - 1;
      out += j >= 0 && j < nd ? d.digits[static_cast<size_t>(j)] : '0';
    }
  }
}

// Go's strconv.FormatFloat(v, fmt, prec, 64) for fmt e, E, f, g, G.
std::string goFormatFloat(double v, char fmt, int prec) {
  // NaN returns before the sign is looked at, so its sign bit doesn't show.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const bool shortest = prec < 0;
  const double a = std::fabs(v);
  Decimal d;
  if (shortest) {
    // The shortest digits are fetched once in scientific form, and prec is then derived from their
    // count so that the layout neither rounds nor pads. 1.25 has three digits and dp 1, which
    // makes prec 2 for both 'e' and 'f'.
    d = toDecimal(a, std::chars_format::scientific, -1);
    const int nd = static_cast<int>(d.digits.size());
    switch (fmt) {
      case 'e': case 'E': prec = std::max(nd - 1, 0); break;
      case 'f': prec = std::max(nd - d.dp, 0); break;
      case 'g': case 'G': prec = nd; break;
    }
  } else {
    switch (fmt) {
      case 'e': case 'E': d = toDecimal(a, std::chars_format::scientific, prec); break;
      case 'f': d = toDecimal(a, std::chars_format::fixed, prec); break;
      case 'g': case 'G':
        // %g counts significant digits and needs at least one, so a precision of 0 is read as 1.
        if (prec == 0) prec = 1;
        // The scientific form counts digits after the first, so one less is requested.
        d = toDecimal(a, std::chars_format::scientific, prec - 1);
        break;
    }
  }
  std::string out;
  // signbit rather than v < 0, so that negative zero keeps its sign and prints "-0".
  if (std::signbit(v)) out += '-';
  const int nd = static_cast<int>(d.digits.size());
  switch (fmt) {
    case 'e': case 'E':
      fmtE(out, d, prec, fmt);
      return out;
    case 'f':
      fmtF(out, d, prec);
      return out;
    case 'g': case 'G': {
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // The shortest form switches to an exponent from 1e+06 up, as %v does.
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      // In the shortest form 123456 has exp 5 and stays fixed, 1234567 has exp 6 and becomes
      // "1.234567e+06". At the low end 0.0001 stays fixed and 0.00001 becomes "1e-05".
      if (exp < -4 || exp >= eprec) {
        fmtE(out, d, std::min(prec, nd) - 1, fmt == 'g' ? 'e' : 'E');
      } else {
        // Trailing zeros after the point are left out: 1.5 under %.3g has two digits and dp 1, so
        // one decimal is printed, not two. When the precision ends at the point, as for 100 under
        // %.3g, no decimals remain.
        fmtF(out, d, std::max((prec > d.dp ? nd : prec) - d.dp, 0));
      }
      return out;
    }
  }
  return std::string("%") + fmt;
}

// ---- durations ----

// Writes v's fraction of 10^prec before position w of buf, without trailing
// zeros (and without the point when it is zero); returns v / 10^prec.
uint64_t durationFrac(char* buf, size_t& w, uint64_t v, int prec) {
  // Digits come out from the right, and print turns on at the first nonzero one. 1500 with prec 3
  // skips two zeros, writes "5" and the point, and returns 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

// The loop body runs at least once, so a zero still prints a digit, as the seconds in "1m0s" need.
void durationInt(char* buf, size_t& w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

// ---- the printer ----

class Printer {
 public:
  // The list belongs to the caller and must outlive the run; null means %w just prints.
  explicit Printer(std::vector<Error>* wrapped) : wrapped_(wrapped) {}

  std::string run(std::string_view format, std::span<const FmtArg> args);

 private:
  void clearFlags() {
    plus_ = minus_ = sharp_ = space_ = zero_ = sharpV_ = false;
    widPresent_ = precPresent_ = false;
    wid_ = prec_ = 0;
  }

  bool setFlag(char c) {
    switch (c) {
      case '#': sharp_ = true; return true;
      // Together with the '-' case this makes the order of the two flags irrelevant: "%-05d" and
      // "%0-5d" both pad with spaces on the right.
      case '0': zero_ = !minus_; return true;  // zeros pad on the left only
      case '+': plus_ = true; return true;
      case '-': minus_ = true; zero_ = false; return true;
      case ' ': space_ = true; return true;
      default: return false;
    }
  }

  // The fill follows zero_, so a caller that needs spaces has to clear that flag around the call.
  // A count of zero or less writes nothing, which lets pad pass a negative difference for text
  // wider than the field.
  void writePadding(int n) {
    if (n > 0) out_.append(static_cast<size_t>(n), zero_ ? '0' : ' ');
  }
  void pad(std::string_view s) {
    if (!widPresent_ || wid_ == 0) {
      out_ += s;
      return;
    }
    // The width counts characters, so "né" in a field of 5 gets three spaces although it is three
    // bytes long. Text is not cut to the width.
    const int width = wid_ - runeCount(s);
    if (minus_) {
      out_ += s;
      writePadding(width);
    } else {
      writePadding(width);
      out_ += s;
    }
  }

  void printArg(const FmtArg& a, char32_t verb);
  void badVerb(char32_t verb, const FmtArg* a, std::string_view type);

  // v carries a signed value as its two's complement bits, with isSigned telling how to read them.
  // The argument and the type name serve the wrong-verb text alone.
  void fmtInteger(uint64_t v, bool isSigned, char32_t verb, const FmtArg& a, std::string_view type);
  void fmtIntegerBase(uint64_t u, unsigned base, bool isSigned, std::string_view digits);
  void fmt0x64(uint64_t v, bool leading0x);
  void fmtC(uint64_t c);
  void fmtQc(uint64_t c);
  void fmtFloat(double v, char verb, int prec);
  void fmtString(std::string_view s, char32_t verb, const FmtArg& a);
  void fmtBytes(std::span<const uint8_t> b, char32_t verb);
  void fmtSbx(std::string_view s, std::string_view digits);
  void fmtQ(std::string_view s);
  std::string_view truncate(std::string_view s) const;

  std::vector<Error>* wrapped_;
  std::string out_;
  bool plus_ = false, minus_ = false, sharp_ = false, space_ = false, zero_ = false;
  bool sharpV_ = false;  // %#v: Go syntax
  // Kept apart from the numbers because an explicit zero differs from none: %.0f rounds to an
  // integer while %f prints six decimals.
  bool widPresent_ = false, precPresent_ = false;
  int wid_ = 0, prec_ = 0;
};

// Go's type names, as error texts show them.
std::string_view typeName(const FmtArg& a) {
  // A FmtArg keeps the kind and not the original C++ width, so a short and a long long both read
  // "int".
  switch (a.kind()) {
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return "float64";
    case FmtArg::Kind::String: return "string";
    case FmtArg::Kind::Bytes: return "[]uint8";
    case FmtArg::Kind::Error: return "error";
    case FmtArg::Kind::Duration: return "time.Duration";
    case FmtArg::Kind::Pointer: return "unsafe.Pointer";
  }
  return "?";
}

bool isNilError(const FmtArg& a) { return a.kind() == FmtArg::Kind::Error && !a.errorValue(); }

// Go's limit: widths and precisions beyond it are malformed.
bool parseNum(std::string_view s, size_t& i, int& num) {
  num = 0;
  bool isNum = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Tested before the multiplication, so num stays far below the int limit. Moving i to the end
    // drops the rest of the format, and run then reports a missing verb.
    if (num > 1000000) {
      num = 0;
      i = s.size();
      return false;
    }
    num = num * 10 + (s[i] - '0');
    isNum = true;
    i++;
  }
  return isNum;
}

std::string Printer::run(std::string_view format, std::span<const FmtArg> args) {
  const size_t end = format.size();
  size_t argNum = 0;
  for (size_t i = 0; i < end;) {
    const size_t last = i;
    while (i < end && format[i] != '%') i++;
    out_ += format.substr(last, i - last);
    if (i >= end) break;
    i++;

    clearFlags();
    while (i < end && setFlag(format[i])) i++;
    // Flags are consumed first, so in "%05d" the '0' is a flag and the width is 5.
    widPresent_ = parseNum(format, i, wid_);
    if (i + 1 < end && format[i] == '.') {
      i++;
      parseNum(format, i, prec_);
      // Set even when no digits follow the point: "%.f" means precision 0.
      precPresent_ = true;
    }
    if (i >= end) {
      // The loop ends here, but unused arguments are still reported below: a lone "%" with the
      // argument 1 gives "%!(NOVERB)%!(EXTRA int=1)".
      out_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    // A multi-byte verb is decoded whole, so that the wrong-verb text shows the character and the
    // scan resumes after it.
    if (verb >= 0x80) {
      const Rune r = decodeRune(format.substr(i));
      verb = r.value;
      size = r.width;
    }
    i += size;

    if (verb == '%') {  // takes no argument and ignores width and precision
      out_ += '%';
      continue;
    }
    // The scan goes on after the note, so later literal text still appears.
    if (argNum >= args.size()) {
      out_ += "%!";
      appendRune(out_, verb);
      out_ += "(MISSING)";
      continue;
    }
    // The argument is used up even if the verb turns out not to fit it, which keeps later verbs
    // matched to their own arguments.
    const FmtArg& arg = args[argNum++];
    if (verb == 'v' || verb == 'w') {
      // '#' moves to its own member because %#v selects Go syntax, while sharp_ would make the
      // number formatters add prefixes.
      sharpV_ = sharp_;
      sharp_ = false;
      plus_ = false;  // %+v only means something for structs
    }
    // An empty Error is not recorded, so wrapped receives real causes, in the order of their
    // verbs.
    if (verb == 'w' && wrapped_ != nullptr && arg.kind() == FmtArg::Kind::Error && arg.errorValue()) {
      wrapped_->push_back(arg.errorValue());
    }
    printArg(arg, verb);
  }

  if (argNum < args.size()) {
    // The last directive's width and flags must not shape the leftover values. With the format
    // "hi" and the argument 7 the result is "hi%!(EXTRA int=7)".
    clearFlags();
    out_ += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); k++) {
      if (k > argNum) out_ += ", ";
      if (isNilError(args[k])) {
        out_ += "<nil>";
        continue;
      }
      out_ += typeName(args[k]);
      out_ += '=';
      printArg(args[k], 'v');
    }
    out_ += ')';
  }
  // Moves the buffer out, so a Printer serves for one run.
  return std::move(out_);
}

void Printer::printArg(const FmtArg& a, char32_t verb) {
  switch (a.kind()) {
    case FmtArg::Kind::Bool:
      if (verb == 't' || verb == 'v') {
        pad(a.boolValue() ? "true" : "false");
      } else {
        badVerb(verb, &a, typeName(a));
      }
      return;
    case FmtArg::Kind::Int:
      fmtInteger(static_cast<uint64_t>(a.intValue()), true, verb, a, typeName(a));
      return;
    case FmtArg::Kind::Uint:
      fmtInteger(a.uintValue(), false, verb, a, typeName(a));
      return;
    case FmtArg::Kind::Float:
      switch (verb) {
        // -1 requests the shortest digits; fmtFloat replaces it, like the 6 below, when the
        // directive gives a precision.
        case 'v': fmtFloat(a.floatValue(), 'g', -1); return;
        case 'g': case 'G': fmtFloat(a.floatValue(), static_cast<char>(verb), -1); return;
        case 'e': case 'E': case 'f': fmtFloat(a.floatValue(), static_cast<char>(verb), 6); return;
        case 'F': fmtFloat(a.floatValue(), 'f', 6); return;
        default: badVerb(verb, &a, typeName(a)); return;  // no texts use %b or %x of floats
      }
    case FmtArg::Kind::String:
      fmtString(a.stringValue(), verb, a);
      return;
    case FmtArg::Kind::Bytes:
      fmtBytes(a.bytesValue(), verb);
      return;
    case FmtArg::Kind::Error: {
      const Error& e = a.errorValue();
      if (!e) {
        if (verb == 'v') {
          pad("<nil>");
        } else {
          // An empty Error has no message to print, so verbs other than 'v' give "%!s(<nil>)" and
          // the like, %w included.
          badVerb(verb, nullptr, {});
        }
        return;
      }
      // fmtString has no case for 'w', so it is turned into 'v' first.
      if (verb == 'w') verb = 'v';
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        fmtString(e.message(), verb, a);
      } else {
        badVerb(verb, &a, typeName(a));  // Go would show the error's inner struct
      }
      return;
    }
    case FmtArg::Kind::Duration:
      // Text for the string verbs, the count of nanoseconds for the others.
      if (!sharpV_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
        // The temporary string lives until the end of this statement, so the view that fmtString
        // receives stays valid throughout the call.
        fmtString(FormatDuration(a.durationValue()), verb, a);
      } else {
        // A wrong verb shows the count too: "%!t(time.Duration=1000)".
        fmtInteger(static_cast<uint64_t>(a.intValue()), true, verb, FmtArg(a.intValue()), typeName(a));
      }
      return;
    case FmtArg::Kind::Pointer:
      switch (verb) {
        case 'v':
          if (a.uintValue() == 0) {
            pad("<nil>");
          } else {
            // Under %v run has already cleared sharp_, so the 0x is written. When badVerb leads
            // here, a '#' may still be set and drops it.
            fmt0x64(a.uintValue(), !sharp_);
          }
          return;
        case 'b': case 'o': case 'd': case 'x': case 'X':
          fmtInteger(a.uintValue(), false, verb, a, typeName(a));
          return;
        default:
          badVerb(verb, &a, typeName(a));
          return;
      }
  }
}

// "%!d(string=hi)"; the value prints with %v and the verb's flags, as in Go.
void Printer::badVerb(char32_t verb, const FmtArg* a, std::string_view type) {
  out_ += "%!";
  appendRune(out_, verb);
  out_ += '(';
  if (a != nullptr) {
    out_ += type;
    out_ += '=';
    // The recursion ends after one step because printArg accepts 'v' for each kind.
    printArg(*a, 'v');
  } else {
    out_ += "<nil>";
  }
  out_ += ')';
}

void Printer::fmtInteger(uint64_t v, bool isSigned, char32_t verb, const FmtArg& a,
                         std::string_view type) {
  switch (verb) {
    case 'v':
      // Go syntax shows unsigned values in hexadecimal, 255 as 0xff, and signed ones in decimal.
      if (sharpV_ && !isSigned) {
        fmt0x64(v, true);
      } else {
        fmtIntegerBase(v, 10, isSigned, kLowerHex);
      }
      return;
    case 'd': fmtIntegerBase(v, 10, isSigned, kLowerHex); return;
    case 'b': fmtIntegerBase(v, 2, isSigned, kLowerHex); return;
    case 'o': fmtIntegerBase(v, 8, isSigned, kLowerHex); return;
    case 'x': fmtIntegerBase(v, 16, isSigned, kLowerHex); return;
    case 'X': fmtIntegerBase(v, 16, isSigned, kUpperHex); return;
    case 'c': fmtC(v); return;
    case 'q': fmtQc(v); return;
    default: badVerb(verb, &a, type); return;
  }
}

void Printer::fmtIntegerBase(uint64_t u, unsigned base, bool isSigned, std::string_view digits) {
  const bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude 2^63 has no
  // signed counterpart.
  if (negative) u = 0 - u;
  // Leading zeros come from a precision (%.3d) or, without one, from the
  // zero flag and the width (%03d).
  int precision = 0;
  if (precPresent_) {
    precision = prec_;
    if (precision == 0 && u == 0) {  // prints nothing but the padding
      const bool oldZero = zero_;
      zero_ = false;
      writePadding(wid_);
      zero_ = oldZero;
      return;
    }
  } else if (zero_ && widPresent_) {
    precision = wid_;
    // One column is kept for the sign: %05d of -42 pads the digits to "0042" and ends as "-0042".
    // A base prefix isn't counted and comes on top of the width.
    if (negative || plus_ || space_) precision--;
  }
  std::string buf;  // built backwards
  do {
    buf += digits[u % base];
    u /= base;
  } while (u != 0);
  if (static_cast<int>(buf.size()) < precision) buf.append(static_cast<size_t>(precision) - buf.size(), '0');
  // The buffer is reversed later, so prefixes go in back to front: "b0" comes out as "0b". Octal
  // adds a zero just when the digits don't already lead with one.
  if (sharp_) {
    switch (base) {
      case 2: buf += "b0"; break;
      case 8: if (buf.back() != '0') buf += '0'; break;
      case 16: buf += digits[16]; buf += '0'; break;
    }
  }
  if (negative) {
    buf += '-';
  } else if (plus_) {
    buf += '+';
  } else if (space_) {
    buf += ' ';
  }
  std::reverse(buf.begin(), buf.end());
  const bool oldZero = zero_;
  // Needed zeros are in the buffer by now, so the rest of the field is filled with spaces: %08.3d
  // of 7 gives five spaces and "007".
  zero_ = false;
  pad(buf);
  zero_ = oldZero;
}

void Printer::fmt0x64(uint64_t v, bool leading0x) {
  const bool oldSharp = sharp_;
  sharp_ = leading0x;
  fmtIntegerBase(v, 16, false, kLowerHex);
  sharp_ = oldSharp;
}

void Printer::fmtC(uint64_t c) {
  std::string s;
  // Compared in 64 bits before the narrowing, so a large value can't wrap round to some valid
  // character. Negative integers arrive here as large values and also become U+FFFD.
  appendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  pad(s);
}

void Printer::fmtQc(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  if (!validRune(r)) r = kRuneError;
  std::string s = "'";
  // With a single quote as the delimiter, a double quote stays bare; the '+' flag requests ASCII
  // output.
  appendEscapedRune(s, r, '\'', plus_);
  s += '\'';
  pad(s);
}

void Printer::fmtFloat(double v, char verb, int prec) {
  if (precPresent_) prec = prec_;
  std::string num = goFormatFloat(v, verb, prec);
  // From here on num[0] is a sign, which the tests on num[1] and the loop starting at 1 rely on.
  // An unrequested plus is removed at the end.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
  // Infinities and NaN are no numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool oldZero = zero_;
    zero_ = false;
    // NaN loses its plus unless a flag requested a sign, while positive infinity keeps it and
    // prints "+Inf".
    if (num[1] == 'N' && !space_ && !plus_) num.erase(0, 1);
    pad(num);
    zero_ = oldZero;
    return;
  }
  // %#g keeps the point and the trailing zeros, %#e and %#f the point.
  if (sharp_) {
    int digits = 0;
    // Significant digits still owed to the output; each one found in num lowers it. %#g of 1.5
    // starts at 6, finds two and appends four zeros, giving "1.50000".
    if (verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool hasPoint = false;
    bool sawNonzero = false;
    for (size_t i = 1; i < num.size(); i++) {
      const char c = num[i];
      if (c == '.') {
        hasPoint = true;
      } else if (c == 'e' || c == 'E') {
        tail = num.substr(i);
        // The exponent is set aside so that the point and zeros go before it; shortening num also
        // ends the loop.
        num.resize(i);
      } else {
        sawNonzero = sawNonzero || c != '0';
        if (sawNonzero) digits--;
      }
    }
    if (!hasPoint) {
      if (num.size() == 2 && num[1] == '0') digits--;  // a lone 0 counts once
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }
  if (plus_ || num[0] != '+') {
    // The sign goes before the zeros of the padding.
    if (zero_ && widPresent_ && wid_ > static_cast<int>(num.size())) {
      // %+08.2f of 3.14159 has "+3.14", so the sign is written, then three zeros, then the rest:
      // "+0003.14". Plain padding would put the zeros before the sign.
      out_ += num[0];
      writePadding(wid_ - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

void Printer::fmtString(std::string_view s, char32_t verb, const FmtArg& a) {
  switch (verb) {
    case 'v':
      if (sharpV_) {
        fmtQ(s);
      } else {
        pad(truncate(s));
      }
      return;
    case 's': pad(truncate(s)); return;
    case 'x': fmtSbx(s, kLowerHex); return;
    case 'X': fmtSbx(s, kUpperHex); return;
    case 'q': fmtQ(s); return;
    default: badVerb(verb, &a, typeName(a)); return;
  }
}

void Printer::fmtBytes(std::span<const uint8_t> b, char32_t verb) {
  // Views the same memory as text without copying, so the string formatters can be shared.
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  switch (verb) {
    case 'v':
    case 'd':
      if (sharpV_) {
        out_ += "[]byte{";
        for (size_t i = 0; i < b.size(); i++) {
          if (i > 0) out_ += ", ";
          fmt0x64(b[i], true);
        }
        out_ += '}';
        return;
      }
      out_ += '[';
      for (size_t i = 0; i < b.size(); i++) {
        if (i > 0) out_ += ' ';
        // Width and flags apply to each element, not to the whole list: %3d of the bytes 1 and 2
        // gives "[  1   2]".
        fmtIntegerBase(b[i], 10, false, kLowerHex);
      }
      out_ += ']';
      return;
    case 's': pad(truncate(text)); return;
    case 'x': fmtSbx(text, kLowerHex); return;
    case 'X': fmtSbx(text, kUpperHex); return;
    case 'q': fmtQ(text); return;
    default:
      // Go prints each byte with the verb, as an element of type uint8.
      out_ += '[';
      for (size_t i = 0; i < b.size(); i++) {
        if (i > 0) out_ += ' ';
        fmtInteger(b[i], false, verb, FmtArg(b[i]), "uint8");
      }
      out_ += ']';
      return;
  }
}

// Hexadecimal of each byte; "% x" separates the bytes and "% #x" gives each
// its own "0x".
void Printer::fmtSbx(std::string_view s, std::string_view digits) {
  int length = static_cast<int>(s.size());
  // The precision counts input bytes, not hex digits: %.2x of "abc" gives "6162".
  if (precPresent_ && prec_ < length) length = prec_;
  int width = 2 * length;
  if (width == 0) {
    if (widPresent_) writePadding(wid_);
    return;
  }
  if (space_) {
    // Padding goes straight to the output, so the full width is worked out first. "% #x" of "hi"
    // takes 4 columns per byte and one space, 9 in all: "0x68 0x69".
    if (sharp_) width *= 2;
    width += length - 1;
  } else if (sharp_) {
    width += 2;
  }
  if (widPresent_ && wid_ > width && !minus_) writePadding(wid_ - width);
  if (sharp_) {
    out_ += '0';
    out_ += digits[16];
  }
  for (int i = 0; i < length; i++) {
    if (space_ && i > 0) {
      out_ += ' ';
      if (sharp_) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (widPresent_ && wid_ > width && minus_) writePadding(wid_ - width);
}

void Printer::fmtQ(std::string_view s) {
  // Cut before quoting, so quotes and escapes don't count: %.2q of "abc" gives "ab" in quotes.
  s = truncate(s);
  std::string q;
  if (sharp_ && canBackquote(s)) {
    q.append("`").append(s).append("`");
  } else {
    appendQuoted(q, s, plus_);
  }
  pad(q);
}

// The precision of %s and %q counts characters.
std::string_view Printer::truncate(std::string_view s) const {
  if (!precPresent_) return s;
  size_t i = 0;
  for (int n = prec_; i < s.size(); n--) {
    // Tested before a character is consumed, so precision 0 gives an empty text. The cut falls
    // between characters and doesn't split a well-formed sequence.
    if (n == 0) return s.substr(0, i);
    i += decodeRune(s.substr(i)).width;
  }
  return s;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       std::vector<Error>* wrapped) {
  return Printer(wrapped).run(format, args);
}

std::string Quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s, false);
  return out;
}

Duration DurationFromSeconds(double seconds) {
  double ns = std::trunc(seconds * 1e9);
  // As a double the int64 maximum rounds up to 2^63, so >= also stops that value, which the cast
  // below couldn't represent.
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return Duration::max();
  return Duration(static_cast<int64_t>(ns));
}

std::string FormatDuration(Duration d) {
  char buf[32];
  // The text is built from the end, with w at the first character used. The longest result, hours
  // down to nine decimals with a sign, takes 25 characters.
  size_t w = sizeof buf;
  const int64_t n = d.count();
  // Negated as unsigned, so the lowest count has a correct magnitude as well.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  buf[--w] = 's';
  if (u < 1'000'000'000) {
    // Below a second one unit, with a fraction: "1.5µs", "250ms".
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the UTF-8 pair goes in first.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = durationFrac(buf, w, u, prec);
    durationInt(buf, w, u);
  } else {
    u = durationFrac(buf, w, u, 9);
    // For 3723 seconds this writes 3; the 62 minutes left give 2 and then 1 hour: "1h2m3s".
    // Smaller units stay even when zero, so an hour reads "1h0m0s".
    durationInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      durationInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        durationInt(buf, w, u);
      }
    }
  }
  if (n < 0) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatFloat(double f, char fmt) { return goFormatFloat(f, fmt, -1); }

}  // namespace base
