/*
 * Compares formatted text with exact expected strings for printf-style formatting, quoting,
 * durations and floats, and checks which errors Errorf keeps as causes. Most tests are a table and
 * a loop: a row holds the input and the wanted text, the loop calls the function under test, and
 * EXPECT_EQ lets later rows run after one has failed. FormatArgs takes its arguments as a list of
 * FmtArg, while Errorf and Sprintf take them directly. The tests share no state and can run in any
 * order.
 */
#include "internal/base/format.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// Every expected text below is what Go's fmt, strconv and time packages print
// for the same values. Inputs holding a NUL byte are written with sv.

TEST(FormatArgsTest, PrintsAsGo) {
  // The same byte slice type has to print as numbers or as text depending on the verb: bytes123
  // gives [1 2 3] under %d, hi gives hi under %s. The empty one prints [] under %v but nothing
  // under %x and %s.
  const std::vector<uint8_t> bytes123{1, 2, 3}, hi{'h', 'i'}, insn{0x0f, 0x01, 0xd9}, empty;
  const Error boom = Error::New("boom");
  // A default Error means no error. It prints as <nil> under %v, but %s and %w turn it into a
  // diagnostic.
  const Error none;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Never dereferenced; only the address is formatted, so it needs no object behind it.
  const void* fakePointer = reinterpret_cast<const void*>(uintptr_t{0x1000});
  const void* nullPointer = nullptr;
  // The two ends of the integer range. The magnitude of the smallest int64_t does not fit in
  // int64_t, so negating it as a signed number would overflow, and the largest uint64_t would
  // print as -1 if it went through a signed type.
  const int64_t minInt64 = std::numeric_limits<int64_t>::min();
  const uint64_t maxUint64 = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string_view format;
    // Some rows pass too few or too many arguments on purpose: "%d %d %s" with one argument gives
    // two MISSING marks, and "%d" with two gives one EXTRA list.
    std::vector<FmtArg> args;
    std::string_view want;
  };
  // Width and precision count runes, not bytes: "%.3s" cuts "héllo" to "hél", which is four bytes.
  // For integers, precision sets the least number of digits and switches off zero padding, so 7
  // under "%06.3d" is three blanks and 007. With "%05d" the sign comes before the zeros and counts
  // towards the width, giving -0042. Floats are rounded from their exact binary value: 2.25 is a
  // true tie and goes to the even 2.2, while 0.05 is stored slightly above a tie and gives 0.1.
  const Case cases[] = {
      // Strings and %q.
      {"%s|%v", {"hi", "hi"}, "hi|hi"},
      {"%q", {"say \"hi\" \\ bye"}, "\"say \\\"hi\\\" \\\\ bye\""},
      {"%q", {"line\nnext\ttab\r"}, "\"line\\nnext\\ttab\\r\""},
      {"%q", {"\x00\x07\x1b\x7f"sv}, "\"\\x00\\a\\x1b\\x7f\""},
      {"%q", {"bad \xff\xe6\x97 utf8"}, "\"bad \\xff\\xe6\\x97 utf8\""},
      {"%q", {"héllo 日本"}, "\"héllo 日本\""},
      {"%#q", {"C:\\dir\tx"}, "`C:\\dir\tx`"},
      {"%#q", {"a`b"}, "\"a`b\""},
      {"%#q", {"a\nb"}, "\"a\\nb\""},
      {"%+q", {"héllo"}, "\"h\\u00e9llo\""},
      {"%.3s|%.2q", {"héllo", "日本語"}, "hél|\"日本\""},
      {"[%5s|%-5s|%5.1s]", {"ab", "日本", "xyz"}, "[   ab|日本   |    x]"},
      {"%x|%X|% x|%#x|% #x", {"hi\xff", "hi\xff", "hi", "hi", "hi"},
       "6869ff|6869FF|68 69|0x6869|0x68 0x69"},
      {"[%x|%6x]", {"", ""}, "[|      ]"},
      // Byte slices.
      {"%v|%d|%s|%q", {bytes123, bytes123, hi, hi}, "[1 2 3]|[1 2 3]|hi|\"hi\""},
      {"insn=% x", {insn}, "insn=0f 01 d9"},
      {"%X|% #X", {insn, insn}, "0F01D9|0X0F 0X01 0XD9"},
      {"%v|%x|%s", {empty, empty, empty}, "[]||"},
      {"%3v|%c", {bytes123, hi}, "[  1   2   3]|[h i]"},
      {"%#v", {bytes123}, "[]byte{0x1, 0x2, 0x3}"},
      // Integers and runes.
      {"%d|%v|%d|%d", {-42, 42u, minInt64, maxUint64},
       "-42|42|-9223372036854775808|18446744073709551615"},
      {"%x|%X|%#x|%#X|%#x|%x|%#x", {255, 255, 255, 255, 0, -255, -255},
       "ff|FF|0xff|0XFF|0x0|-ff|-0xff"},
      {"HRESULT 0x%08x: %s", {0x80070002u, "not found"}, "HRESULT 0x80070002: not found"},
      {"%08x|%#08x|%#8x", {5, 255, 255}, "00000005|0x000000ff|    0xff"},
      {"virtio_mmio.device=4k@0x%x:%d", {0xd0000000u, 5}, "virtio_mmio.device=4k@0xd0000000:5"},
      {"%o|%#o|%#o|%b|%#b", {8, 0755, 0, 5, 5}, "10|0755|0|101|0b101"},
      {"%c|%c|%c|%c", {'A', 0x65E5, 0x110000, -1}, "A|日|�|�"},
      {"%q|%q|%q|%q|%q|%+q", {'x', '\'', '"', '\n', 0x263A, 0x263A},
       "'x'|'\\''|'\"'|'\\n'|'☺'|'\\u263a'"},
      {"[%5d|%-5d|%05d|%-05d]", {42, 42, -42, 42}, "[   42|42   |-0042|42   ]"},
      {"[%+d|% d|%+d|% d]", {5, 5, -5, -5}, "[+5| 5|-5|-5]"},
      {"[%.3d|%.0d|%6.3d|%06.3d]", {7, 0, 7, 7}, "[007||   007|   007]"},
      // Booleans.
      {"%t|%v|%5t", {true, false, true}, "true|false| true"},
      // Floats: %v is shortest, with an exponent from 1e+06 and below 1e-04.
      {"%v|%v|%v|%v|%v", {3.5, 100000.0, 0.0001, 1e-5, 1e6}, "3.5|100000|0.0001|1e-05|1e+06"},
      {"%v|%v|%v|%v", {1e20, 1e21, 123456789.0, 1e-7}, "1e+20|1e+21|1.23456789e+08|1e-07"},
      {"%v|%v|%v", {-0.0, 0.0, 0.1}, "-0|0|0.1"},
      {"timed out after %.1fs", {30.0}, "timed out after 30.0s"},
      {"%.1f|%.1f|%.1f|%.0f|%.0f", {2.25, 0.05, -0.04, 2.5, 3.5}, "2.2|0.1|-0.0|2|4"},
      {"%.1f %ciB", {1.5, 'K'}, "1.5 KiB"},
      {"%f|%F|%e|%E", {1.0, 1.5, 1e6, 123456.0}, "1.000000|1.500000|1.000000e+06|1.234560E+05"},
      {"%.2e|%e|%e", {123456.0, 1e100, 5e-324}, "1.23e+05|1.000000e+100|4.940656e-324"},
      {"%g|%G|%.3g|%.3g|%.10g", {1e-7, 1e-7, 1234.0, 1.0, 1.0 / 3},
       "1e-07|1E-07|1.23e+03|1|0.3333333333"},
      {"[%8.3f|%-8.3f|%08.3f|%+.1f|%08.2f|% .2f]", {3.14159, 3.14159, 3.14159, 1.0, -1.5, 1.5},
       "[   3.142|3.142   |0003.142|+1.0|-0001.50| 1.50]"},
      {"%#g|%#.0f|%#.3e|%#v", {1.0, 1.0, 2.0, 1.0}, "1.00000|1.|2.000e+00|1"},
      {"%v|%v|%v|%f|%+v|%05v|%05v", {inf, -inf, nan, inf, nan, inf, -1.0},
       "+Inf|-Inf|NaN|+Inf|NaN| +Inf|-0001"},
      {"%v|%s|took=%s|%v|%v", {1500ms, 0ms, 250ms, 1h + 2min + 3s, -1500ms},
       "1.5s|0s|took=250ms|1h2m3s|-1.5s"},
      {"%d|[%8v|%-8v]|%q", {1500ms, 1500ms, 1500ms, 1500ms},
       "1500000000|[    1.5s|1.5s    ]|\"1.5s\""},
      {"%v|%s|%q|%x|[%6v]", {boom, boom, boom, boom, boom}, "boom|boom|\"boom\"|626f6f6d|[  boom]"},
      {"%v|%s|%w", {none, none, none}, "<nil>|%!s(<nil>)|%!w(<nil>)"},
      {"%v|%v", {fakePointer, nullPointer}, "0x1000|<nil>"},
      // Mistakes print Go's diagnostics.
      {"%d|%s|%t|%d|%x|%q", {"hi", 5, 1, 1.5, true, 2.5},
       "%!d(string=hi)|%!s(int=5)|%!t(int=1)|%!d(float64=1.5)|%!x(bool=true)|%!q(float64=2.5)"},
      {"%05d|%t|%f", {"hi", 1500ms, bytes123},
       "%!d(string=000hi)|%!t(time.Duration=1500000000)|[%!f(uint8=1) %!f(uint8=2) %!f(uint8=3)]"},
      {"%d %d %s", {1}, "1 %!d(MISSING) %!s(MISSING)"},
      {"%d", {1, "x", 2.5, true, 7u, 1500ms, bytes123},
       "1%!(EXTRA string=x, float64=2.5, bool=true, uint=7, time.Duration=1.5s, []uint8=[1 2 3])"},
      {"%d", {1, none}, "1%!(EXTRA <nil>)"},
      // Go names the dynamic type of an error; "error" stands for all of them.
      {"%d", {1, boom}, "1%!(EXTRA error=boom)"},
      {"%w|%w", {"x", 3}, "%!w(string=x)|%!w(int=3)"},
      {"100%%|%5%|%z|%☺|%", {1, 2}, "100%|%|%!z(int=1)|%!☺(int=2)|%!(NOVERB)"},
      {"%-", {}, "%!(NOVERB)"},
  };
  for (const Case& c : cases) {
    // The format is added to the failure message because the two compared texts alone do not tell
    // which row failed.
    EXPECT_EQ(FormatArgs(c.format, c.args), c.want) << "format " << c.format;
  }
}

// %w shows an error's text as %v does and also records the error as a cause, so both the message
// and the causes are checked.
TEST(FormatArgsTest, WrapsEveryErrorGivenToW) {
  const Error inUse = Error::New("address already in use");
  const Error full = Error::New("disk full");
  const Error err = Errorf("listen on %q: %w", "127.0.0.1:80", inUse);
  EXPECT_EQ(err.message(), "listen on \"127.0.0.1:80\": address already in use");
  // The message would be the same with %v; only this check proves that the link to inUse was kept.
  EXPECT_TRUE(Is(err, inUse));

  // The middle error goes through %v, so its text appears but it must not become a cause. That is
  // why two causes are expected from three errors.
  const Error both = Errorf("%w, then %v, then %w", inUse, Error::New("shown only"), full);
  EXPECT_EQ(both.message(), "address already in use, then shown only, then disk full");
  // ASSERT_EQ ends the test on a wrong count, which keeps the indexing below within bounds.
  ASSERT_EQ(both.causes().size(), 2u);
  // Causes are listed in the order of their %w verbs.
  EXPECT_EQ(both.causes()[0], inUse);
  EXPECT_EQ(both.causes()[1], full);

  // An empty error or a non-error under %w prints Go's diagnostic and wraps nothing.
  const Error odd = Errorf("close: %w %w", Error(), "text");
  EXPECT_EQ(odd.message(), "close: %!w(<nil>) %!w(string=text)");
  EXPECT_TRUE(odd.causes().empty());
}

TEST(FormatArgsTest, CollectsWrappedOnlyWhenAsked) {
  const Error a = Error::New("a");
  // The same error is given twice, so the number collected depends on the verbs alone.
  const FmtArg args[] = {a, a};
  std::vector<Error> wrapped;
  // Both verbs print "a", but only the second one adds to wrapped.
  EXPECT_EQ(FormatArgs("%v %w", args, &wrapped), "a a");
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0], a);
  // Without a list to collect into, %w still prints the text. The second argument has no verb and
  // is reported as EXTRA.
  EXPECT_EQ(FormatArgs("%w", args), "a%!(EXTRA error=a)");
  // Sprintf accepts plain values of several widths, and 2s is a duration in whole seconds that has
  // to print just as one held in nanoseconds would.
  EXPECT_EQ(Sprintf("%d %d %s %v", int64_t{-1}, uint16_t{7}, std::string("x"), 2s), "-1 7 x 2s");
}

// Quoting works rune by rune: printable runes stay, the rest are escaped, and bytes that are not
// valid UTF-8 are escaped one at a time.
TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\007\010\014\n\015\t\013", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\000\001\037\177"sv, "\"\\x00\\x01\\x1f\\x7f\""},
      {"\377\376", "\"\\xff\\xfe\""},
      {"\346\227", "\"\\xe6\\x97\""},
      {"\300\257", "\"\\xc0\\xaf\""},
      {"\355\240\200", "\"\\xed\\xa0\\x80\""},
      {"\364\220\200\200", "\"\\xf4\\x90\\x80\\x80\""},
      {"héllo", "\"héllo\""},
      {"日本", "\"日本\""},
      {"\302\240", "\"\\u00a0\""},
      {"\302\205", "\"\\u0085\""},
      {"\302\255", "\"\\u00ad\""},
      {"\342\200\213", "\"\\u200b\""},
      {"\342\200\250", "\"\\u2028\""},
      {"\357\273\277", "\"\\ufeff\""},
      {"\356\200\200", "\"\\ue000\""},
      {"😀", "\"😀\""},
      {"e\u0301", "\"e\u0301\""},
      {"\343\200\200", "\"\\u3000\""},
      {"\363\240\200\201", "\"\\U000e0001\""},
      {"\U000E0100", "\"\U000E0100\""},
      {"\364\217\277\277", "\"\\U0010ffff\""},
      {"\uFFFD", "\"\uFFFD\""},
      {"`", "\"`\""},
  };
  for (const Case& c : cases) {
    // Shows the wanted text, which is readable even where the input holds control bytes or broken
    // UTF-8.
    EXPECT_EQ(Quote(c.in), c.want) << "want " << c.want;
  }
}

TEST(FormatDurationTest, MatchesGoDurationString) {
  struct Case {
    // Counted in nanoseconds, so Duration(1500) is 1.5µs.
    Duration d;
    std::string_view want;
  };
  // Below one second a single unit is chosen and the rest becomes a fraction. From one second up,
  // the text starts at the largest unit needed and keeps the zero units after it: 3600500000000 is
  // 3600 s plus 0.5 s and gives 1h0m0.5s. Hours are the largest unit, so a day is 24h0m0s. The
  // minimum ends in 808 and the maximum in 807, since the negative range reaches one nanosecond
  // further.
  const Case cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(999), "999ns"},
      {Duration(1000), "1µs"},
      {Duration(1500), "1.5µs"},
      {Duration(1000000), "1ms"},
      {Duration(250000000), "250ms"},
      {Duration(999999999), "999.999999ms"},
      {Duration(1000000000), "1s"},
      {Duration(1500000000), "1.5s"},
      {Duration(60000000000), "1m0s"},
      {Duration(90000000000), "1m30s"},
      {Duration(3723000000000), "1h2m3s"},
      {Duration(3600500000000), "1h0m0.5s"},
      {Duration(7200000000000), "2h0m0s"},
      {Duration(86400000000000), "24h0m0s"},
      {Duration(-1500000000), "-1.5s"},
      {Duration(-1), "-1ns"},
      {Duration::min(), "-2562047h47m16.854775808s"},
      {Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    // The raw count identifies the failing row.
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

TEST(DurationFromSecondsTest, TruncatesAndSaturates) {
  // 1.9e-9 s is 1.9 ns and must give 1 ns, which tells truncation from rounding. 9.2e9 s is 9.2e18
  // ns and still fits in 64 signed bits, whose limit is about 9.22e18; 9.3e9 s does not and must
  // give the maximum. Converting an out-of-range double to an integer is undefined in C++, so the
  // limit has to be applied before the conversion.
  const struct {
    double seconds;
    Duration want;
  } cases[] = {
      {2.5, 2500ms},
      {1e-10, 0ns},
      {1.9e-9, 1ns},
      {9.2e9, Duration(9200000000000000000)},
      {9.3e9, Duration::max()},
      {std::numeric_limits<double>::infinity(), Duration::max()},
  };
  for (const auto& c : cases) {
    // Both sides are whole nanoseconds, so they are compared without a tolerance.
    EXPECT_EQ(DurationFromSeconds(c.seconds), c.want) << c.seconds;
  }
}

TEST(FormatFloatTest, ShortestInEachForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double f;
    // The expected texts for the forms 'f', 'e' and 'g', in that order.
    std::string_view fixed, exponent, general;
  };
  // The general form changes to an exponent below 1e-04 and from 1e+06 whatever the digit count:
  // 100000 stays plain, while 123456789 becomes 1.23456789e+08. Negative zero keeps its sign. No
  // double equals 1e23 exactly, yet the shortest digits that read back to the same value are a
  // single 1, so the fixed form is 1 followed by 23 zeros.
  const Case cases[] = {
      {0.0, "0", "0e+00", "0"},
      {-0.0, "-0", "-0e+00", "-0"},
      {1.0, "1", "1e+00", "1"},
      {-3.5, "-3.5", "-3.5e+00", "-3.5"},
      {0.1, "0.1", "1e-01", "0.1"},
      {0.3, "0.3", "3e-01", "0.3"},
      {1e-7, "0.0000001", "1e-07", "1e-07"},
      {0.000001, "0.000001", "1e-06", "1e-06"},
      {0.0001, "0.0001", "1e-04", "0.0001"},
      {100000.0, "100000", "1e+05", "100000"},
      {1e6, "1000000", "1e+06", "1e+06"},
      {123456789.0, "123456789", "1.23456789e+08", "1.23456789e+08"},
      {1e20, "100000000000000000000", "1e+20", "1e+20"},
      {1e21, "1000000000000000000000", "1e+21", "1e+21"},
      {1e23, "100000000000000000000000", "1e+23", "1e+23"},
      {1.0 / 3, "0.3333333333333333", "3.333333333333333e-01", "0.3333333333333333"},
      {nan, "NaN", "NaN", "NaN"},
      {inf, "+Inf", "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf", "-Inf"},
  };
  for (const Case& c : cases) {
    // Comparing text also works for NaN, which as a number is not equal to itself.
    EXPECT_EQ(FormatFloat(c.f, 'f'), c.fixed);
    EXPECT_EQ(FormatFloat(c.f, 'e'), c.exponent);
    EXPECT_EQ(FormatFloat(c.f, 'g'), c.general);
  }
}

}  // namespace
}  // namespace base
